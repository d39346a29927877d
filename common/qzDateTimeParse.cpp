/*
 * Reads typed dates and times and builds the texts shown beside them. Free text is tried against
 * an ordered list of date forms, while a strptime pattern is first translated into an expression
 * of its own; both end in a check that the date exists. The two routes share the month and weekday
 * names of English and of the current locale, which are built on first use and kept until the
 * locale or encoding changes. The remaining functions do calendar arithmetic and fill translated
 * labels for the rules that offer matches.
 */
#include "qzDateTimeParse.hpp"

#include "qzDateTimeRegex.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <fmt/format.h>
#include <langinfo.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <mutex>

namespace qzDateTime {

namespace {

const qzLog2::cLogger _log("qz.datetime");

using namespace std::chrono;

// The order matters: the place in this table gives the capturing group, and the group gives the
// month number. English names are accepted in each locale, beside its own.
constexpr std::string_view english_months[12][2] = {
    {"january", "jan"}, {"february", "feb"}, {"march", "mar"},     {"april", "apr"},
    {"may", "may"},     {"june", "jun"},     {"july", "jul"},      {"august", "aug"},
    {"september", "sep"}, {"october", "oct"}, {"november", "nov"}, {"december", "dec"}};
constexpr std::string_view english_weekdays[7][2] = {
    {"sunday", "sun"},   {"monday", "mon"}, {"tuesday", "tue"}, {"wednesday", "wed"},
    {"thursday", "thu"}, {"friday", "fri"}, {"saturday", "sat"}};

// A name as pattern text matching itself literally (a trailing dot of an
// abbreviation is left to the pattern, which allows one anyway).
std::string literal(std::string_view name)
{
    std::string text = qzTools::lower(name);
    while (!text.empty() && text.back() == '.') text.pop_back();
    std::string out;
    for (const auto& c : utf8_characters(text)) out += regex_escaped(c);
    return out;
}

std::string alternation(std::vector<std::string> names)
{
    // Longer names first, so that "march" is not cut to "mar".
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string out;
    for (const auto& n : names) {
        // A locale may lack a name. An empty alternative would match no text at all, so a month
        // would seem found where none was typed.
        if (n.empty()) continue;
        if (!out.empty()) out += '|';
        out += n;
    }
    return out;
}

std::string locale_name(nl_item item, const std::string& encoding)
{
    // A later nl_langinfo or setlocale call may overwrite what this points to, so the text is
    // decoded into a string at once.
    const char* raw = nl_langinfo(item);
    return raw ? decode(raw, encoding) : std::string();
}

// Where a form's fields sit among its groups.
struct cForm {
    // The numbers below are group numbers counted from 1.
    std::shared_ptr<const cRegex> regex;
    int day, month, year;   // month 0: the twelve month-name groups start at `names`
    int names;
    // In this order: hour, minute, second, fraction and the "a" or "p" of AM/PM. time_from()
    // relies on it.
    int time;               // first of the five time groups
};

constexpr int month_groups = 12;

struct cForms {
    // The locale name and encoding the forms were built for; forms() compares it to see whether
    // they still hold.
    std::string key;
    std::vector<cForm> forms;
    std::string month_block;     // twelve groups, one per month
    std::string weekday_block;   // no group
};

// Each form is the optional weekday, the date pattern and the optional time. The weekday and the
// ordinal ending capture nothing, so group 1 is the first field of the date pattern. A new
// capturing parenthesis in any part shifts the numbers in the table below.
cForms build_forms(std::string key)
{
    const std::string encoding = process_encoding();
    // POSIX does not promise that these constants are consecutive, so each one is listed rather
    // than computed.
    static constexpr nl_item mon[12] = {MON_1, MON_2, MON_3, MON_4,  MON_5,  MON_6,
                                        MON_7, MON_8, MON_9, MON_10, MON_11, MON_12};
    static constexpr nl_item abmon[12] = {ABMON_1, ABMON_2, ABMON_3,  ABMON_4,  ABMON_5,  ABMON_6,
                                          ABMON_7, ABMON_8, ABMON_9, ABMON_10, ABMON_11, ABMON_12};
    static constexpr nl_item day[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
    static constexpr nl_item abday[7] = {ABDAY_1, ABDAY_2, ABDAY_3, ABDAY_4, ABDAY_5, ABDAY_6, ABDAY_7};

    std::string months;   // twelve groups, one per month
    for (int i = 0; i < 12; ++i) {
        std::vector<std::string> names{literal(english_months[i][0]), literal(english_months[i][1]),
                                       literal(locale_name(mon[i], encoding)),
                                       literal(locale_name(abmon[i], encoding))};
        // "Sept" is common in English but is neither the full name nor the three-letter one.
        if (i == 8) names.push_back("sept");
        if (i > 0) months += '|';
        // All spellings of a month share one group, so the group that took part tells the month,
        // whichever language it was typed in.
        months += "(" + alternation(names) + ")";
    }
    months = "(?:" + months + R"()\.?)";
    std::vector<std::string> weekday_names;
    for (int i = 0; i < 7; ++i) {
        weekday_names.push_back(literal(english_weekdays[i][0]));
        weekday_names.push_back(literal(english_weekdays[i][1]));
        weekday_names.push_back(literal(locale_name(day[i], encoding)));
        weekday_names.push_back(literal(locale_name(abday[i], encoding)));
    }
    // The weekday is skipped, not checked: "Mon 14.5.2026" is read whatever weekday that date
    // falls on.
    const std::string weekday = R"((?:(?:)" + alternation(weekday_names) + R"()\.?\s*,?\s*)?)";
    // Optional as a whole, so that a date alone matches too. With a time, hour and minute are
    // required, and a fraction is possible only after seconds. In "14.5.2026 3:05 pm" the groups
    // 4, 5 and 8 hold "3", "05" and "p", while 6 and 7 take no part.
    const std::string time =
        R"((?:(?:\s*,\s*|\s+|T)([0-9]{1,2}):([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]{1,6}))?)?(?:\s*([ap])\.?m\.?)?)?)";
    const std::string d = "([0-9]{1,2})", m = "([0-9]{1,2})", y = "([0-9]{4}|[0-9]{2})";
    const std::string y4 = "([0-9]{4})";
    const std::string ordinal = R"((?:st|nd|rd|th)?)";

    struct cFormText {
        std::string pattern;
        int day, month, year, names, time;
    };
    const int n = month_groups;
    // The order settles ambiguous texts: "5/4/2026" fits both the first form and the US one and is
    // read as 5 April. With month names the twelve groups push the later fields back: in the form
    // that starts with the name, the names are 1 to 12, the day is 13, the year 14 and the time
    // starts at 15.
    const std::vector<cFormText> texts = {
        // day-month-year
        {d + R"(\s*[./-]\s*)" + m + R"(\s*[./-]\s*)" + y, 1, 2, 3, 0, 4},
        // ISO
        {y4 + R"(\s*-\s*)" + m + R"(\s*-\s*)" + d, 3, 2, 1, 0, 4},
        // US month/day/year
        {m + R"(\s*/\s*)" + d + R"(\s*/\s*)" + y, 2, 1, 3, 0, 4},
        // month name, day, year
        {months + R"(\s*)" + d + ordinal + R"(\.?(?:\s*,\s*|\s+))" + y, n + 1, 0, n + 2, 1, n + 3},
        // compact ISO, then year, month name, day
        {y4 + "([0-9]{2})([0-9]{2})", 3, 2, 1, 0, 4},
        {y4 + R"(\s*[-\s]\s*)" + months + R"(\s*[-\s]\s*)" + d, n + 2, 0, 1, 2, n + 3},
        // day, month name, year
        {d + ordinal + R"(\.?\s*[-\s]?\s*)" + months + R"(\s*[-\s,]?\s*)" + y, 1, 0, n + 2, 2, n + 3},
    };
    // A "%a" in a pattern demands a weekday, so this block is not optional and takes no comma or
    // space after the name, unlike the prefix of the forms.
    cForms out{std::move(key), {}, months, "(?:" + alternation(weekday_names) + R"()\.?)"};
    for (const auto& text : texts) {
        try {
            out.forms.push_back({std::make_shared<const cRegex>(weekday + text.pattern + time, true),
                                 text.day, text.month, text.year, text.names, text.time});
        } catch (const std::invalid_argument& e) {
            // The other forms stay usable. As the result is cached, this one stays out until the
            // forms are built anew.
            _log.error("date form skipped: {}", e.what());
        }
    }
    return out;
}

// The forms for the current locale's names, built again only when it changes.
std::shared_ptr<const cForms> forms()
{
    // Guards `cached`. Callers get a shared pointer, so the forms they are reading stay alive when
    // another thread puts those of a new locale in their place.
    static std::mutex mutex;
    static std::shared_ptr<const cForms> cached;
    // With a null locale this only asks for the current setting and changes nothing.
    const char* lc_time = std::setlocale(LC_TIME, nullptr);
    std::string key = std::string(lc_time ? lc_time : "") + '|' + process_encoding();
    std::lock_guard lock(mutex);
    if (!cached || cached->key != key) cached = std::make_shared<const cForms>(build_forms(std::move(key)));
    return cached;
}

// None for a group that took no part, for text that is not wholly a number and for a value too
// large for int.
std::optional<int> to_int(std::optional<std::string_view> digits)
{
    if (!digits) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
}

// Two digits mean the current century unless that lies more than ten years ahead. In 2026, "36" is
// 2036, but "37" would be 2037 and becomes 1937. Any other number of digits is taken as it is.
int full_year(std::string_view digits, int value, year_month_day today)
{
    if (digits.size() != 2) return value;
    int now = int(today.year());
    int year = now / 100 * 100 + value;
    return year > now + 10 ? year - 100 : year;
}

// None stands both for a missing hour and for an impossible time, so parse_written_date() looks at
// the hour group itself before calling.
std::optional<cMicroseconds> time_from(const cGroups& g, int first)
{
    auto hour = to_int(g[std::size_t(first)]);
    if (!hour) return std::nullopt;
    auto minute = to_int(g[std::size_t(first + 1)]);
    int second = to_int(g[std::size_t(first + 2)]).value_or(0);
    int micro = 0;
    if (auto frac = g[std::size_t(first + 3)]) {
        std::string digits(*frac);
        // The digits are a fraction, so zeros go on the right: ".5" becomes 500000 microseconds,
        // not 5.
        digits.resize(6, '0');
        micro = to_int(std::string_view(digits)).value_or(0);
    }
    int h = *hour;
    if (auto ampm = g[std::size_t(first + 4)]) {
        if (h < 1 || h > 12) return std::nullopt;
        bool pm = (*ampm)[0] == 'p' || (*ampm)[0] == 'P';
        // 12 counts as 0 within its half of the day: 12 am is 0, 12 pm is 12, 3 pm is 15.
        h = h % 12 + (pm ? 12 : 0);
    }
    if (h > 23 || !minute || *minute > 59 || second > 59) return std::nullopt;
    return hours{h} + minutes{*minute} + seconds{second} + cMicroseconds{micro};
}

// A strptime pattern as an anchored, caseless expression: "%Y" four digits,
// "%m" "%d" "%H" "%I" "%M" "%S" one or two, "%y" two, "%j" one to three,
// "%f" one to six, "%b" "%B" month names, "%a" "%A" weekday names, "%p"
// AM/PM, "%%" a percent sign; white space matches any white space. Unknown
// directives make the pattern unusable.
struct cCompiledPattern {
    std::shared_ptr<const cRegex> regex;
    std::string fields;    // the directive letter of each group
    int month_names = -1;  // index into `fields` where the twelve name groups start
};

// Keeps `fields` in step with the groups: fields[i] describes group i + 1. "%d %b %Y" gives "d",
// twelve "B" and "Y", so month_names is 1, the names are groups 2 to 13 and the year is group 14.
std::optional<cCompiledPattern> compile_pattern(std::string_view pattern, const std::string& month_block,
                                                const std::string& weekday_block)
{
    cCompiledPattern out;
    std::string re;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c != '%') {
            if (c == ' ' || c == '\t' || c == '\n') {
                while (i + 1 < pattern.size() && (pattern[i + 1] == ' ' || pattern[i + 1] == '\t')) ++i;
                re += R"(\s+)";
            } else {
                re += regex_escaped(std::string_view(&pattern[i], 1));
            }
            continue;
        }
        // A percent sign at the very end names no directive.
        if (++i >= pattern.size()) return std::nullopt;
        char directive = pattern[i];
        // `digits` must hold exactly one capturing group, or the fields after it are read from the
        // wrong groups.
        auto group = [&](const char* digits, char field) {
            re += digits;
            out.fields += field;
        };
        switch (directive) {
        case 'Y': group("([0-9]{4})", 'Y'); break;
        case 'y': group("([0-9]{2})", 'y'); break;
        case 'm': group("([0-9]{1,2})", 'm'); break;
        case 'd':
        // The optional blank admits a day padded with a space, as strftime writes it for "%e".
        case 'e': group("\\s?([0-9]{1,2})", 'd'); break;
        case 'H': group("([0-9]{1,2})", 'H'); break;
        case 'I': group("([0-9]{1,2})", 'I'); break;
        case 'M': group("([0-9]{1,2})", 'M'); break;
        case 'S': group("([0-9]{1,2})", 'S'); break;
        case 'j': group("([0-9]{1,3})", 'j'); break;
        case 'f': group("([0-9]{1,6})", 'f'); break;
        case 'p': group("([ap])\\.?m\\.?", 'p'); break;
        case 'b':
        case 'B':
        case 'h':
            // There is room for one block of month names only, so a second one makes the pattern
            // unusable.
            if (out.month_names >= 0) return std::nullopt;
            out.month_names = int(out.fields.size());
            re += month_block;
            out.fields += std::string(month_groups, 'B');
            break;
        case 'a':
        // Adds no field: the weekday must be there but is not compared with the date.
        case 'A': re += weekday_block; break;
        case 'n':
        case 't': re += R"(\s+)"; break;
        case '%': re += "%"; break;
        default: return std::nullopt;
        }
    }
    try {
        out.regex = cached_regex(re, true);
    } catch (const std::invalid_argument& e) {
        _log.error("pattern [{}] unusable: {}", pattern, e.what());
        return std::nullopt;
    }
    return out;
}

std::optional<cCompiledPattern> compiled_pattern(std::string_view pattern)
{
    auto all = forms();
    return compile_pattern(pattern, all->month_block, all->weekday_block);
}

}  // namespace

// Gives the first form that yields an existing date and, if a time was typed, a possible time.
// `today` only places two-digit years. With a day in 2026, "4 May 26, 3:05 pm" gives 2026-05-04
// and 15:05.
std::optional<cWrittenDate> parse_written_date(std::string_view raw, year_month_day today)
{
    std::string_view text = qzTools::trim(raw);
    if (text.empty()) return std::nullopt;
    auto all = forms();
    for (const auto& form : all->forms) {
        auto g = form.regex->match(text);
        if (!g) continue;
        auto day = to_int((*g)[std::size_t(form.day)]);
        auto year_digits = (*g)[std::size_t(form.year)];
        auto year = to_int(year_digits);
        std::optional<int> month;
        if (form.month != 0) {
            month = to_int((*g)[std::size_t(form.month)]);
        } else {
            // The twelve names are alternatives, so one group takes part and its place is the
            // month: with names at 2, group 6 is May.
            for (int i = 0; i < month_groups; ++i)
                if ((*g)[std::size_t(form.names + i)]) month = i + 1;
        }
        if (!day || !month || !year) continue;
        int y = full_year(*year_digits, *year, today);
        // chrono accepts impossible values here and reports them through ok(), which also catches
        // 31 April or 29 February in a common year.
        year_month_day date{std::chrono::year{y}, std::chrono::month{unsigned(*month)},
                            std::chrono::day{unsigned(*day)}};
        // A form that reads no real date leaves the text to the next form
        // (5/14/2026 is no European date but a US one).
        if (y < 1 || y > 9999 || *month < 1 || *month > 12 || !date.ok()) continue;
        cWrittenDate found{date, std::nullopt};
        // An impossible time such as 25:00 rejects the form; the date is not returned without its
        // time.
        if ((*g)[std::size_t(form.time)]) {
            found.time = time_from(*g, form.time);
            if (!found.time) continue;
        }
        return found;
    }
    return std::nullopt;
}

std::optional<cLocalTime> parse_with_pattern(std::string_view raw, std::string_view pattern)
{
    std::string_view text = qzTools::trim(raw);
    if (text.empty() || pattern.empty()) return std::nullopt;
    auto compiled = compiled_pattern(pattern);
    if (!compiled) return std::nullopt;
    auto g = compiled->regex->match(text);
    if (!g) return std::nullopt;

    // What the pattern does not ask for keeps these values: "%d.%m." reads "14.05." as 14 May 1900
    // at midnight.
    int y = 1900, mon = 1, d = 1, h = 0, min = 0, sec = 0, micro = 0, yday = 0;
    std::optional<bool> pm;
    for (std::size_t i = 0; i < compiled->fields.size(); ++i) {
        auto value = (*g)[i + 1];
        if (!value) continue;
        char field = compiled->fields[i];
        if (field == 'B') {
            continue;   // one of the month-name groups, read below
        }
        if (field == 'p') {
            pm = (*value)[0] == 'p' || (*value)[0] == 'P';
            continue;
        }
        if (field == 'f') {
            std::string digits(*value);
            digits.resize(6, '0');
            micro = to_int(std::string_view(digits)).value_or(0);
            continue;
        }
        auto number = to_int(value);
        if (!number) return std::nullopt;
        switch (field) {
        case 'Y': y = *number; break;
        // No date is passed in to count from, so the current UTC date places the two-digit year.
        case 'y': y = full_year(*value, *number, date_of(cLocalTime{utc_now().time_since_epoch()})); break;
        case 'm': mon = *number; break;
        case 'd': d = *number; break;
        case 'H': h = *number; break;
        case 'I': h = *number; if (h < 1 || h > 12) return std::nullopt; break;
        case 'M': min = *number; break;
        case 'S': sec = *number; break;
        case 'j': yday = *number; break;
        default: break;
        }
    }
    // Read after the loop, so a month name wins over a "%m" in the same pattern. The 1 is added
    // because groups count from 1 and `fields` from 0.
    for (int i = 0; i < month_groups; ++i)
        if (compiled->month_names >= 0 && (*g)[std::size_t(compiled->month_names + 1 + i)]) mon = i + 1;
    // Has to wait until all fields are read, since "%p" may stand before the hour.
    if (pm) h = h % 12 + (*pm ? 12 : 0);
    if (y < 1 || y > 9999 || mon < 1 || mon > 12 || d < 1 || d > 31 || h > 23 || min > 59 || sec > 59)
        return std::nullopt;
    year_month_day date{std::chrono::year{y}, std::chrono::month{unsigned(mon)}, std::chrono::day{unsigned(d)}};
    if (yday > 0) {
        // A day of the year replaces month and day: 60 is 1 January plus 59 days, 1 March in 2026
        // and 29 February in 2024. Day 366 of a common year would land in the next year and is
        // refused.
        local_days first{std::chrono::year{y} / January / 1};
        date = year_month_day{first + days{yday - 1}};
        if (date.year() != std::chrono::year{y}) return std::nullopt;
    }
    if (!date.ok()) return std::nullopt;
    return make_local(date, hours{h} + minutes{min} + seconds{sec} + cMicroseconds{micro});
}

// Steps by whole months, so December plus 1 is January whatever the day. The table is looked up by
// month alone, without the year, so February has one length for all years; the rules still check
// what day_of_month_offset() returns.
unsigned table_length(cLocalTime wall, int months_away)
{
    auto ymd = date_of(wall);
    auto ym = ymd.year() / ymd.month() + std::chrono::months{months_away};
    return gregorian_month_length[unsigned(ym.month()) - 1];
}

// Keeps the day and time of `from`, but shortens the day to the month's length: from the 31st,
// month 4 gives the 30th. `month` must be 1 to 12, which the rules check before they call.
cLocalTime month_on_day(int year, unsigned month, cLocalTime from)
{
    std::chrono::year_month ym{std::chrono::year{year}, std::chrono::month{month}};
    unsigned day = std::min(unsigned(date_of(from).day()), days_in_month(ym));
    return make_local(ym / std::chrono::day{day}, time_of_day(from));
}

// Formats each value itself and turns its place into a plain "%s" for subst(). Arguments are used
// from left to right: "in %d day(s): %s" takes the count first, then the date.
std::string fill_label(std::string_view label, const std::vector<cLabelArg>& args)
{
    std::string normalised;
    std::vector<std::string> values;
    std::size_t next = 0;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '%') {
            normalised += label[i];
            continue;
        }
        if (i + 1 < label.size() && label[i + 1] == '%') {
            // Stays doubled because the text still goes through subst().
            normalised += "%%";
            ++i;
            continue;
        }
        // %[0][width][.precision](d|s)
        std::size_t j = i + 1;
        bool zero = false;
        if (j < label.size() && label[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0, precision = -1;
        while (j < label.size() && label[j] >= '0' && label[j] <= '9') width = width * 10 + (label[j++] - '0');
        if (j < label.size() && label[j] == '.') {
            precision = 0;
            ++j;
            while (j < label.size() && label[j] >= '0' && label[j] <= '9')
                precision = precision * 10 + (label[j++] - '0');
        }
        // `i` does not move here, so what follows the percent sign is copied as ordinary text: "5%
        // off" becomes "5%% off". A place with no argument left is kept visible in the same way.
        if (j >= label.size() || (label[j] != 'd' && label[j] != 's') || next >= args.size() ||
            width > 64 || precision > 64) {
            // Not a place we fill: keep the percent sign as a literal one.
            normalised += "%%";
            continue;
        }
        // The argument's type decides the form, not the letter: dot_day() passes numbers to "%s"
        // places.
        const auto& arg = args[next++];
        std::string value;
        if (const auto* number = std::get_if<std::int64_t>(&arg)) {
            // The sign is added after the precision's zeros, so it does not count as a digit:
            // "%.2d" writes -5 as "-05". Zeros for the width go behind the sign, "%04d" giving
            // "-005". As in printf, a precision turns off zero padding, and spaces are used
            // instead.
            std::string digits = std::to_string(*number < 0 ? -*number : *number);
            if (precision > 0 && int(digits.size()) < precision)
                digits.insert(0, std::size_t(precision) - digits.size(), '0');
            if (*number < 0) digits.insert(0, 1, '-');
            if (int(digits.size()) < width) {
                std::size_t pad = std::size_t(width) - digits.size();
                if (zero && precision < 0)
                    digits.insert(*number < 0 ? 1 : 0, pad, '0');
                else
                    digits.insert(0, pad, ' ');
            }
            value = std::move(digits);
        } else {
            // Width and precision have no effect on text.
            value = std::get<std::string>(arg);
        }
        values.push_back(std::move(value));
        normalised += "%s";
        i = j;
    }
    return qzI18N::subst(normalised, values);
}

std::string format_label_date(cLocalTime wall, std::string_view format)
{
    return local_strftime(wall, {.format = std::string(format), .accuracy = acc_days});
}

std::string weekday_name(cLocalTime wall)
{
    return format_label_date(wall, "%A");
}

std::string month_name(cLocalTime wall)
{
    return format_label_date(wall, "%B");
}

// The message holds the letters first and an explanation for translators after them; cutting to
// `count` drops the explanation, so "dmy (...)" with 3 gives "d", "m", "y". A letter's place
// carries its meaning, so a translation must keep the order. The count is in characters, not
// bytes. A short translation yields fewer letters, so callers check the size before they index.
std::vector<std::string> trigger_letters(qzI18N::cMsgid key, std::size_t count)
{
    auto letters = utf8_characters(qzTools::lower(qzI18N::tr(key)));
    if (letters.size() > count) letters.resize(count);
    return letters;
}

}  // namespace qzDateTime
