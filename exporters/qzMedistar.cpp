/*
 * Renders the notes of one encounter as marker lines and wrapped text, converts the result to code
 * page 437 and writes it to files. export_to_file picks the patient and the target, has
 * export_notes build the bytes once in memory, and then writes them to the export file and, if
 * asked, to each installation directory that exists. Text stays UTF-8 until the last step of
 * export_notes. The conversion table is built on first use and shared by later calls.
 */
#include "qzMedistar.hpp"

#include "qzClinNarrative.hpp"
#include "qzDateTime.hpp"
#include "qzEMRExport.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <iconv.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace qzMedistar {

namespace {

const qzLog2::cLogger _log("qz.export");

namespace fs = std::filesystem;
using qzPG2::cArgs;
using qzPG2::cQuery;

// Code point to byte of the upper half of code page 437, taken from the
// system's converter once, so that the table cannot hold a typing error.
const std::map<char32_t, char>& cp437_upper()
{
    static const std::map<char32_t, char> table = [] {
        std::map<char32_t, char> t;
        iconv_t cd = ::iconv_open("UTF-8", "CP437");
        // iconv_open reports failure as -1 cast to its handle type, not as null. An exception here
        // leaves the static table uninitialized, so the next call tries again.
        if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no converter for code page 437");
        // Closes the converter on every way out of the lambda, exceptions included.
        std::unique_ptr<void, int (*)(iconv_t)> guard(cd, ::iconv_close);
        for (int b = 0x80; b <= 0xFF; ++b) {
            char in = static_cast<char>(b);
            std::array<char, 8> out{};
            char* inp = &in;
            char* outp = out.data();
            std::size_t inleft = 1, outleft = out.size();
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // A byte the converter rejects stays out of the table, so no character maps to it.
            if (::iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1)) continue;
            char32_t cp;
            // The bytes written are the buffer size less what is left. Byte 0x84 becomes the two
            // bytes of "ä", leaving 6 of 8, and is stored under U+00E4; the entry is made only if
            // the output is exactly one character.
            const std::string_view utf8(out.data(), out.size() - outleft);
            if (qzUtf8::decode_utf8(utf8, 0, cp) == utf8.size()) t.emplace(cp, in);
        }
        return t;
    }();
    return table;
}

std::string full_name_part(const std::optional<std::string>& name, char blank)
{
    return qzEMRExport::safe_name_part(name.value_or(""), blank);
}

fs::path home_dir()
{
    // Without HOME the paths are built on the current directory.
    const char* home = std::getenv("HOME");
    return home ? fs::path(home) : fs::current_path();
}

}  // namespace

std::string to_cp437(std::string_view utf8)
{
    const auto& upper = cp437_upper();
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp;
        const std::size_t len = qzUtf8::decode_utf8(utf8, i, cp);
        // A length of 0 means no valid sequence starts here. Skipping a single byte keeps the loop
        // moving and lets it pick up again at the next valid character.
        if (len == 0) {
            out += '?';
            ++i;
            continue;
        }
        i += len;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        // "ä" takes two bytes in UTF-8 and comes out as the one byte 0x84; "€" has no place in the
        // code page and comes out as "?".
        auto it = upper.find(cp);
        out += it == upper.end() ? '?' : it->second;
    }
    return out;
}

std::vector<fs::path> default_install_dirs()
{
    std::vector<fs::path> out;
    // These are candidates only, 24 of them; export_to_file tests which exist.
    for (char drive = 'c'; drive <= 'z'; ++drive) {
#ifdef _WIN32
        out.emplace_back(std::string(1, drive) + ":\\medistar\\inst");
#else
        out.push_back(home_dir() / ".wine" / "dosdevices" / (std::string(1, drive) + ":") / "medistar" / "inst");
#endif
    }
    return out;
}

cMedistarSOAPExporter::cMedistarSOAPExporter(std::shared_ptr<qzPerson::cIdentity> patient)
    : m_patient(std::move(patient))
{
}

std::shared_ptr<qzPerson::cIdentity> cMedistarSOAPExporter::patient() const
{
    // A patient given to the constructor wins; otherwise the active one is looked up at each call
    // and may be null, which both exports test for.
    if (m_patient) return m_patient;
    return qzPerson::qzCurrentPatient().patient();
}

bool cMedistarSOAPExporter::export_notes(std::ostream& target, std::int64_t encounter,
                                         const std::string& soap_cats) const
{
    auto person = patient();
    if (!person) throw std::invalid_argument("[cMedistarSOAPExporter].export(): no active patient");
    std::string text;
    // One query per letter keeps the order of soap_cats, and a letter given twice gives its
    // section twice.
    for (char c : soap_cats) {
        const std::string cat(1, c);
        auto rows = qzPG2::run_ro_queries(
            {cQuery("SELECT narrative FROM clin.v_emr_journal WHERE pk_patient = %(pat)s AND pk_encounter = %(enc)s "
                    "AND soap_cat = %(cat)s ORDER BY clin_when, scr, src_pk",
                    cArgs{{"pat", person->ID()}, {"enc", encounter}, {"cat", cat}})});
        const auto& labels = qzClinNarrative::soap_cat2l10n();
        // A category without a translated label keeps its own letter in the marker.
        const auto label = labels.find(qzClinNarrative::cSoapCat{cat});
        text += qzI18N::subst("*MD%s*", {label == labels.end() ? cat : label->second}) + "\r\n";
        for (const auto& row : *rows.rows) {
            if (row[0].is_null()) continue;
            std::string note = row[0].as_text();
            // Carriage returns go first, because each line feed is expanded to CR LF below and an
            // existing pair would otherwise end up with two carriage returns.
            std::erase(note, '\r');
            const std::string wrapped = qzTools::wrap(note, {.width = 64, .eol = "\n"});
            for (char ch : wrapped) {
                if (ch == '\n')
                    text += "\r\n";
                else
                    text += ch;
            }
            text += "\r\n";
        }
    }
    target << to_cp437(text);
    return true;
}

fs::path cMedistarSOAPExporter::default_filename(qzPerson::cIdentity& patient)
{
    const std::string today = qzDateTime::pydt_strftime(qzDateTime::pydt_now_here(),
                                                        {.format = "%Y-%m-%d", .accuracy = qzDateTime::acc_days});
    const std::string dob = qzEMRExport::safe_name_part(
        patient.get_formatted_dob({.format = "%Y-%m-%d", .none_string = "unknown"}));
    return home_dir() / "quorel" / "export" /
           ("Medistar-MD-" + qzEMRExport::safe_name_part(today) + "-" + full_name_part(patient.lastnames(), '-') + "-" +
            full_name_part(patient.firstnames(), '_') + "-" + dob + ".txt");
}

qzResult::cResult<fs::path> cMedistarSOAPExporter::export_to_file(std::int64_t encounter,
                                                                  const cExportOptions& options) const
{
    using cRes = qzResult::cResult<fs::path>;
    auto person = patient();
    if (!person) return cRes::failure("no active patient");
    const fs::path target = options.filename ? *options.filename : default_filename(*person);
    if (!options.filename) {
        // The error is not examined here: without the directory, writing the file fails below and
        // that failure is returned. For a filename given by the caller no directory is created.
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
    }
    // The notes are rendered completely before any file is replaced, so a database error leaves
    // existing files as they were, and all copies get the same bytes.
    std::ostringstream bytes;
    export_notes(bytes, encounter, options.soap_cats);
    const std::string content = bytes.str();
    // The export file comes first; if it fails, no import file is touched.
    if (auto written = qzEMRExport::replace_file(target, content); !written)
        return cRes::failure(written.message(), written.kind());
    if (!options.export_to_import_file) return cRes::success(target);

    std::vector<std::string> failed;
    bool any = false;
    for (const auto& dir : options.install_dirs.value_or(default_install_dirs())) {
        // With an error code, a drive that is absent or cannot be examined is skipped instead of
        // throwing.
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        any = true;
        const fs::path import_file = dir / "soap.txt";
        _log.info("exporting narrative to [{}] for Medistar import", import_file.string());
        // A failed copy is noted and the loop goes on, so one bad installation does not keep the
        // others from their file.
        if (auto copied = qzEMRExport::replace_file(import_file, content); !copied) failed.push_back(copied.message());
    }
    // Finding no installation is only logged; the result is still a success with the name of the
    // export file.
    if (!any) _log.warning("no Medistar installation found (no <LW>:\\medistar\\inst\\)");
    if (!failed.empty()) {
        std::string why;
        for (const auto& f : failed) why += (why.empty() ? "" : "\n") + f;
        return cRes::failure(qzI18N::subst(qzI18N::tr("The export file [%s] was written, but not every Medistar "
                                                      "installation received it:\n%s"),
                                           {target.string(), why}));
    }
    return cRes::success(target);
}

}  // namespace qzMedistar
