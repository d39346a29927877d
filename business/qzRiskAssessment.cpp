/*
 * Finds the PDF results of one day in a directory and files them as documents of an encounter.
 * Each PDF gets a unit of work and a document of its own, with the XML data as second part when
 * that can be read. Unreadable PDFs are collected for the caller, while a failure to store ends
 * the run with an exception.
 */
#include "qzRiskAssessment.hpp"

#include "qzDocuments.hpp"
#include "qzPG2.hpp"
#include "qzUnitOfWork.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace qzRiskAssessment {

namespace {

const qzLog2::cLogger _log("qz.risk");

using qzI18N::tr;

bool readable(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return in.good();
}

// A failure is only logged, because the document is already stored when this runs. A file that is
// already gone is logged too, as remove then returns false.
void remove_logged(const fs::path& file)
{
    std::error_code ec;
    if (!fs::remove(file, ec) || ec) _log.error("cannot delete result file [{}]: {}", file.string(), ec.message());
}

}  // namespace

std::string document_type() { return tr("risk assessment"); }
std::string document_comment() { return "arriba: " + tr("cardiovascular risk assessment"); }

std::chrono::year_month_day local_today()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The C library counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
    return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900), std::chrono::month(tm.tm_mon + 1),
                                       std::chrono::day(tm.tm_mday)};
}

std::vector<fs::path> result_files(const fs::path& dir, std::chrono::year_month_day day)
{
    const std::string prefix = fmt::format("arriba-{:04}-{:02}-{:02}-", static_cast<int>(day.year()),
                                           static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code given, a directory that cannot be opened yields an empty list instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // At least one character must stand between the prefix and ".pdf": with a prefix of 18
        // characters, a name of 22 is passed over and one of 23 is taken.
        if (name.size() > prefix.size() + 4 && name.rfind(prefix, 0) == 0 && name.ends_with(".pdf"))
            out.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting makes the filing order repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

fs::path make_private_run_dir(const fs::path& parent)
{
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string tmpl = (parent / "risk-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
    // afterwards, and it creates the directory for its owner only. A parent that could not be made
    // shows up as a failure here.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cannot make a private directory in [" + parent.string() + "]");
    return tmpl;
}

cFiling file_results(const std::vector<fs::path>& files, std::int64_t encounter, const std::optional<fs::path>& xml)
{
    cFiling out;
    for (const auto& file : files) {
        if (!readable(file)) {
            _log.error("cannot read result [{}]", file.string());
            out.unreadable.push_back(file);
            continue;
        }
        std::vector<fs::path> parts{file};
        // The same XML goes with each PDF in the list; when it cannot be read, the PDF is filed
        // alone.
        if (xml && readable(*xml)) parts.push_back(*xml);
        // A result is filed whole, named XML part included, or not at all:
        // nobody sees a half-filed document.
        qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
        const auto doc = qzDocuments::create_document(unit, {.type = document_type(),
                                                             .encounter = encounter,
                                                             .episode = tr("cardiovascular risk assessment"),
                                                             .new_episode_open = false,
                                                             .comment = document_comment(),
                                                             .files = parts});
        if (parts.size() == 2) {
            // The XML was passed as the second file, so its part is looked up by position 2 to
            // give it a comment and a file name.
            const auto second = unit.run_or_throw(
                {qzPG2::cQuery("SELECT pk FROM blobs.doc_obj WHERE fk_doc = %(doc)s AND seq_idx = 2",
                               qzPG2::cArgs{{"doc", doc.pk()}})},
                {.return_data = true});
            auto part = qzDocuments::cDocumentPart::load_existing(unit, second.rows->front()[0].as_int());
            part.set_obj_comment(std::string("XML-Daten"));
            part.set_filename(std::string("arriba-result.xml"));
            if (auto saved = unit.save(part); !saved.ok())
                throw std::runtime_error("cannot store the risk assessment: " + saved.message());
        }
        if (auto committed = unit.commit(); !committed.ok())
            throw std::runtime_error("cannot store the risk assessment: " + committed.message());
        ++out.documents;
        // Deleted only after the commit, so a PDF that could not be stored stays on disk, as do
        // those after it in the list. The XML file is not removed here.
        remove_logged(file);
    }
    return out;
}

}  // namespace qzRiskAssessment
