// Test doubles for the update check: a minisign key pair of our own that signs
// like minisign does, an application handle that records notifications, and
// a fake backend on 127.0.0.1 serving "latest.json" and release files.
#pragma once

#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/codec.hpp"
#include "lib/startup.hpp"
#include "platform/shell/shell.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/update_check.hpp"

namespace tolvaranix::updater::testing {

// A fresh random key pair and id come with every construction, so two instances never stand for
// the same signer. Nothing is read from disk: the public text and the signatures are built on
// demand from the arrays below.
class TestKey {
public:
    TestKey() {
        // sodium_init() returns 1 when the library is already initialised, so building several
        // keys in one process passes; a negative result alone aborts.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk_.data(), sk_.data());
        randombytes_buf(id_.data(), id_.size());
    }
    // Same id, different key: only the signature itself tells them apart.
    static TestKey with_id(const std::array<unsigned char, 8>& id) {
        // The constructor has already drawn a new pair; overwriting the id afterwards leaves that
        // pair in place. A signature from this key thus names the expected id but fails against
        // the other key's public half.
        TestKey k;
        k.id_ = id;
        return k;
    }
    const std::array<unsigned char, 8>& id() const { return id_; }

    std::string public_key_file() const {
        // The packed key is 2 tag bytes, 8 id bytes and 32 key bytes: 42 in total, or 56
        // characters of Base64 without padding.
        std::string blob = "Ed" + raw(id_) + raw(pk_);
        return "untrusted comment: minisign public key\n" + base::base64_encode(blob) + "\n";
    }
    // Encodes the whole two-line text once more, so the inner key is under two layers of Base64.
    // environment() passes this form as "pubkey".
    std::string public_key_base64() const { return base::base64_encode(public_key_file()); }

    // prehashed selects both what is signed and the tag written: "ED" over a digest, "Ed" over the
    // data itself. Changing one without the other would make a signature that names the wrong
    // scheme.
    struct SignOptions {
        bool prehashed = true;
        std::string trusted_comment = "timestamp:1700000000\tfile:tolvaranix-host";
        // Replaces the trusted comment after signing, to forge it.
        std::optional<std::string> shown_comment;
    };
    // Builds the four-line signature text: an untrusted comment, the packed signature, the trusted
    // comment, and a second signature that binds that comment to the first.
    std::string sign_file_text(std::string_view data, const SignOptions& o) const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        if (o.prehashed) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
            // The digest fills the full 64 bytes of crypto_generichash_BYTES_MAX, unkeyed. A
            // shorter output would be a different BLAKE2b hash, not a prefix of this one.
            crypto_generichash(digest.data(), digest.size(), bytes(data), data.size(), nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk_.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr, bytes(data), data.size(), sk_.data());
        }
        // The second signature covers the 64 raw signature bytes followed directly by the
        // comment's text, without its "trusted comment: " label or line end. It uses
        // o.trusted_comment even when another comment will be shown.
        std::string global_input = raw(sig) + o.trusted_comment;
        std::array<unsigned char, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, bytes(global_input), global_input.size(), sk_.data());
        std::string blob = std::string(o.prehashed ? "ED" : "Ed") + raw(id_) + raw(sig);
        // shown_comment enters here, after both signatures exist. The data signature therefore
        // still verifies while the global one does not match the printed comment.
        return "untrusted comment: signature from minisign secret key\n" + base::base64_encode(blob) +
               "\ntrusted comment: " + o.shown_comment.value_or(o.trusted_comment) + "\n" +
               base::base64_encode(raw(global)) + "\n";
    }
    // Wraps the signature text in a second Base64 layer, the form that publish_signed() puts into
    // the manifest.
    std::string sign(std::string_view data, const SignOptions& o) const {
        return base::base64_encode(sign_file_text(data, o));
    }
    std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }

private:
    template <std::size_t N>
    static std::string raw(const std::array<unsigned char, N>& a) {
        // The explicit length N keeps zero bytes, which random keys and signatures may contain; a
        // C-string conversion would stop at the first one.
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
    static const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
    std::array<unsigned char, 8> id_{};
};

// Answers inside show() itself, before it returns, with an empty list of paths. Code waiting for a
// dialog result therefore continues without a user.
class NoDialogs : public platform::FileDialogs {
public:
    void show(platform::FileDialogRequest, platform::FileDialogDone done) override { done(std::vector<std::string>{}); }
};

// The application handle as the updater uses it: the running version and notify().
class FakeApp : public platform::App {
public:
    // The default version is below the 0.3.0 that Release publishes by default, so a plain FakeApp
    // is due for an update.
    explicit FakeApp(std::string version = "0.2.6") : info_{"Tolvaranix Host", std::move(version), "app.tolvaranix.runner"} {}

    const platform::AppInfo& info() const override { return info_; }
    std::shared_ptr<platform::Window> window(std::string_view) override { return nullptr; }
    std::optional<platform::Icon> default_window_icon() const override { return std::nullopt; }
    Status build_tray(platform::TrayDefinition) override { return fail("pas de tray"); }
    std::shared_ptr<platform::TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
    void emit(std::string_view, std::string) override {}
    // Locked because a notification may come from a worker thread while the test reads the list.
    void notify(platform::Notification n) override {
        std::lock_guard lock(mutex_);
        notifications_.push_back(std::move(n));
    }
    platform::FileDialogs& dialogs() override { return dialogs_; }
    Status open_url(std::string_view) override { return fail("non"); }
    void exit(int) override {}

    // Returns a copy made under the lock, so a test can walk it while further notifications
    // arrive.
    std::vector<platform::Notification> notifications() const {
        std::lock_guard lock(mutex_);
        return notifications_;
    }

private:
    platform::AppInfo info_;
    NoDialogs dialogs_;
    mutable std::mutex mutex_;
    std::vector<platform::Notification> notifications_;
};

// The manifest lists a single platform. Passing another target yields valid JSON with no entry for
// kLinuxTarget. Neither the signature nor the version is checked here, so broken manifests can be
// built on purpose.
inline std::string manifest_json(std::string_view version, const std::string& url, const std::string& signature,
                                 std::string_view target = kLinuxTarget) {
    nlohmann::json entry{{"url", url}, {"signature", signature}};
    return nlohmann::json{{"version", version},
                          {"notes", "Corrections"},
                          {"pub_date", "2025-01-01T00:00:00Z"},
                          {"platforms", {{std::string(target), entry}}}}
        .dump();
}

// The backend's public storage with one release, and a program file to update.
struct Release {
    tolvaranix::testing::FakeHttpServer server;
    tolvaranix::testing::TempDir dir;
    TestKey key;
    std::filesystem::path program;
    std::string old_program = "#!/bin/sh\necho ancien\n";
    std::string new_program = "#!/bin/sh\necho nouveau\n";
    // environment() hands out this member's address, so the Release must outlive every environment
    // made from it.
    lib::AppHandleCell cell;
    mutable std::mutex mutex;
    std::vector<std::filesystem::path> restarts;  // guarded by mutex

    // The server's threads end before the files and texts they serve.
    ~Release() { server.stop(); }
    // The restart callback captures this and the environment points at cell; a copy would leave
    // both tied to the first object.
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    Release() {
        // The folder must exist before the program is written into it. The program then gets
        // execute permission, as an installed one would have.
        std::filesystem::create_directories(dir.path() / "bin");
        program = dir.path() / "bin" / "tolvaranix-host";
        tolvaranix::testing::write_text(program, old_program);
        ::chmod(program.c_str(), 0755);
    }

    std::string manifest_url() const { return server.url() + "/latest.json"; }
    // The file name stays the same whatever version is published: a manifest for 0.2.6 still
    // points at this path, which publish() serves.
    std::string file_url() const { return server.url() + "/files/tolvaranix-host-0.3.0"; }

    // Publishes `version` whose file is `served` and whose signature is `signature`.
    void publish(std::string version, std::string served, std::string signature) {
        std::string body = manifest_json(version, file_url(), signature);
        server.route("GET", "/latest.json", [body](const tolvaranix::testing::HttpRequest&) {
            return tolvaranix::testing::HttpReply::json(body);
        });
        server.route("GET", "/files/tolvaranix-host-0.3.0", [served](const tolvaranix::testing::HttpRequest&) {
            return tolvaranix::testing::HttpReply::text(200, served, "application/octet-stream");
        });
    }
    // The signature covers the bytes of new_program, not the version; the same signed file can be
    // announced under any version number.
    void publish_signed(std::string version = "0.3.0") { publish(std::move(version), new_program, key.sign(new_program)); }
    // Replaces the manifest alone and leaves the file route as it was. The status lets a test send
    // an error answer with a chosen body.
    void manifest_body(std::string body, int status = 200) {
        server.route("GET", "/latest.json", [body, status](const tolvaranix::testing::HttpRequest&) {
            return tolvaranix::testing::HttpReply::json(body, status);
        });
    }

    // Holds URLs, the key and paths, not the published content, so one environment can be used
    // across several publish() calls.
    UpdateEnvironment environment() {
        UpdateEnvironment env;
        env.manifest_url = manifest_url();
        // The plain manifest URL and the updater's endpoint list lead to the same route, so both
        // ways of checking see the same release.
        env.updater_settings = {{"endpoints", nlohmann::json::array({manifest_url()})}, {"pubkey", key.public_key_base64()}};
        env.program = program;
        env.timings.manifest_timeout = std::chrono::seconds(10);
        env.timings.updater_check_timeout = std::chrono::seconds(10);
        // Records the path and reports success without starting a process, so the test program
        // keeps running.
        env.restart = [this](const std::filesystem::path& p) -> Status {
            std::lock_guard lock(mutex);
            restarts.push_back(p);
            return {};
        };
        env.handle_cell = &cell;
        return env;
    }

    std::size_t restart_count() const {
        std::lock_guard lock(mutex);
        return restarts.size();
    }
    // Names in the program's folder: only the program itself once all is done.
    std::vector<std::string> bin_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(program.parent_path()))
            names.push_back(e.path().filename().string());
        return names;
    }
};

}  // namespace tolvaranix::updater::testing
