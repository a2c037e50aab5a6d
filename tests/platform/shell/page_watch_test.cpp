// The window's judgement of a hung page, look by look: six silent looks in a
// row owing an answer end it, whatever time passed between them; a word from
// the page or a script dialog waiting on the user starts the count again, and
// a dialog left open never ends the page.
#include "platform/shell/page_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaranix::platform {
namespace {

using Step = PageWatch::Step;

struct Look {
    bool heard;
    bool dialog;
    bool owes;
};

constexpr Look kSilent{false, false, true};
constexpr Look kHeard{true, false, true};
constexpr Look kDialog{false, true, true};
constexpr Look kQuiet{false, false, false};

// The first look, counted from 1, at which the page is ended; 0 when never.
int ended_at(const std::vector<Look>& looks) {
    PageWatch watch;
    for (std::size_t i = 0; i < looks.size(); ++i)
        if (watch.look(looks[i].heard, looks[i].dialog, looks[i].owes) == Step::end) return static_cast<int>(i) + 1;
    return 0;
}

std::vector<Look> repeated(Look look, int n) { return std::vector<Look>(static_cast<std::size_t>(n), look); }

std::vector<Look> operator+(std::vector<Look> a, const std::vector<Look>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PageWatch, SixSilentLooksInARowEndThePageAndNothingElseDoes) {
    ASSERT_EQ(kPageHungLooks, 6);
    const struct {
        const char* name;
        std::vector<Look> looks;
        int ended_at;
    } cases[] = {
        {"six silent looks", repeated(kSilent, 6), 6},
        {"five are not enough", repeated(kSilent, 5), 0},
        {"a word from the page starts again", repeated(kSilent, 5) + repeated(kHeard, 1) + repeated(kSilent, 5), 0},
        {"then six more", repeated(kSilent, 5) + repeated(kHeard, 1) + repeated(kSilent, 6), 12},
        // 25 s and more of a confirm() left open: ten looks, and far more.
        {"a dialog left open", repeated(kDialog, 200), 0},
        {"a dialog between silent looks", repeated(kSilent, 5) + repeated(kDialog, 10) + repeated(kSilent, 5), 0},
        {"silent again once the dialog closed", repeated(kDialog, 10) + repeated(kSilent, 6), 16},
        {"a quiet page owes nothing", repeated(kQuiet, 50), 0},
        {"a quiet look starts again", repeated(kSilent, 5) + repeated(kQuiet, 1) + repeated(kSilent, 5), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ended_at(c.looks), c.ended_at);
    }
}

TEST(PageWatch, AQuietPageIsAskedAndALookOwedIsWaitedOn) {
    PageWatch watch;
    EXPECT_EQ(watch.look(false, false, false), Step::ask);
    EXPECT_EQ(watch.look(false, false, true), Step::wait);
    EXPECT_EQ(watch.look(true, false, true), Step::wait);
    EXPECT_EQ(watch.look(false, true, false), Step::wait) << "une page en dialogue n'est pas interrogée";
    // A new stream starts the count again.
    for (int i = 0; i < 5; ++i) watch.look(false, false, true);
    watch.restart();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(watch.look(false, false, true), Step::wait);
    EXPECT_EQ(watch.look(false, false, true), Step::end);
}

}  // namespace
}  // namespace tolvaranix::platform
