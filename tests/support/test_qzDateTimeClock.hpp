#pragma once
// Puts a test into a time zone at a fixed moment: TZ set for the C library
// and the zone database, the module's clock fixed, the facts taken anew.
// Everything is restored when the guard goes.

#include "qzDateTime.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qzDateTimeTest {

using namespace std::chrono;

// The instant whose wall clock in `zone` reads the given time.
inline qzDateTime::cUtcTime instant(const std::string& zone, int y, unsigned m, unsigned d,
                                    int hh = 0, int mm = 0, int ss = 0)
{
    auto local = date::local_days{date::year{y} / date::month{m} / date::day{d}} + hours{hh} +
                 minutes{mm} + seconds{ss};
    return floor<microseconds>(date::locate_zone(zone)->to_sys(local, date::choose::earliest));
}

inline qzDateTime::cLocalTime wall(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                                   int us = 0)
{
    return qzDateTime::cLocalTime{local_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} +
           seconds{ss} + microseconds{us};
}

class cZoneAndClock {
public:
    cZoneAndClock(const std::string& zone, qzDateTime::cUtcTime now)
    {
        if (const char* old = std::getenv("TZ")) m_old_tz = old;
        set(zone, now);
    }
    cZoneAndClock(const std::string& zone, int y, unsigned m, unsigned d, int hh = 0, int mm = 0,
                  int ss = 0)
        : cZoneAndClock(zone, instant(zone, y, m, d, hh, mm, ss))
    {
    }
    ~cZoneAndClock()
    {
        if (m_old_tz)
            ::setenv("TZ", m_old_tz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        qzDateTime::set_clock({});
        qzDateTime::init();
    }
    cZoneAndClock(const cZoneAndClock&) = delete;
    cZoneAndClock& operator=(const cZoneAndClock&) = delete;

    // Moves the clock without taking the facts anew.
    void move_clock(qzDateTime::cUtcTime now)
    {
        qzDateTime::set_clock([now] { return now; });
    }
    void set(const std::string& zone, qzDateTime::cUtcTime now)
    {
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
        move_clock(now);
        qzDateTime::init();
    }

private:
    std::optional<std::string> m_old_tz;
};

}  // namespace qzDateTimeTest
