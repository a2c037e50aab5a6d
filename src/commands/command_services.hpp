// What the window commands reach: the context store, the secrets storage
// (pairing credentials and provider keys), the model server, the hardware
// probes, the cloud catalogue, the job registry, the drives, the URL opener,
// link sync and indexing, a way to start work that outlives a command, the
// pairing request's transport and the updater's environment. for_host() gives
// the running host's own; tests build theirs over temp folders and stand-ins.
// Settings and the data folder are always the settings store's (the app root
// follows $XDG_DATA_HOME).
//
// A plain value of seams, read-only once the dispatcher holds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hardware/hardware.hpp"
#include "lib/credentials.hpp"
#include "lib/data_dir.hpp"
#include "platform/shell/shell.hpp"
#include "providers/cloud_catalogue.hpp"

namespace tolvaranix::store {
class ContextStore;
}
namespace tolvaranix::ollama {
class OllamaRuntime;
}
namespace tolvaranix::jobs {
class JobRegistry;
}
namespace tolvaranix::sync {
struct SyncServices;
}
namespace tolvaranix::updater {
struct UpdateEnvironment;
}

namespace tolvaranix::commands {

class LongWork;

struct CommandServices {
    std::function<store::ContextStore&()> store;
    std::function<std::filesystem::path()> data_dir;
    std::function<const lib::SecretStorage&()> secrets;
    std::function<ollama::OllamaRuntime&()> ollama;
    hardware::Sources hardware;
    std::function<const providers::CatalogueSources&()> catalogue;
    std::function<jobs::JobRegistry&()> jobs;
    std::function<std::vector<lib::WindowsDrive>()> drives;
    // Opens an address already checked to be http, https or mailto.
    std::function<Status(const platform::Invocation& call, std::string_view url)> open_url;
    // Link sync and document indexing: embeddings and image descriptions by
    // the model server, the settings, the data folder kept out of every scan.
    std::function<const sync::SyncServices&()> sync;
    // Starts work that outlives its command (a sync queued for when the one
    // running ends) on a thread of its own.
    std::function<void(std::function<void()> work)> spawn;
    // The pairing request's deadline, and the roots its TLS trusts in place
    // of the system's (empty: the system's; tests give their own CA).
    std::chrono::milliseconds pairing_timeout{std::chrono::seconds(30)};
    std::string pairing_tls_roots_pem;
    // Manifest, updater settings and program file of the update commands;
    // empty: the product's.
    std::function<const updater::UpdateEnvironment&()> updates;
    // The long lane, for a command of the control lane whose call turns out
    // long (commands/long_work.hpp). Set by the dispatcher; without one, that
    // work runs in the call itself.
    std::shared_ptr<LongWork> long_work;

    static CommandServices for_host();
};

}  // namespace tolvaranix::commands
