/*
 * Checks cron expressions from their text to the instant of their next run. Tables pin what the
 * parser accepts and the exact French text of each refusal, then hand-made local times test the
 * matching on its own. The search tests set a time zone for the process, turn a UTC instant into
 * local time, and compare the run found with another UTC instant. They cover the minute after now,
 * the search window, the end of the clock's range and both clock changes in Paris. The fixture
 * puts the former zone back after each test.
 */
#include "sync_schedule/cron.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvaranix::sync_schedule {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Expected value of a field written as *: an empty optional, which puts no constraint on that
// field.
std::optional<std::uint8_t> any() { return std::nullopt; }

struct ParseOk {
    std::string expression;
    // Braced values follow the order of the expression: minute, hour, day of the month, month,
    // weekday.
    CronSchedule expected;
};

TEST(ParseCron, AcceptedExpressions) {
    const ParseOk cases[] = {
        {"0 3 * * *", {0, 3, any(), any(), any()}},
        {" \t0  3\t*  *   * \n", {0, 3, any(), any(), any()}},
        // Unicode white space separates fields too (no-break space, em space).
        {"0\u00a03\u2003* * *", {0, 3, any(), any(), any()}},
        {"+5 3 * * *", {5, 3, any(), any(), any()}},
        {"005 03 * * *", {5, 3, any(), any(), any()}},
        {"59 23 31 12 6", {59, 23, 31, 12, 6}},
        {"0 0 1 1 0", {0, 0, 1, 1, 0}},
        {"0 3 13 * 5", {0, 3, 13, any(), 5}},
    };
    for (const auto& c : cases) {
        auto got = parse_cron(c.expression);
        // The message is built only on failure, so error() is read only when there is an error.
        // Stopping here also keeps the next line from dereferencing a missing schedule.
        ASSERT_TRUE(got.has_value()) << c.expression << " -> " << got.error();
        EXPECT_EQ(*got, c.expected) << c.expression;
    }
}

struct ParseErr {
    std::string expression;
    std::string error;
};

// Minute and hour must be plain numbers, while the other three fields also take *. Lists, ranges,
// steps and month or day names are refused everywhere. A number gets the bounds text only if it
// fits in a byte: 255 is out of bounds for the minute, 256 is merely invalid.
TEST(ParseCron, RejectedExpressionsGiveTheirFrenchText) {
    const ParseErr cases[] = {
        {"0 3 * *", "Expression cron invalide (5 champs requis) : 0 3 * *"},
        // The expression is quoted exactly as received, surrounding blanks included.
        {"  0 3 * * * *  ", "Expression cron invalide (5 champs requis) :   0 3 * * * *  "},
        {"", "Expression cron invalide (5 champs requis) : "},
        {"Tous les jours à trois heures",
         "Expression cron invalide (5 champs requis) : Tous les jours à trois heures"},
        {"* 3 * * *", "Champ minute invalide : *"},
        {"0 * * * *", "Champ heure invalide : *"},
        {"60 3 * * *", "Champ minute hors limites (0-59) : 60"},
        {"0 24 * * *", "Champ heure hors limites (0-23) : 24"},
        {"0 3 0 * *", "Champ jour du mois hors limites (1-31) : 0"},
        {"0 3 32 * *", "Champ jour du mois hors limites (1-31) : 32"},
        {"0 3 * 0 *", "Champ mois hors limites (1-12) : 0"},
        {"0 3 * 13 *", "Champ mois hors limites (1-12) : 13"},
        {"0 3 * * 7", "Champ jour de la semaine hors limites (0-6) : 7"},
        // Too large for the field's byte: invalid, not out of bounds.
        {"0 300 * * *", "Champ heure invalide : 300"},
        {"256 3 * * *", "Champ minute invalide : 256"},
        {"255 3 * * *", "Champ minute hors limites (0-59) : 255"},
        {"-5 3 * * *", "Champ minute invalide : -5"},
        {"+ 3 * * *", "Champ minute invalide : +"},
        {"++5 3 * * *", "Champ minute invalide : ++5"},
        {"5,35 3 * * *", "Champ minute invalide : 5,35"},
        {"*/5 3 * * *", "Champ minute invalide : */5"},
        {"0 1-5 * * *", "Champ heure invalide : 1-5"},
        {"0 3 ** * *", "Champ jour du mois invalide : **"},
        {"0 3 * JAN *", "Champ mois invalide : JAN"},
        {"0 3 * * MON", "Champ jour de la semaine invalide : MON"},
        {"\uff10 3 * * *", "Champ minute invalide : \uff10"},
        // The first bad field is the one reported.
        {"* 24 * * 9", "Champ minute invalide : *"},
        {"0 3 0 13 9", "Champ jour du mois hors limites (1-31) : 0"},
    };
    for (const auto& c : cases) {
        auto got = parse_cron(c.expression);
        // An expression accepted by mistake ends the test here, since the next line may read
        // error() only when there is no value.
        ASSERT_FALSE(got.has_value()) << c.expression;
        EXPECT_EQ(got.error(), c.error) << c.expression;
    }
}

TEST(ParseCronField, ReadsDigitsWithOptionalPlus) {
    EXPECT_EQ(parse_cron_field("0", 0, 59, "minute").value(), 0);
    EXPECT_EQ(parse_cron_field("+7", 0, 59, "minute").value(), 7);
    // Leading zeros do not count towards the size limit: the value decides, not the number of
    // digits.
    EXPECT_EQ(parse_cron_field("0000000000012", 0, 23, "heure").value(), 12);
    EXPECT_EQ(parse_cron_field("", 0, 59, "minute").error(), "Champ minute invalide : ");
    // The field parser does not trim. Blanks are dealt with when parse_cron splits the expression,
    // so one that reaches this level makes the field invalid.
    EXPECT_EQ(parse_cron_field("1 ", 0, 59, "minute").error(), "Champ minute invalide : 1 ");
}

// Builds local fields by hand and leaves instant unset, so it suits cron_matches but not a search
// from that time. The weekday is not derived from the date: the caller must give the right one,
// with 0 for Sunday.
LocalDateTime at(int year, int month, int day, int hour, int minute, int second, int weekday) {
    LocalDateTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.weekday = weekday;
    return t;
}

TEST(CronMatches, AllFieldsMustHold) {
    // Day of the month and weekday are both set, and both must hold. Classic cron runs when either
    // one does, so 20 June 2025, a Friday, would match there but must not here.
    const CronSchedule friday13 = parse_cron("0 3 13 * 5").value();
    struct Case {
        LocalDateTime when;
        bool matches;
    };
    // Hours are on the 24-hour clock: the 15:00 row must not pass for 3:00.
    const Case cases[] = {
        {at(2025, 6, 13, 3, 0, 0, 5), true},   // Friday the 13th
        {at(2025, 6, 13, 3, 0, 59, 5), true},  // seconds are ignored
        {at(2025, 7, 13, 3, 0, 0, 0), false},  // a 13th that is a Sunday
        {at(2025, 6, 20, 3, 0, 0, 5), false},  // a Friday that is not the 13th
        {at(2025, 6, 13, 3, 1, 0, 5), false},  {at(2025, 6, 13, 4, 0, 0, 5), false},
        {at(2025, 6, 13, 15, 0, 0, 5), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cron_matches(friday13, c.when), c.matches)
            << c.when.year << "-" << c.when.month << "-" << c.when.day << " " << c.when.hour << ":"
            << c.when.minute << ":" << c.when.second;
    }

    const CronSchedule daily = parse_cron("0 3 * * *").value();
    EXPECT_TRUE(cron_matches(daily, at(2024, 2, 29, 3, 0, 0, 4)));
    EXPECT_TRUE(cron_matches(daily, at(2030, 12, 31, 3, 0, 30, 2)));
    EXPECT_FALSE(cron_matches(daily, at(2030, 12, 31, 2, 0, 0, 2)));

    const CronSchedule sundays_in_march = parse_cron("30 2 * 3 0").value();
    EXPECT_TRUE(cron_matches(sundays_in_march, at(2025, 3, 2, 2, 30, 0, 0)));
    // 6 April 2025 is a Sunday in the wrong month; the next case, 3 March, is a Monday in the
    // right one. Each fails on a single field.
    EXPECT_FALSE(cron_matches(sundays_in_march, at(2025, 4, 6, 2, 30, 0, 0)));
    EXPECT_FALSE(cron_matches(sundays_in_march, at(2025, 3, 3, 2, 30, 0, 1)));
}

// Sets TZ for one test and puts the previous value back afterwards.
class WithTimeZone : public ::testing::Test {
  protected:
    void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        // The C library may keep the zone it read earlier; tzset makes it read TZ again. The
        // change holds for the whole process, not just this thread.
        tzset();
    }
    void SetUp() override {
        // Copied into a string because a later setenv may invalidate the pointer getenv gave. When
        // TZ was not set, saved_ stays empty and TearDown removes the variable instead of setting
        // it to an empty text.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

// Computed from the calendar alone, so the expected instants do not depend on the zone a test has
// set.
system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

using NextCronRun = WithTimeZone;

TEST_F(NextCronRun, StartsAtTheMinuteAfterNow) {
    use_zone("UTC");
    const CronSchedule s = parse_cron("16 10 * * *").value();
    struct Case {
        system_clock::time_point now;
        system_clock::time_point next;
    };
    const Case cases[] = {
        {utc(2025, 5, 6, 10, 15, 30), utc(2025, 5, 6, 10, 16)},
        {utc(2025, 5, 6, 10, 15, 59) + 999ms, utc(2025, 5, 6, 10, 16)},
        // now's own minute is never the answer
        {utc(2025, 5, 6, 10, 16, 0), utc(2025, 5, 7, 10, 16)},
        {utc(2025, 5, 6, 10, 16, 59), utc(2025, 5, 7, 10, 16)},
        {utc(2025, 12, 31, 23, 59, 59), utc(2026, 1, 1, 10, 16)},
    };
    for (const auto& c : cases) {
        auto next = next_cron_run(s, to_local(c.now));
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->instant, c.next)
            << "now=" << duration_cast<seconds>(c.now.time_since_epoch()).count();
        // The local fields must describe the same minute as instant; the seconds of now are not
        // carried over into the result.
        EXPECT_EQ(next->second, 0);
        EXPECT_EQ(next->minute, 16);
        EXPECT_EQ(next->hour, 10);
    }
}

TEST_F(NextCronRun, GivesUpAfterOneLeapYearOfMinutes) {
    use_zone("UTC");
    // 31 February never comes.
    EXPECT_FALSE(next_cron_run(parse_cron("0 0 31 2 *").value(), to_local(utc(2025, 1, 1, 0, 0))));

    // The window is 366 days of 1440 minutes, 527040 in all, counted from now. From 28 February
    // 2027 00:00 to 29 February 2028 00:00 is exactly that many.
    const CronSchedule leap_day = parse_cron("0 0 29 2 *").value();
    // From 2027-02-28 00:01, 2028-02-29 00:00 is the last minute tried.
    auto last_tried = next_cron_run(leap_day, to_local(utc(2027, 2, 28, 0, 0, 0)));
    ASSERT_TRUE(last_tried.has_value());
    EXPECT_EQ(last_tried->instant, utc(2028, 2, 29, 0, 0));
    // One minute earlier and the same match lies one minute past the window.
    EXPECT_FALSE(next_cron_run(leap_day, to_local(utc(2027, 2, 27, 23, 59, 0))));
    // Two years off is out of reach.
    EXPECT_FALSE(next_cron_run(leap_day, to_local(utc(2026, 3, 1, 0, 0))));
}

// The clock's range ends in April 2262: the search stops there instead of
// running past it into the 17th century.
TEST_F(NextCronRun, StopsAtTheEndOfTheClocksRange) {
    use_zone("UTC");
    // The clock's maximum falls inside a minute, and a run is a whole minute, so the last possible
    // run is the maximum rounded down. With a 64-bit count of nanoseconds that is 23:47 UTC on 11
    // April 2262, and near_end is 21:47 the same day.
    const auto end = floor<minutes>(system_clock::time_point::max());
    const LocalDateTime near_end = to_local(end - hours(2));
    const LocalDateTime last = to_local(end);
    // The empty braces leave the weekday unconstrained; the four other fields pin the very last
    // minute.
    CronSchedule at_last{static_cast<std::uint8_t>(last.minute), static_cast<std::uint8_t>(last.hour),
                         static_cast<std::uint8_t>(last.day), static_cast<std::uint8_t>(last.month), {}};
    auto found = next_cron_run(at_last, near_end);
    ASSERT_TRUE(found.has_value());
    // The end itself is included: a match on the last whole minute is still found.
    EXPECT_EQ(found->instant, end);

    // An hour before now, on this very day: next year, past the end.
    CronSchedule gone = at_last;
    // near_end is at 21:47, so this gives 20:47 and the subtraction cannot go below zero or change
    // the day.
    gone.hour = static_cast<std::uint8_t>(near_end.hour - 1);
    gone.minute = static_cast<std::uint8_t>(near_end.minute);
    auto none = next_cron_run(gone, near_end);
    EXPECT_FALSE(none.has_value()) << none->year;
    // Starting from the maximum itself, the next minute already lies outside the range, so there
    // is nothing to try even for a daily schedule.
    EXPECT_FALSE(next_cron_run(parse_cron("0 3 * * *").value(), to_local(system_clock::time_point::max())));
}

TEST_F(NextCronRun, SkipsTheMissingMinuteWhenParisClocksGoForward) {
    use_zone("Europe/Paris");
    // 2025-03-30: 02:00 CET jumps to 03:00 CEST, so 02:30 does not exist that day.
    const CronSchedule half_past_two = parse_cron("30 2 * * *").value();
    // 11:00 UTC is noon in Paris, past 02:30 on the 29th. The 30th has no such minute, so the
    // answer falls on the 31st, at UTC+2.
    auto next = next_cron_run(half_past_two, to_local(utc(2025, 3, 29, 11, 0)));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->instant, utc(2025, 3, 31, 0, 30));  // 02:30 CEST on the 31st
    EXPECT_EQ(next->day, 31);
    EXPECT_EQ(next->hour, 2);
    EXPECT_EQ(next->minute, 30);

    // 03:00 does exist: it is the real minute right after 01:59 CET.
    const CronSchedule three = parse_cron("0 3 * * *").value();
    // 00:59:10 UTC is 01:59:10 CET. One minute later the local clock reads 03:00, so the run comes
    // at 01:00 UTC.
    auto after_jump = next_cron_run(three, to_local(utc(2025, 3, 30, 0, 59, 10)));
    ASSERT_TRUE(after_jump.has_value());
    EXPECT_EQ(after_jump->instant, utc(2025, 3, 30, 1, 0));
    EXPECT_EQ(after_jump->hour, 3);
    EXPECT_EQ(after_jump->weekday, 0);
}

TEST_F(NextCronRun, MatchesTheRepeatedMinuteTwiceWhenParisClocksGoBack) {
    use_zone("Europe/Paris");
    // 2025-10-26: 03:00 CEST falls back to 02:00 CET, so 02:30 happens twice.
    const CronSchedule half_past_two = parse_cron("30 2 * * *").value();
    auto first = next_cron_run(half_past_two, to_local(utc(2025, 10, 25, 10, 0)));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->instant, utc(2025, 10, 26, 0, 30));  // 02:30 CEST
    // Searching on from the first result must reach the second 02:30. Both have the same local
    // date, hour and minute; only instant tells them apart. Code that runs a schedule on local
    // fields alone would mistake one for the other.
    auto second = next_cron_run(half_past_two, *first);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->instant, utc(2025, 10, 26, 1, 30));  // 02:30 CET, an hour later
    EXPECT_EQ(second->hour, 2);
    EXPECT_EQ(second->minute, 30);
    auto third = next_cron_run(half_past_two, *second);
    ASSERT_TRUE(third.has_value());
    // Once the clocks have changed, runs are a plain 24 hours apart again.
    EXPECT_EQ(third->instant, utc(2025, 10, 27, 1, 30));
    EXPECT_EQ(third->day, 27);
}

TEST_F(NextCronRun, LocalFieldsFollowTheZone) {
    use_zone("Europe/Paris");
    const LocalDateTime summer = to_local(utc(2025, 7, 14, 22, 5, 9));
    // Paris is at UTC+2 in July, so 22:05:09 UTC on the 14th is already Tuesday the 15th there.
    // The expected instant is written as that local time minus two hours. The outer parentheses
    // keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(summer, (LocalDateTime{utc(2025, 7, 15, 0, 5, 9) - 2h, 2025, 7, 15, 0, 5, 9, 2}));
    const LocalDateTime winter = to_local(utc(2025, 12, 31, 23, 0));
    // At UTC+1, 23:00 UTC on 31 December is midnight in Paris, so year, month, day and weekday
    // must all roll over together, to Thursday 1 January 2026.
    EXPECT_EQ(winter.year, 2026);
    EXPECT_EQ(winter.month, 1);
    EXPECT_EQ(winter.day, 1);
    EXPECT_EQ(winter.hour, 0);
    EXPECT_EQ(winter.weekday, 4);
}

}  // namespace
}  // namespace tolvaranix::sync_schedule
