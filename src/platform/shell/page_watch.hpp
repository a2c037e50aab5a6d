// PageWatch: the window's judgement of whether its page is hung.
//
// A page whose process no longer runs (stopped, frozen) costs the host more
// every second: the engine keeps in this process every message it sends the
// page, some dozens a second while the page animates, until the page takes
// them. The window looks at its page every kPageLookMs and tells each look
// here; a page that owes it an answer through kPageHungLooks looks in a row,
// and has said nothing meanwhile, is hung. A page that waits on the user (a
// script dialog open) is never hung, however long the dialog stays. Looks are
// counted rather than timed, so a host whose own loop was held up judges the
// page by the looks it could make. Used on the GTK main loop only.
#pragma once

namespace tolvaranix::platform {

inline constexpr unsigned kPageLookMs = 2500;
inline constexpr int kPageHungLooks = 6;

class PageWatch {
public:
    enum class Step {
        wait,  // nothing to do until the next look
        ask,   // the page is quiet: ask it to say what it has read
        end,   // the page is hung: end its process and load it again
    };

    // One look: whether the page said anything since the last one, whether a
    // script dialog waits on the user, and whether the page owes an answer.
    Step look(bool heard, bool dialog_open, bool owes_answer) {
        if (heard || dialog_open) {
            silent_looks_ = 0;
            return Step::wait;
        }
        if (!owes_answer) {
            silent_looks_ = 0;
            return Step::ask;
        }
        if (++silent_looks_ < kPageHungLooks) return Step::wait;
        silent_looks_ = 0;
        return Step::end;
    }

    // A new page (or a new event stream) starts with no silent look.
    void restart() { silent_looks_ = 0; }

private:
    int silent_looks_ = 0;
};

}  // namespace tolvaranix::platform
