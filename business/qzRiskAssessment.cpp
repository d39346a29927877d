#include "qzRiskAssessment.hpp"

#include "qzDocuments.hpp"
#include "qzEMRStructItems.hpp"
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
    return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900), std::chrono::month(tm.tm_mon + 1),
                                       std::chrono::day(tm.tm_mday)};
}

std::vector<fs::path> result_files(const fs::path& dir, std::chrono::year_month_day day)
{
    const std::string prefix = fmt::format("arriba-{:04}-{:02}-{:02}-", static_cast<int>(day.year()),
                                           static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > prefix.size() + 4 && name.rfind(prefix, 0) == 0 && name.ends_with(".pdf"))
            out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

fs::path make_private_run_dir(const fs::path& parent)
{
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string tmpl = (parent / "risk-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("cannot make a private directory in [" + parent.string() + "]");
    return tmpl;
}

cFiling file_results(const std::vector<fs::path>& files, std::int64_t encounter, const std::optional<fs::path>& xml)
{
    cFiling out;
    if (files.empty()) return out;
    const auto type = qzDocuments::create_document_type(document_type());
    auto episode = qzEMRStructItems::create_episode(tr("cardiovascular risk assessment"), encounter);
    if (!episode.ok()) throw std::runtime_error("cannot file the risk assessment: " + episode.message());
    for (const auto& file : files) {
        if (!readable(file)) {
            _log.error("cannot read result [{}]", file.string());
            out.unreadable.push_back(file);
            continue;
        }
        auto doc = qzDocuments::create_document(type.pk(), encounter, episode.value().pk());
        doc.set_comment(document_comment());
        if (auto saved = doc.save(); !saved) _log.warning("cannot set comment of the risk assessment: {}", saved.message());
        std::vector<fs::path> parts{file};
        if (xml && readable(*xml)) parts.push_back(*xml);
        auto added = doc.add_parts_from_files(parts);
        if (!added.ok) throw std::runtime_error("cannot store the risk assessment: " + added.message);
        if (parts.size() == 2 && added.parts.size() == 2) {
            auto& part = added.parts.back();
            part.set_obj_comment(std::string("XML-Daten"));
            part.set_filename(std::string("arriba-result.xml"));
            if (auto saved = part.save(); !saved) _log.warning("cannot name the XML result part: {}", saved.message());
        }
        ++out.documents;
        remove_logged(file);
    }
    return out;
}

}  // namespace qzRiskAssessment
