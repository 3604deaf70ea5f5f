/*
 * Turns a count of seconds from the installed clock into calendar fields. A reading goes through
 * date_of or time_of, which split it at day boundaries by floor division, and the day number then
 * becomes a day, month and year. The clock pointer falls back to the host clock, so it is never
 * null.
 */
#include "platform/clock.h"

#include <ctime>

namespace platform {

namespace {
HostClock host_clock;
ClockSource* g_clock = &host_clock;

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
Date civil_from_days(int64_t z) {
    // Counts from 1 March of year 0, so that a leap day ends its year. Day 0 becomes 719468: era
    // 4, year 1969, day 306 from March, which gives 1 January 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return Date{static_cast<int>(d), static_cast<int>(m), static_cast<int>(y + (m <= 2))};
}

// Rounds down where / rounds toward zero: second -1 falls in day -1, so time_of gives 23:59 and
// not a negative time.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

int64_t HostClock::seconds() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // Local wall-clock seconds, so the date and time shown are local.
    return static_cast<int64_t>(t) + local.tm_gmtoff;
}

ClockSource* install_clock(ClockSource* clock) {
    ClockSource* previous = g_clock;
    g_clock = clock ? clock : &host_clock;
    return previous;
}

Date date_of(int64_t seconds) { return civil_from_days(floor_div(seconds, 86400)); }

TimeOfDay time_of(int64_t seconds) {
    int64_t s = seconds - floor_div(seconds, 86400) * 86400;
    return TimeOfDay{static_cast<int>(s / 3600), static_cast<int>((s % 3600) / 60)};
}

void get_date(Date* date) { *date = date_of(g_clock->seconds()); }

void get_time(TimeOfDay* time) { *time = time_of(g_clock->seconds()); }

int32_t time_seconds() { return static_cast<int32_t>(g_clock->seconds()); }

}  // namespace platform
