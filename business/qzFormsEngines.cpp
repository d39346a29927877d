// The LaTeX and Gnuplot engines of the form templates.

#include "qzForms.hpp"

#include "qzDispatcher.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMimeLib.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <system_error>

namespace qzForms {

namespace fs = std::filesystem;
using qzI18N::subst;
using qzI18N::tr;

namespace {

const qzLog2::cLogger _log("qz.forms");

void status(const std::string& msg)
{
    qzDispatcher::send("statustext", {{"msg", msg}, {"beep", true}});
}

// Within one file system a rename; across file systems a copy (never onto
// an existing file unless `replace`) and a removal.
void move_file(const fs::path& from, const fs::path& to, bool replace)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move file", from, to, ec);
    fs::copy_file(from, to, replace ? fs::copy_options::overwrite_existing : fs::copy_options::none);
    fs::remove(from);
}

// A name pdflatex reads as a plain file name: TeX takes an argument that
// starts with "&" or "\" (or holds blanks) as something else.
bool is_plain_tex_name(const std::string& name)
{
    static const std::regex plain(R"([A-Za-z0-9][A-Za-z0-9._-]*\.tex)");
    return std::regex_match(name, plain);
}

// The lines of a text, split at CR LF, CR or LF; `last_has_end` says whether
// the text ended with a line end.
std::vector<std::string> split_lines(const std::string& text, bool& last_has_end)
{
    std::vector<std::string> lines;
    std::string cur;
    last_has_end = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(cur));
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) {
        lines.push_back(std::move(cur));
        last_has_end = false;
    }
    return lines;
}

void replace_all(std::string& line, const std::string& what, const std::string& with)
{
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = line.find(what, pos)) != std::string::npos) {
        line.replace(pos, what.size(), with);
        pos += with.size();
    }
}

}  // namespace

// ---- LaTeX ---------------------------------------------------------------------

cLaTeXForm::cLaTeXForm(fs::path template_file) : cFormEngine(std::move(template_file))
{
    fs::path p = template_filename();
    std::string ext = p.extension().string();
    if (ext.empty() || ext == ".") ext = ".tex";
    // "letter." has the stem "letter" and the extension "."; "letter" none.
    fs::path stem = p.parent_path() / p.stem();
    m_instance_filename = fs::path(stem.string() + "-instance" + ext);
}

fs::path cLaTeXForm::sandbox_of(const fs::path& template_file)
{
    return template_file.parent_path() / template_file.stem();
}

void cLaTeXForm::substitute_placeholders(cPlaceholderSource& data_source)
{
    std::ifstream in(template_filename(), std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read template", template_filename(),
                                        std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool last_has_end = true;
    auto lines = split_lines(text, last_has_end);

    const std::regex pattern(data_source.placeholder_regex(), std::regex::ECMAScript | std::regex::icase);
    std::ofstream out(m_instance_filename, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot write instance file", m_instance_filename,
                                         std::make_error_code(std::errc::permission_denied));
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string line = lines[n];
        if (!qzTools::is_blank(line)) {
            const std::string original = line;
            for (auto it = std::sregex_iterator(original.begin(), original.end(), pattern); it != std::sregex_iterator();
                 ++it) {
                const std::string found = it->str();
                std::optional<cPlaceholderValue> value;
                try {
                    value = data_source.value_of(found);
                } catch (const std::exception& e) {
                    _log.error("cannot fill placeholder [{}]: {}", found, e.what());
                }
                std::string with;
                if (!value) with = qzTools::tex_escape_string(subst(tr("error with placeholder [%s]"), {found}));
                else if (value->is_latex) with = value->text;
                else with = qzTools::tex_escape_string(value->text);
                replace_all(line, found, with);
            }
        }
        out << line;
        if (n + 1 < lines.size() || last_has_end) out << '\n';
    }
    out.close();
    if (!out) throw fs::filesystem_error("cannot write instance file", m_instance_filename,
                                         std::make_error_code(std::errc::io_error));
}

bool cLaTeXForm::edit()
{
    std::vector<std::string> argv;
    for (const char* type : {"application/x-latex", "application/x-tex", "text/plain"}) {
        auto cmd = qzMimeLib::get_editor_cmd(type, m_instance_filename);
        if (cmd && !cmd->words.empty()) {
            argv = cmd->words;
            break;
        }
    }
    if (argv.empty()) argv = {"sensible-editor", m_instance_filename.string()};
    auto result = qzShellAPI::run_process(argv);
    if (!result.started) _log.error("cannot start editor [{}]", argv.front());
    return result.started && result.exit_code == 0;
}

std::optional<fs::path> cLaTeXForm::generate_output(const cOutputOptions& options)
{
    const fs::path instance = options.instance_file ? *options.instance_file : m_instance_filename;
    if (!std::ifstream(instance, std::ios::binary)) {
        _log.error("cannot open instance file [{}] for reading", instance.string());
        qzLog2::log_stack_trace("LaTeX form output");
        return std::nullopt;
    }
    m_instance_filename = instance;
    _log.debug("output format [{}] ignored, making a PDF", options.format);

    const fs::path sandbox = sandbox_of(template_filename());
    qzTools::mkdir(sandbox);
    std::string base = instance.filename().string();
    if (!is_plain_tex_name(base)) base = "instance.tex";
    const fs::path sandboxed = sandbox / base;
    try {
        move_file(instance, sandboxed, true);
    } catch (const fs::filesystem_error& e) {
        _log.error("cannot move instance file into sandbox [{}]: {}", sandbox.string(), e.what());
        status(tr("Error running pdflatex. Cannot turn LaTeX template into PDF."));
        return std::nullopt;
    }

    // Three runs settle references and page numbers; each in the sandbox
    // as the child's working directory, never with shell escape.
    for (int run = 0; run < 3; ++run) {
        auto result = qzShellAPI::run_process({"pdflatex", "-interaction", "nonstopmode", "-no-shell-escape", base},
                                              {.working_dir = sandbox, .capture_stdout = true, .timeout = timeout});
        if (!result.started || (result.exit_code != 0 && result.exit_code != 1)) {
            _log.error("problem running pdflatex, cannot generate form output (exit code {})", result.exit_code);
            status(tr("Error running pdflatex. Cannot turn LaTeX template into PDF."));
            return std::nullopt;
        }
    }

    const fs::path sandboxed_pdf = fs::path(sandboxed).replace_extension(".pdf");
    const fs::path pdf = fs::path(instance).replace_extension(".pdf");
    std::error_code ec;
    if (!fs::is_regular_file(sandboxed_pdf, ec) || fs::file_size(sandboxed_pdf, ec) == 0) {
        _log.error("pdflatex made no PDF in [{}]", sandbox.string());
        status(tr("Error running pdflatex. Cannot turn LaTeX template into PDF."));
        return std::nullopt;
    }
    try {
        move_file(sandboxed_pdf, pdf, true);
    } catch (const fs::filesystem_error& e) {
        _log.error("cannot move sandboxed PDF: {}", e.what());
        status(tr("Sandboxed PDF output file cannot be moved."));
        return std::nullopt;
    }
    if (!std::ifstream(pdf, std::ios::binary)) {
        _log.error("cannot open PDF output file [{}]", pdf.string());
        status(tr("PDF output file cannot be opened."));
        return std::nullopt;
    }
    return pdf;
}

// ---- Gnuplot -------------------------------------------------------------------

void cGnuplotForm::substitute_placeholders(cPlaceholderSource&) {}
bool cGnuplotForm::edit()
{
    return true;
}

std::optional<fs::path> cGnuplotForm::generate_output(const cOutputOptions&)
{
    const std::string data = data_filename.string();
    // The name goes into a gnuplot string literal: a line end would end the
    // statement, so such a name is refused; a quote is doubled, which is
    // how single-quoted gnuplot strings hold one.
    if (data.find_first_of("\r\n") != std::string::npos) {
        _log.error("data file name holds a line end: [{}]", data);
        status(tr("Error running gnuplot. Cannot plot data."));
        return std::nullopt;
    }
    std::string quoted;
    for (char c : data) {
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    m_conf_filename = qzTools::get_unique_filename({.prefix = "qz2gpl-", .suffix = ".conf"});
    {
        std::ofstream conf(m_conf_filename, std::ios::binary | std::ios::trunc);
        conf << "# setting the gnuplot data file\n" << "qz2gpl_datafile = '" << quoted << "'\n";
        if (!conf) {
            _log.error("cannot write gnuplot configuration [{}]", m_conf_filename.string());
            status(tr("Error running gnuplot. Cannot plot data."));
            return std::nullopt;
        }
    }
    auto result = qzShellAPI::run_process({"gnuplot", "-p", m_conf_filename.string(), template_filename().string()},
                                          {.timeout = timeout});
    if (!result.started) {
        _log.error("cannot start gnuplot");
        status(tr("Error running gnuplot. Cannot plot data."));
        return std::nullopt;
    }
    if (result.exit_code != 0) {
        _log.error("gnuplot ended with exit code {} on [{}]", result.exit_code, template_filename().string());
        status(tr("Error running gnuplot. Cannot plot data."));
        return std::nullopt;
    }
    return m_conf_filename;
}

}  // namespace qzForms
