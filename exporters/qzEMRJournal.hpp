#pragma once
// The whole record of a patient as a chronological journal: a title, the
// patient, and a boxed table of every note by date, author and SOAP
// category (the rows of clin.v_emr_journal). The journal panel shows it;
// the file menu saves it.
//
// Any thread, reading through its own pooled connection; database and file
// errors reach the caller.

#include "qzPerson.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace qzEMRJournal {

class cEMRJournalExporter {
public:
    // Width of the narrative column.
    static constexpr std::size_t k_narrative_width = 72;
    // Enough for the last screens of a record of a few notes per encounter.
    static constexpr std::size_t k_newest_encounters = 50;
    static constexpr std::size_t k_part_rows = 1000;

    // Without a patient: the active one; std::invalid_argument
    // "[cEMRJournalExporter].export(): no active patient" when none is.
    void export_journal(std::ostream& target, std::shared_ptr<qzPerson::cIdentity> patient = nullptr) const;
    // The same text in parts, the newest first, each handed to `take` as
    // soon as it is made: the end of the journal (the notes from the day of
    // the patient's k_newest_encounters-th newest encounter on, and the
    // lines after the table), then the notes before them in parts of at
    // most k_part_rows rows, the title and the table's head in front of the
    // oldest. Each part goes in front of those before it: together they are
    // export_journal's text. The notes are read in one snapshot of the
    // record (within the caller's transaction when its connection has one
    // open). A reader who opens the journal at its end sees it first.
    void journal_newest_first(const std::function<void(std::string)>& take,
                              std::shared_ptr<qzPerson::cIdentity> patient = nullptr) const;
    // The journal in UTF-8, written beside the file and renamed into place;
    // the file written. Without a name: default_filename(). The same error
    // as above ("export_to_file()") without a patient.
    std::filesystem::path export_to_file(const std::optional<std::filesystem::path>& filename = std::nullopt,
                                         std::shared_ptr<qzPerson::cIdentity> patient = nullptr) const;

    // ~/quorel/export/EMR/<last>-<first>-<dob>/emr-journal-<last>-<first>-<dob>.txt,
    // every part reduced to a safe file name (qzEMRExport::safe_name_part).
    static std::filesystem::path default_filename(qzPerson::cIdentity& patient);
};

}  // namespace qzEMRJournal
