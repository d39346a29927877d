/*
 * Renders a patient's notes as a boxed plain-text journal and delivers it to a stream or a file.
 * export_to_file() settles the patient and the name, has export_journal() fill a string and passes
 * that to qzEMRExport::replace_file(). The text itself is head(), table() and foot() in this
 * order, sharing the column widths of row_line(). table() can also read just the newest notes; its
 * lines must then equal the end of the full table, so its two queries and the blanking of repeated
 * dates and authors have to stay in step.
 */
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

// printf's "%N.Ns" counted in characters: cut to `width`, right-aligned.
std::string column(std::string_view text, std::size_t width)
{
    // i counts bytes and n characters, so that text beyond ASCII still lines up. Where
    // decode_utf8() gives a length of 0, one byte is skipped and counted as a character, which
    // keeps the loop moving. n cannot pass width, so the subtraction below cannot wrap: "Doc" at
    // width 9 gets 6 blanks in front, a name of 12 characters loses its last 3.
    std::size_t i = 0, n = 0;
    for (; i < text.size() && n < width; ++n) {
        char32_t cp;
        const std::size_t len = qzUtf8::decode_utf8(text, i, cp);
        i += len ? len : 1;
    }
    return std::string(width - n, ' ') + std::string(text.substr(0, i));
}

// Date, author and category are cut and padded here, but the text goes in as it is: the caller has
// to wrap it first and pass a single line.
std::string row_line(std::string_view date, std::string_view author, std::string_view cat, std::string_view text)
{
    return "| " + column(date, 10) + " | " + column(author, 9) + " | " + column(cat, 3) + " | " + std::string(text) +
           "\n";
}

// The 72 stands for the narrative column and is written out here, so a change of k_narrative_width
// needs one here too.
const std::string k_dashes = std::string(10, '-') + "---" + std::string(9, '-') + "-------" + std::string(72, '-');

// A given patient wins over the active one. The operation appears in the error text, as in
// "[cEMRJournalExporter].export(): no active patient".
std::shared_ptr<qzPerson::cIdentity> resolve(std::shared_ptr<qzPerson::cIdentity> patient, const char* operation)
{
    if (patient) return patient;
    if (auto active = qzPerson::qzCurrentPatient().patient()) return active;
    throw std::invalid_argument(qzI18N::subst("[%s].%s(): no active patient", {"cEMRJournalExporter", operation}));
}

// Without HOME the journal's default directory lies below the current directory.
fs::path home_dir()
{
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::current_path();
}

}  // namespace

void cEMRJournalExporter::export_journal(std::ostream& target, std::shared_ptr<qzPerson::cIdentity> patient) const
{
    auto person = resolve(std::move(patient), "export");
    // The parts are written one after the other, so a database error in table() leaves the head
    // already in the target.
    target << head(*person) << table(person->ID()).text << foot();
}

std::string cEMRJournalExporter::head(qzPerson::cIdentity& patient)
{
    std::ostringstream target;
    std::string title = qzI18N::tr("Chronological EMR Journal\n");
    // The title carries its line end, which must not count for the underline. Characters are
    // counted, not bytes, because a translated title may go beyond ASCII; the English one gets 25
    // "=".
    const std::string bare = std::string(qzTools::strip_line_ends(title));
    target << title << std::string(qzUtf8::char_count(bare), '=') << "\n";
    target << qzI18N::subst(qzI18N::tr("Patient: %s (%s), No: %s\n"),
                            {patient.get_description(), patient.gender().value_or(""), std::to_string(patient.ID())});
    target << qzI18N::subst(qzI18N::tr("Born   : %s, age: %s\n\n"),
                            {patient.get_formatted_dob({.format = "%x"}), patient.get_medical_age()});
    target << ".-" << k_dashes << "\n";
    target << "| " << column(qzI18N::tr("Happened"), 10) << " | " << column(qzI18N::tr("Doc"), 9) << " |     | "
           << qzI18N::tr("Narrative") << "\n";
    target << "|-" << k_dashes << "\n";
    return target.str();
}

std::string cEMRJournalExporter::foot()
{
    return "`-" + k_dashes + "\n\n" +
           qzI18N::subst(qzI18N::tr("Exported: %s\n"),
                         {qzDateTime::pydt_strftime(qzDateTime::pydt_now_here(), {.format = "%c"})});
}

cEMRJournalExporter::cTable cEMRJournalExporter::table(std::int64_t patient, std::optional<std::size_t> newest)
{
    // The last key makes the order total, so that the newest rows read
    // backwards are the end of the rows read forwards.
    const std::string select =
        "SELECT narrative, date, date_modified, modified_by, real_soap_cat FROM clin.v_emr_journal "
        "WHERE pk_patient = %(pat)s AND narrative IS NOT NULL ORDER BY ";
    // The newest rows lie on the days from that of the newest note read (by
    // its time, through the patient's encounters and the notes' index on
    // encounter and time) on: the rows of those days alone are sorted. The
    // upper bound, always true, lets the planner take them for a few.
    const std::string newest_days =
        "SELECT narrative, date, date_modified, modified_by, real_soap_cat FROM clin.v_emr_journal "
        "WHERE pk_patient = %(pat)s AND narrative IS NOT NULL AND clin_when >= coalesce(("
        "SELECT date_trunc('day', ri.clin_when) FROM clin.clin_root_item ri "
        "JOIN clin.encounter e ON e.pk = ri.fk_encounter WHERE e.fk_patient = %(pat)s AND ri.narrative IS NOT NULL "
        "ORDER BY ri.clin_when DESC OFFSET %(newest)s LIMIT 1), '-infinity') AND clin_when <= 'infinity' ORDER BY ";
    // Both orders use the same keys, one descending throughout, so one result is the exact reverse
    // of the other; a key changed in one must change in the other. With newest = 3 the inner query
    // skips 3 notes and takes the day of the fourth, and the limit is 4 rows. With 3 notes or
    // fewer it finds none, and coalesce() opens the range to all days.
    auto rows = newest ? qzPG2::run_ro_queries({cQuery(newest_days + "date DESC, pk_episode DESC, scr DESC, "
                                                                     "src_table DESC, src_pk DESC LIMIT %(limit)s",
                                                       cArgs{{"pat", patient},
                                                             {"newest", static_cast<std::int64_t>(*newest)},
                                                             {"limit", static_cast<std::int64_t>(*newest) + 1}})})
                       : qzPG2::run_ro_queries({cQuery(select + "date, pk_episode, scr, src_table, src_pk",
                                                       cArgs{{"pat", patient}})});
    const auto& found = *rows.rows;
    const std::size_t count = found.size();
    // The rows oldest first; of the newest, the one read beyond them only
    // decides whether the first of them repeats its date and author.
    const bool whole = !newest || count <= *newest;
    // The newest rows arrive newest first and are read from the back: of 4 rows, index 0 is
    // found[3], the oldest.
    auto row_at = [&](std::size_t i) -> const auto& { return newest ? found[count - 1 - i] : found[i]; };

    cTable out{.text = {}, .whole = whole};
    // Empty optionals differ from any string, so the first row counts as a new date even if its
    // date is empty.
    std::optional<std::string> prev_date, prev_author;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& row = row_at(i);
        const std::string date = row[1].text_or_empty();
        const std::string author = row[3].text_or_empty();
        std::string date_col, author_col;
        // A new date shows the author again even if unchanged; within a date the author appears
        // only on a change. Rows by A, A and B on one day show the date and A, then two blanks,
        // then B alone.
        if (date != prev_date) {
            date_col = date;
            author_col = author;
            prev_date = date;
            prev_author = author;
        } else if (author != prev_author) {
            author_col = author;
            prev_author = author;
        }
        // The skip has to come after the comparison above: the extra row must set the previous
        // date and author, or the first line shown could repeat what the whole table leaves blank.
        if (i == 0 && !whole) continue;

        std::string narrative = row[0].as_text();
        // Lines are split at "\n" below, so a carriage return would otherwise stay inside the
        // boxed line.
        std::erase(narrative, '\r');
        // The modification date joins the note before wrapping, so that it too keeps within the
        // column width.
        const std::string wrapped =
            qzTools::wrap(narrative + " (" + row[2].text_or_empty() + ")", {.width = k_narrative_width});
        std::vector<std::string> lines;
        std::istringstream split(wrapped);
        for (std::string line; std::getline(split, line);) lines.push_back(line);
        // front() below needs at least one line.
        if (lines.empty()) lines.emplace_back();

        // A note without category is looked up under the default cSoapCat; a category without a
        // label shows "?".
        const qzClinNarrative::cSoapCat cat =
            row[4].is_null() ? qzClinNarrative::cSoapCat{} : qzClinNarrative::cSoapCat{row[4].as_text()};
        const auto& labels = qzClinNarrative::soap_cat2l10n();
        const auto label = labels.find(cat);
        out.text += row_line(date_col, author_col, label == labels.end() ? "?" : label->second, lines.front());
        // Continuation lines leave date, author and category blank, so a long note reads as one
        // entry.
        for (std::size_t l = 1; l < lines.size(); ++l) out.text += row_line("", "", " ", lines[l]);
    }
    return out;
}

fs::path cEMRJournalExporter::default_filename(qzPerson::cIdentity& patient)
{
    // A missing name becomes "_", since safe_name_part() does not return an empty part. With
    // neither name nor date of birth the directory is "_-_-unknown". The "emr-journal" in front is
    // translated, so the file name depends on the language.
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
    // Resolved once, so that the file name and the content belong to the same patient.
    auto person = resolve(std::move(patient), "export_to_file");
    const fs::path target = filename ? *filename : default_filename(*person);
    // Directories are made just for the default name; for a name of the caller's the directory
    // must exist already.
    if (!filename) fs::create_directories(target.parent_path());
    // The journal is complete in memory before the file is touched, so a failed query leaves an
    // existing file as it was.
    std::ostringstream text;
    export_journal(text, person);
    auto written = qzEMRExport::replace_file(target, text.str());
    if (!written) throw std::runtime_error(written.message());
    _log.info("EMR journal written to [{}]", target.string());
    return target;
}

}  // namespace qzEMRJournal
