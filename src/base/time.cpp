/*
 * Writes clock times as UTC text. The time is split into a calendar day and the time within it,
 * each formatted by its fields, and the fraction is added only when it is not zero.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace tolvaranix::base {
namespace {

using namespace std::chrono;

}  // namespace

std::string format_rfc3339(system_clock::time_point tp) {
    const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch());
    // Rounds down, not toward zero, so the time within the day is never negative: 250 ms before
    // the epoch gives 1969-12-31 and 23:59:59.750.
    const sys_days day = floor<days>(sys_time<nanoseconds>(ns));
    const auto in_day = sys_time<nanoseconds>(ns) - day;
    const year_month_day ymd{day};
    const hh_mm_ss<nanoseconds> hms{in_day};

    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()),
                                  static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                  hms.minutes().count(), hms.seconds().count());
    const auto frac = hms.subseconds().count();
    if (frac != 0) {
        // Tries the shortest form first: 250'000'000 ns gives ".250", 123'456'000 gives ".123456"
        // and 1'500 gives ".000001500".
        if (frac % 1'000'000 == 0) {
            out += fmt::format(".{:03}", frac / 1'000'000);
        } else if (frac % 1'000 == 0) {
            out += fmt::format(".{:06}", frac / 1'000);
        } else {
            out += fmt::format(".{:09}", frac);
        }
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

std::int64_t now_unix_ms() {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tolvaranix::base
