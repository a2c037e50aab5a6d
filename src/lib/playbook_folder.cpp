#include "lib/playbook_folder.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace tolvaranix::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* no_folder_message =
    "Aucun dossier lié — liez un dossier dans l'app Host ou sélectionnez un lien.";

bool is_folder_link(const records::ContextLink& link) {
    return link.enabled && link.link_type != "file";
}

std::optional<fs::path> canonical_of(const std::string& path) {
    std::error_code ec;
    fs::path out = fs::canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    return out;
}

// Both canonical: `root` is a whole-component prefix of `path`.
bool lies_within(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// A folder that the relay named must be inside a source the user linked and
// left enabled; otherwise a request could point the playbook's file tools at
// any folder of the PC.
Status check_inside_enabled_link(const std::string& folder, const PlaybookLinkStore& store) {
    // A relative path would depend on the host's working folder.
    if (!fs::path(folder).is_absolute()) return fail("Chemin hors périmètre autorisé : " + folder);
    const auto target = canonical_of(folder);
    if (!target) return fail("Chemin introuvable : " + folder);
    auto links = store.list_all_context_links();
    if (!links) return fail(std::move(links).error());
    for (const auto& link : *links) {
        if (!link.enabled) continue;
        const auto root = canonical_of(link.path);
        if (root && lies_within(*root, *target)) return {};
    }
    return fail("Chemin hors périmètre autorisé : " + folder);
}

}  // namespace

Result<std::string> resolve_playbook_folder(const records::ChatStartPayload& request,
                                            const PlaybookLinkStore& store) {
    if (request.path && !request.path->empty()) {
        if (auto ok = check_inside_enabled_link(*request.path, store); !ok) return fail(ok.error());
        return *request.path;
    }
    if (request.link_id && !request.link_id->empty()) {
        auto link = store.get_context_link(*request.link_id);
        if (!link) return fail(std::move(link).error());
        if (auto ok = check_inside_enabled_link(link->path, store); !ok) return fail(ok.error());
        return std::move(link->path);
    }
    for (const auto& kb_id : request.context_ids) {
        auto links = store.list_knowledge_base_links(kb_id);
        if (!links) return fail(std::move(links).error());
        for (auto& link : *links) {
            if (is_folder_link(link)) return std::move(link.path);
        }
    }
    auto all = store.list_all_context_links();
    if (!all) return fail(std::move(all).error());
    for (auto& link : *all) {
        if (is_folder_link(link)) return std::move(link.path);
    }
    return fail(no_folder_message);
}

// ---- text channel

namespace detail {

struct TextChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

TextSender::TextSender(std::shared_ptr<detail::TextChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

TextSender::TextSender(const TextSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

TextSender& TextSender::operator=(const TextSender& other) {
    if (this == &other) return *this;
    TextSender copy(other);
    release();
    state_ = std::move(copy.state_);
    return *this;
}

TextSender& TextSender::operator=(TextSender&& other) noexcept {
    if (this == &other) return *this;
    release();
    state_ = std::move(other.state_);
    return *this;
}

TextSender::~TextSender() { release(); }

void TextSender::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    // The receiver may be waiting for the end of the stream.
    state_->ready.notify_all();
    state_.reset();
}

bool TextSender::send(std::string text) const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(text));
    }
    state_->ready.notify_one();
    return true;
}

TextReceiver::TextReceiver(std::shared_ptr<detail::TextChannelState> state)
    : state_(std::move(state)) {}

TextReceiver& TextReceiver::operator=(TextReceiver&& other) noexcept {
    if (this == &other) return *this;
    release();
    state_ = std::move(other.state_);
    return *this;
}

TextReceiver::~TextReceiver() { release(); }

void TextReceiver::release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
}

std::optional<std::string> TextReceiver::receive_for(std::chrono::milliseconds timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    std::string text = std::move(state_->queue.front());
    state_->queue.pop_front();
    return text;
}

bool TextReceiver::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
}

std::pair<TextSender, TextReceiver> make_text_channel() {
    auto state = std::make_shared<detail::TextChannelState>();
    return {TextSender(state), TextReceiver(state)};
}

void send_text_chunk(const TextSender& sender, std::string_view text) {
    // A gone receiver means the run's client is gone: the piece has nowhere to go.
    (void)sender.send(std::string(text));
}

}  // namespace tolvaranix::lib
