#include "sync_schedule/cron.hpp"

#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tolvaranix::sync_schedule {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// "*" stands for "any" only where the grammar allows it, and only as itself.
Result<std::optional<std::uint8_t>> parse_optional_field(std::string_view text, std::uint8_t min,
                                                         std::uint8_t max, std::string_view label) {
    if (text == "*") return std::optional<std::uint8_t>{};
    auto value = parse_cron_field(text, min, max, label);
    if (!value) return fail(std::move(value.error()));
    return std::optional<std::uint8_t>{*value};
}

bool field_matches(const std::optional<std::uint8_t>& field, int value) {
    return !field || *field == value;
}

}  // namespace

LocalDateTime to_local(system_clock::time_point instant) {
    const std::time_t t = system_clock::to_time_t(std::chrono::floor<seconds>(instant));
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalDateTime out;
    out.instant = instant;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.weekday = tm.tm_wday;
    return out;
}

Result<std::uint8_t> parse_cron_field(std::string_view text, std::uint8_t min, std::uint8_t max,
                                      std::string_view label) {
    auto invalid = [&] { return fail(fmt::format("Champ {} invalide : {}", label, text)); };
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return invalid();
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Leading zeros are fine; anything past 255 does not fit the field at all.
        if (value > 255) return invalid();
    }
    if (value < min || value > max) {
        return fail(fmt::format("Champ {} hors limites ({}-{}) : {}", label, min, max, text));
    }
    return static_cast<std::uint8_t>(value);
}

Result<CronSchedule> parse_cron(std::string_view expression) {
    const std::vector<std::string_view> fields = base::split_ws(expression);
    if (fields.size() != 5) {
        return fail(fmt::format("Expression cron invalide (5 champs requis) : {}", expression));
    }
    CronSchedule schedule;
    auto minute = parse_cron_field(fields[0], 0, 59, "minute");
    if (!minute) return fail(std::move(minute.error()));
    schedule.minute = *minute;
    auto hour = parse_cron_field(fields[1], 0, 23, "heure");
    if (!hour) return fail(std::move(hour.error()));
    schedule.hour = *hour;
    auto dom = parse_optional_field(fields[2], 1, 31, "jour du mois");
    if (!dom) return fail(std::move(dom.error()));
    schedule.day_of_month = *dom;
    auto month = parse_optional_field(fields[3], 1, 12, "mois");
    if (!month) return fail(std::move(month.error()));
    schedule.month = *month;
    auto dow = parse_optional_field(fields[4], 0, 6, "jour de la semaine");
    if (!dow) return fail(std::move(dow.error()));
    schedule.day_of_week = *dow;
    return schedule;
}

bool cron_matches(const CronSchedule& schedule, const LocalDateTime& at) {
    return at.minute == schedule.minute && at.hour == schedule.hour &&
           field_matches(schedule.day_of_month, at.day) &&
           field_matches(schedule.month, at.month) &&
           field_matches(schedule.day_of_week, at.weekday);
}

std::optional<LocalDateTime> next_cron_run(const CronSchedule& schedule, const LocalDateTime& now) {
    // Whole seconds do not overflow near the end of the clock's range (April
    // 2262); no answer lies past its last second.
    using sys_seconds = std::chrono::time_point<system_clock, seconds>;
    const sys_seconds last = std::chrono::floor<seconds>(system_clock::time_point::max());
    // The minute after now's minute, on a whole local minute.
    const sys_seconds later = std::chrono::floor<seconds>(now.instant) + seconds(60);
    if (later > last) return std::nullopt;
    sys_seconds instant = later - seconds(to_local(later).second);
    // Step by real minutes, not by calendar arithmetic: a minute skipped when
    // clocks go forward is never produced, one repeated when they go back
    // comes up twice.
    for (int i = 0; i < cron_search_minutes && instant <= last; ++i, instant += seconds(60)) {
        LocalDateTime at = to_local(instant);
        if (cron_matches(schedule, at)) return at;
    }
    return std::nullopt;
}

}  // namespace tolvaranix::sync_schedule
