#pragma once
// The date of a calendar day as the client shows dates: the locale's date
// format with a four-digit year.

#include <langinfo.h>

#include <ctime>
#include <string>

namespace qzTestDates {

inline std::string locale_date(int y, int m, int d)
{
    std::string format = ::nl_langinfo(D_FMT);
    for (auto at = format.find("%y"); at != std::string::npos; at = format.find("%y", at)) format[at + 1] = 'Y';
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = m - 1, tm.tm_mday = d;
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, format.c_str(), &tm));
}

}  // namespace qzTestDates
