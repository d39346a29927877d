/*
 * Turns medication entries into two LaTeX tables: a two-column list of drugs with their regimen
 * and a four-column table of notes. The two functions taking a patient key read the entries from
 * the database and pass them to the formatter beside them. Each formatter collects its rows first
 * and then sets them between a fixed head and foot. Entry texts and translated captions go through
 * tex_escape_string, while the LaTeX commands around them are written literally.
 */
#include "qzExportLatexMedication.hpp"

#include "qzI18N.hpp"
#include "qzTools.hpp"

namespace qzExportLatexMedication {

using qzI18N::tr;
using qzMedication::cSubstanceIntakeEntry;
using qzTools::tex_escape_string;

std::string format_substance_intake_entries(const std::vector<cSubstanceIntakeEntry>& entries)
{
    std::vector<std::string> lines;
    // Each item gives a row with name, preparation and schedule, then its strengths and aims
    // below, and one rule that closes the group.
    for (const auto& item : qzMedication::medication_list_items(entries)) {
        lines.push_back(tex_escape_string(item.name) + " " + tex_escape_string(item.preparation) + " & " +
                        tex_escape_string(item.schedule) + " \\\\");
        std::string strengths;
        for (const auto& s : item.strengths) strengths += (strengths.empty() ? "" : "/") + tex_escape_string(s);
        if (item.aims.empty()) {
            lines.push_back(strengths + " & \\\\");
        } else {
            std::size_t next = 0;
            // The first aim shares the row of the strengths if there are any. Two strengths "5"
            // and "10" with three aims give "5/10 & aim 1", then two rows with an empty left cell;
            // without strengths the loop starts at 0 and all three aims get such a row.
            if (!strengths.empty()) {
                lines.push_back(strengths + " & {\\scriptsize " + tex_escape_string(item.aims.front()) + "\\par} \\\\");
                next = 1;
            }
            for (std::size_t i = next; i < item.aims.size(); ++i)
                lines.push_back("& {\\scriptsize " + tex_escape_string(item.aims[i]) + "\\par} \\\\");
        }
        lines.push_back("\\hline");
    }
    std::string joined;
    // The separator is put before a line only once something precedes it, so no entries give an
    // empty body between head and foot.
    for (const auto& l : lines) joined += (joined.empty() ? "" : " \n") + l;

    std::string out;
    out += "\\noindent " + tex_escape_string(tr("Medication list")) + " {\\tiny (" +
           tex_escape_string(tr("ordered by brand")) + ")\\par}\n";
    out += "\n";
    out += "\\noindent \\begin{tabular}{|l|l|}\n";
    out += "\\hline\n";
    out += tex_escape_string(tr("Drug")) + " & " + tex_escape_string(tr("Regimen")) + " \\\\ \n";
    out += "\\hline\n";
    out += "\n";
    out += "\\hline\n";
    out += joined + "\n";
    out += "\n";
    out += "\\end{tabular}\n";
    return out;
}

std::string format_substance_intake_notes_entries(const std::vector<cSubstanceIntakeEntry>& entries)
{
    std::string rows;
    for (const auto& e : entries) {
        // A missing brand, preparation or notes text becomes an empty string, so the row keeps its
        // four cells.
        const std::string line = tex_escape_string(e.substance()) + " & " + tex_escape_string(e.strength()) + " & " +
                                 tex_escape_string(e.brand().value_or("")) + " " +
                                 tex_escape_string(e.preparation().value_or("")) + " & {\\scriptsize " +
                                 tex_escape_string(e.notes().value_or("")) + "} \\\\\n \\hline \n";
        rows += (rows.empty() ? "" : " \n") + line;
    }
    std::string out;
    out += "\n";
    out += "{\\small\n";
    out += "\\noindent " + tex_escape_string(tr("Additional notes")) + "\n";
    out += "\n";
    out += "\\noindent \\begin{tabular}{|l|l|l|l|}\n";
    out += "\\hline\n";
    out += tex_escape_string(tr("Substance")) + " & " + tex_escape_string(tr("Strength")) + " & " +
           tex_escape_string(tr("Brand")) + " & \\\\ \n";
    out += "\\hline\n";
    out += rows + "\n";
    out += "\n";
    out += "\\end{tabular}\n";
    out += "}\n";
    return out;
}

std::string format_substance_intake(std::int64_t pk_patient)
{
    return format_substance_intake_entries(qzMedication::get_intakes_for_lists(pk_patient));
}

std::string format_substance_intake_notes(std::int64_t pk_patient)
{
    return format_substance_intake_notes_entries(qzMedication::get_intakes_for_lists(pk_patient));
}

}  // namespace qzExportLatexMedication
