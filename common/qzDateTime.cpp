/*
 * Turns wall-clock times into instants and back by the local zone's rules, does calendar
 * arithmetic on them, and writes them out as UTF-8 text. Zone questions go through one shared
 * rules object, which asks the date library's zone database where it can and the C library
 * otherwise. init() takes a snapshot of the zone facts and publishes it together with fresh rules;
 * the current local time needs that snapshot, while conversions and formatting build the rules on
 * first use. Formatting runs a broken-down time through the platform's strftime, decodes the
 * result from the locale's encoding, and falls back to a plain ISO form when strftime gives
 * nothing. The rules, the facts and a replaceable clock are shared state behind one mutex.
 */
#include "qzDateTime.hpp"

#include "qzUtf8.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <vector>

// Zone data come from the system's zoneinfo only; a date library set up to
// fetch its own copy from the network must not build here.
static_assert(USE_OS_TZDB == 1 && HAS_REMOTE_API == 0, "the date library must use the system's zoneinfo");

namespace qzDateTime {

namespace {

const qzLog2::cLogger _log("qz.datetime");

using namespace std::chrono;

// Indexed by accuracy minus one, so the order must follow the acc_ constants: 1 is "years", 8 is
// "subseconds".
constexpr std::array<std::string_view, 8> g_accuracy_names{
    "years", "months", "weeks", "days", "hours", "minutes", "seconds", "subseconds"};

// ---- the zone behind the local rules -------------------------------------------

// The date library's zone for the process's TZ (or the system zone), else
// none: then the C library answers (a POSIX rule string in TZ, for example).
const date::time_zone* resolve_zone()
{
    // An unset TZ and an empty one differ: unset asks for the system's zone, empty means UTC.
    const char* tz = std::getenv("TZ");
    try {
        if (tz != nullptr) {
            std::string name = tz;
            // POSIX allows a leading colon, so ":Europe/Berlin" is looked up as "Europe/Berlin".
            if (!name.empty() && name.front() == ':') name.erase(0, 1);
            // Has to stay ahead of the path test, which calls front() and needs at least one
            // character.
            if (name.empty()) name = "UTC";
            // TZ may name a zone file by its path.
            if (auto pos = name.find("zoneinfo/"); name.front() == '/' && pos != std::string::npos)
                name.erase(0, pos + 9);
            // "/usr/share/zoneinfo/Europe/Berlin" arrives here as "Europe/Berlin". An unknown name
            // throws, and the handler below turns that into a null zone.
            return date::locate_zone(name);
        }
        return date::current_zone();
    } catch (const std::exception& e) {
        _log.info("zone [{}] not in the zone database ({}), using the C library's rules",
                  tz ? tz : "<system>", e.what());
        return nullptr;
    }
}

// What the local rules say about one wall-clock time; the offset counts seconds east of UTC.
struct cZoneReading {
    seconds offset{0};
    std::string abbreviation;
    bool is_dst = false;
};

// Fills the calendar fields only; tm_isdst, tm_gmtoff and tm_zone stay zero for the caller to set.
// Weekday and day of the year are worked out here because strftime prints the fields as it finds
// them. 17 March 2012 gives tm_year 112, tm_mon 2 and tm_yday 76.
std::tm tm_of(cLocalTime wall)
{
    // floor, not a truncating cast: before 1970 the count is negative, and only rounding down
    // leaves a time of day between 0 and 24 hours.
    auto days = floor<std::chrono::days>(wall);
    year_month_day ymd{days};
    hh_mm_ss hms{floor<seconds>(wall - days)};
    std::tm tm{};
    tm.tm_year = int(ymd.year()) - 1900;
    tm.tm_mon = int(unsigned(ymd.month())) - 1;
    tm.tm_mday = int(unsigned(ymd.day()));
    tm.tm_hour = int(hms.hours().count());
    tm.tm_min = int(hms.minutes().count());
    tm.tm_sec = int(hms.seconds().count());
    tm.tm_wday = int(weekday{days}.c_encoding());
    tm.tm_yday = int((local_days{ymd} - local_days{ymd.year() / January / 1}).count());
    return tm;
}

// The system's zone files list the changes of time one by one only up to
// 2037 and give a rule for the years after, which the date library does not
// apply; the C library does, for the same zone (TZ or /etc/localtime).
const cLocalTime explicit_rules_end{local_days{year{2038} / January / 1}};

// The zone is resolved once, at construction, and nothing changes afterwards, so threads can share
// one const object. A later change of TZ reaches the database lookups through a new object, which
// init() makes.
class cLocalRules {
public:
    cLocalRules() : m_zone(resolve_zone()) {}
    const date::time_zone* zone() const { return m_zone; }

    cZoneReading reading(cLocalTime wall) const
    {
        if (m_zone != nullptr && wall < explicit_rules_end) {
            // The date library has its own local-time type, so the plain count of seconds since
            // the epoch is carried over.
            auto info = m_zone->get_info(date::local_seconds{floor<seconds>(wall).time_since_epoch()});
            // In a gap take the offset before the change; when repeated the first.
            const auto& si = info.first;
            // A non-zero "save" is the amount the clock is moved for summer time, which makes it
            // the DST flag.
            return {si.offset, si.abbrev, si.save != minutes{0}};
        }
        std::tm tm = tm_of(wall);
        // -1 leaves it to mktime to find out whether summer time applies; the zero from tm_of
        // would claim standard time. mktime then fills in tm_gmtoff and tm_zone, which are read
        // below.
        tm.tm_isdst = -1;
        std::time_t t = std::mktime(&tm);
        // mktime returns -1 on failure but also for the last second of 1969 in UTC. A non-zero
        // offset shows that the call worked; with an offset of zero, both cases are answered as
        // UTC.
        if (t == std::time_t(-1) && tm.tm_gmtoff == 0) return {seconds{0}, "UTC", false};
        return {seconds{tm.tm_gmtoff}, tm.tm_zone ? tm.tm_zone : "", tm.tm_isdst > 0};
    }

    // An instant has exactly one offset, so the choice that reading() makes for skipped and
    // repeated hours does not arise here.
    seconds offset_at(cUtcTime instant) const
    {
        if (m_zone != nullptr && instant < cUtcTime{explicit_rules_end.time_since_epoch()})
            return m_zone->get_info(floor<seconds>(instant)).offset;
        std::time_t t = system_clock::to_time_t(floor<seconds>(instant));
        std::tm tm{};
        localtime_r(&t, &tm);
        return seconds{tm.tm_gmtoff};
    }

private:
    // Belongs to the date library's database and is not freed here; null sends both lookups to the
    // C library.
    const date::time_zone* m_zone;
};

// Not recursive: code that holds it must not call rules(), utc_now() or the other functions here
// that lock it.
std::mutex g_state_mutex;
std::shared_ptr<const cLocalRules> g_rules;               // guarded by g_state_mutex
std::shared_ptr<const cLocalTimezoneFacts> g_facts;       // guarded by g_state_mutex
cClock g_clock;                                           // guarded by g_state_mutex

// Builds the rules on first use, so conversions work before init(). The caller gets its own
// reference and can finish with the old rules while init() swaps in new ones.
std::shared_ptr<const cLocalRules> rules()
{
    std::lock_guard lock(g_state_mutex);
    if (!g_rules) g_rules = std::make_shared<const cLocalRules>();
    return g_rules;
}

// ---- texts ---------------------------------------------------------------------

std::string iso_numeric_offset(seconds offset)
{
    auto s = offset.count();
    // Only a negative offset carries a sign: 3600 gives "01:00:00.00", -12600 gives
    // "-03:30:00.00".
    const char* sign = s < 0 ? "-" : "";
    // The sign is taken off first, because dividing a negative number would put a minus into each
    // of the parts.
    if (s < 0) s = -s;
    return fmt::format("{}{:02}:{:02}:{:02}.00", sign, s / 3600, s / 60 % 60, s % 60);
}

// Always signed, unlike the form above, and seconds appear only when there are some: 19800 gives
// "+05:30", and 3208, a local mean time, gives "+00:53:28".
std::string offset_text(seconds offset)
{
    auto s = offset.count();
    char sign = s < 0 ? '-' : '+';
    if (s < 0) s = -s;
    if (s % 60 != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}{:02}:{:02}", sign, s / 3600, s / 60 % 60);
}

// Needs neither locale nor strftime, so it can stand in when the platform fails. Days and minutes
// have forms of their own; any other accuracy is written down to the second.
std::string iso_fallback(cLocalTime wall, int accuracy)
{
    auto ymd = date_of(wall);
    hh_mm_ss hms{floor<seconds>(time_of_day(wall))};
    int y = int(ymd.year());
    unsigned m = unsigned(ymd.month()), d = unsigned(ymd.day());
    if (accuracy == acc_days) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    if (accuracy == acc_minutes)
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, m, d, hms.hours().count(),
                           hms.minutes().count());
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// The pattern with every "%x" replaced by the locale's date format, its
// two-digit year ("%y", as in the C and en_GB locales) made four-digit: a
// record spans generations, "03/17/12" could be 1912 or 2012.
std::string with_full_year_dates(std::string_view format)
{
    if (format.find("%x") == std::string_view::npos) return std::string(format);
    std::string date = ::nl_langinfo(D_FMT);
    // Steps over both characters of a specifier, so in "%%y" the second percent sign is not taken
    // for the start of "%y". A date format of "%m/%d/%y" becomes "%m/%d/%Y".
    for (std::size_t at = 0; (at = date.find('%', at)) != std::string::npos; at += 2) {
        if (at + 1 >= date.size()) break;
        if (date[at + 1] == 'y') date[at + 1] = 'Y';
    }
    std::string out;
    out.reserve(format.size() + date.size());
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Specifiers are copied in pairs: "%%x" is a literal percent sign followed by an x and
        // must not be expanded. A single "%" at the very end falls through and is copied as it is.
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'x')
                out += date;
            else
                out.append(format.substr(i, 2));
            ++i;
            continue;
        }
        out += format[i];
    }
    return out;
}

// The platform's strftime; none when it refuses (the text would not fit even
// a generous buffer). A sentinel keeps a legitimately empty result apart.
std::optional<std::string> platform_strftime(const std::tm& tm, std::string_view format)
{
    constexpr std::size_t max_size = 4096;
    std::string pattern = with_full_year_dates(format);
    // strftime returns 0 both for an empty result and for a buffer that is too small. With one
    // extra character in the pattern, 0 can only mean that the text was not written.
    pattern += '\x01';
    std::vector<char> buf(128);
    for (;;) {
        std::size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &tm);
        // One less than written, which cuts the sentinel off again.
        if (n > 0) return std::string(buf.data(), n - 1);
        // Tested after a failed try, so the sizes tried are 128, 512, 2048 and finally 8192 bytes.
        if (buf.size() >= max_size) return std::nullopt;
        buf.resize(buf.size() * 4);
    }
}

// The offset, zone name and DST flag come from the caller, so "%z" and "%Z" describe the given
// value and not whatever the C library would work out.
std::string format_with_fallback(cLocalTime wall, seconds offset, const std::string& zone_name,
                                 bool is_dst, const cStrftimeOptions& options)
{
    std::tm tm = tm_of(wall);
    tm.tm_isdst = is_dst ? 1 : 0;
    tm.tm_gmtoff = offset.count();
    // Borrows the caller's string, which outlives this use of tm.
    tm.tm_zone = zone_name.c_str();
    // strftime writes in the locale's codeset, so the bytes need decoding before they count as
    // UTF-8; an empty encoding option means the process's own.
    if (auto text = platform_strftime(tm, options.format))
        return decode(*text, options.encoding.empty() ? process_encoding() : options.encoding);
    std::string_view pattern = options.format;
    _log.error("the platform cannot format [{}] with [{}{}], using the ISO form", full_text(wall),
               pattern.substr(0, 80), pattern.size() > 80 ? "..." : "");
    return iso_fallback(wall, options.accuracy);
}

// ---- decoding ------------------------------------------------------------------

std::string normalised_encoding(std::string_view encoding)
{
    // Lets spellings compare equal: "utf-8" and "UTF8" both become "UTF8", and "ANSI_X3.4-1968"
    // becomes "ANSIX3.41968", with the dot kept. Upper-casing is done by hand, so it does not
    // depend on the locale.
    std::string out;
    for (char c : encoding) {
        if (c == '-' || c == '_') continue;
        out += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return out;
}

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";


// Valid UTF-8 copied, each invalid byte replaced.
std::string sanitise_utf8(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        // The lead byte's high bits give the length of the sequence. Zero marks a byte that cannot
        // start one, such as a stray continuation byte.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // input does not lead past it.
        bool ok = len != 0 && i + len <= in.size();
        char32_t cp = 0;
        if (ok) {
            cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
            for (std::size_t k = 1; k < len && ok; ++k) {
                auto c = static_cast<unsigned char>(in[i + k]);
                ok = (c & 0xC0) == 0x80;
                cp = (cp << 6) | (c & 0x3F);
            }
            // The smallest code point that needs each length; anything below is an overlong form.
            // C0 AF decodes to 0x2F, which is under 0x80, so both bytes end up replaced.
            constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
            ok = ok && cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += replacement;
            // Moves on by one byte, not by the claimed length, so a valid character right after a
            // broken lead byte is kept.
            ++i;
        }
    }
    return out;
}

// Owns one conversion descriptor and closes it on every way out. Copying is deleted because two
// owners would close it twice. The handle is iconv_t(-1) when the encoding is unknown, which the
// user has to test.
struct cIconv {
    iconv_t handle;
    explicit cIconv(const std::string& from) : handle(iconv_open("UTF-8", from.c_str())) {}
    ~cIconv()
    {
        if (handle != iconv_t(-1)) iconv_close(handle);
    }
    cIconv(const cIconv&) = delete;
    cIconv& operator=(const cIconv&) = delete;
};

}  // namespace

// ---- accuracy ------------------------------------------------------------------

std::string_view accuracy_name(int accuracy)
{
    // Must come before the lookup: an accuracy of 0 would turn into a huge index once cast to
    // unsigned.
    if (accuracy < acc_years || accuracy > acc_subseconds)
        throw std::invalid_argument(fmt::format("accuracy [{}] outside 1 to 8", accuracy));
    return g_accuracy_names[std::size_t(accuracy - 1)];
}

// ---- wall-clock arithmetic -------------------------------------------------------

year_month_day date_of(cLocalTime wall)
{
    // Rounds down, so 23:00 on 31 December 1969 stays on that day and does not become 1 January
    // 1970.
    return year_month_day{floor<days>(wall)};
}

cMicroseconds time_of_day(cLocalTime wall)
{
    return wall - floor<days>(wall);
}

cLocalTime make_local(year_month_day date, cMicroseconds tod)
{
    return cLocalTime{local_days{date}} + tod;
}

unsigned days_in_month(year_month ym)
{
    return unsigned((ym / last).day());
}

// Keeps the time of day and cuts the day back to the length of the target month: 31 January 2012
// plus one month is 29 February 2012. Going back one month then gives 29 January, so the step
// cannot always be undone. A negative n goes backwards, and years carry over.
cLocalTime add_months(cLocalTime wall, int n)
{
    auto ymd = date_of(wall);
    year_month ym = ymd.year() / ymd.month() + months{n};
    unsigned day = std::min(unsigned(ymd.day()), days_in_month(ym));
    return make_local(ym / std::chrono::day{day}, time_of_day(wall));
}

// Shares the cut-off above: 29 February 2012 plus one year is 28 February 2013.
cLocalTime add_years(cLocalTime wall, int n)
{
    return add_months(wall, 12 * n);
}

std::optional<cLocalTime> with_day(cLocalTime wall, unsigned day)
{
    return day_of_month_offset(wall, 0, day);
}

// Unlike add_months(), never shortens the day: the 31st of a 30-day month gives no value. The
// month is moved first, and the day is checked against the month reached.
std::optional<cLocalTime> day_of_month_offset(cLocalTime wall, int n, unsigned day)
{
    auto ymd = date_of(wall);
    year_month ym = ymd.year() / ymd.month() + months{n};
    year_month_day target = ym / std::chrono::day{day};
    if (!target.ok()) return std::nullopt;
    return make_local(target, time_of_day(wall));
}

// Monday is 1 and Sunday is 7.
unsigned iso_weekday(cLocalTime wall)
{
    return weekday{floor<days>(wall)}.iso_encoding();
}

// Weeks run from Monday to Sunday. From Wednesday 14 March 2012, weekday 1 with weeks -1 shifts by
// 1 - 3 - 7 = -9 days, to Monday 5 March. The weekday is not checked here; the cDateTime method
// does that.
cLocalTime weekday_of_week(cLocalTime wall, unsigned wd, int weeks)
{
    int shift = int(wd) - int(iso_weekday(wall)) + 7 * weeks;
    return wall + days{shift};
}

// ---- cDateTime ---------------------------------------------------------------------

cDateTime cDateTime::from_local(cLocalTime wall, seconds offset)
{
    // The offset counts east of UTC, so it is subtracted: 12:00 at +01:00 is 11:00 UTC.
    return {cUtcTime{wall.time_since_epoch() - offset}, offset};
}

year_month_day cDateTime::date() const
{
    return date_of(local());
}

// The same instant seen from another offset; only the local reading changes.
cDateTime cDateTime::in_offset(seconds offset) const
{
    return {utc, offset};
}

// Calculates on the wall clock and keeps the offset, as the other calendar methods here do: noon
// at +01:00 in January plus six months is noon at +01:00 in July, whatever the zone does in
// summer. Use localize() to get the offset of the new date.
cDateTime cDateTime::add_months(int n) const
{
    return from_local(qzDateTime::add_months(local(), n), utc_offset);
}

cDateTime cDateTime::add_years(int n) const
{
    return from_local(qzDateTime::add_years(local(), n), utc_offset);
}

cDateTime cDateTime::with_day(unsigned day) const
{
    auto moved = qzDateTime::with_day(local(), day);
    // The first seven characters of the ISO text are year and month, so the message reads like
    // "2012-04 has no day 31".
    if (!moved)
        throw std::invalid_argument(fmt::format("{} has no day {}", iso_text().substr(0, 7), day));
    return from_local(*moved, utc_offset);
}

cDateTime cDateTime::weekday_of_week(unsigned wd, int weeks) const
{
    if (wd < 1 || wd > 7) throw std::invalid_argument(fmt::format("weekday [{}] outside 1 to 7", wd));
    return from_local(qzDateTime::weekday_of_week(local(), wd, weeks), utc_offset);
}

std::string cDateTime::iso_text() const
{
    auto wall = local();
    auto ymd = date_of(wall);
    hh_mm_ss hms{time_of_day(wall)};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count(),
                       offset_text(utc_offset));
}

// ---- local rules --------------------------------------------------------------------

seconds local_utc_offset(cLocalTime wall)
{
    return rules()->reading(wall).offset;
}

std::string local_zone_abbreviation(cLocalTime wall)
{
    return rules()->reading(wall).abbreviation;
}

// A skipped time gets the offset from before the change: 02:30 on 25 March 2012 in Berlin takes
// +01:00, which is 01:30 UTC, an instant the clocks there show as 03:30.
cDateTime localize(cLocalTime wall)
{
    return cDateTime::from_local(wall, local_utc_offset(wall));
}

// ---- facts ----------------------------------------------------------------------------

void init()
{
    ::tzset();
    // Kept local until the end, so other threads go on with the previous state meanwhile, and an
    // exception on the way leaves that state in place. The tzset() above must run first, since
    // tzname, daylight and timezone are read further down.
    auto local_rules = std::make_shared<const cLocalRules>();
    auto now = utc_now();
    std::time_t now_t = system_clock::to_time_t(floor<seconds>(now));
    std::tm now_local{}, now_utc{};
    localtime_r(&now_t, &now_local);
    gmtime_r(&now_t, &now_utc);

    // Standard and summer offsets of this year's rules, as the C library has them.
    std::optional<long> std_offset, dst_offset;
    // Asks for noon on the first of each month, and the first month of either kind sets its
    // offset. In Berlin January gives the standard offset and April the summer one; south of the
    // equator summer time can come first.
    for (int month = 0; month < 12; ++month) {
        std::tm probe{};
        probe.tm_year = now_local.tm_year;
        probe.tm_mon = month;
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        // Noon on the first of a month is never the last second of 1969, so here -1 can only mean
        // failure.
        if (std::mktime(&probe) == std::time_t(-1)) continue;
        auto& slot = probe.tm_isdst > 0 ? dst_offset : std_offset;
        if (!slot) slot = probe.tm_gmtoff;
    }
    // When summer time is in effect now, its actual offset takes precedence over the probed one.
    if (now_local.tm_isdst > 0) dst_offset = now_local.tm_gmtoff;
    // The C library's timezone counts seconds west of UTC, hence the minus: -3600 for Berlin
    // becomes 3600.
    if (!std_offset) std_offset = now_local.tm_isdst > 0 ? -::timezone : now_local.tm_gmtoff;
    // A zone without summer time gets the same offset twice, so both can be dereferenced below.
    if (!dst_offset) dst_offset = std_offset;

    auto facts = std::make_shared<cLocalTimezoneFacts>();
    // Depends on the locale active at this moment, so the program has to call setlocale() before
    // init() for names outside ASCII to be read properly.
    std::string encoding = process_encoding();
    facts->py_timezone_name = decode(::tzname[0] ? ::tzname[0] : "", encoding);
    facts->py_dst_timezone_name = decode(::tzname[1] ? ::tzname[1] : "", encoding);
    // Says that the zone has summer time rules at all, not that they apply today; the next field
    // does that.
    facts->dst_locally_in_use = ::daylight != 0;
    facts->dst_currently_in_effect = now_local.tm_isdst > 0;

    const char* tz = std::getenv("TZ");
    auto facility_offset = local_rules->offset_at(now);
    _log.debug("local time now: [{}] (C library: [{:04}-{:02}-{:02} {:02}:{:02}:{:02}])",
               full_text(cLocalTime{now.time_since_epoch() + facility_offset}),
               now_local.tm_year + 1900, now_local.tm_mon + 1, now_local.tm_mday,
               now_local.tm_hour, now_local.tm_min, now_local.tm_sec);
    _log.debug("UTC time now: [{}] (C library: [{:04}-{:02}-{:02} {:02}:{:02}:{:02}])",
               full_text(cLocalTime{now.time_since_epoch()}), now_utc.tm_year + 1900,
               now_utc.tm_mon + 1, now_utc.tm_mday, now_utc.tm_hour, now_utc.tm_min, now_utc.tm_sec);
    _log.debug("TZ: [{}]", tz ? tz : "<not set>");
    _log.debug("DST locally used: [{}], standard offset: [{}s], DST offset: [{}s]",
               facts->dst_locally_in_use, *std_offset, *dst_offset);
    _log.debug("zone names: standard [{}], DST [{}]", facts->py_timezone_name,
               facts->py_dst_timezone_name);
    _log.debug("zone database: [{}], UTC offset now: [{}]",
               local_rules->zone() ? local_rules->zone()->name() : "<C library>",
               offset_text(facility_offset));

    // Only reported: the facts are still taken, and the current state decides which offset is
    // used.
    if (facts->dst_currently_in_effect && !facts->dst_locally_in_use)
        _log.error("system inconsistency: DST not in use - but DST currently in effect ?");

    if (facts->dst_currently_in_effect) {
        facts->current_local_utc_offset_in_seconds = int(*dst_offset);
        _log.debug("DST in effect: using the DST offset");
    } else {
        facts->current_local_utc_offset_in_seconds = int(*std_offset);
        _log.debug("DST not in effect: using the standard offset");
    }
    int off = facts->current_local_utc_offset_in_seconds;
    _log.debug("the local zone lies {} ({}s)",
               off > 0 ? "east of Greenwich" : off < 0 ? "west of Greenwich" : "on Greenwich", off);

    // Comes from the rules object, whereas the offset in seconds above comes from the C library's
    // own figures.
    facts->current_local_timezone_interval = facility_offset;
    facts->current_local_iso_numeric_timezone_string = iso_numeric_offset(facility_offset);
    // A TZ that is set is used as the name just as it stands, be it "Europe/Berlin" or a rule
    // string; otherwise the abbreviation now in effect serves.
    if (tz != nullptr)
        facts->current_local_timezone_name = decode(tz, encoding);
    else
        facts->current_local_timezone_name =
            facts->dst_currently_in_effect ? facts->py_dst_timezone_name : facts->py_timezone_name;
    // Cut to whole minutes, towards zero: 3208 seconds become 3180.
    facts->qzCurrentLocalTimezone = {seconds{off / 60 * 60},
                                     facts->current_local_iso_numeric_timezone_string};
    _log.debug("local time zone: [{}], fixed offset [{}]", facts->current_local_timezone_name,
               facts->qzCurrentLocalTimezone.name);

    // Rules and facts are replaced under one lock, so no reader finds one of them new and the
    // other old. Taken only now because utc_now() above locks the same mutex.
    std::lock_guard lock(g_state_mutex);
    g_rules = std::move(local_rules);
    g_facts = std::move(facts);
}

bool is_initialised()
{
    std::lock_guard lock(g_state_mutex);
    return g_facts != nullptr;
}

// Throws before init(). The snapshot returned stays valid and unchanged when init() runs again.
std::shared_ptr<const cLocalTimezoneFacts> local_timezone_facts()
{
    std::lock_guard lock(g_state_mutex);
    if (!g_facts) throw std::logic_error("local time-zone facts not taken yet: qzDateTime::init()");
    return g_facts;
}

// Does not throw before init(), unlike local_timezone_facts(): it answers with offset zero and a
// name that marks it as a placeholder.
cFixedOffsetZone qzCurrentLocalTimezone()
{
    std::lock_guard lock(g_state_mutex);
    if (!g_facts) return {seconds{0}, "UTC (placeholder)"};
    return g_facts->qzCurrentLocalTimezone;
}

// Replaces the source of utc_now() for the whole process; an empty function brings the system
// clock back.
void set_clock(cClock clock)
{
    std::lock_guard lock(g_state_mutex);
    g_clock = std::move(clock);
}

cUtcTime utc_now()
{
    // The clock is copied under the lock and called after its release, so a clock function that
    // itself uses this module does not deadlock.
    cClock clock;
    {
        std::lock_guard lock(g_state_mutex);
        clock = g_clock;
    }
    if (clock) return clock();
    return floor<cMicroseconds>(system_clock::now());
}

// Needs init(), and throws without it. The offset is the one taken then: it does not follow a
// change to or from summer time until init() runs again.
cDateTime pydt_now_here()
{
    return {utc_now(), local_timezone_facts()->qzCurrentLocalTimezone.offset};
}

cLocalTime local_now()
{
    return pydt_now_here().local();
}

// ---- conversions --------------------------------------------------------------------

cDateTime wxDate2py_dt(int year, int month_from_0, int day)
{
    year_month_day ymd{std::chrono::year{year}, month{unsigned(month_from_0 + 1)},
                       std::chrono::day{unsigned(day)}};
    // The plain numbers are tested too, because ok() sees only what is left after narrowing to the
    // small calendar fields. ok() catches dates such as 30 February.
    if (month_from_0 < 0 || month_from_0 > 11 || day < 1 || day > 31 || !ymd.ok())
        throw std::invalid_argument(fmt::format(
            "invalid toolkit date: year [{}], month [{}] (counted from 0), day [{}]", year,
            month_from_0, day));
    return localize(make_local(ymd));
}

cDateTime mxdt2py_dt(cLocalTime timestamp)
{
    // Only the date is kept; the time of day is dropped before the local offset is looked up.
    return localize(make_local(date_of(timestamp)));
}

// ---- encoding and formatting ----------------------------------------------------------

std::string process_encoding()
{
    // The codeset of the active C locale; to become the translation module's
    // get_encoding() once that offers it.
    const char* codeset = nl_langinfo(CODESET);
    return codeset && *codeset ? codeset : "UTF-8";
}

// Gives UTF-8 for whatever bytes come in: undecodable ones become U+FFFD and do not raise an
// error. UTF-8, ASCII and Latin-1 are handled here, other encodings by iconv.
std::string decode(std::string_view bytes, std::string_view encoding)
{
    std::string norm = normalised_encoding(encoding);
    if (norm == "UTF8") return sanitise_utf8(bytes);
    // The first name is what glibc reports as the codeset of the plain C locale.
    if (norm == "ANSIX3.41968" || norm == "ASCII" || norm == "USASCII") {
        std::string out;
        for (char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
            else
                out += replacement;
        }
        return out;
    }
    if (norm == "ISO88591" || norm == "LATIN1") {
        std::string out;
        // In Latin-1 the byte is the code point, 0xE9 being U+00E9, so nothing can fail. The cast
        // keeps bytes from 0x80 up from turning negative.
        for (char c : bytes) qzUtf8::append_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    cIconv cd{std::string(encoding)};
    if (cd.handle == iconv_t(-1)) {
        _log.error("unknown encoding [{}], reading the text as UTF-8", encoding);
        return sanitise_utf8(bytes);
    }
    std::string out;
    // iconv takes a pointer to non-const characters and moves it along, so it works on a copy.
    std::string in(bytes);
    char* src = in.data();
    std::size_t left = in.size();
    char buf[256];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t rc = iconv(cd.handle, &src, &left, &dst, &room);
        // Done before the result is looked at: iconv may have converted part of the input before
        // it stopped, and that part counts.
        out.append(buf, std::size_t(dst - buf));
        if (rc == std::size_t(-1)) {
            // The 256-byte buffer is full; src and left already stand behind the converted part,
            // so the next round simply carries on.
            if (errno == E2BIG) continue;
            // An undecodable or incomplete sequence: replace one byte, go on.
            out += replacement;
            ++src;
            --left;
            // Puts the descriptor back into its initial state, so the broken sequence does not
            // affect what follows.
            iconv(cd.handle, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

std::string pydt_strftime(const cDateTime& dt, const cStrftimeOptions& options)
{
    auto wall = dt.local();
    auto reading = rules()->reading(wall);
    // The zone's abbreviation is used only when the value's offset is the local one for that time.
    // In Berlin a value at +05:30 prints "+05:30" for "%Z" and counts as not being in summer time.
    bool ours = reading.offset == dt.utc_offset;
    return format_with_fallback(wall, dt.utc_offset,
                                ours ? reading.abbreviation : offset_text(dt.utc_offset),
                                ours && reading.is_dst, options);
}

std::string local_strftime(cLocalTime wall, const cStrftimeOptions& options)
{
    auto reading = rules()->reading(wall);
    return format_with_fallback(wall, reading.offset, reading.abbreviation, reading.is_dst, options);
}

std::string format_dob(const std::optional<cDateTime>& dob, const cFormatDobOptions& options)
{
    if (!dob) return options.none_string ? *options.none_string : qzI18N::tr("** DOB unknown **");
    // The accuracy matters only if strftime fails: the fallback then writes the bare date without
    // a time of day.
    return pydt_strftime(*dob, {.format = options.format, .encoding = options.encoding,
                                .accuracy = acc_days});
}

std::string full_text(cLocalTime wall)
{
    auto ymd = date_of(wall);
    hh_mm_ss hms{time_of_day(wall)};
    // Hundredths of a second, cut and not rounded: 129999 microseconds print as ".12".
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:02}", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count() / 10000);
}

// ---- cFuzzyTimestamp --------------------------------------------------------------------

namespace {
// Called for the exception that accuracy_name() throws outside 1 to 8; returning the value lets it
// sit in an initialiser list.
int checked_accuracy(int accuracy)
{
    (void)accuracy_name(accuracy);
    return accuracy;
}
}  // namespace

// Takes the current local time and therefore needs init() to have run.
cFuzzyTimestamp::cFuzzyTimestamp() : timestamp(local_now()) {}

cFuzzyTimestamp::cFuzzyTimestamp(const std::optional<cDateTime>& ts, int acc, std::string mod)
{
    // Without a timestamp the current time is taken, and the accuracy and modifier passed in are
    // ignored, unchecked.
    if (!ts) {
        timestamp = local_now();
        return;
    }
    // Keeps the wall-clock reading in the value's own offset, cut to whole seconds; the offset
    // itself is not stored.
    timestamp = floor<seconds>(ts->local());
    accuracy = checked_accuracy(acc);
    modifier = std::move(mod);
}

// Keeps the microseconds, unlike the constructor above.
cFuzzyTimestamp::cFuzzyTimestamp(cLocalTime ts, int acc, std::string mod)
    : timestamp(ts), accuracy(checked_accuracy(acc)), modifier(std::move(mod))
{
}

std::string cFuzzyTimestamp::format_accurately() const
{
    auto ymd = date_of(timestamp);
    hh_mm_ss hms{time_of_day(timestamp)};
    int y = int(ymd.year());
    unsigned m = unsigned(ymd.month()), d = unsigned(ymd.day());
    switch (accuracy) {
    case acc_years: return fmt::format("{:04}", y);
    case acc_months:
    // Weeks have no form of their own and print like months: "03/2012".
    case acc_weeks: return fmt::format("{:02}/{:04}", m, y);
    case acc_days: return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    case acc_hours:
        // Goes through strftime for the 12-hour clock, so the AM/PM text follows the locale.
        return local_strftime(timestamp, {.format = "%Y-%m-%d %I%p", .accuracy = acc_hours});
    case acc_minutes:
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, m, d, hms.hours().count(),
                           hms.minutes().count());
    case acc_seconds:
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, hms.hours().count(),
                           hms.minutes().count(), hms.seconds().count());
    case acc_subseconds: return full_text(timestamp);
    }
    // An accuracy outside 1 to 8 throws here, while debug_form() shows it as "?".
    throw std::invalid_argument(fmt::format("cannot format fuzzy timestamp with accuracy [{}]", accuracy));
}

// The pattern counts only at an accuracy of seconds; every other accuracy, subseconds included,
// ignores it and uses its fixed form.
std::string cFuzzyTimestamp::strftime(std::string_view format) const
{
    if (accuracy == acc_seconds) return local_strftime(timestamp, {.format = std::string(format)});
    return format_accurately();
}

cDateTime cFuzzyTimestamp::get_pydt() const
{
    // The offset is looked up afresh from the local rules for that date.
    return localize(timestamp);
}

std::string cFuzzyTimestamp::debug_form() const
{
    auto ymd = date_of(timestamp);
    hh_mm_ss hms{time_of_day(timestamp)};
    std::string facility = fmt::format(
        "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}", int(ymd.year()), unsigned(ymd.month()),
        unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
        hms.subseconds().count(), local_zone_abbreviation(timestamp));
    // Tested first because accuracy_name() throws, and a debugging text should also work for a
    // value that is out of range.
    std::string_view name = accuracy >= acc_years && accuracy <= acc_subseconds
                                ? accuracy_name(accuracy)
                                : std::string_view("?");
    return fmt::format("<[{}]: timestamp [{}], accuracy [{}] ({}), modifier [{}] at {}>",
                       "cFuzzyTimestamp", facility, accuracy, name, modifier,
                       fmt::ptr(static_cast<const void*>(this)));
}

}  // namespace qzDateTime
