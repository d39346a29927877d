#pragma once
// The whole record of a patient as a chronological journal: a title, the
// patient, and a boxed table of every note by date, author and SOAP
// category (the rows of clin.v_emr_journal). The journal panel shows it;
// the file menu saves it.
//
// export_journal() and export_to_file() use the active patient when given
// none (GUI thread then); head(), table() and foot() touch no shared state
// and may run on a worker. Database and file errors reach the caller.

#include "qzPerson.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace qzEMRJournal {

class cEMRJournalExporter {
public:
    // Width of the narrative column.
    static constexpr std::size_t k_narrative_width = 72;

    // Without a patient: the active one; std::invalid_argument
    // "[cEMRJournalExporter].export(): no active patient" when none is.
    void export_journal(std::ostream& target, std::shared_ptr<qzPerson::cIdentity> patient = nullptr) const;
    // The journal in UTF-8, written beside the file and renamed into place;
    // the file written. Without a name: default_filename(). The same error
    // as above ("export_to_file()") without a patient.
    std::filesystem::path export_to_file(const std::optional<std::filesystem::path>& filename = std::nullopt,
                                         std::shared_ptr<qzPerson::cIdentity> patient = nullptr) const;

    // The journal in its three parts, head(patient) + table(patient's key)
    // + foot(), the text export_journal() writes: the title, the patient and
    // the table's head; the table's rows; its bottom and the time of export
    // (now).
    static std::string head(qzPerson::cIdentity& patient);
    static std::string foot();
    // The table's lines of the notes, oldest first. With `newest`, those of
    // the newest notes only, as fast as the database gives them: the same
    // bytes as the end of the whole table's lines, and `whole` when they are
    // all of them.
    struct cTable {
        std::string text;
        bool whole = true;
    };
    static cTable table(std::int64_t patient, std::optional<std::size_t> newest = std::nullopt);

    // ~/quorel/export/EMR/<last>-<first>-<dob>/emr-journal-<last>-<first>-<dob>.txt,
    // every part reduced to a safe file name (qzEMRExport::safe_name_part).
    static std::filesystem::path default_filename(qzPerson::cIdentity& patient);
};

}  // namespace qzEMRJournal
