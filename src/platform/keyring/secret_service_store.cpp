/*
 * Turns libsecret's asynchronous calls into blocking ones with a time-out. A caller's run() packs
 * the request into an Op, posts it to a worker thread with its own GLib main loop and waits on the
 * Op's condition variable. On the worker, begin opens or reuses the service, search looks for
 * matching entries, and on_searched reads, replaces, creates or deletes them through further
 * callbacks until finish publishes the result and wakes the caller. The service proxy and the
 * unlock state stay on that thread, so they need no lock; the mutex in each Op covers just the
 * handover of the result.
 */
#include "platform/keyring/secret_service_store.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tolvaranix::platform {
namespace {

// Entries are found by service and account alone: one written by another
// tool (secret-tool store … service … account …) is read and replaced, never
// shadowed by a second entry of our own.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "app.tolvaranix.runner",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// Takes ownership of the error: the text is copied out before the free, and null gives the
// fallback text.
std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "erreur inconnue";
    if (error) g_error_free(error);
    return text;
}

// 5000 ms reads "5 s" and 1500 ms reads "1500 ms", so nothing is rounded away.
std::string format_delay(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return fmt::format("{} s", timeout.count() / 1000);
    return fmt::format("{} ms", timeout.count());
}

enum class OpKind { get, set, remove };

// One call in flight. The caller waits on `done`; everything else is touched
// only by the worker thread.
struct Op {
    OpKind kind = OpKind::get;
    std::string service, account, secret;
    SecretServiceStore::Worker* worker = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    // Keys and values are borrowed from this Op's strings, which must not change while a call uses
    // the table.
    GHashTable* attributes = nullptr;
    SecretService* service_proxy = nullptr;
    SecretCollection* collection = nullptr;
    SecretItem* item = nullptr;
    std::vector<SecretItem*> to_delete;
    int open_attempts = 0;

    std::mutex mutex;  // guards: done, result
    std::condition_variable cv;
    bool done = false;
    CredentialResult<std::string> result = credential_unavailable("");

    Op() = default;
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    ~Op() { release(); g_clear_object(&cancellable); }

    // Can run twice: finish calls it on the worker thread, then the destructor, which may run on
    // the caller's thread, finds null pointers and an empty vector.
    void release() {
        g_clear_object(&service_proxy);
        g_clear_object(&collection);
        g_clear_object(&item);
        for (auto* pending : to_delete) g_object_unref(pending);
        to_delete.clear();
        if (attributes) g_hash_table_unref(attributes);
        attributes = nullptr;
    }
};

}  // namespace

// Owns the GLib thread and the state that outlasts one call. Other threads reach it through post,
// which any thread may call, and through the atomic flag.
struct SecretServiceStore::Worker {
    explicit Worker(bool prompts) : unlock_prompt(prompts) {
        context = g_main_context_new();
        loop = g_main_loop_new(context, FALSE);
        thread = std::thread([this] {
            // GIO delivers an asynchronous answer to the context that was the thread's default
            // when the call began, so this must precede the first call for callbacks to run here.
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_clear_object(&cached_service);
            // A D-Bus proxy let go ends its signal subscriptions through idle
            // callbacks on this context, which free what the subscriptions
            // held: run what is ready (a bounded number of times) before the
            // context goes.
            for (int i = 0; i < 1000 && g_main_context_iteration(context, FALSE); ++i) {
            }
            g_main_context_pop_thread_default(context);
        });
    }

    // Ends in a fixed order: refuse new calls, cancel those in flight, let their callbacks run,
    // then join. The loop quits here if nothing was in flight, otherwise from finish when the last
    // call is erased. The context is released after the join, since the thread uses it until then.
    ~Worker() {
        post([this] {
            stopping = true;
            // Cancelling may answer a call at once, which erases it from in_flight.
            std::vector<std::shared_ptr<Op>> pending;
            for (auto& [raw, op] : in_flight) pending.push_back(op);
            for (auto& op : pending) g_cancellable_cancel(op->cancellable);
            g_cancellable_cancel(unlock_cancellable);
            if (in_flight.empty()) g_main_loop_quit(loop);
        });
        // A cancelled call answers at once; this only bounds a service gone mad.
        GSource* guard = g_timeout_source_new(2000);
        g_source_set_callback(
            guard, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
            loop, nullptr);
        g_source_attach(guard, context);
        g_source_unref(guard);
        thread.join();
        in_flight.clear();
        g_clear_object(&unlock_cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // The task moves to the heap and belongs to the source, whose destroy callback deletes it
    // whether or not it ran. Sources of equal priority run in the order they were attached, so a
    // call's cancellation comes after its begin.
    void post(std::function<void()> task) {
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    // Worker thread from here on.
    void begin(const std::shared_ptr<Op>& op);
    void finish(Op* op, CredentialResult<std::string> result);
    void search(Op* op);
    // Answers a call that found the keyring locked; `objects` (borrowed) are
    // what the unlock would open.
    void answer_locked(Op* op, GList* objects);

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    SecretService* cached_service = nullptr;  // reused while calls succeed
    // Keeps an Op alive while libsecret holds its raw pointer as callback data, even when the
    // caller has timed out and gone.
    std::map<Op*, std::shared_ptr<Op>> in_flight;
    bool stopping = false;
    // The one unlock of the start: not asked yet, shown to the user, or
    // refused by them (worker thread only).
    enum class Unlock { not_asked, asking, refused } unlock = Unlock::not_asked;
    const bool unlock_prompt;
    std::atomic<bool> ask_unlock_again{false};  // set by any thread: the user acted
    // Separate from the calls' own cancellables: the prompt outlives the call that started it, so
    // that call's time-out must not close it.
    GCancellable* unlock_cancellable = g_cancellable_new();
};

namespace {

using Worker = SecretServiceStore::Worker;

// Last step of a set that found no unlocked entry. The empty string stands for success, since the
// three operations share one result type.
void on_created(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Op*>(data);
    GError* error = nullptr;
    SecretItem* item = secret_item_create_finish(res, &error);
    if (!item) {
        op->worker->finish(op, credential_unavailable(
                                   fmt::format("Écriture dans le trousseau impossible: {}", take_message(error))));
        return;
    }
    g_object_unref(item);
    op->worker->finish(op, std::string());
}

void on_collection(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Op*>(data);
    GError* error = nullptr;
    op->collection = secret_collection_for_alias_finish(res, &error);
    if (error) {
        op->worker->finish(op, credential_unavailable(
                                   fmt::format("Lecture du trousseau impossible: {}", take_message(error))));
        return;
    }
    if (!op->collection) {
        op->worker->finish(op, credential_unavailable("Aucun trousseau par défaut dans la session"));
        return;
    }
    if (secret_collection_get_locked(op->collection)) {
        GList* objects = g_list_append(nullptr, op->collection);
        op->worker->answer_locked(op, objects);
        // Frees the list alone: answer_locked has already released the collection, and perhaps op.
        g_list_free(objects);
        return;
    }
    SecretValue* value = secret_value_new(op->secret.data(), static_cast<gssize>(op->secret.size()), "text/plain");
    std::string label = fmt::format("{} ({})", op->service, op->account);
    // REPLACE covers an entry with the same attributes that appeared after the search.
    secret_item_create(op->collection, credential_schema(), op->attributes, label.c_str(), value,
                       SECRET_ITEM_CREATE_REPLACE, op->cancellable, on_created, op);
    secret_value_unref(value);
}

void on_secret_replaced(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Op*>(data);
    GError* error = nullptr;
    if (!secret_item_set_secret_finish(SECRET_ITEM(source), res, &error)) {
        op->worker->finish(op, credential_unavailable(
                                   fmt::format("Écriture dans le trousseau impossible: {}", take_message(error))));
        return;
    }
    op->worker->finish(op, std::string());
}

void delete_next(Op* op);

void on_deleted(GObject* source, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Op*>(data);
    GError* error = nullptr;
    if (!secret_item_delete_finish(SECRET_ITEM(source), res, &error)) {
        op->worker->finish(op, credential_unavailable(
                                   fmt::format("Suppression dans le trousseau impossible: {}", take_message(error))));
        return;
    }
    delete_next(op);
}

// Alternates with on_deleted, one deletion at a time, until the list is empty. With entries A and
// B, B goes first, then A, then the call finishes. A failure stops the chain, and entries already
// deleted stay deleted.
void delete_next(Op* op) {
    if (op->to_delete.empty()) {
        op->worker->finish(op, std::string());
        return;
    }
    g_clear_object(&op->item);
    op->item = op->to_delete.back();
    op->to_delete.pop_back();
    secret_item_delete(op->item, op->cancellable, on_deleted, op);
}

// Splits the matches by lock state, then takes the operation's next step. The locked list borrows
// from items, whereas unlocked entries get their own references, because set and remove use them
// after items is freed.
void on_searched(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Op*>(data);
    GError* error = nullptr;
    GList* items = secret_service_search_finish(op->service_proxy, res, &error);
    if (error) {
        op->worker->finish(op, credential_unavailable(
                                   fmt::format("Lecture du trousseau impossible: {}", take_message(error))));
        return;
    }
    GList* locked = nullptr;  // borrowed from `items`
    std::vector<SecretItem*> unlocked;
    for (GList* l = items; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item)) {
            locked = g_list_append(locked, item);
        } else {
            unlocked.push_back(SECRET_ITEM(g_object_ref(item)));
        }
    }
    // What the unlock would open, if this call ends on a locked keyring.
    const auto answer_locked = [&] {
        // The lists are freed after the answer, because the unlock request reads the objects in
        // locked. op may be gone by then, but the lists are local.
        op->worker->answer_locked(op, locked);
        g_list_free(locked);
        g_list_free_full(items, g_object_unref);
    };
    const auto drop_items = [&] {
        g_list_free(locked);
        g_list_free_full(items, g_object_unref);
    };

    switch (op->kind) {
    case OpKind::get: {
        std::optional<CredentialResult<std::string>> answer;
        // The first entry whose secret was loaded wins; an empty secret still counts as found.
        for (auto* item : unlocked) {
            if (answer) break;
            if (SecretValue* value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                answer = std::string(bytes ? bytes : "", bytes ? length : 0);
                secret_value_unref(value);
            }
        }
        for (auto* item : unlocked) g_object_unref(item);
        // A readable entry outranks locked ones, and not_found is answered only when no match is
        // locked, since a locked one may hold the secret.
        if (!answer && locked) return answer_locked();
        drop_items();
        op->worker->finish(op, answer ? std::move(*answer) : CredentialResult<std::string>(credential_not_found()));
        return;
    }
    case OpKind::set: {
        // Locked matches are not answered here; without an unlocked one, on_collection checks the
        // lock of the default collection.
        drop_items();
        if (!unlocked.empty()) {
            op->item = unlocked.front();
            for (std::size_t i = 1; i < unlocked.size(); ++i) g_object_unref(unlocked[i]);
            SecretValue* value =
                secret_value_new(op->secret.data(), static_cast<gssize>(op->secret.size()), "text/plain");
            secret_item_set_secret(op->item, value, op->cancellable, on_secret_replaced, op);
            secret_value_unref(value);
            return;
        }
        secret_collection_for_alias(op->service_proxy, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    op->cancellable, on_collection, op);
        return;
    }
    case OpKind::remove: {
        if (unlocked.empty() && locked) return answer_locked();
        drop_items();
        if (unlocked.empty()) {
            op->worker->finish(op, credential_not_found());
            return;
        }
        op->to_delete = std::move(unlocked);
        delete_next(op);
        return;
    }
    }
}

void on_opened(GObject*, GAsyncResult* res, gpointer data) {
    auto* op = static_cast<Op*>(data);
    GError* error = nullptr;
    SecretService* proxy = secret_service_open_finish(res, &error);
    // The session bus connection is made once for every caller: an earlier
    // call given up (its cancellable cancelled) while it was being made
    // cancels it for this call too, which was not itself cancelled.
    if (!proxy && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
        !g_cancellable_is_cancelled(op->cancellable) && op->open_attempts++ < 3) {
        // The counter passes as 0, 1 and 2, so there are at most three reopenings before the error
        // is reported.
        g_error_free(error);
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, op->cancellable, on_opened, op);
        return;
    }
    if (!proxy) {
        op->worker->finish(op, credential_unavailable(
                                   fmt::format("Service de secrets indisponible: {}", take_message(error))));
        return;
    }
    op->service_proxy = proxy;
    // The cache takes its own reference, because the one in op ends with this call.
    if (!op->worker->cached_service) op->worker->cached_service = SECRET_SERVICE(g_object_ref(proxy));
    op->worker->search(op);
}

// Receives the worker rather than an Op, since the call that asked was answered without waiting.
// Going back to not_asked after success lets a keyring locked again later bring up a new prompt.
void on_unlocked(GObject* source, GAsyncResult* res, gpointer data) {
    auto* worker = static_cast<Worker*>(data);
    GError* error = nullptr;
    GList* opened = nullptr;
    const gint count = secret_service_unlock_finish(SECRET_SERVICE(source), res, &opened, &error);
    g_list_free_full(opened, g_object_unref);
    if (error) g_error_free(error);
    if (worker->stopping) return;
    // Nothing opened: the user refused or dismissed the prompt, or the
    // desktop has none to show.
    worker->unlock = count > 0 ? Worker::Unlock::not_asked : Worker::Unlock::refused;
}

}  // namespace

// Answers according to the state it has just set, so the call that starts the prompt already gets
// the asking text. With prompts disabled the plain text is returned. The unlock must be started
// before finish, which releases the service proxy and may free op.
void Worker::answer_locked(Op* op, GList* objects) {
    // exchange consumes the flag, so one user action gives one new prompt after a refusal.
    if (unlock == Unlock::refused && ask_unlock_again.exchange(false)) unlock = Unlock::not_asked;
    if (unlock == Unlock::not_asked && unlock_prompt && objects && op->service_proxy && !stopping) {
        // Asked in the background, as the desktop shows its prompt: the
        // caller is answered now, a later call finds the keyring open.
        unlock = Unlock::asking;
        ask_unlock_again = false;
        secret_service_unlock(op->service_proxy, objects, unlock_cancellable, on_unlocked, this);
    }
    switch (unlock) {
    case Unlock::asking:
        finish(op, credential_locked("Le trousseau est verrouillé : déverrouillez-le dans la fenêtre du bureau qui le "
                                     "demande"));
        return;
    case Unlock::refused:
        finish(op, credential_locked("Le trousseau est verrouillé : son déverrouillage a été refusé ou annulé"));
        return;
    case Unlock::not_asked: break;
    }
    finish(op, credential_locked("Le trousseau est verrouillé"));
}

void Worker::begin(const std::shared_ptr<Op>& op) {
    if (stopping) {
        finish(op.get(), credential_unavailable("Le trousseau est en cours de fermeture"));
        return;
    }
    in_flight.emplace(op.get(), op);
    op->worker = this;
    op->attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(op->attributes, const_cast<char*>("service"), op->service.data());
    g_hash_table_insert(op->attributes, const_cast<char*>("account"), op->account.data());
    if (cached_service) {
        op->service_proxy = SECRET_SERVICE(g_object_ref(cached_service));
        search(op.get());
        return;
    }
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, op->cancellable, on_opened,
                        op.get());
}

// Asks for all matches, so that remove can delete every unlocked duplicate; secrets are loaded for
// get alone.
void Worker::search(Op* op) {
    // Never SECRET_SEARCH_UNLOCK: that is the flag that brings up the prompt.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                (op->kind == OpKind::get ? SECRET_SEARCH_LOAD_SECRETS : 0));
    secret_service_search(op->service_proxy, credential_schema(), op->attributes, flags, op->cancellable,
                          on_searched, op);
}

// Ends a call; op must not be touched after it returns. A locked answer drops the cached service
// too, like any failure other than not_found.
void Worker::finish(Op* op, CredentialResult<std::string> result) {
    // After a failure the service may be gone or replaced: open it afresh next time.
    if (!result && !result.error().not_found()) g_clear_object(&cached_service);
    // The keyring answered: it is open now, whatever became of a prompt.
    if (result || result.error().not_found()) unlock = Unlock::not_asked;
    // Lets go of the GObjects here, on the worker thread, before done allows the caller to drop
    // its own reference.
    op->release();
    {
        std::lock_guard lock(op->mutex);
        op->result = std::move(result);
        op->done = true;
    }
    op->cv.notify_all();
    in_flight.erase(op);  // may free op
    if (stopping && in_flight.empty()) g_main_loop_quit(loop);
}

// A set address is taken at its word, without a connection attempt. Otherwise the default socket
// must exist: with XDG_RUNTIME_DIR at "/run/user/1000" that is "/run/user/1000/bus".
bool session_bus_reachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    // GLib's next step would be to autolaunch a bus through dbus-launch: that
    // leaves a stray daemon behind and never finds a keyring, so stop here.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The worker reads options_, so options_ must be declared before worker_ in the class.
SecretServiceStore::SecretServiceStore(SecretServiceOptions options)
    : options_(std::move(options)), worker_(std::make_unique<Worker>(options_.unlock_prompt)) {}

// Defined here, where Worker is a complete type, as unique_ptr needs in order to delete it.
SecretServiceStore::~SecretServiceStore() = default;

namespace {

// Blocks the calling thread until the worker finishes the Op or the time-out passes. Both sides
// hold the Op by shared_ptr, so an answer after the time-out still has somewhere to be written,
// and is dropped unread. The strings are copied because the caller's views may end first.
CredentialResult<std::string> run(Worker& worker, std::chrono::milliseconds timeout, OpKind kind,
                                  std::string_view service, std::string_view account, std::string_view secret) {
    if (!session_bus_reachable())
        return credential_unavailable("Aucune session D-Bus: le trousseau du bureau est inaccessible");
    auto op = std::make_shared<Op>();
    op->kind = kind;
    op->service = std::string(service);
    op->account = std::string(account);
    op->secret = std::string(secret);
    worker.post([op, &worker] { worker.begin(op); });

    std::unique_lock lock(op->mutex);
    if (!op->cv.wait_for(lock, timeout, [&] { return op->done; })) {
        lock.unlock();
        // Cancelling is left to the worker thread; if the call has finished meanwhile, its result
        // does not change.
        worker.post([op] { g_cancellable_cancel(op->cancellable); });
        // The service may have been given the call already and still carry it out.
        return credential_no_answer(
            fmt::format("Le trousseau ne répond pas (délai de {} dépassé)", format_delay(timeout)));
    }
    return std::move(op->result);
}

}  // namespace

CredentialResult<std::string> SecretServiceStore::get(std::string_view service, std::string_view account) {
    return run(*worker_, options_.timeout, OpKind::get, service, account, {});
}

CredentialResult<void> SecretServiceStore::set(std::string_view service, std::string_view account,
                                               std::string_view secret) {
    auto result = run(*worker_, options_.timeout, OpKind::set, service, account, secret);
    // Drops the empty string that stood for success and passes the error's kind and text on
    // unchanged.
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

CredentialResult<void> SecretServiceStore::remove(std::string_view service, std::string_view account) {
    auto result = run(*worker_, options_.timeout, OpKind::remove, service, account, {});
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

// Shows nothing by itself: answer_locked reads the flag when a call finds the keyring locked after
// a refusal.
void SecretServiceStore::unlock_on_next_ask() { worker_->ask_unlock_again = true; }

CredentialStore& default_credential_store() {
    // Built at the first call, which also starts its worker thread; initialisation of a local
    // static is thread-safe.
    static SecretServiceStore store;
    return store;
}

}  // namespace tolvaranix::platform
