// clock.h - calendar date, time of day and seconds since the epoch.
#ifndef PLATFORM_CLOCK_H
#define PLATFORM_CLOCK_H

#include <cstdint>

namespace platform {

struct Date {
    int day;    // 1-31
    int month;  // 1-12
    int year;   // four digits
};

struct TimeOfDay {
    int hour;
    int minute;
};

class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Seconds since 1970-01-01 00:00:00 in local time's epoch.
    virtual int64_t seconds() = 0;
};

// The host's clock (local time).
class HostClock final : public ClockSource {
public:
    int64_t seconds() override;
};

// A clock for tests: starts where it is set and moves only when told, or by
// `step` seconds at every reading.
class FakeClock final : public ClockSource {
public:
    explicit FakeClock(int64_t start = 0, int64_t step = 0) : now_(start), step_(step) {}
    int64_t seconds() override {
        int64_t t = now_;
        now_ += step_;
        return t;
    }
    void set(int64_t t) { now_ = t; }
    void advance(int64_t s) { now_ += s; }

private:
    int64_t now_;
    int64_t step_;
};

ClockSource* install_clock(ClockSource* clock);  // nullptr: the host clock

void get_date(Date* date);
void get_time(TimeOfDay* time);
int32_t time_seconds();

// The calendar fields of a seconds value (UTC arithmetic on the value the
// clock gives, so a fake clock's output is the same on every host).
Date date_of(int64_t seconds);
TimeOfDay time_of(int64_t seconds);

}  // namespace platform

#endif
