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

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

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

// The title, the patient and the table's head.
std::string head(qzPerson::cIdentity& person)
{
    std::string title = qzI18N::tr("Chronological EMR Journal\n");
    const std::string bare = std::string(qzTools::strip_line_ends(title));
    std::string out = title + std::string(char_count(bare), '=') + "\n";
    out += qzI18N::subst(qzI18N::tr("Patient: %s (%s), No: %s\n"),
                         {person.get_description(), person.gender().value_or(""), std::to_string(person.ID())});
    out += qzI18N::subst(qzI18N::tr("Born   : %s, age: %s\n\n"),
                         {person.get_formatted_dob({.format = "%x"}), person.get_medical_age()});
    out += ".-" + k_dashes + "\n";
    out += "| " + column(qzI18N::tr("Happened"), 10) + " | " + column(qzI18N::tr("Doc"), 9) + " |     | " +
           qzI18N::tr("Narrative") + "\n";
    out += "|-" + k_dashes + "\n";
    return out;
}

// The table's foot and the time of export.
std::string foot()
{
    return "`-" + k_dashes + "\n\n" +
           qzI18N::subst(qzI18N::tr("Exported: %s\n"),
                         {qzDateTime::pydt_strftime(qzDateTime::pydt_now_here(), {.format = "%c"})});
}

// The notes of the journal that meet `condition`, in the journal's order.
// The keys after the source table only settle the order of notes of one
// day, episode and category, so that each read of the same notes, whole or
// in parts, gives them in one order.
cQuery notes(std::string_view condition, cArgs args)
{
    std::string sql =
        "SELECT narrative, date, date_modified, modified_by, real_soap_cat FROM clin.v_emr_journal "
        "WHERE pk_patient = %(pat)s AND narrative IS NOT NULL";
    sql.append(condition);
    sql.append(" ORDER BY date, pk_episode, scr, src_table, clin_when, src_pk");
    return cQuery(std::move(sql), std::move(args));
}

// The rows [from, to) of the table. A row shows its date, and its author,
// where they differ from those of the row before it; the first row of a
// day differs from any before it, so that a part beginning with a new day
// reads the same without the rows in front of it.
void append_rows(std::string& out, const qzPG2::cRows& rows, std::size_t from, std::size_t to)
{
    const auto& labels = qzClinNarrative::soap_cat2l10n();
    for (std::size_t r = from; r < to; ++r) {
        const auto& row = rows[r];
        std::string narrative = row[0].as_text();
        std::erase(narrative, '\r');
        const std::string wrapped = qzTools::wrap(narrative + " (" + row[2].text_or_empty() + ")",
                                                  {.width = cEMRJournalExporter::k_narrative_width});
        std::vector<std::string> lines;
        std::istringstream split(wrapped);
        for (std::string line; std::getline(split, line);) lines.push_back(line);
        if (lines.empty()) lines.emplace_back();

        const std::string date = row[1].text_or_empty();
        const std::string author = row[3].text_or_empty();
        std::string date_col, author_col;
        if (r == 0 || rows[r - 1][1].text_or_empty() != date) {
            date_col = date;
            author_col = author;
        } else if (rows[r - 1][3].text_or_empty() != author) {
            author_col = author;
        }
        const qzClinNarrative::cSoapCat cat =
            row[4].is_null() ? qzClinNarrative::cSoapCat{} : qzClinNarrative::cSoapCat{row[4].as_text()};
        const auto label = labels.find(cat);
        out += row_line(date_col, author_col, label == labels.end() ? "?" : label->second, lines.front());
        for (std::size_t i = 1; i < lines.size(); ++i) out += row_line("", "", " ", lines[i]);
    }
}

// Hands `rows` to `take` from the newest, k_part_rows at a time: `end`
// after the first part, `front` in front of the last.
void hand_over(const qzPG2::cRows& rows, std::string front, std::string end,
               const std::function<void(std::string)>& take)
{
    std::size_t to = rows.size();
    do {
        const std::size_t from = to > cEMRJournalExporter::k_part_rows ? to - cEMRJournalExporter::k_part_rows : 0;
        std::string part = from == 0 ? std::move(front) : std::string();
        append_rows(part, rows, from, to);
        part += end;
        end.clear();
        take(std::move(part));
        to = from;
    } while (to > 0);
}

// The reads of one journal in one view of the record: a repeatable-read
// transaction on the thread's pooled connection, rolled back at the end,
// or the transaction the caller has open on it.
class cSnapshot {
public:
    cSnapshot() : m_conn(qzPG2::get_connection()), m_cursor(m_conn->cursor()), m_own(!m_conn->in_transaction())
    {
        if (m_own)
            qzPG2::run_ro_queries({cQuery("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")},
                                  {.link_obj = m_cursor, .return_data = false});
    }
    ~cSnapshot()
    {
        if (!m_own || m_conn->closed()) return;
        try {
            m_conn->rollback();
        } catch (const std::exception& e) {
            _log.error("cannot end the journal's reads: {}", e.what());
        }
    }
    cSnapshot(const cSnapshot&) = delete;
    cSnapshot& operator=(const cSnapshot&) = delete;

    qzPG2::cRows rows(const cQuery& query) { return *qzPG2::run_ro_queries({query}, {.link_obj = m_cursor}).rows; }

private:
    qzPG2::cConnectionPtr m_conn;
    qzPG2::cCursor m_cursor;
    bool m_own;
};

// A day as to_char(..., 'YYYY-MM-DD') writes one of the years 1000 to 9999,
// whose order as text is the order of the days.
bool plain_day(std::string_view day)
{
    if (day.size() != 10 || day[4] != '-' || day[7] != '-' || day[0] == '0') return false;
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (day[i] < '0' || day[i] > '9') return false;
    return true;
}

}  // namespace

void cEMRJournalExporter::export_journal(std::ostream& target, std::shared_ptr<qzPerson::cIdentity> patient) const
{
    auto person = resolve(std::move(patient), "export");
    target << head(*person);
    auto rows = qzPG2::run_ro_queries({notes("", cArgs{{"pat", person->ID()}})});
    std::string table;
    for (std::size_t from = 0; from < rows.rows->size(); from += k_part_rows) {
        table.clear();
        append_rows(table, *rows.rows, from, std::min(from + k_part_rows, rows.rows->size()));
        target << table;
    }
    target << foot();
}

void cEMRJournalExporter::journal_newest_first(const std::function<void(std::string)>& take,
                                               std::shared_ptr<qzPerson::cIdentity> patient) const
{
    auto person = resolve(std::move(patient), "journal_newest_first");
    const cArgs pat{{"pat", person->ID()}};
    cSnapshot snapshot;
    const auto cut = snapshot.rows(cQuery(
        "SELECT to_char(started, 'YYYY-MM-DD') FROM clin.encounter WHERE fk_patient = %(pat)s "
        "ORDER BY started DESC OFFSET %(skip)s LIMIT 1",
        cArgs{{"pat", person->ID()}, {"skip", static_cast<std::int64_t>(k_newest_encounters - 1)}}));
    const std::string day = cut.empty() ? std::string() : cut.front()[0].text_or_empty();
    if (!plain_day(day)) {
        // Few encounters: the whole journal is its end.
        hand_over(snapshot.rows(notes("", pat)), head(*person), foot(), take);
        return;
    }
    // The notes of the day and after it, then those before it. The test of
    // clin_when, which the server makes without converting a time to text,
    // only passes over notes whose day lies before `day`.
    const cArgs split{{"pat", person->ID()}, {"day", day}};
    hand_over(snapshot.rows(notes(" AND clin_when >= %(day)s::text::date - 1 AND date >= %(day)s::text", split)),
              std::string(), foot(), take);
    hand_over(snapshot.rows(notes(" AND date < %(day)s::text", split)), head(*person), std::string(), take);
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
