/*
 * Exchanges data with the external program arriba through files in a private directory owned by
 * each cArriba. A run writes a start file holding the patient and the paths for status, XML and
 * PDF results, starts the program, waits for it and then checks that the PDF can be opened. The
 * XML result is parsed separately by read_result, after the run. The directory is deleted with the
 * object, so results must be read or copied before then.
 */
#include "qzArriba.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzDrugDataSources.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"
#include "qzXdtMappings.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <cctype>
#include <fstream>
#include <sstream>

namespace qzArriba {

namespace {

const qzLog2::cLogger _log("qz.arriba");

// Gathers the output of pugixml, which may arrive in several pieces, hence the append. Text
// already in the buffer stays in front.
struct cStringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Walks depth first and lists each non-blank element text under its path below the root, parents
// before children. For <r><a>1</a><b><c>2</c></b></r> the values are "a" = 1 and "b/c" = 2; b has
// no text of its own and gives no entry. Repeated elements give repeated paths in document order,
// and attributes are not read.
void collect(const pugi::xml_node& node, const std::string& path, cResult& out, int depth)
{
    // Deeper than any result arriba writes: a hostile file must not exhaust the stack.
    if (depth > 64) return;
    for (auto child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string p = path.empty() ? std::string(child.name()) : path + "/" + child.name();
        const std::string value(qzTools::trim_ascii(child.child_value()));
        if (!value.empty()) out.values.emplace_back(p, value);
        collect(child, p, out, depth + 1);
    }
}

}  // namespace

std::string start_file_xml(const std::optional<cStartPatient>& patient, const cStartFiles& files, std::string_view ns)
{
    pugi::xml_document doc;
    auto root = doc.append_child("konsultation");
    root.append_attribute("version") = "1.1";
    // The view need not end in a null character, so it is copied into a string before pugixml
    // takes it as a C string.
    root.append_attribute("xmlns") = std::string(ns).c_str();
    auto param = root.append_child("parameter");
    if (patient) {
        // The preferred name goes in brackets behind the first names: "Maria" with " Mia " becomes
        // "Maria (Mia)".
        std::string first = patient->firstnames;
        if (patient->preferred && !qzTools::is_blank(*patient->preferred))
            first += " (" + std::string(qzTools::trim(*patient->preferred)) + ")";
        param.append_child("vorname").text() = first.c_str();
        param.append_child("nachname").text() = patient->lastnames.c_str();
        const auto& genders = qzXdtMappings::map_gender_qz2xdt();
        const auto g = genders.find(patient->gender);
        param.append_child("geschlecht").text() = g == genders.end() ? "?" : g->second.c_str();
        // Stays as it is when the date of birth is missing or not a valid calendar date. Otherwise
        // day, month and year are padded with zeros: 5 March 1980 becomes "05031980".
        std::string dob = "00009999";
        if (patient->dob && patient->dob->ok())
            dob = fmt::format("{:02d}{:02d}{:04d}", unsigned(patient->dob->day()), unsigned(patient->dob->month()),
                              int(patient->dob->year()));
        param.append_child("geburtsdatum").text() = dob.c_str();
    }
    param.append_child("idle-timeout").text() = "0";
    auto places = root.append_child("speicherorte");
    places.append_child("status").text() = files.status.c_str();
    places.append_child("ergebnis-xml").text() = files.result_xml.c_str();
    places.append_child("ergebnis-pdf").text() = files.result_pdf.c_str();
    cStringWriter w;
    // The declaration is put in by hand, so format_no_declaration is needed below to keep pugixml
    // from adding a second one.
    w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n";
    doc.save(w, "\t", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    return w.out;
}

// Malformed XML, including empty input, throws cResultFileError. The root's name is kept apart
// because the collected paths do not include it.
cResult parse_result_xml(std::string_view xml)
{
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!parsed) throw cResultFileError(std::string("arriba result is not XML: ") + parsed.description());
    const auto root = doc.document_element();
    if (!root) throw cResultFileError("arriba result without root element");
    cResult out;
    out.root = root.name();
    collect(root, "", out, 0);
    return out;
}

cArriba::cArriba() : m_dir(qzDrugDataSources::make_private_dir("qz-arriba-")) {}

cArriba::~cArriba()
{
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so that it is logged and not
    // thrown out of the destructor.
    fs::remove_all(m_dir, ec);
    if (ec) _log.warning("cannot remove arriba directory [{}]: {}", m_dir.string(), ec.message());
}

// Throws when the start file cannot be written. The member paths are set only at the end, after a
// good write. Without a patient the start file carries no personal data; a patient without an
// active name gives empty names.
void cArriba::write_start_file(const std::shared_ptr<qzPerson::cPatient>& patient)
{
    auto unique = [this](const char* prefix, const char* suffix) {
        return qzTools::get_unique_filename({.prefix = prefix, .suffix = suffix, .tmp_dir = m_dir});
    };
    const fs::path start = unique("qz2arriba-", ".xml");
    const cStartFiles files{.status = unique("arriba2qz_status-", ".xml").string(),
                            .result_xml = unique("arriba2qz_result-", ".xml").string(),
                            .result_pdf = unique("arriba2qz_result-", ".pdf").string()};
    // arriba writes these itself: a stale empty file must not count as its result.
    std::error_code ec;
    for (const auto& f : {files.status, files.result_xml, files.result_pdf}) fs::remove(f, ec);

    std::optional<cStartPatient> data;
    if (patient) {
        cStartPatient p;
        if (auto name = patient->get_active_name()) {
            p.firstnames = name->firstnames();
            p.lastnames = name->lastnames();
            p.preferred = name->preferred();
        }
        p.gender = patient->gender().value_or("");
        if (const auto dob = patient->dob()) p.dob = dob->date();
        data = std::move(p);
    }
    std::ofstream out(start, std::ios::binary | std::ios::trunc);
    out << start_file_xml(data, files);
    // Closing flushes the buffer, so a write error that appears only then, such as a full disk, is
    // caught by the test that follows.
    out.close();
    if (!out) throw fs::filesystem_error("cannot write arriba start file", start, std::make_error_code(std::errc::io_error));
    m_start_file = start;
    xml_result = fs::path(files.result_xml);
    pdf_result = fs::path(files.result_pdf);
}

// True means that the program ended with exit code 0 and its PDF could be opened; the XML is not
// checked here. On false after the start file was written, pdf_result may still name a file that
// does not exist, so go by the return value. The call blocks until the program ends, and the stop
// token is handed on to the process runner.
bool cArriba::run(const std::shared_ptr<qzPerson::cPatient>& patient, bool debug, std::stop_token stop)
{
    pdf_result.reset();
    try {
        write_start_file(patient);
    } catch (const std::exception& e) {
        _log.error("cannot write arriba start file: {}", e.what());
        qzDispatcher::send_statustext(qzI18N::tr("Cannot run [arriba] !"), true);
        return false;
    }
    // A path that is already set is used without a search, and one found here is kept for later
    // runs.
    if (!path_to_binary) {
        if (auto found = qzShellAPI::find_first_binary({"/usr/local/bin/arriba", "/usr/bin/arriba", "arriba", "arriba.exe"}))
            path_to_binary = found->program;
    }
    if (!path_to_binary) {
        _log.error("cannot find arriba binary");
        return false;
    }
    const auto result = qzShellAPI::run_process(
        {*path_to_binary, "--file=" + m_start_file->string(), std::string("--show-cli-pane=") + (debug ? "true" : "false")},
        {.stop = std::move(stop)});
    if (!result.started || result.exit_code != 0) {
        _log.error("problem running arriba [{}]: started {}, exit status {}", *path_to_binary, result.started,
                   result.exit_code);
        qzDispatcher::send_statustext(qzI18N::tr("Cannot run [arriba] !"), true);
        return false;
    }
    // Opened only to see that it is there. write_start_file removes any file at this path
    // beforehand, so its presence points to this run.
    std::ifstream pdf(*pdf_result, std::ios::binary);
    if (!pdf) {
        _log.error("no arriba result PDF in [{}]", pdf_result->string());
        qzDispatcher::send_statustext(
            qzI18N::subst(qzI18N::tr("No [arriba] result found in [%s]."), {pdf_result->string()}));
        return false;
    }
    return true;
}

// xml_result is set once the start file is written, even if the program then fails; in that case
// the missing file throws here.
cResult cArriba::read_result() const
{
    if (!xml_result) throw cResultFileError("arriba has not run");
    std::ifstream in(*xml_result, std::ios::binary);
    if (!in) throw cResultFileError("cannot read arriba result [" + xml_result->string() + "]");
    std::ostringstream s;
    s << in.rdbuf();
    return parse_result_xml(s.str());
}

}  // namespace qzArriba
