// The Measurements page's texts, window-free: the grid's layout from the
// rows read, the cells' lines, the tooltips and the questions' listings.
// They run on a worker as well as on the GUI thread.

#include "qzMeasurementWidgets.hpp"

#include "qzI18N.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace qzMeasurementWidgets {

namespace {

using qzI18N::subst;
using qzI18N::tr;


// The accuracy is fixed at minutes, so the format passed in should not ask for seconds.
// deletion_line uses this for its date and time.
std::string stamp(const qzDateTime::cDateTime& t, const char* format)
{
    return qzDateTime::pydt_strftime(t, {.format = format, .accuracy = qzDateTime::acc_minutes});
}

// "07:05": written by hand, as it is made for every result of a cell of several.
std::string hh_mm(const qzDateTime::cDateTime& t)
{
    // Minutes since local midnight, so one division gives both parts: 425 minutes is hour 7 and
    // minute 5.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(qzDateTime::time_of_day(t.local())).count();
    const auto h = static_cast<int>(minutes / 60), m = static_cast<int>(minutes % 60);
    // Tens and units are written as separate digits, which keeps the leading zeros: 7 gives '0'
    // and '7'. This holds for values up to 99, and hours and minutes of a day stay below that.
    return {static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':', static_cast<char>('0' + m / 10),
            static_cast<char>('0' + m % 10)};
}

// Three states: an unset value means nobody has answered the question and reads "?", which must
// stay distinct from a "no".
std::string yes_no(const std::optional<bool>& v)
{
    if (!v) return "?";
    return *v ? tr("yes") : tr("no");
}

// Puts a lead before every line of a multi-line text. The first line goes into the %s of first,
// later lines are appended after further, which is taken literally and is no template. With
// "a\nb", "Doc: %s" and " Doc: " the result is "Doc: a\n Doc: b". An empty text still gives one
// led line, and a trailing newline gives a last lead with nothing behind it.
std::string lines_led(const std::string& text, const std::string& first, const std::string& further)
{
    std::string out;
    std::size_t start = 0;
    bool is_first = true;
    while (true) {
        const auto end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += (is_first ? subst(first, {line}) : "\n" + further + line);
        is_first = false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The leading blank belongs to the result, so templates put this %s directly after the closing
// bracket and show no stray blank when there is no code.
std::string loinc_part(const std::optional<std::string>& loinc)
{
    return loinc && !qzTools::is_blank(*loinc) ? " [" + *loinc + "]" : std::string();
}

// A missing limit reads "?", so that a one-sided range still shows which side is open.
std::string number_text(const std::optional<qzValue::cNumeric>& n)
{
    return n ? qzValue::cValue(*n).to_text() : std::string("?");
}

// The conversion goes by way of the value's text. std::stod throws on text that is no number or is
// out of range, and either case becomes "no number", so callers skip their evaluation instead of
// failing.
std::optional<double> as_double(const std::optional<qzValue::cNumeric>& n)
{
    if (!n) return std::nullopt;
    try {
        return std::stod(qzValue::cValue(*n).to_text());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// "(<a> - <b>)<range>": the limits when one exists, then the text range.
std::string range_text(const std::optional<qzValue::cNumeric>& min, const std::optional<qzValue::cNumeric>& max,
                       const std::optional<std::string>& range)
{
    std::string out;
    // One limit is enough: a minimum of 3.5 without a maximum reads "3.5 - ?". The " / " is added
    // only when limits stand before the text range, so a range on its own has no leading
    // separator.
    const bool has_limits = min || max;
    if (has_limits) out = number_text(min) + " - " + number_text(max);
    if (range && !range->empty()) out += (has_limits ? " / " : "") + *range;
    return out;
}

// The translated text with its one "%.1f" or "%.0f" given the number and
// its "%%" read as "%": the texts keep the printf form translators know,
// and only the number is put in.
std::string fill_number(const std::string& text, double number)
{
    std::string out;
    // Scans byte by byte and copies whatever is not one of the three patterns. With 75 the text
    // "%.0f %% of the normal lower limit" becomes "75 % of the normal lower limit". Near the end
    // of the text compare sees fewer characters and simply does not match.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, "%.1f") == 0 || text.compare(i, 4, "%.0f") == 0) {
            // The character after the dot selects the precision. fmt::runtime is needed because
            // the format string is chosen while running and cannot be checked at compile time.
            out += fmt::format(fmt::runtime(text[i + 2] == '1' ? "{:.1f}" : "{:.0f}"), number);
            // Three here and one from the loop's own increment skip the four characters of the
            // pattern.
            i += 3;
        } else if (text.compare(i, 2, "%%") == 0) {
            out += '%';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

cGridData load_grid_data(std::int64_t pk_patient)
{
    // Collects the input of layout_grid. The results are passed on in the order the query gives
    // them, and layout_grid relies on that order being newest first, because it does not sort.
    cGridData data;
    data.types = qzPathLab::get_test_types_for_results(pk_patient);
    data.results = qzPathLab::get_results_of_patient(pk_patient);
    return data;
}

// The tag in front of the format tells translators what the text is for and must not reach the
// date formatting. It is cut off when it is still there, and a translation that left it out is
// used whole. The newline in the format makes a column label of two lines.
std::string column_date_format()
{
    static constexpr std::string_view tag = "lab_grid_date_format::";
    std::string f = tr("lab_grid_date_format::%Y\n%b %d");
    if (f.starts_with(tag)) f.erase(0, tag.size());
    return f;
}

// Reduces each line of a text to its look by turning every digit into 0, and returns one index per
// line, in line order. "12.5" and "98.7" share the look "00.0" and so the same index, which keeps
// the number of distinct looks far below the number of texts. An empty text has one line and gives
// one index.
std::vector<int> cTextLooks::add(const std::string& text)
{
    std::vector<int> out;
    std::string look;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        look.assign(text, start, end == std::string::npos ? std::string::npos : end - start);
        // Only ASCII digits are replaced. The bytes of multi-byte UTF-8 characters lie outside
        // that range and stay intact.
        std::replace_if(look.begin(), look.end(), [](char c) { return c >= '0' && c <= '9'; }, '0');
        auto it = m_index.find(look);
        if (it == m_index.end()) {
            // The index is the size of m_looks before the push, which is the position the look is
            // about to take. The map and the vector must grow together, or the indexes handed out
            // earlier point at the wrong look.
            it = m_index.emplace(look, static_cast<int>(m_looks.size())).first;
            m_looks.push_back(look);
        }
        out.push_back(it->second);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Null means that no result fell on this row and day. Otherwise the pointer leads into the
// layout's own map, so it must not outlive the layout.
const std::vector<cTestResult>* cGridLayout::cell(int row, int col) const
{
    auto it = cells.find({row, col});
    return it == cells.end() ? nullptr : &it->second;
}

// The prepared counterpart of cell(): layout_grid fills shown with exactly the keys of cells, so
// both lookups agree on which positions are empty. The same lifetime rule holds for the pointer.
const cGridLayout::cShown* cGridLayout::shown_at(int row, int col) const
{
    auto it = shown.find({row, col});
    return it == shown.end() ? nullptr : &it->second;
}

// More than a caption: layout_grid finds a result's row by this very string and builds it a second
// time from the result's own fields. A change of the format here has to be made there too, or the
// results no longer find their rows.
std::string row_label(const cUnifiedTestType& type)
{
    return type.unified_abbrev() + " (" + type.unified_name().value_or("") + ")";
}

// Builds rows from the types, columns from the days of the results, files each result in its cell,
// and then prepares every cell's text, relevance and line looks. The data comes by value because
// the results are moved into the cells.
cGridLayout layout_grid(cGridData data, const std::string& date_format)
{
    cGridLayout layout;
    std::map<std::string, int> row_of_label;
    for (const auto& type : data.types) {
        const auto label = row_label(type);
        // Types with the same unified label share one row. The first of them becomes the row's
        // type, which is the one row_tooltip describes.
        if (row_of_label.contains(label)) continue;
        row_of_label.emplace(label, static_cast<int>(layout.row_labels.size()));
        layout.row_labels.push_back(label);
        layout.row_types.push_back(type);
    }
    // A result's row by its type, a day's column by its date: the labels
    // are made once per type and per day, not per result (a patient may
    // have thousands). A type without a row has -1.
    std::map<std::int64_t, int> row_of_type;
    std::map<std::chrono::year_month_day, int> column_of_day;
    // A second index by label, because different days may format alike. With a date format of just
    // "%Y" all days of a year would fall into one column.
    std::map<std::string, int> column_of_label;
    for (auto& r : data.results) {
        const auto when = r.clin_when();
        auto col = column_of_day.find(when.date());
        // The results come newest first: so do the days.
        if (col == column_of_day.end()) {
            const auto label = qzDateTime::pydt_strftime(when, {.format = date_format, .accuracy = qzDateTime::acc_days});
            // try_emplace leaves an existing label's column number alone, so the label is appended
            // only when it is new and its number equals its position in column_labels.
            auto [it, added] = column_of_label.try_emplace(label, static_cast<int>(layout.column_labels.size()));
            if (added) layout.column_labels.push_back(label);
            col = column_of_day.emplace(when.date(), it->second).first;
        }
        auto row = row_of_type.find(r.pk_test_type());
        if (row == row_of_type.end()) {
            // Searched by the text that row_label makes. This runs once per test type, and later
            // results of the same type take the remembered row.
            const auto label = row_of_label.find(r.unified_abbrev() + " (" + r.unified_name().value_or("") + ")");
            row = row_of_type.emplace(r.pk_test_type(), label == row_of_label.end() ? -1 : label->second).first;
        }
        // The result is left out because its type has no row. Its day has been given a column by
        // now, even if no other result falls on that day.
        if (row->second < 0) continue;
        // Appending keeps each cell newest first.
        if (!layout.newest_of_row.contains(row->second)) layout.newest_of_row.emplace(row->second, r);
        // The move comes last: the copy for newest_of_row has to be taken while r still holds its
        // values. The first result seen for a row is its newest, given the order of the input.
        layout.cells[{row->second, col->second}].push_back(std::move(r));
    }
    for (const auto& [at, cell] : layout.cells) {
        auto text = cell_text(cell);
        auto lines = layout.looks.add(text);
        // The cells are walked in key order, so each new entry belongs at the end of shown and the
        // hint saves the search. The looks were taken from the text beforehand, as the text is
        // moved away here.
        layout.shown.emplace_hint(layout.shown.end(), at,
                                  cGridLayout::cShown{.text = std::move(text),
                                                      .relevant = cell_is_relevant(cell),
                                                      .lines = std::move(lines)});
    }
    // Column labels go into the same table of looks as the cells, so both kinds of index refer to
    // one list.
    layout.column_label_lines.reserve(layout.column_labels.size());
    for (const auto& label : layout.column_labels) layout.column_label_lines.push_back(layout.looks.add(label));
    return layout;
}

// A review by somebody else is not enough when the current user is the responsible one: then the
// user's own review is needed as well. For all others any review settles it.
bool review_missing(const cTestResult& r)
{
    if (!r.reviewed()) return true;
    return r.you_are_responsible() && !r.review_by_you();
}

std::string cell_text(const std::vector<cTestResult>& cell)
{
    std::string out;
    for (const auto& r : cell) {
        std::string lab_indicator;
        if (const auto ind = qzTools::trim(r.abnormality_indicator().value_or("")); !ind.empty())
            lab_indicator = " (" + qzUtf8::first_chars(ind, 3) + ")";
        std::string shown = lab_indicator;
        // The reviewer's verdict goes before the laboratory's indicator. "Not abnormal" removes
        // the indicator, "abnormal" keeps it or puts in the plus-minus sign when the laboratory
        // gave none, and without a verdict the indicator stands as it came.
        if (const auto abnormal = r.is_technically_abnormal()) {
            if (!*abnormal)
                shown.clear();
            else if (lab_indicator.empty())
                shown = " (\u00b1)";
        }
        std::string value = r.unified_val().value_or("");
        // Characters are counted, not bytes, so no UTF-8 sequence is cut in two. Eight characters
        // still fit, while "Streptococcus" becomes "Strepto" and an ellipsis, again eight.
        if (qzUtf8::char_count(value) > 8) value = qzUtf8::first_chars(value, 7) + "\u2026";
        std::string line = value + shown;
        const auto note = r.note_test_org() ? r.note_test_org() : r.comment();
        if (note && !qzTools::is_blank(*note)) line += " \u2026";
        if (review_missing(r)) line += " \u270d";
        // The first result is recognised by its address, so the loop has to run by reference. With
        // a copy the comparison would never hold.
        if (&r != &cell.front()) out += '\n';
        if (cell.size() > 1) out += hh_mm(r.clin_when()) + " ";
        out += line;
    }
    return out;
}

// One relevant result marks the whole cell. A result whose relevance has not been judged counts as
// not relevant.
bool cell_is_relevant(const std::vector<cTestResult>& cell)
{
    return std::any_of(cell.begin(), cell.end(),
                       [](const cTestResult& r) { return r.is_clinically_relevant().value_or(false); });
}

std::string row_tooltip(const cGridLayout& layout, int row)
{
    // A row outside the grid, a negative one included, yields a single blank instead of an empty
    // text; cell_tooltip answers the same way.
    if (row < 0 || row >= static_cast<int>(layout.row_types.size())) return " ";
    const auto& t = layout.row_types[static_cast<std::size_t>(row)];
    std::string tt = subst(tr("Details about %s (%s)%s"),
                           {t.unified_name().value_or(""), t.unified_abbrev(), loinc_part(t.unified_loinc())}) +
                     "\n\n";
    tt += tr("Meta type:") + "\n";
    tt += subst(tr(" Name: %s (%s)%s #%s"),
                {t.name_meta().value_or(""), t.abbrev_meta().value_or(""), loinc_part(t.loinc_meta()),
                 t.pk_meta_test_type() ? std::to_string(*t.pk_meta_test_type()) : std::string()}) +
          "\n";
    if (t.conversion_unit()) tt += subst(tr(" Conversion unit: %s"), {*t.conversion_unit()}) + "\n";
    if (t.comment_meta()) tt += subst(tr(" Comment: %s"), {*t.comment_meta()}) + "\n";
    tt += "\n" + tr("Test type:") + "\n";
    tt += subst(tr(" Name: %s (%s)%s #%s"),
                {t.name_tt().value_or(""), t.abbrev_tt(), loinc_part(t.loinc_tt()), std::to_string(t.pk_test_type())}) +
          "\n";
    if (t.comment_tt()) tt += subst(tr(" Comment: %s"), {*t.comment_tt()}) + "\n";
    if (t.code_tt()) tt += subst(tr(" Code: %s"), {*t.code_tt()}) + "\n";
    // A row exists for every type label, with or without results, so the newest one may be missing
    // and the section is then left out.
    if (auto it = layout.newest_of_row.find(row); it != layout.newest_of_row.end()) {
        const auto& r = it->second;
        tt += "\n" + tr("Most recent result:") + "\n";
        tt += subst(" %s: %s%s%s", {qzDateTime::pydt_strftime(r.clin_when(), {.format = "%Y-%m-%d",
                                                                              .accuracy = qzDateTime::acc_days}),
                                   r.unified_val().value_or(""), r.val_unit() ? " " + *r.val_unit() : std::string(),
                                   r.abnormality_indicator() ? " (" + *r.abnormality_indicator() + ")" : std::string()});
    }
    return tt;
}

// Tells how far a value lies outside its limits, one line per limit it breaks. Within the limits,
// or exactly on one, the result is empty. The target flag selects the wording and the indent, and
// cell_tooltip calls it once for the normal and once for the target range.
std::string range_evaluation(double value, const std::optional<qzValue::cNumeric>& min,
                             const std::optional<qzValue::cNumeric>& max, bool target)
{
    std::string out;
    // A limit of zero is passed over, since the value is divided by it. A limit that is missing or
    // not readable as a number is passed over as well.
    if (auto lo = as_double(min); lo && *lo != 0 && value < *lo) {
        // A value of 3 under a lower limit of 4 gives 75 and reads "75 %". Below 6 percent one
        // decimal is kept, because whole numbers would be too coarse there: 0.1 of 4 reads "2.5
        // %".
        const double pct = value * 100 / *lo;
        // Each wording is written out as a whole literal and only marked here; the one chosen is
        // translated further down. Putting the sentence together from parts would give translators
        // nothing they could look up.
        const qzI18N::cMsgid fmt1 = target ? qzI18N::tr_noop("%.1f %% of the target lower limit") : qzI18N::tr_noop("%.1f %% of the normal lower limit");
        const qzI18N::cMsgid fmt0 = target ? qzI18N::tr_noop("%.0f %% of the target lower limit") : qzI18N::tr_noop("%.0f %% of the normal lower limit");
        out += (target ? " (" : "  (") + fill_number(tr(pct < 6 ? fmt1 : fmt0), pct) + ")\n";
    }
    if (auto hi = as_double(max); hi && *hi != 0 && value > *hi) {
        // A value of 45 over an upper limit of 30 reads "1.5 times". From 10 times on the decimal
        // is dropped.
        const double times = value / *hi;
        const qzI18N::cMsgid fmt1 = target ? qzI18N::tr_noop("%.1f times the target upper limit") : qzI18N::tr_noop("%.1f times the normal upper limit");
        const qzI18N::cMsgid fmt0 = target ? qzI18N::tr_noop("%.0f times the target upper limit") : qzI18N::tr_noop("%.0f times the normal upper limit");
        out += (target ? " (" : "  (") + fill_number(tr(times < 10 ? fmt1 : fmt0), times) + ")\n";
    }
    return out;
}

// Describes the front result of the cell, which is the newest because layout_grid files them in
// that order. Optional details are left out with their whole line when unset, while the fixed
// lines show an empty value.
std::string cell_tooltip(const std::vector<cTestResult>* cell)
{
    if (cell == nullptr || cell->empty()) return " ";
    const auto& r = cell->front();
    std::string tt = cell->size() > 1 ? tr("Measurement details of most recent (topmost) result:") + std::string(15, ' ')
                                      : tr("Measurement details:") + std::string(47, ' ');
    tt += "\n";
    tt += " " + subst(tr("Date: %s"), {qzDateTime::pydt_strftime(r.clin_when(), {.format = "%c"})}) + "\n";
    // Named placeholders, unlike the plain %s, let a translation change the order of the parts.
    tt += " " + qzI18N::subst(tr("Type: \"%(name)s\" (%(code)s)  [#%(pk_type)s]"),
                              std::map<std::string, std::string>{{"name", r.name_tt().value_or("")},
                                                   {"code", r.code_tt().value_or("")},
                                                   {"pk_type", std::to_string(r.pk_test_type())}}) +
          "\n";
    tt += " " + qzI18N::subst(tr("Result: %(val)s%(unit)s%(ind)s  [#%(pk_result)s]"),
                              std::map<std::string, std::string>{
                                  {"val", r.unified_val().value_or("")},
                                  {"unit", r.val_unit() ? " " + *r.val_unit() : std::string()},
                                  {"ind", r.abnormality_indicator() ? " (" + *r.abnormality_indicator() + ")" : std::string()},
                                  {"pk_result", std::to_string(r.pk())}}) +
          "\n";
    // Name and contact are trimmed separately, so that either may be blank: both give "name
    // (contact)", the contact alone "(contact)", and neither drops the line.
    std::string source(qzTools::trim(r.internal_name_org()));
    if (const auto contact = qzTools::trim(r.contact_test_org().value_or("")); !contact.empty())
        source += (source.empty() ? "(" : " (") + contact + ")";
    if (!source.empty()) tt += " " + subst(tr("Source: %s"), {source}) + "\n";
    tt += "\n";
    // Results without a numeric value, such as a plain "positive", have nothing to compare and
    // skip both evaluations.
    if (auto value = as_double(r.val_num())) {
        tt += range_evaluation(*value, r.val_normal_min(), r.val_normal_max(), false);
        tt += range_evaluation(*value, r.val_target_min(), r.val_target_max(), true);
    }
    // range_text gets no text range here, because the template has a placeholder of its own for
    // it. The separator is therefore added alongside: limits 3 and 5 with the range "adult" read
    // "3 - 5 / adult", and without limits just "adult".
    tt += " " + qzI18N::subst(tr("Standard normal range: %(norm_min_max)s%(norm_range)s"),
                              std::map<std::string, std::string>{{"norm_min_max", range_text(r.val_normal_min(), r.val_normal_max(), std::nullopt)},
                                                   {"norm_range", (r.val_normal_min() || r.val_normal_max()) && r.val_normal_range()
                                                                      ? " / " + *r.val_normal_range()
                                                                      : r.val_normal_range().value_or("")}}) +
          "  \n";
    if (r.norm_ref_group()) tt += " " + subst(tr("Reference group: %s"), {*r.norm_ref_group()}) + "\n";
    tt += " " + qzI18N::subst(tr("Clinical target range: %(clin_min_max)s%(clin_range)s"),
                              std::map<std::string, std::string>{{"clin_min_max", range_text(r.val_target_min(), r.val_target_max(), std::nullopt)},
                                                   {"clin_range", (r.val_target_min() || r.val_target_max()) && r.val_target_range()
                                                                      ? " / " + *r.val_target_range()
                                                                      : r.val_target_range().value_or("")}}) +
          "  \n";
    // The further lead brings its own blank, as the one in front of the call indents just the
    // first line.
    if (r.comment()) tt += " " + lines_led(*r.comment(), tr("Doc: %s"), " " + tr("Doc: ")) + "\n";
    if (r.note_test_org()) tt += " " + lines_led(*r.note_test_org(), tr("Lab: %s"), " " + tr("Lab: ")) + "\n";
    tt += " " + subst(tr("Episode: %s"), {r.episode()}) + "\n";
    if (r.health_issue()) tt += " " + subst(tr("Issue: %s"), {*r.health_issue()}) + "\n";
    if (r.material()) tt += " " + subst(tr("Material: %s"), {*r.material()}) + "\n";
    if (r.material_detail()) tt += " " + subst(tr("Details: %s"), {*r.material_detail()}) + "\n";
    tt += "\n";
    // Both conditions are needed: the time is optional and may be dereferenced only when it is
    // set.
    tt += qzI18N::subst(tr("Signed (%(sig_hand)s): %(reviewed)s"),
                        std::map<std::string, std::string>{{"sig_hand", "\u270d"},
                                             {"reviewed", r.reviewed() && r.last_reviewed()
                                                              ? qzDateTime::pydt_strftime(*r.last_reviewed(), {.format = "%c"})
                                                              : tr("not yet")}}) +
          "\n";
    tt += " " + subst(tr("Responsible clinician: %s"),
                      {r.you_are_responsible() ? tr("you") : r.intended_reviewer().value_or("")}) +
          "\n";
    if (r.reviewed()) {
        tt += " " + qzI18N::subst(tr("Last reviewer: %(reviewer)s"),
                                  std::map<std::string, std::string>{{"reviewer", r.review_by_you() ? tr("you")
                                                                                      : r.last_reviewer().value_or("?")}}) +
              "\n";
        tt += "  " + qzI18N::subst(tr("Technically abnormal: %(abnormal)s"),
                                   std::map<std::string, std::string>{{"abnormal", yes_no(r.is_technically_abnormal())}}) +
              "\n";
        tt += "  " + qzI18N::subst(tr("Clinically relevant: %(relevant)s"),
                                   std::map<std::string, std::string>{{"relevant", yes_no(r.is_clinically_relevant())}}) +
              "\n";
    }
    if (r.review_comment())
        tt += "  " + subst(tr("Comment: %s"), {std::string(qzTools::trim(*r.review_comment()))}) + "\n";
    tt += "\n";
    tt += tr("Test type details:") + "\n";
    tt += " " + qzI18N::subst(tr("Grouped under \"%(name_meta)s\" (%(abbrev_meta)s)  [#%(pk_u_type)s]"),
                              std::map<std::string, std::string>{{"name_meta", r.name_meta().value_or("")},
                                                   {"abbrev_meta", r.abbrev_meta().value_or("")},
                                                   {"pk_u_type", r.pk_meta_test_type()
                                                                     ? std::to_string(*r.pk_meta_test_type())
                                                                     : std::string()}}) +
          "\n";
    if (r.comment_tt()) tt += " " + lines_led(*r.comment_tt(), tr("Type comment: %s"), " " + tr("Type comment:") + " ") + "\n";
    if (r.comment_meta())
        tt += " " + lines_led(*r.comment_meta(), tr("Group comment: %s"), " " + tr("Group comment: ")) + "\n";
    tt += "\n";
    tt += qzI18N::subst(tr("Revisions: %(row_ver)s, last %(mod_when)s by %(mod_by)s."),
                        std::map<std::string, std::string>{{"row_ver", std::to_string(r.row_version())},
                                             {"mod_when", qzDateTime::pydt_strftime(r.modified_when(), {.format = "%c"})},
                                             {"mod_by", r.modified_by()}});
    return tt;
}

// Collects the results of the selected cells, by row and then by column as the set is ordered, and
// within a cell newest first. Positions without results are skipped, and a result is taken once by
// its key.
std::vector<cTestResult> results_of_cells(const cGridLayout& layout, const std::set<std::pair<int, int>>& cells)
{
    std::vector<cTestResult> out;
    std::set<std::int64_t> seen;
    for (const auto& at : cells)
        if (const auto* cell = layout.cell(at.first, at.second))
            for (const auto& r : *cell)
                if (seen.insert(r.pk()).second) out.push_back(r);
    return out;
}

// Selects the cells in which every single result meets the rules asked for. One signed result in a
// cell of three keeps the whole cell out under unsigned_only. With both flags off, every cell that
// holds a result is chosen.
std::set<std::pair<int, int>> cells_by_rule(const cGridLayout& layout, bool unsigned_only, bool accountables_only)
{
    std::set<std::pair<int, int>> out;
    for (const auto& [at, cell] : layout.cells) {
        // all_of is true for an empty range, so an empty cell would otherwise qualify.
        if (cell.empty()) continue;
        const bool qualifies = std::all_of(cell.begin(), cell.end(), [&](const cTestResult& r) {
            if (unsigned_only && r.reviewed()) return false;
            if (accountables_only && !r.you_are_responsible()) return false;
            return true;
        });
        if (qualifies) out.insert(at);
    }
    return out;
}

std::string deletion_line(const cTestResult& r)
{
    // The template is layout only and is not translated. The indicator carries its own blank and
    // brackets, so nothing trails when it is unset.
    return subst("%s %s (%s): %s %s%s",
                 {stamp(r.clin_when(), "%x %H:%M"), r.unified_abbrev(), r.unified_name().value_or(""),
                  r.unified_val().value_or(""), r.val_unit().value_or(""),
                  r.abnormality_indicator() ? " (" + *r.abnormality_indicator() + ")" : std::string()});
}

// Joins the results in one running text, with " // " between them and none at either end.
std::string review_listing(const std::vector<cTestResult>& results)
{
    std::string out;
    for (const auto& r : results) {
        if (!out.empty()) out += " // ";
        out += subst("%s: %s %s (%s)", {r.unified_abbrev(), r.unified_val().value_or(""), r.val_unit().value_or(""),
                                         qzDateTime::pydt_strftime(r.clin_when(), {.format = "%x",
                                                                                   .accuracy = qzDateTime::acc_days})});
    }
    return out;
}

// Up to and including list_limit the results are listed one by one, beyond it just their number is
// named, which keeps the dialog's size bounded. With a limit of 10, ten results are listed and
// eleven are counted.
std::string deletion_question(const std::vector<cTestResult>& results, std::size_t list_limit)
{
    std::string q;
    if (results.size() > list_limit) {
        q = subst(tr("There are %s results marked for deletion."), {std::to_string(results.size())}) + "\n";
    } else {
        q = tr("The following results are marked for deletion:") + "\n\n";
        for (const auto& r : results) q += deletion_line(r) + "\n";
    }
    return q + "\n" + tr("Are you sure you want to delete these results ?");
}

// Changes blanks only; every other character stays as it is. The full encoding of a term is done
// in encyclopedia_address.
std::string encyclopedia_search_term(const std::string& text)
{
    std::string out = text;
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
}

std::string encyclopedia_address(const std::string& search_template, const std::string& start_page,
                                 const std::optional<std::string>& type_text)
{
    // Without a usable term there is nothing to search for, so the start page is opened instead.
    if (!type_text || qzTools::is_blank(*type_text)) return start_page;
    // Percent-encoded: a term is data, never part of the address's syntax.
    std::string term;
    // Taken as unsigned char because std::isalnum is undefined for negative values, which the
    // bytes of non-ASCII characters would have as plain char. Each byte is encoded on its own: "/"
    // becomes "%2F" and "%" becomes "%25".
    for (unsigned char c : qzTools::trim(*type_text)) {
        if (c == ' ')
            term += '+';
        else if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            term += static_cast<char>(c);
        else
            term += fmt::format("%{:02X}", c);
    }
    std::string out = search_template;
    static constexpr std::string_view slot = "%(search_term)s";
    // The first slot is replaced. A template without the slot is returned unchanged, and the term
    // is then dropped.
    if (auto at = out.find(slot); at != std::string::npos) out.replace(at, slot.size(), term);
    return out;
}

}  // namespace qzMeasurementWidgets
