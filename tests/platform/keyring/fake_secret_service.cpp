#include "fake_secret_service.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace tolvaranix::testing {
namespace {

// GDBus checks incoming arguments against these signatures before on_call runs, so the
// g_variant_get and g_variant_new formats there must agree with them. The interface names must
// match those looked up in start().
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <method name="SetSecret"><arg name="secret" type="(oayays)" direction="in"/></method>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window_id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
</node>)xml";

constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* collection_path = "/org/freedesktop/secrets/collection/login";
constexpr const char* item_path = "/org/freedesktop/secrets/collection/login/1";
// Unlock hands out this path and the Completed signal is emitted from it, so a client listening on
// the prompt it was given hears the answer.
constexpr const char* prompt_path = "/org/freedesktop/secrets/prompt/u1";

// Keeps names apart within one process, as the pid does between processes: in process 1234 the
// first two instances end in p1234.n0 and p1234.n1.
std::atomic<int> instance_counter{0};

}  // namespace

// Its address is the user data of the filter and the registered objects, so it must stay in place
// until stop() has run and the thread is joined.
struct FakeSecretService::State {
    // Set before the thread starts and not changed afterwards, so it is read without the lock.
    Mode mode = Mode::silent;
    // Empty means that start() failed.
    std::string name;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Ids kept for unregistering in stop(); none are added in silent mode.
    std::vector<guint> registrations;
    guint filter = 0;
    std::thread thread;

    mutable std::mutex mutex;  // guards: calls
    std::vector<std::string> calls;

    // Stores "interface.member", such as "org.freedesktop.Secret.Service.OpenSession". A D-Bus
    // call may omit its interface, and building a std::string from null is undefined, hence the
    // fallbacks.
    void record(GDBusMessage* message) {
        std::lock_guard lock(mutex);
        const char* iface = g_dbus_message_get_interface(message);
        const char* member = g_dbus_message_get_member(message);
        calls.push_back(std::string(iface ? iface : "") + "." + (member ? member : ""));
    }

    bool start();
    void stop();
};

namespace {

using State = FakeSecretService::State;

// GDBus runs filters on its own worker thread, not on the thread started here, which is why
// record() locks. A filter owns the message it receives: it either returns it to pass it on, or
// releases it and returns null to drop it.
GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Replies must pass even in silent mode, or the RequestName call in start() would never see
    // its answer.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    state->record(message);
    if (state->mode == FakeSecretService::Mode::silent) {
        g_object_unref(message);  // dropped: the caller never hears back
        return nullptr;
    }
    return message;
}

// Reached in locked mode only. Each branch answers the invocation exactly once, since the return
// functions take it over.
void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    std::string m = method;
    if (m == "OpenSession") {
        const gchar* algorithm = nullptr;
        // "&s" borrows the string from params, so it is not freed; the null skips the variant.
        g_variant_get(params, "(&sv)", &algorithm, nullptr);
        // Refusing other algorithms with NotSupported lets a client that tried an encrypted
        // session fall back to "plain".
        if (std::string(algorithm) != "plain") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       "only plain");
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
    } else if (m == "SearchItems") {
        // The order of the two arrays carries the meaning: unlocked items first, here none, then
        // the locked ones.
        const gchar* none[] = {nullptr};
        const gchar* locked[] = {item_path, nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^ao^ao)", none, locked));
    } else if (m == "ReadAlias") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", collection_path));
    } else if (m == "Unlock") {
        // Nothing opened at once: the user is asked through the prompt.
        const gchar* none[] = {nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^aoo)", none, prompt_path));
    } else if (m == "Prompt") {
        // The user dismisses it.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // The method reply goes out before the signal, so the caller sees Prompt return before it
        // completes.
        const gchar* none[] = {nullptr};
        // Sent to the caller alone, not broadcast. TRUE means dismissed, and the result is an
        // empty array of paths: nothing was unlocked.
        g_dbus_connection_emit_signal(connection, sender, prompt_path, "org.freedesktop.Secret.Prompt", "Completed",
                                      g_variant_new("(bv)", TRUE, g_variant_new_objv(none, 0)), nullptr);
    } else if (m == "Dismiss") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        // CreateItem, GetSecret, SetSecret and Delete end here, so reading and writing both fail
        // as locked.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked",
                                                   "locked");
    }
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* property,
                      GError**, gpointer) {
    std::string p = property;
    if (p == "Collections") {
        const gchar* all[] = {collection_path, nullptr};
        // A length of -1 tells GLib that the array ends with a null.
        return g_variant_new_objv(all, -1);
    }
    if (p == "Items") {
        const gchar* all[] = {item_path, nullptr};
        return g_variant_new_objv(all, -1);
    }
    // Holds for the collection and the item alike, because the path is not looked at.
    if (p == "Locked") return g_variant_new_boolean(TRUE);
    if (p == "Created" || p == "Modified") return g_variant_new_uint64(1700000000);
    if (p == "Label") return g_variant_new_string(std::string(path) == item_path ? "entrée" : "login");
    if (p == "Attributes") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&builder, "{ss}", "xdg:schema", "app.tolvaranix.runner");
        return g_variant_builder_end(&builder);
    }
    return nullptr;
}

// There is no setter because the introspection declares every property read-only.
const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};

}  // namespace

// Runs on the service thread, before its loop. The filter and objects are in place before the name
// is requested, so whoever finds the name also finds them.
bool State::start() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    // A private connection, unlike the shared one from g_bus_get, can be closed in stop() without
    // cutting off other users of the bus in this process.
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection) return false;
    filter = g_dbus_connection_add_filter(connection, on_message, this, nullptr);
    // Silent mode needs no objects, since its calls never get past the filter.
    if (mode == FakeSecretService::Mode::locked) {
        node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        auto add = [&](const char* path, const char* iface) {
            registrations.push_back(g_dbus_connection_register_object(
                connection, path, g_dbus_node_info_lookup_interface(node, iface), &vtable, this, nullptr,
                nullptr));
        };
        add(service_path, "org.freedesktop.Secret.Service");
        add(collection_path, "org.freedesktop.Secret.Collection");
        add(item_path, "org.freedesktop.Secret.Item");
        add(prompt_path, "org.freedesktop.Secret.Prompt");
    }
    name = "org.tolvaranix.test.secrets.p" + std::to_string(getpid()) + ".n" + std::to_string(instance_counter++);
    // The synchronous call waits for its reply by itself, so it works although the loop is not
    // running yet.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) {
        name.clear();
        return false;
    }
    g_variant_unref(reply);
    return true;
}

void State::stop() {
    // Without a connection there is nothing to undo: the filter, node and registrations are
    // created after it.
    if (!connection) return;
    g_dbus_connection_remove_filter(connection, filter);
    for (guint id : registrations) g_dbus_connection_unregister_object(connection, id);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    // Also nulls the pointer, so a second stop() would return at once.
    g_clear_object(&connection);
    if (node) g_dbus_node_info_unref(node);
}

FakeSecretService::FakeSecretService(Mode mode) : state_(std::make_unique<State>()) {
    state_->mode = mode;
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    std::promise<void> ready;
    state_->thread = std::thread([this, &ready] {
        // Must come before start(): GDBus delivers object calls to the context that is the
        // thread's default at registration.
        g_main_context_push_thread_default(state_->context);
        // After a failure the loop still runs, so the destructor works the same way in both cases.
        if (!state_->start()) state_->name.clear();
        ready.set_value();
        g_main_loop_run(state_->loop);
        state_->stop();
        // Handles what closing the connection left queued on this context before the thread lets
        // go of it.
        while (g_main_context_iteration(state_->context, FALSE)) {
        }
        g_main_context_pop_thread_default(state_->context);
    });
    ready.get_future().wait();
}

FakeSecretService::~FakeSecretService() {
    // Quitting from a source inside the context, not directly, covers a loop that has not started
    // yet: g_main_loop_run would override an earlier quit, whereas the source waits until the loop
    // runs it.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        state_->loop, nullptr);
    g_source_attach(source, state_->context);
    // The context holds its own reference once the source is attached.
    g_source_unref(source);
    // The thread uses the loop and context up to its last line, so both may be released only after
    // the join.
    state_->thread.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

// Needs no lock: the name is last written before the constructor stops waiting.
const std::string& FakeSecretService::bus_name() const { return state_->name; }

std::vector<std::string> FakeSecretService::calls() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy made under the lock, so later calls do not change what the caller holds.
    return state_->calls;
}

}  // namespace tolvaranix::testing
