// The LaTeX and Gnuplot engines of the form templates.

#include "qzForms.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMimeLib.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>

namespace qzForms {

namespace fs = std::filesystem;
using qzI18N::subst;
using qzI18N::tr;

namespace {

const qzLog2::cLogger _log("qz.forms");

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
// starts with "&" or "\" (or holds blanks) as something else. Letters and
// digits first, then also ".", "_" and "-", ending in ".tex".
bool is_plain_tex_name(std::string_view name)
{
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.size() < 5 || !name.ends_with(".tex") || !alnum(name.front())) return false;
    return std::all_of(name.begin(), name.end() - 4,
                       [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The next placeholder "$<" body ">$" at or after `from`, as [begin, end):
// from the leftmost "$<", the nearest ">$" with at least one character of
// body between. Scanned by hand, in one pass: a template line is outside
// text of any length, and a backtracking matcher recurses over it.
struct cSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<cSpan> next_placeholder(std::string_view line, std::size_t from)
{
    const std::size_t open = line.find("$<", from);
    if (open == std::string_view::npos) return std::nullopt;
    // No closing for the leftmost opening means none for a later one.
    const std::size_t close = line.find(">$", open + 3);
    if (close == std::string_view::npos) return std::nullopt;
    return cSpan{open, close + 2};
}

// The first error TeX wrote into its log ("! Undefined control sequence."),
// none when the log holds none or cannot be read.
std::optional<std::string> first_tex_error(const fs::path& log)
{
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("! ")) continue;
        if (line.ends_with('\r')) line.pop_back();
        // TeX writes bytes of whatever the document held.
        return qzUtf8::replace_invalid(line.substr(2), "?");
    }
    return std::nullopt;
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

    auto fill = [&data_source](const std::string& found) {
        std::optional<cPlaceholderValue> value;
        try {
            value = data_source.value_of(found);
        } catch (const std::exception& e) {
            _log.error("cannot fill placeholder [{}]: {}", found, e.what());
        }
        if (!value) return qzTools::tex_escape_string(subst(tr("error with placeholder [%s]"), {found}));
        if (value->is_latex) return value->text;
        return qzTools::tex_escape_string(value->text);
    };

    std::ofstream out(m_instance_filename, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot write instance file", m_instance_filename,
                                         std::make_error_code(std::errc::permission_denied));
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (qzTools::is_blank(line)) {
            out << line;
        } else {
            // One pass over the template's own text: a value, once put in,
            // is never searched again, so a name that reads like a
            // placeholder (alone or with the text after it) stays a name.
            std::string filled;
            std::map<std::string, std::string, std::less<>> given;  // of this line
            std::size_t pos = 0;
            while (const auto span = next_placeholder(line, pos)) {
                filled.append(line, pos, span->begin - pos);
                const std::string found = line.substr(span->begin, span->end - span->begin);
                // Each occurrence is asked for; a repeated one keeps the
                // value its first occurrence got, so the line reads alike.
                std::string with = fill(found);
                filled += given.try_emplace(found, std::move(with)).first->second;
                pos = span->end;
            }
            filled.append(line, pos);
            out << filled;
        }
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
    clear_failure();
    const fs::path instance = options.instance_file ? *options.instance_file : m_instance_filename;
    if (!std::ifstream(instance, std::ios::binary)) {
        _log.error("cannot open instance file [{}] for reading", instance.string());
        qzLog2::log_stack_trace("LaTeX form output");
        set_failure(subst(tr("The filled form [%s] cannot be read."), {instance.string()}));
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
        set_failure(tr("Error running pdflatex. Cannot turn LaTeX template into PDF."));
        qzDispatcher::send_statustext(failure(), true);
        return std::nullopt;
    }

    const fs::path sandboxed_pdf = fs::path(sandboxed).replace_extension(".pdf");
    // Three runs settle references and page numbers; each in the sandbox
    // as the child's working directory, never with shell escape. In
    // nonstopmode pdflatex goes on after an error and may still write a
    // PDF with the faulty part left out: any exit status but 0 fails, and
    // that PDF goes nowhere.
    for (int run = 0; run < 3; ++run) {
        auto result = qzShellAPI::run_process({"pdflatex", "-interaction", "nonstopmode", "-no-shell-escape", base},
                                              {.working_dir = sandbox, .capture_stdout = true, .timeout = timeout});
        if (result.started && result.exit_code == 0) continue;
        std::string why;
        if (!result.started) {
            why = tr("pdflatex cannot be started");
        } else if (auto error = first_tex_error(fs::path(sandboxed).replace_extension(".log"))) {
            why = *error;
        } else {
            why = subst(tr("pdflatex ended with exit status %s"), {std::to_string(result.exit_code)});
        }
        _log.error("problem running pdflatex, cannot generate form output (run {}, exit code {}): {}", run + 1,
                   result.exit_code, why);
        std::error_code ec;
        fs::remove(sandboxed_pdf, ec);
        set_failure(subst(tr("Error running pdflatex. Cannot turn LaTeX template into PDF: %s"), {why}));
        qzDispatcher::send_statustext(failure(), true);
        return std::nullopt;
    }

    const fs::path pdf = fs::path(instance).replace_extension(".pdf");
    std::error_code ec;
    if (!fs::is_regular_file(sandboxed_pdf, ec) || fs::file_size(sandboxed_pdf, ec) == 0) {
        _log.error("pdflatex made no PDF in [{}]", sandbox.string());
        set_failure(tr("Error running pdflatex. Cannot turn LaTeX template into PDF."));
        qzDispatcher::send_statustext(failure(), true);
        return std::nullopt;
    }
    try {
        move_file(sandboxed_pdf, pdf, true);
    } catch (const fs::filesystem_error& e) {
        _log.error("cannot move sandboxed PDF: {}", e.what());
        set_failure(tr("Sandboxed PDF output file cannot be moved."));
        qzDispatcher::send_statustext(failure(), true);
        return std::nullopt;
    }
    if (!std::ifstream(pdf, std::ios::binary)) {
        _log.error("cannot open PDF output file [{}]", pdf.string());
        set_failure(tr("PDF output file cannot be opened."));
        qzDispatcher::send_statustext(failure(), true);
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

namespace {

// A file name as a single-quoted gnuplot string: a quote is doubled, which
// is how such strings hold one. A line end would end the statement: none.
std::optional<std::string> gnuplot_quoted(const fs::path& file)
{
    const std::string name = file.string();
    if (name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    std::string quoted = "'";
    for (char c : name) {
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    return quoted + "'";
}

// Terminals that draw the plot in a window of their own.
bool is_screen_terminal(const std::string& terminal)
{
    static const std::vector<std::string> k_screen = {"qt", "wxt", "x11", "aqua", "windows"};
    return std::find(k_screen.begin(), k_screen.end(), terminal) != k_screen.end();
}

bool has_content(const fs::path& file)
{
    std::error_code ec;
    return !file.empty() && fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

}  // namespace

std::optional<fs::path> cGnuplotForm::generate_output(const cOutputOptions&)
{
    clear_failure();
    m_shown_on_screen = false;
    auto fail = [this](const std::string& why) -> std::optional<fs::path> {
        set_failure(why);
        qzDispatcher::send_statustext(failure(), true);
        return std::nullopt;
    };
    const auto data = gnuplot_quoted(data_filename);
    if (!data) {
        _log.error("data file name holds a line end: [{}]", data_filename.string());
        return fail(tr("Error running gnuplot. Cannot plot data."));
    }
    m_conf_filename = qzTools::get_unique_filename({.prefix = "qz2gpl-", .suffix = ".conf"});
    m_image_filename = qzTools::get_unique_filename({.prefix = "qz2gpl-", .suffix = ".png"});
    const fs::path epilogue = qzTools::get_unique_filename({.prefix = "qz2gpl-", .suffix = ".gpl"});
    const fs::path ended_with = qzTools::get_unique_filename({.prefix = "qz2gpl-", .suffix = ".txt"});
    {
        std::ofstream conf(m_conf_filename, std::ios::binary | std::ios::trunc);
        conf << "# setting the gnuplot data file\n" << "qz2gpl_datafile = " << *data << "\n"
             << "# where the script may write its plot as an image, for the client to show\n"
             << "qz2gpl_outputfile = " << gnuplot_quoted(m_image_filename).value_or("''") << "\n";
        // Run after the template: which terminal and output it left, so
        // that a plot that went nowhere is told.
        std::ofstream after(epilogue, std::ios::binary | std::ios::trunc);
        after << "set print " << gnuplot_quoted(ended_with).value_or("''") << "\n"
              << "print GPVAL_TERM\nprint GPVAL_OUTPUT\nunset print\n";
        if (!conf || !after) {
            _log.error("cannot write gnuplot configuration [{}]", m_conf_filename.string());
            return fail(tr("Error running gnuplot. Cannot plot data."));
        }
    }
    auto result = qzShellAPI::run_process(
        {"gnuplot", "-p", m_conf_filename.string(), template_filename().string(), epilogue.string()},
        {.timeout = timeout});
    std::string terminal;
    fs::path output;
    {
        std::ifstream in(ended_with);
        std::getline(in, terminal);
        std::string line;
        if (std::getline(in, line)) output = line;
    }
    std::error_code ec;
    fs::remove(epilogue, ec);
    fs::remove(ended_with, ec);
    if (!result.started) {
        _log.error("cannot start gnuplot");
        return fail(tr("Error running gnuplot. Cannot plot data."));
    }
    if (result.exit_code != 0) {
        _log.error("gnuplot ended with exit code {} on [{}]", result.exit_code, template_filename().string());
        return fail(tr("Error running gnuplot. Cannot plot data."));
    }
    _log.debug("gnuplot ended with terminal [{}], output [{}]", terminal, output.string());
    if (has_content(m_image_filename)) return m_image_filename;
    if (has_content(output)) return output;  // a file of the script's own choice
    if (is_screen_terminal(terminal)) {
        m_shown_on_screen = true;
        return m_conf_filename;
    }
    _log.error("the plot script [{}] showed nothing: no image, terminal [{}]", template_filename().string(), terminal);
    return fail(subst(tr("The plot script ran but showed nothing: it wrote no image to qz2gpl_outputfile, and "
                         "gnuplot's terminal [%s] shows no window here."),
                      {terminal.empty() ? tr("unknown") : terminal}));
}

}  // namespace qzForms
