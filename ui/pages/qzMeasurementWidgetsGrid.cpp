// The results grid, its page and the review dialog.

#include "qzMeasurementWidgets.hpp"

#include "qzCfg.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzForms.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzWindowEvents.hpp"

#include <wx/dcclient.h>
#include <wx/hyperlink.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace qzMeasurementWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

constexpr const char* k_encyclopedia_option = "external.urls.measurements_encyclopedia";
constexpr const char* k_search_option = "external.urls.measurements_search";
constexpr const char* k_default_encyclopedia = "https://labtestsonline.org";
constexpr const char* k_default_search = "https://www.google.com/search?q=site%3Alabtestsonline.org+%(search_term)s";

void status(const std::string& msg, bool beep = false)
{
    qzDispatcher::send(qzDispatcher::cStatusText{.msg = msg, .beep = beep});
}

std::string trimmed(const std::string& text) { return std::string(qzTools::trim(std::string_view(text))); }

std::string stamp(const qzDateTime::cDateTime& t, const char* format)
{
    return qzDateTime::pydt_strftime(t, {.format = format, .accuracy = qzDateTime::acc_minutes});
}

std::string hh_mm(const qzDateTime::cDateTime& t)
{
    const auto tod = std::chrono::duration_cast<std::chrono::minutes>(qzDateTime::time_of_day(t.local()));
    return fmt::format("{:02d}:{:02d}", tod.count() / 60, tod.count() % 60);
}

std::string first_chars(const std::string& text, std::size_t n)
{
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        char32_t cp = 0;
        i += std::max<std::size_t>(1, qzUtf8::decode_utf8(text, i, cp));
    }
    return text.substr(0, i);
}

std::size_t char_count(const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t cp = 0;
        i += std::max<std::size_t>(1, qzUtf8::decode_utf8(text, i, cp));
    }
    return count;
}

std::string yes_no(const std::optional<bool>& v)
{
    if (!v) return "?";
    return *v ? tr("yes") : tr("no");
}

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

std::string loinc_part(const std::optional<std::string>& loinc)
{
    return loinc && !qzTools::is_blank(*loinc) ? " [" + *loinc + "]" : std::string();
}

std::string number_text(const std::optional<qzValue::cNumeric>& n)
{
    return n ? qzValue::cValue(*n).to_text() : std::string("?");
}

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
    const bool has_limits = min || max;
    if (has_limits) out = number_text(min) + " - " + number_text(max);
    if (range && !range->empty()) out += (has_limits ? " / " : "") + *range;
    return out;
}

std::string evaluation(double value, const std::optional<qzValue::cNumeric>& min,
                       const std::optional<qzValue::cNumeric>& max, bool target)
{
    std::string out;
    if (auto lo = as_double(min); lo && *lo != 0 && value < *lo) {
        const double pct = value * 100 / *lo;
        const char* fmt1 = target ? "%.1f %% of the target lower limit" : "%.1f %% of the normal lower limit";
        const char* fmt0 = target ? "%.0f %% of the target lower limit" : "%.0f %% of the normal lower limit";
        out += (target ? " (" : "  (") +
               subst(tr(pct < 6 ? fmt1 : fmt0), {fmt::format(fmt::runtime(pct < 6 ? "{:.1f}" : "{:.0f}"), pct)}) + ")\n";
    }
    if (auto hi = as_double(max); hi && *hi != 0 && value > *hi) {
        const double times = value / *hi;
        const char* fmt1 = target ? "%.1f times the target upper limit" : "%.1f times the normal upper limit";
        const char* fmt0 = target ? "%.0f times the target upper limit" : "%.0f times the normal upper limit";
        out += (target ? " (" : "  (") +
               subst(tr(times < 10 ? fmt1 : fmt0), {fmt::format(fmt::runtime(times < 10 ? "{:.1f}" : "{:.0f}"), times)}) +
               ")\n";
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

cGridData load_grid_data(std::int64_t pk_patient)
{
    cGridData data;
    data.types = qzPathLab::get_test_types_for_results(pk_patient);
    for (const auto& row : qzPathLab::get_dates_for_results(pk_patient))
        data.days.push_back(row[0].get<qzDateTime::cDateTime>());
    data.results = qzPathLab::get_results_of_patient(pk_patient);
    return data;
}

std::string column_date_format()
{
    static constexpr std::string_view tag = "lab_grid_date_format::";
    std::string f = tr("lab_grid_date_format::%Y\n%b %d");
    if (f.starts_with(tag)) f.erase(0, tag.size());
    return f;
}

const std::vector<cTestResult>* cGridLayout::cell(int row, int col) const
{
    auto it = cells.find({row, col});
    return it == cells.end() ? nullptr : &it->second;
}

std::string row_label(const cUnifiedTestType& type)
{
    return type.unified_abbrev() + " (" + type.unified_name().value_or("") + ")";
}

cGridLayout layout_grid(const cGridData& data, const std::string& date_format)
{
    cGridLayout layout;
    std::map<std::string, int> row_of_label;
    for (const auto& type : data.types) {
        const auto label = row_label(type);
        if (row_of_label.contains(label)) continue;
        row_of_label.emplace(label, static_cast<int>(layout.row_labels.size()));
        layout.row_labels.push_back(label);
        layout.row_types.push_back(type);
    }
    // A day's column by its date: the labels are made once per day, not per
    // result (a patient may have thousands).
    std::map<std::chrono::year_month_day, int> column_of_day;
    std::map<std::string, int> column_of_label;
    for (const auto& day : data.days) {
        const auto label = qzDateTime::pydt_strftime(day, {.format = date_format, .accuracy = qzDateTime::acc_days});
        auto [it, added] = column_of_label.try_emplace(label, static_cast<int>(layout.column_labels.size()));
        if (added) layout.column_labels.push_back(label);
        column_of_day.emplace(day.date(), it->second);
    }
    for (const auto& r : data.results) {
        const auto row = row_of_label.find(r.unified_abbrev() + " (" + r.unified_name().value_or("") + ")");
        const auto col = column_of_day.find(r.clin_when().date());
        if (row == row_of_label.end() || col == column_of_day.end()) continue;
        // The results come newest first: appending keeps each cell so.
        layout.cells[{row->second, col->second}].push_back(r);
        layout.newest_of_row.try_emplace(row->second, r);
    }
    for (auto& [at, cell] : layout.cells)
        std::stable_sort(cell.begin(), cell.end(),
                         [](const cTestResult& a, const cTestResult& b) { return a.clin_when() > b.clin_when(); });
    return layout;
}

bool review_missing(const cTestResult& r)
{
    if (!r.reviewed()) return true;
    return r.you_are_responsible() && !r.review_by_you();
}

std::string cell_text(const std::vector<cTestResult>& cell)
{
    std::vector<std::string> lines;
    for (const auto& r : cell) {
        std::string lab_indicator;
        if (const auto ind = trimmed(r.abnormality_indicator().value_or("")); !ind.empty())
            lab_indicator = " (" + first_chars(ind, 3) + ")";
        std::string shown = lab_indicator;
        if (const auto abnormal = r.is_technically_abnormal()) {
            if (!*abnormal)
                shown.clear();
            else if (lab_indicator.empty())
                shown = " (\u00b1)";
        }
        std::string value = r.unified_val().value_or("");
        if (char_count(value) > 8) value = first_chars(value, 7) + "\u2026";
        std::string line = value + shown;
        const auto note = r.note_test_org() ? r.note_test_org() : r.comment();
        if (note && !qzTools::is_blank(*note)) line += " \u2026";
        if (review_missing(r)) line += " \u270d";
        if (cell.size() > 1) line = hh_mm(r.clin_when()) + " " + line;
        lines.push_back(std::move(line));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

bool cell_is_relevant(const std::vector<cTestResult>& cell)
{
    return std::any_of(cell.begin(), cell.end(),
                       [](const cTestResult& r) { return r.is_clinically_relevant().value_or(false); });
}

std::string row_tooltip(const cGridLayout& layout, int row)
{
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

std::string cell_tooltip(const std::vector<cTestResult>* cell)
{
    if (cell == nullptr || cell->empty()) return " ";
    const auto& r = cell->front();
    std::string tt = cell->size() > 1 ? tr("Measurement details of most recent (topmost) result:") + std::string(15, ' ')
                                      : tr("Measurement details:") + std::string(47, ' ');
    tt += "\n";
    tt += " " + subst(tr("Date: %s"), {qzDateTime::pydt_strftime(r.clin_when(), {.format = "%c"})}) + "\n";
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
    std::string source = trimmed(r.internal_name_org());
    if (const auto contact = trimmed(r.contact_test_org().value_or("")); !contact.empty())
        source += (source.empty() ? "(" : " (") + contact + ")";
    if (!source.empty()) tt += " " + subst(tr("Source: %s"), {source}) + "\n";
    tt += "\n";
    if (auto value = as_double(r.val_num())) {
        tt += evaluation(*value, r.val_normal_min(), r.val_normal_max(), false);
        tt += evaluation(*value, r.val_target_min(), r.val_target_max(), true);
    }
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
    if (r.comment()) tt += " " + lines_led(*r.comment(), tr("Doc: %s"), " " + tr("Doc: ")) + "\n";
    if (r.note_test_org()) tt += " " + lines_led(*r.note_test_org(), tr("Lab: %s"), " " + tr("Lab: ")) + "\n";
    tt += " " + subst(tr("Episode: %s"), {r.episode()}) + "\n";
    if (r.health_issue()) tt += " " + subst(tr("Issue: %s"), {*r.health_issue()}) + "\n";
    if (r.material()) tt += " " + subst(tr("Material: %s"), {*r.material()}) + "\n";
    if (r.material_detail()) tt += " " + subst(tr("Details: %s"), {*r.material_detail()}) + "\n";
    tt += "\n";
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
    if (r.review_comment()) tt += "  " + subst(tr("Comment: %s"), {trimmed(*r.review_comment())}) + "\n";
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

std::set<std::pair<int, int>> cells_by_rule(const cGridLayout& layout, bool unsigned_only, bool accountables_only)
{
    std::set<std::pair<int, int>> out;
    for (const auto& [at, cell] : layout.cells) {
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
    return subst("%s %s (%s): %s %s%s",
                 {stamp(r.clin_when(), "%x %H:%M"), r.unified_abbrev(), r.unified_name().value_or(""),
                  r.unified_val().value_or(""), r.val_unit().value_or(""),
                  r.abnormality_indicator() ? " (" + *r.abnormality_indicator() + ")" : std::string()});
}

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

std::string encyclopedia_search_term(const std::string& text)
{
    std::string out = text;
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
}

std::string encyclopedia_address(const std::string& search_template, const std::string& start_page,
                                 const std::optional<std::string>& type_text)
{
    if (!type_text || qzTools::is_blank(*type_text)) return start_page;
    // Percent-encoded: a term is data, never part of the address's syntax.
    std::string term;
    for (unsigned char c : trimmed(*type_text)) {
        if (c == ' ')
            term += '+';
        else if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            term += static_cast<char>(c);
        else
            term += fmt::format("%{:02X}", c);
    }
    std::string out = search_template;
    static constexpr std::string_view slot = "%(search_term)s";
    if (auto at = out.find(slot); at != std::string::npos) out.replace(at, slot.size(), term);
    return out;
}

bool open_url_in_browser(const std::string& url)
{
    const auto lower = qzTools::lower(url);
    if (!lower.starts_with("https://") && !lower.starts_with("http://")) {
        _log.warning("not opening [{}] in the browser: only http and https addresses are opened", url);
        return false;
    }
    if (!qzShellAPI::start_in_background({"xdg-open", url})) {
        _log.error("cannot start the desktop's browser for [{}]", url);
        return false;
    }
    return true;
}

void call_browser_on_measurement_type(const std::optional<std::string>& measurement_type)
{
    qzCfg::cCfgSQL cfg;
    const auto workplace = qzSurgery::qzCurrentPractice().active_workplace();
    auto read = [&](const char* option, const char* fallback) {
        auto v = cfg.get2(option, workplace, "user", {.default_value = qzValue::cValue(std::string(fallback))});
        return v && !v->is_null() ? v->to_text() : std::string(fallback);
    };
    open_url_in_browser(encyclopedia_address(read(k_search_option, k_default_search),
                                             read(k_encyclopedia_option, k_default_encyclopedia), measurement_type));
}

// ---------------------------------------------------------------------------
// plotting

bool plot_measurements(wxWindow* parent, const std::vector<cTestResult>& tests)
{
    if (tests.empty()) return false;
    auto templates = qzForms::get_form_templates({.active_only = true, .template_types = {"gnuplot script"}});
    std::vector<qzListWidgets::cRow> rows;
    for (const auto& t : templates)
        rows.emplace_back(std::vector<std::string>{t.payload()["name_long"].text_or_empty(),
                                                   t.payload()["external_version"].text_or_empty()});
    std::optional<std::vector<qzForms::cFormTemplate>> picked;
    if (!templates.empty())
        picked = qzListWidgets::get_choices_from_list<qzForms::cFormTemplate>(
            {.parent = parent,
             .msg = tr("Select the plot script to use."),
             .caption = tr("Plotting test results"),
             .choices = rows,
             .columns = std::vector<std::string>{tr("Template"), tr("Version")},
             .data = templates,
             .single_selection = true});
    if (!picked || picked->empty()) {
        qzGuiHelpers::qz_show_error(tr("Cannot plot without a plot script."), tr("Plotting test results"));
        return false;
    }
    auto form_template = picked->front();
    // Writing the data, exporting the script and gnuplot's run all wait for
    // files or a program: a worker does them.
    qzTasks::submit(
        [form_template, tests]() mutable {
            const auto data_file = qzPathLab::export_results_for_gnuplot(tests);
            auto engine = form_template.instantiate();
            auto* gnuplot = dynamic_cast<qzForms::cGnuplotForm*>(engine.get());
            if (gnuplot == nullptr) throw std::runtime_error("the plot template is no gnuplot script");
            gnuplot->data_filename = data_file;
            if (!gnuplot->generate_output({.format = "wxp"})) return gnuplot->failure();
            return std::string();
        },
        [](std::string failure) {
            if (!failure.empty()) status(failure, true);
        },
        [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
    return true;
}

// ---------------------------------------------------------------------------
// cMeasurementsGrid

cMeasurementsGrid::cMeasurementsGrid(wxWindow* parent, wxWindowID id)
    : wxGrid(parent, id), m_date_format(column_date_format())
{
    CreateGrid(0, 1);
    EnableEditing(false);
    SetDefaultCellAlignment(wxALIGN_RIGHT, wxALIGN_CENTRE);
    EnableDragGridSize(true);
    SetRowLabelSize(150);
    SetRowLabelAlignment(wxALIGN_LEFT, wxALIGN_CENTRE);

    // The corner: a link to the encyclopedia.
    qzCfg::cCfgSQL cfg;
    std::string address = k_default_encyclopedia;
    try {
        auto v = cfg.get2(k_encyclopedia_option, qzSurgery::qzCurrentPractice().active_workplace(), "user",
                          {.default_value = qzValue::cValue(address)});
        if (v && !v->is_null()) address = v->to_text();
    } catch (const std::exception& e) {
        _log.warning("cannot read [{}]: {}", k_encyclopedia_option, e.what());
    }
    auto* corner = GetGridCornerLabelWindow();
    m_corner_link = new wxHyperlinkCtrl(corner, wxID_ANY, to_wx(tr("Reference")), to_wx(address));
    m_corner_link->SetToolTip(to_wx(tr("Navigate to an encyclopedia of measurements") + "\n" +
                                    tr("and test methods on the web.") + "\n\n" + subst(" <%s>", {address})));
    m_corner_link->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    m_corner_link->Bind(wxEVT_HYPERLINK, [address](wxHyperlinkEvent&) { open_url_in_browser(address); });
    auto* corner_sizer = new wxBoxSizer(wxVERTICAL);
    corner_sizer->AddStretchSpacer();
    corner_sizer->Add(m_corner_link, wxSizerFlags().CenterHorizontal());
    corner_sizer->AddStretchSpacer();
    corner->SetSizer(corner_sizer);

    Bind(wxEVT_SIZE, &cMeasurementsGrid::on_size, this);
    Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &cMeasurementsGrid::on_cell_dclick, this);
    GetGridWindow()->Bind(wxEVT_MOTION, &cMeasurementsGrid::on_cell_motion, this);
    GetGridRowLabelWindow()->Bind(wxEVT_MOTION, &cMeasurementsGrid::on_label_motion, this);
}

cMeasurementsGrid::~cMeasurementsGrid() = default;

void cMeasurementsGrid::on_size(wxSizeEvent& event)
{
    GetGridCornerLabelWindow()->Layout();
    event.Skip();
}

void cMeasurementsGrid::set_patient(std::optional<std::int64_t> pk_patient)
{
    const bool changed = pk_patient != m_patient;
    m_patient = pk_patient;
    if (changed) empty_grid();
    repopulate_grid();
}

void cMeasurementsGrid::empty_grid()
{
    m_fill.cancel();
    BeginBatch();
    if (GetNumberRows() > 0) DeleteRows(0, GetNumberRows());
    if (GetNumberCols() > 0) DeleteCols(0, GetNumberCols());
    EndBatch();
    m_layout = {};
    m_tooltip_cell = {-1, -1};
    m_tooltip_row = -1;
}

void cMeasurementsGrid::repopulate_grid()
{
    if (!m_patient) {
        empty_grid();
        if (on_filled) on_filled();
        return;
    }
    // The rows shown stay until the new ones are there: the grid fills in
    // place.
    m_fill.submit([pk = *m_patient] { return load_grid_data(pk); },
                  [this](cGridData data) { show(std::move(data)); },
                  [this](std::exception_ptr e) {
                      _log.error("cannot read the results: {}", qzLog2::describe_exception(e));
                      status(tr("Cannot read the test results."), true);
                  });
}

void cMeasurementsGrid::show(cGridData data)
{
    auto layout = layout_grid(data, m_date_format);
    BeginBatch();
    ClearSelection();
    if (GetNumberRows() > 0) DeleteRows(0, GetNumberRows());
    if (GetNumberCols() > 0) DeleteCols(0, GetNumberCols());
    m_layout = std::move(layout);
    m_tooltip_cell = {-1, -1};
    m_tooltip_row = -1;
    if (!m_layout.row_labels.empty()) {
        const int rows = static_cast<int>(m_layout.row_labels.size());
        const int cols = static_cast<int>(m_layout.column_labels.size());
        AppendRows(rows);
        AppendCols(cols);
        for (int i = 0; i < rows; ++i) SetRowLabelValue(i, to_wx(m_layout.row_labels[static_cast<std::size_t>(i)]));
        for (int i = 0; i < cols; ++i) SetColLabelValue(i, to_wx(m_layout.column_labels[static_cast<std::size_t>(i)]));
        // Sized by what the cells hold, measured once per filled cell: an
        // automatic sizing would measure every empty cell of a wide grid
        // too (a patient may have hundreds of days and dozens of types).
        wxClientDC dc(GetGridWindow());
        dc.SetFont(GetDefaultCellFont());
        wxFont bold = GetDefaultCellFont();
        bold.MakeBold();
        auto* relevant = new wxGridCellAttr;
        relevant->SetTextColour(wxColour("firebrick"));
        relevant->SetFont(bold);
        relevant->SetAlignment(wxALIGN_RIGHT, wxALIGN_CENTRE);
        std::vector<int> widths(static_cast<std::size_t>(cols), 0);
        std::vector<int> heights(static_cast<std::size_t>(rows), 0);
        wxClientDC label_dc(GetGridColLabelWindow());
        label_dc.SetFont(GetLabelFont());
        for (int i = 0; i < cols; ++i) {
            wxCoord w = 0, h = 0;
            label_dc.GetMultiLineTextExtent(GetColLabelValue(i), &w, &h);
            widths[static_cast<std::size_t>(i)] = w;
        }
        int label_height = 0;
        for (const auto& label : m_layout.column_labels)
            label_height = std::max<int>(label_height, label_dc.GetMultiLineTextExtent(to_wx(label)).GetHeight());
        for (const auto& [at, cell] : m_layout.cells) {
            const auto [row, col] = at;
            const wxString text = to_wx(cell_text(cell));
            SetCellValue(row, col, text);
            const bool is_relevant = cell_is_relevant(cell);
            if (is_relevant) {
                relevant->IncRef();
                SetAttr(row, col, relevant);
            }
            dc.SetFont(is_relevant ? bold : GetDefaultCellFont());
            wxCoord w = 0, h = 0;
            dc.GetMultiLineTextExtent(text, &w, &h);
            widths[static_cast<std::size_t>(col)] = std::max<int>(widths[static_cast<std::size_t>(col)], w);
            heights[static_cast<std::size_t>(row)] = std::max<int>(heights[static_cast<std::size_t>(row)], h);
        }
        relevant->DecRef();
        constexpr int pad = 8;
        for (int i = 0; i < cols; ++i) SetColSize(i, widths[static_cast<std::size_t>(i)] + pad);
        for (int i = 0; i < rows; ++i)
            SetRowSize(i, std::max(GetDefaultRowSize(), heights[static_cast<std::size_t>(i)] + pad / 2));
        SetColLabelSize(std::max(GetColLabelSize(), label_height + pad / 2));
    }
    EndBatch();
    if (on_filled) on_filled();
}

std::set<std::pair<int, int>> cMeasurementsGrid::get_selected_cells() const
{
    std::set<std::pair<int, int>> out;
    const int rows = GetNumberRows();
    const int cols = GetNumberCols();
    const auto single = GetSelectedCells();
    for (std::size_t i = 0; i < single.size(); ++i) out.emplace(single[i].GetRow(), single[i].GetCol());
    for (int row : GetSelectedRows())
        for (int col = 0; col < cols; ++col) out.emplace(row, col);
    for (int col : GetSelectedCols())
        for (int row = 0; row < rows; ++row) out.emplace(row, col);
    const auto tops = GetSelectionBlockTopLeft();
    const auto bottoms = GetSelectionBlockBottomRight();
    for (std::size_t i = 0; i < tops.size() && i < bottoms.size(); ++i)
        for (int row = tops[i].GetRow(); row <= bottoms[i].GetRow(); ++row)
            for (int col = tops[i].GetCol(); col <= bottoms[i].GetCol(); ++col) out.emplace(row, col);
    return out;
}

void cMeasurementsGrid::select_cells(bool unsigned_only, bool accountables_only, bool keep_preselections)
{
    wxBusyCursor busy;
    BeginBatch();
    if (!keep_preselections) ClearSelection();
    for (const auto& [row, col] : cells_by_rule(m_layout, unsigned_only, accountables_only))
        SelectBlock(row, col, row, col, true);
    EndBatch();
}

std::vector<cTestResult> cMeasurementsGrid::selected_results(bool take_all, bool single_pick)
{
    std::vector<cTestResult> out;
    std::set<std::int64_t> seen;
    for (const auto& [row, col] : get_selected_cells()) {
        const auto* cell = m_layout.cell(row, col);
        if (cell == nullptr || cell->empty()) continue;
        std::vector<cTestResult> taken;
        if (cell->size() == 1 || take_all) {
            taken = *cell;
        } else {
            std::vector<qzListWidgets::cRow> rows;
            for (const auto& r : *cell)
                rows.emplace_back(std::vector<std::string>{stamp(r.clin_when(), "%Y-%m-%d %H:%M"), r.unified_abbrev(),
                                                           r.unified_name().value_or(""), r.unified_val().value_or("")});
            auto picked = qzListWidgets::get_choices_from_list<cTestResult>(
                {.parent = this,
                 .msg = tr("Your selection includes a field with multiple results.") + "\n\n" +
                        tr("Please select the individual results you want to work on:"),
                 .caption = tr("Selecting test results"),
                 .choices = rows,
                 .columns = std::vector<std::string>{tr("Date / Time"), tr("Code"), tr("Test"), tr("Result")},
                 .data = *cell,
                 .single_selection = single_pick});
            if (!picked) continue;
            taken = std::move(*picked);
        }
        for (auto& r : taken)
            if (seen.insert(r.pk()).second) out.push_back(std::move(r));
    }
    return out;
}

void cMeasurementsGrid::set_writing(bool writing)
{
    m_writing = writing;
    if (on_write_state) on_write_state(writing);
}

void cMeasurementsGrid::write(std::function<void()> work, std::string failure_text)
{
    if (m_writing) return;
    set_writing(true);
    qzTasks::submit(
        std::move(work),
        [this] {
            set_writing(false);
            repopulate_grid();
        },
        [this, failure_text](std::exception_ptr e) {
            set_writing(false);
            try {
                std::rethrow_exception(e);
            } catch (const qzUnitOfWork::cFailedError& failed) {
                // Another workstation changed a result meanwhile: nothing
                // was stored; the grid shows what is stored now.
                qzGuiHelpers::qz_show_info(failure_text + "\n\n" + failed.what(), tr("Test results"));
            } catch (...) {
                qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
            }
            repopulate_grid();
        },
        {.lifetime = m_lifetime.token()});
}

void cMeasurementsGrid::sign_current_selection()
{
    const auto cells = get_selected_cells();
    if (results_of_cells(m_layout, cells).empty()) {
        status(tr("Cannot sign results. No results selected."));
        return;
    }
    // Many cells: the dialog only counts them, and several results of a
    // cell are all taken.
    const bool many = cells.size() > 10;
    std::vector<cTestResult> results = selected_results(many);
    if (results.empty()) return;
    cMeasurementsReviewDlg dlg(this, many ? cReviewDlgOptions{.test_count = results.size()}
                                          : cReviewDlgOptions{.tests = results});
    if (dlg.ShowModal() != wxID_APPLY) return;
    auto review = dlg.review(results.size() == 1);
    write(
        [results, review]() mutable {
            auto outcome = qzPathLab::sign_results(results, review);
            if (!outcome.ok())
                throw qzUnitOfWork::cFailedError(qzUnitOfWork::cFailure{.step = 0, .subject = "statements", .error = outcome.error(),
                                                                        .message = outcome.message()},
                                                 outcome.message());
        },
        tr("The results were not signed."));
}

void cMeasurementsGrid::plot_current_selection()
{
    auto results = selected_results(true);
    if (results.empty()) {
        status(tr("Cannot plot results. No results selected."));
        return;
    }
    plot_measurements(this, results);
}

void cMeasurementsGrid::delete_current_selection()
{
    const auto cells = get_selected_cells();
    if (results_of_cells(m_layout, cells).empty()) {
        status(tr("No results selected for deletion."));
        return;
    }
    // The question counts results, never cells: each result once, empty
    // cells not at all.
    const bool many = cells.size() > 20;
    auto results = selected_results(many);
    if (results.empty()) return;
    qzGuiHelpers::c2ButtonQuestionDlg question(
        this, tr("Deleting test results"), deletion_question(results),
        {{.label = tr("Delete"), .tooltip = tr("Yes, delete all the results.")},
         {.label = tr("Cancel"), .tooltip = tr("No, do NOT delete any results."), .is_default = true}});
    if (question.ShowModal() != wxID_YES) return;
    std::vector<std::int64_t> keys;
    for (const auto& r : results) keys.push_back(r.pk());
    write(
        [keys] {
            auto outcome = qzPathLab::delete_test_results(keys);
            if (!outcome.ok())
                throw qzUnitOfWork::cFailedError(qzUnitOfWork::cFailure{.step = 0, .subject = "statements", .error = outcome.error(),
                                                                        .message = outcome.message()},
                                                 outcome.message());
        },
        tr("The results were not deleted."));
}

void cMeasurementsGrid::on_cell_dclick(wxGridEvent& event)
{
    const auto* cell = m_layout.cell(event.GetRow(), event.GetCol());
    if (cell == nullptr || cell->empty()) return;
    std::optional<cTestResult> result;
    if (cell->size() == 1) {
        result = cell->front();
    } else {
        std::vector<qzListWidgets::cRow> rows;
        for (const auto& r : *cell)
            rows.emplace_back(std::vector<std::string>{stamp(r.clin_when(), "%Y-%m-%d %H:%M"), r.unified_abbrev(),
                                                       r.unified_name().value_or(""), r.unified_val().value_or("")});
        auto picked = qzListWidgets::get_choices_from_list<cTestResult>(
            {.parent = this,
             .msg = tr("Your selection includes a field with multiple results.") + "\n\n" +
                    tr("Please select the individual results you want to work on:"),
             .caption = tr("Selecting test results"),
             .choices = rows,
             .columns = std::vector<std::string>{tr("Date / Time"), tr("Code"), tr("Test"), tr("Result")},
             .data = *cell,
             .single_selection = true});
        if (!picked || picked->empty()) return;
        result = picked->front();
    }
    // Queued: the grid's event ends before the editor's modal loop starts.
    CallAfter([this, result] {
        if (edit_measurement(this, result, true)) repopulate_grid();
    });
}

std::string cMeasurementsGrid::get_row_tooltip(int row) const { return row_tooltip(m_layout, row); }

std::string cMeasurementsGrid::get_cell_tooltip(int col, int row) const
{
    return cell_tooltip(m_layout.cell(row, col));
}

void cMeasurementsGrid::on_cell_motion(wxMouseEvent& event)
{
    const wxPoint at = CalcUnscrolledPosition(event.GetPosition());
    const int row = YToRow(at.y);
    const int col = XToCol(at.x);
    if (std::pair{row, col} != m_tooltip_cell) {
        m_tooltip_cell = {row, col};
        GetGridWindow()->SetToolTip(to_wx(get_cell_tooltip(col, row)));
    }
    event.Skip();
}

void cMeasurementsGrid::on_label_motion(wxMouseEvent& event)
{
    const wxPoint at = CalcUnscrolledPosition(event.GetPosition());
    const int row = YToRow(at.y);
    if (row != m_tooltip_row) {
        m_tooltip_row = row;
        GetGridRowLabelWindow()->SetToolTip(to_wx(get_row_tooltip(row)));
    }
    event.Skip();
}

// ---------------------------------------------------------------------------
// cMeasurementsPnl

cMeasurementsPnl::cMeasurementsPnl(wxWindow* parent, wxWindowID id)
    : wxgMeasurementsPnl(parent, id), cRegetOnPaintMixin(this), m_actions(to_wx(tr("Act on selected results")))
{
    m_id_sign = NewControlId();
    m_id_plot = NewControlId();
    const int id_file = NewControlId();
    const int id_clipboard = NewControlId();
    m_id_delete = NewControlId();
    m_actions.Append(m_id_sign, to_wx(tr("Review and &sign")));
    m_actions.Append(m_id_plot, to_wx(tr("Plot")));
    m_actions.Append(id_file, to_wx(tr("Export to &file")));
    m_actions.Append(id_clipboard, to_wx(tr("Export to &clipboard")));
    m_actions.AppendSeparator();
    m_actions.Append(m_id_delete, to_wx(tr("&Delete")));
    m_actions.Enable(id_file, false);
    m_actions.Enable(id_clipboard, false);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { data_grid->sign_current_selection(); }, m_id_sign);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { data_grid->plot_current_selection(); }, m_id_plot);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { data_grid->delete_current_selection(); }, m_id_delete);

    // Signing and deleting lock the actions until they are stored.
    data_grid->on_write_state = [this](bool writing) { m_BTN_review->Enable(!writing); };
    data_grid->on_filled = [this] { Layout(); };

    qzWindowEvents::subscribe<qzDispatcher::cPatientChanging>(
        *this, [this](const qzDispatcher::cPatientChanging&) { data_grid->set_patient(std::nullopt); });
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this](const qzDispatcher::cPatientSelected&) { _schedule_data_reget(); });
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(*this, [this](const qzDispatcher::cRowsChanged& e) {
        if (e.table != "clin.test_result" && e.table != "clin.reviewed_test_results") return;
        if (e.pk_identity && data_grid->patient() && *e.pk_identity != *data_grid->patient()) return;
        _schedule_data_reget();
    });
}

cMeasurementsPnl::~cMeasurementsPnl() = default;

bool cMeasurementsPnl::_populate_with_data()
{
    qzPerson::qzCurrentPatient current;
    if (current.connected())
        data_grid->set_patient(current.patient()->ID());
    else
        data_grid->set_patient(std::nullopt);
    return true;
}

void cMeasurementsPnl::_on_select_button_pressed(wxCommandEvent&)
{
    data_grid->select_cells(true, m_RBTN_my_unsigned->GetValue(), false);
}

void cMeasurementsPnl::_on_review_button_pressed(wxCommandEvent&)
{
    PopupMenu(&m_actions);
}

// ---------------------------------------------------------------------------
// cMeasurementsReviewDlg

cMeasurementsReviewDlg::cMeasurementsReviewDlg(wxWindow* parent, cReviewDlgOptions options)
    : wxgMeasurementsReviewDlg(parent)
{
    if (options.tests) {
        m_LBL_tests->SetLabel(to_wx(review_listing(*options.tests)));
        m_LBL_tests->Wrap(600);
        if (options.tests->size() == 1) {
            const auto& r = options.tests->front();
            m_TCTRL_comment->Enable();
            m_TCTRL_comment->SetValue(to_wx(r.review_comment().value_or("")));
            if (r.you_are_responsible()) m_CHBOX_responsible->Disable();
        }
    } else {
        m_LBL_tests->SetLabel(to_wx(subst(tr("%s results selected. Too many to list individually."),
                                          {std::to_string(options.test_count)})));
    }
    m_BTN_sign_off->Bind(wxEVT_BUTTON, &cMeasurementsReviewDlg::on_sign_off, this);
    GetSizer()->Fit(this);
    Layout();
}

void cMeasurementsReviewDlg::on_sign_off(wxCommandEvent&)
{
    qzGuiHelpers::end_dialog(this, wxID_APPLY);
}

qzPathLab::cReviewOptions cMeasurementsReviewDlg::review(bool single_result) const
{
    qzPathLab::cReviewOptions r{.sign_off = true};
    if (m_RBTN_results_normal->GetValue()) r.technically_abnormal = false;
    if (m_RBTN_results_abnormal->GetValue()) r.technically_abnormal = true;
    if (m_RBTN_results_not_relevant->GetValue()) r.clinically_relevant = false;
    if (m_RBTN_results_relevant->GetValue()) r.clinically_relevant = true;
    if (single_result) r.comment = qzGuiHelpers::from_wx(m_TCTRL_comment->GetValue());
    r.make_me_responsible = m_CHBOX_responsible->IsEnabled() && m_CHBOX_responsible->GetValue();
    return r;
}

}  // namespace qzMeasurementWidgets
