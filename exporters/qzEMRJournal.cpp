#include "qzEMRJournal.hpp"

#include "qzClinNarrative.hpp"
#include "qzDateTime.hpp"
#include "qzEMRExport.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace qzEMRJournal {

namespace {

const qzLog2::cLogger _log("qz.export");

namespace fs = std::filesystem;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

std::size_t char_count(std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        char32_t cp;
        const std::size_t len = qzUtf8::decode_utf8(text, i, cp);
        i += len ? len : 1;
    }
    return n;
}

// printf's "%N.Ns" counted in characters: cut to `width`, right-aligned.
std::string column(std::string_view text, std::size_t width)
{
    std::size_t i = 0, n = 0;
    for (; i < text.size() && n < width; ++n) {
        char32_t cp;
        const std::size_t len = qzUtf8::decode_utf8(text, i, cp);
        i += len ? len : 1;
    }
    return std::string(width - n, ' ') + std::string(text.substr(0, i));
}

std::string row_line(std::string_view date, std::string_view author, std::string_view cat, std::string_view text)
{
    return "| " + column(date, 10) + " | " + column(author, 9) + " | " + column(cat, 3) + " | " + std::string(text) +
           "\n";
}

const std::string k_dashes = std::string(10, '-') + "---" + std::string(9, '-') + "-------" + std::string(72, '-');

std::shared_ptr<qzPerson::cIdentity> resolve(std::shared_ptr<qzPerson::cIdentity> patient, const char* operation)
{
    if (patient) return patient;
    if (auto active = qzPerson::qzCurrentPatient().patient()) return active;
    throw std::invalid_argument(qzI18N::subst("[%s].%s(): no active patient", {"cEMRJournalExporter", operation}));
}

fs::path home_dir()
{
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::current_path();
}

}  // namespace

void cEMRJournalExporter::export_journal(std::ostream& target, std::shared_ptr<qzPerson::cIdentity> patient) const
{
    auto person = resolve(std::move(patient), "export");

    std::string title = qzI18N::tr("Chronological EMR Journal\n");
    const std::string bare = std::string(qzTools::strip_line_ends(title));
    target << title << std::string(char_count(bare), '=') << "\n";
    target << qzI18N::subst(qzI18N::tr("Patient: %s (%s), No: %s\n"),
                            {person->get_description(), person->gender().value_or(""), std::to_string(person->ID())});
    target << qzI18N::subst(qzI18N::tr("Born   : %s, age: %s\n\n"),
                            {person->get_formatted_dob({.format = "%x"}), person->get_medical_age()});
    target << ".-" << k_dashes << "\n";
    target << "| " << column(qzI18N::tr("Happened"), 10) << " | " << column(qzI18N::tr("Doc"), 9) << " |     | "
           << qzI18N::tr("Narrative") << "\n";
    target << "|-" << k_dashes << "\n";

    auto rows = qzPG2::run_ro_queries(
        {cQuery("SELECT narrative, date, date_modified, modified_by, real_soap_cat FROM clin.v_emr_journal "
                "WHERE pk_patient = %(pat)s ORDER BY date, pk_episode, scr, src_table",
                cArgs{{"pat", person->ID()}})});
    std::optional<std::string> prev_date, prev_author;
    for (const auto& row : *rows.rows) {
        if (row[0].is_null()) continue;
        std::string narrative = row[0].as_text();
        std::erase(narrative, '\r');
        const std::string wrapped =
            qzTools::wrap(narrative + " (" + row[2].text_or_empty() + ")", {.width = k_narrative_width});
        std::vector<std::string> lines;
        std::istringstream split(wrapped);
        for (std::string line; std::getline(split, line);) lines.push_back(line);
        if (lines.empty()) lines.emplace_back();

        const std::string date = row[1].text_or_empty();
        const std::string author = row[3].text_or_empty();
        std::string date_col, author_col;
        if (date != prev_date) {
            date_col = date;
            author_col = author;
            prev_date = date;
            prev_author = author;
        } else if (author != prev_author) {
            author_col = author;
            prev_author = author;
        }
        const qzClinNarrative::cSoapCat cat =
            row[4].is_null() ? qzClinNarrative::cSoapCat{} : qzClinNarrative::cSoapCat{row[4].as_text()};
        const auto& labels = qzClinNarrative::soap_cat2l10n();
        const auto label = labels.find(cat);
        target << row_line(date_col, author_col, label == labels.end() ? "?" : label->second, lines.front());
        for (std::size_t i = 1; i < lines.size(); ++i) target << row_line("", "", " ", lines[i]);
    }
    target << "`-" << k_dashes << "\n\n";
    target << qzI18N::subst(qzI18N::tr("Exported: %s\n"),
                            {qzDateTime::pydt_strftime(qzDateTime::pydt_now_here(), {.format = "%c"})});
}

fs::path cEMRJournalExporter::default_filename(qzPerson::cIdentity& patient)
{
    const std::string last = qzEMRExport::safe_name_part(patient.lastnames().value_or(""));
    const std::string first = qzEMRExport::safe_name_part(patient.firstnames().value_or(""));
    const std::string dob =
        qzEMRExport::safe_name_part(patient.get_formatted_dob({.format = "%Y-%m-%d", .none_string = "unknown"}));
    const std::string person = last + "-" + first + "-" + dob;
    return home_dir() / "quorel" / "export" / "EMR" / person /
           (qzEMRExport::safe_name_part(qzI18N::tr("emr-journal")) + "-" + person + ".txt");
}

fs::path cEMRJournalExporter::export_to_file(const std::optional<fs::path>& filename,
                                             std::shared_ptr<qzPerson::cIdentity> patient) const
{
    auto person = resolve(std::move(patient), "export_to_file");
    const fs::path target = filename ? *filename : default_filename(*person);
    if (!filename) fs::create_directories(target.parent_path());
    std::ostringstream text;
    export_journal(text, person);
    auto written = qzEMRExport::replace_file(target, text.str());
    if (!written) throw std::runtime_error(written.message());
    _log.info("EMR journal written to [{}]", target.string());
    return target;
}

}  // namespace qzEMRJournal
