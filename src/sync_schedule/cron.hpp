// Schedule expressions of the scheduled sync: a restricted five-field cron.
//
// An expression is "minute heure jour-du-mois mois jour-de-la-semaine", each a
// single decimal number; only the last three may be "*". No lists, ranges,
// steps or names, so a schedule names at most one minute per day.
//
// Everything here works on the PC's local time (whatever TZ says) in whole
// minutes. The functions are pure: no state, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace tolvaranix::sync_schedule {

struct CronSchedule {
    std::uint8_t minute = 0;                   // 0-59
    std::uint8_t hour = 0;                     // 0-23
    std::optional<std::uint8_t> day_of_month;  // 1-31, absent: any day
    std::optional<std::uint8_t> month;         // 1-12, absent: any month
    std::optional<std::uint8_t> day_of_week;   // 0 = Sunday … 6 = Saturday, absent: any

    bool operator==(const CronSchedule&) const = default;
};

// One instant together with its local calendar fields.
struct LocalDateTime {
    std::chrono::system_clock::time_point instant;
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;  // 0 = Sunday … 6 = Saturday

    bool operator==(const LocalDateTime&) const = default;
};

// Local calendar fields of an instant (localtime_r, so TZ applies).
LocalDateTime to_local(std::chrono::system_clock::time_point instant);

Result<CronSchedule> parse_cron(std::string_view expression);

// One numeric field: digits with an optional leading "+", at most 255, then
// checked against [min, max]. The label names the field in the error text.
Result<std::uint8_t> parse_cron_field(std::string_view text, std::uint8_t min, std::uint8_t max,
                                      std::string_view label);

// Seconds are ignored; all five fields must hold (day of month AND weekday).
bool cron_matches(const CronSchedule& schedule, const LocalDateTime& at);

// First matching minute strictly after the minute of `now`, looking at most
// one leap year ahead; none when nothing matches in that span.
std::optional<LocalDateTime> next_cron_run(const CronSchedule& schedule, const LocalDateTime& now);

// How many minutes next_cron_run tries before it gives up (366 days).
inline constexpr int cron_search_minutes = 366 * 24 * 60;

}  // namespace tolvaranix::sync_schedule
