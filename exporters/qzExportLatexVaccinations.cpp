/*
 * Builds the LaTeX table of the latest vaccination per target condition, or a short sentence when
 * there is none. The function taking a patient key loads the map and passes it to the table
 * function, which writes one main row per target and up to three detail rows below it. Two
 * footnotes explain the source and count columns, and their texts must follow the tabular in the
 * order of the marks in its head.
 */
#include "qzExportLatexVaccinations.hpp"

#include "qzDateTime.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <algorithm>
#include <cctype>

namespace qzExportLatexVaccinations {

using qzI18N::subst;
using qzI18N::tr;
using qzTools::tex_escape_string;

namespace {

const qzLog2::cLogger _log("qz.export");

}  // namespace

std::string format_latest_vaccinations_table(const qzVaccination::cLatestVaccinations& latest, const std::string& output_format)
{
    if (output_format != "latex") {
        const std::string msg = subst(tr("unknown vaccinations output format [%s]"), {output_format});
        _log.error("{}", msg);
        return msg;
    }
    // An empty map returns before the head is written, so there are no footnote marks without
    // texts.
    if (latest.empty()) return "\\noindent " + tex_escape_string(tr("No vaccinations to format."));

    auto small = [](const std::string& text) { return "{\\footnotesize " + text + "}"; };
    std::string out;
    out += "\\noindent " + tex_escape_string(tr("Latest vaccinations")) + " {\\tiny (" +
           tex_escape_string(tr("per target condition")) + ")\\par}\n";
    out += "\n";
    out += "\\noindent \\begin{tabular}{|l|l|l|l|l|l|}\n";
    out += "\\hline\n";
    // "Lot \#" is a key whose text is LaTeX already.
    out += tex_escape_string(tr("Target")) + " & " + tex_escape_string(tr("Last given")) + " & " +
           small(tex_escape_string(tr("Vaccine"))) + " & " + small(tr("Lot \\#")) + " & " +
           small(tex_escape_string(tr("S/P")) + "\\footnotemark") + " & " + small("\u2211\\footnotemark") +
           " \\\\ \n";
    out += "\\hline\n";
    out += "\n";
    out += "\\hline\n";
    // The map is ordered by the translated indication already.
    for (const auto& [target, entry] : latest) {
        // The entry pairs the number recorded for the target with the vaccination whose details
        // fill the row.
        const auto& [count, vacc] = entry;
        const std::string date =
            qzDateTime::pydt_strftime(vacc.date_given(), {.format = "%Y %b %d", .accuracy = qzDateTime::acc_days});
        std::string soap = vacc.soap_cat().value_or("");
        // Going through unsigned char matters because std::toupper is undefined for negative
        // values, which a plain char may hold.
        std::ranges::transform(soap, soap.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        out += tex_escape_string(target) + " & " + tex_escape_string(date) + " & {\\scriptsize " +
               tex_escape_string(vacc.vaccine()) + "} & {\\scriptsize " +
               tex_escape_string(std::string(qzTools::trim(vacc.batch_no().value_or("")))) + "} & {\\scriptsize " +
               tex_escape_string(soap) + "} & {\\scriptsize " + std::to_string(count) + "} \\\\\n";
        // The labels are only marked for translation here and translated by tr(label) below, once
        // a value is present. An absent value gives no row.
        for (const auto& [value, label] : {std::pair{vacc.site(), qzI18N::tr_noop("Injection site")},
                                           std::pair{vacc.reaction(), qzI18N::tr_noop("Reaction")},
                                           std::pair{vacc.comment(), qzI18N::tr_noop("Comment")}}) {
            if (!value) continue;
            // The empty first cell plus the five spanned ones make up the six columns.
            out += "& \\multicolumn{5}{l|}{\\scriptsize " + tex_escape_string(tr(label)) + ": " +
                   tex_escape_string(std::string(qzTools::trim(*value))) + "\\par} \\\\\n";
        }
        out += "\\hline \n";
    }
    out += "\n";
    out += "\\end{tabular}\n";
    out += "\n";
    // The two marks in the head have already advanced the counter by two, and \footnotetext uses
    // its current value. If the marks are 1 and 2, stepping back gives 1 for the S/P text and
    // stepping forward gives 2 for the count; without these steps both texts would carry the
    // number 2.
    out += "\\addtocounter{footnote}{-1} \n";
    out += "\\footnotetext{" +
           tex_escape_string(tr("S/P -- \"S\"ubjective: this vaccination was remembered by the patient. \"P\"lan: "
                                "this vaccination was administered in the practice or copied from trustworthy "
                                "records.")) +
           "} \n";
    out += "\\addtocounter{footnote}{1} \n";
    out += "\\footnotetext{\u2211 -- " +
           tex_escape_string(tr("Total number of vaccinations recorded for the corresponding target condition.")) +
           "} \n";
    out += "\n";
    return out;
}

std::string format_latest_vaccinations(std::int64_t pk_patient, const std::string& output_format)
{
    // An unknown format is turned away before the database is read; the empty map passed here is
    // not looked at, since the table function tests the format first.
    if (output_format != "latex") return format_latest_vaccinations_table({}, output_format);
    return format_latest_vaccinations_table(qzVaccination::get_latest_vaccinations(pk_patient), output_format);
}

}  // namespace qzExportLatexVaccinations
