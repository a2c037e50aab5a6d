// The folder a playbook run works on, and the channel that carries the run's
// streamed text pieces to the task that forwards them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "records/chat_records.hpp"
#include "records/context_records.hpp"

namespace tolvaranix::lib {

// The knowledge-store reads the choice needs. Each returns the store's own
// error text, which is passed on unchanged.
struct PlaybookLinkStore {
    std::function<Result<records::ContextLink>(const std::string& link_id)> get_context_link;
    // Links of one base, ordered by path.
    std::function<Result<std::vector<records::ContextLink>>(const std::string& kb_id)>
        list_knowledge_base_links;
    // Every link of the store, ordered by path.
    std::function<Result<std::vector<records::ContextLink>>()> list_all_context_links;
};

// First match wins: a non-empty "path"; else the path of the link "linkId";
// else the first enabled non-file link of the selected bases, in order; else
// the first enabled non-file link of the whole store. A folder named by the
// request itself ("path" or "linkId") is used only when it is absolute,
// exists and lies, symlinks resolved and by whole components, inside an
// enabled link.
Result<std::string> resolve_playbook_folder(const records::ChatStartPayload& request,
                                            const PlaybookLinkStore& store);

// ---- text channel

namespace detail {
struct TextChannelState;
}

class TextReceiver;

// Sending end; copies share the channel. Sending never blocks.
class TextSender {
public:
    TextSender(const TextSender& other);
    TextSender& operator=(const TextSender& other);
    TextSender(TextSender&& other) noexcept = default;
    TextSender& operator=(TextSender&& other) noexcept;
    ~TextSender();

    // False when the receiving end is gone (the text is then dropped).
    bool send(std::string text) const;

private:
    friend std::pair<TextSender, TextReceiver> make_text_channel();
    explicit TextSender(std::shared_ptr<detail::TextChannelState> state);
    void release();
    std::shared_ptr<detail::TextChannelState> state_;
};

// Receiving end; dropping it makes later sends drop their text.
class TextReceiver {
public:
    TextReceiver(TextReceiver&& other) noexcept = default;
    TextReceiver& operator=(TextReceiver&& other) noexcept;
    TextReceiver(const TextReceiver&) = delete;
    TextReceiver& operator=(const TextReceiver&) = delete;
    ~TextReceiver();

    // The next text, waiting at most `timeout`; nothing on time-out or when
    // every sender is gone and nothing is left.
    std::optional<std::string> receive_for(std::chrono::milliseconds timeout);
    // Every sender is gone and nothing is left to receive.
    bool finished() const;

private:
    friend std::pair<TextSender, TextReceiver> make_text_channel();
    explicit TextReceiver(std::shared_ptr<detail::TextChannelState> state);
    void release();
    std::shared_ptr<detail::TextChannelState> state_;
};

// An unbounded channel of texts.
std::pair<TextSender, TextReceiver> make_text_channel();

// Sends an owned copy of `text`; silently dropped once the receiver is gone.
// Never blocks, never fails.
void send_text_chunk(const TextSender& sender, std::string_view text);

}  // namespace tolvaranix::lib
