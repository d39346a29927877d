// Form templates against the schema, their placeholders, and the engines
// with the real pdflatex and gnuplot (and stand-ins where an exit code is
// what matters).

#include "qzTestFiles.hpp"
#include "qzTestTex.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzDispatcher.hpp"
#include "qzDocuments.hpp"
#include "qzEMRStructItems.hpp"
#include "qzExceptions.hpp"
#include "qzExportLatexForms.hpp"
#include "qzExportLatexMedication.hpp"
#include "qzExportLatexVaccinations.hpp"
#include "qzForms.hpp"
#include "qzFormTables.hpp"
#include "qzVaccination.hpp"
#include "qzPersonPatient.hpp"
#include "qzMedication.hpp"
#include "qzClinicalRecord.hpp"
#include "qzMimeLib.hpp"
#include "qzPathLab.hpp"
#include "qzTools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <type_traits>

using namespace qzForms;
namespace fs = std::filesystem;

namespace {

using qzTestFiles::slurp;

using qzTestFiles::spit;

// A fresh directory under the process's temporary one.
fs::path scratch_dir()
{
    // mkdtemp replaces the six X in the buffer it is given, so it needs a writable string, and the
    // same string then holds the name of the new directory. Each caller removes its directory
    // itself.
    std::string t = (qzTools::process_tmp_dir() / "qz-forms-test-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    return t;
}

// A placeholder source from a table; a value "<throw>" throws.
class cTableSource : public cPlaceholderSource {
public:
    // The keys include the "$<" and ">$" marks, as the engine passes them. A missing key and a key
    // with an empty optional both give no value.
    std::map<std::string, std::optional<cPlaceholderValue>> values;
    std::vector<std::string> asked;
    std::optional<cPlaceholderValue> value_of(const std::string& placeholder) override
    {
        // Noted before the lookup, so placeholders that are unknown or that throw are listed too,
        // in the order asked and with repeats.
        asked.push_back(placeholder);
        auto it = values.find(placeholder);
        if (it == values.end()) return std::nullopt;
        if (it->second && it->second->text == "<throw>") throw std::runtime_error("boom");
        return it->second;
    }
};

// ---- without database --------------------------------------------------------------

TEST(FormEngines, EngineTableKeepsItsOrderAndSuffixes)
{
    // The order of the codes is part of what is tested, as the comparison is with a vector and not
    // a set.
    EXPECT_EQ(form_engine_abbrevs(), (std::vector<std::string>{"O", "L", "I", "G"}));
    EXPECT_EQ(form_engine_name("G"), "Gnuplot script");
    EXPECT_THROW(form_engine_name("T"), std::out_of_range);
    EXPECT_EQ(form_engine_template_wildcard("O"), "*.o?t");
    EXPECT_FALSE(form_engine_template_wildcard("I"));
    // A suffix does not imply an engine: "T" and "X" have one without being in the engine table.
    // "G" is in the table but has no suffix of its own, which shows later as ".tmp" on export.
    const std::vector<std::pair<std::string, std::optional<std::string>>> suffixes{
        {"O", ".ott"}, {"L", ".tex"}, {"I", ".img"}, {"T", ".txt"}, {"X", ".xslt"}, {"G", std::nullopt}};
    for (const auto& [code, suffix] : suffixes) EXPECT_EQ(default_template_suffix(code), suffix) << code;
    // Four engines are listed but two can be made. "O" and "I" are known by name, while
    // instantiate() throws for them.
    for (const auto& code : form_engine_abbrevs()) EXPECT_EQ(has_engine(code), code == "L" || code == "G") << code;
}

// The instance keeps the template's directory and suffix and gets "-instance" after the stem; the
// sandbox is the path without the suffix. No template is written here, since the names follow from
// the path alone.
TEST(FormEngines, InstanceAndSandboxNames)
{
    // A name without a suffix, or ending in a bare dot, is given ".tex". The last case has a dot
    // in its directory, which must not be taken for the start of the suffix, and an unusual suffix
    // that must be kept.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"/tmp/letter.tex", "/tmp/letter-instance.tex", "/tmp/letter"},
        {"/tmp/letter", "/tmp/letter-instance.tex", "/tmp/letter"},
        {"/tmp/letter.", "/tmp/letter-instance.tex", "/tmp/letter"},
        {"/tmp/qz-L-Template-x7q.tex", "/tmp/qz-L-Template-x7q-instance.tex", "/tmp/qz-L-Template-x7q"},
        {"/tmp/a.b/form.ltx", "/tmp/a.b/form-instance.ltx", "/tmp/a.b/form"},
    };
    for (const auto& [tmpl, instance, sandbox] : cases) {
        cLaTeXForm form{fs::path(tmpl)};
        EXPECT_EQ(form.instance_filename(), fs::path(instance)) << tmpl;
        EXPECT_EQ(cLaTeXForm::sandbox_of(tmpl), fs::path(sandbox)) << tmpl;
    }
}

// Only the engines can be made; the base has no way of its own.
static_assert(std::is_abstract_v<cFormEngine>);

// Puts the kinds of outcome a placeholder can have into one template: escaped text, raw LaTeX, no
// value and a source that throws. A failure of one must not stop the ones after it.
TEST(FormEngines, SubstitutionEscapesFillsErrorsAndNormalisesLineEnds)
{
    auto dir = scratch_dir();
    auto tmpl = dir / "t.tex";
    // The carriage return after the blanks ends a line by itself and the "\r\n" that follows ends
    // an empty one. That is why " \t \n" and then "\n" are expected. The last line has no line end
    // and must not gain one.
    spit(tmpl, std::string("Dear $<name>$,\r\n") + " \t \r" + "\r\n" + "$<a>$ and $<a>$ and $<b>$\n" +
                   "$<missing>$ / $<broken>$ / $<TEX>$ / $<x>$$<y>$\n" + "no end");
    cTableSource src;
    // The expected text is built with tex_escape_string as well. The test thus fixes that the
    // value is escaped once, and leaves open how each character is escaped.
    src.values["$<name>$"] = cPlaceholderValue{"O'Brien & Co_100% \\ {x} #1 $5 ^ ~"};
    src.values["$<a>$"] = cPlaceholderValue{"A"};
    src.values["$<b>$"] = cPlaceholderValue{"B"};
    src.values["$<broken>$"] = cPlaceholderValue{"<throw>"};
    // is_latex marks a value that is LaTeX already and goes in unchanged. Escaping it would print
    // the command's name instead of running it.
    src.values["$<TEX>$"] = cPlaceholderValue{.text = "\\textbf{raw}", .is_latex = true};
    // These two placeholders touch in the template as "$<x>$$<y>$". The dollar that closes the
    // first must not be used to open the second, so the result is "12".
    src.values["$<x>$"] = cPlaceholderValue{"1"};
    src.values["$<y>$"] = cPlaceholderValue{"2"};

    cLaTeXForm form(tmpl);
    form.substitute_placeholders(src);
    // An unknown placeholder and one whose source throws give the same text. It is escaped like a
    // value because it repeats the placeholder with its dollar signs, which would otherwise switch
    // to math mode.
    const std::string expected = std::string("Dear ") + qzTools::tex_escape_string("O'Brien & Co_100% \\ {x} #1 $5 ^ ~") +
                                 ",\n" + " \t \n" + "\n" + "A and A and B\n" +
                                 qzTools::tex_escape_string("error with placeholder [$<missing>$]") + " / " +
                                 qzTools::tex_escape_string("error with placeholder [$<broken>$]") +
                                 " / \\textbf{raw} / 12\n" + "no end";
    EXPECT_EQ(slurp(form.instance_filename()), expected);
    // Each match is asked for, also the second of a pair (nothing left to
    // replace by then); the blank line is not searched.
    EXPECT_EQ(std::count(src.asked.begin(), src.asked.end(), "$<a>$"), 2);
    fs::remove_all(dir);
}

// Values that an escaped name turns into text looking like a placeholder,
// alone or together with the template text after it: "\" escapes to
// "$\backslash$", whose dollar signs then close or open one.
TEST(FormEngines, InsertedValuesAreNeverSearchedForPlaceholders)
{
    auto dir = scratch_dir();
    struct cCase {
        const char* what;
        std::string line;   // of the template
        std::string first;  // the value of $<first>$
    };
    const cCase cases[] = {
        {"a value holding another placeholder's text", "$<first>$ $<second>$", "\\<second>\\"},
        {"a value completed by the text after it", "$<first>$ond>$ and $<second>$", "\\<sec"},
        {"a value opening one that a later placeholder closes", "$<first>$second>$ $<second>$", "x\\<"},
        {"a value holding its own placeholder's name", "$<first>$$<first>$", "\\<first>\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(dir / "t.tex", c.line + "\n");
        cTableSource src;
        src.values["$<first>$"] = cPlaceholderValue{c.first};
        // Raw LaTeX reading a file of the workstation: it must appear only
        // where the template put its placeholder.
        src.values["$<second>$"] = cPlaceholderValue{.text = "\\input{/etc/hostname}", .is_latex = true};
        cLaTeXForm form(dir / "t.tex");
        form.substitute_placeholders(src);

        std::string expected;
        // Works out the expected line in one pass from left to right over the template alone, so
        // inserted text is not looked at again. The placeholders are 9 and 10 characters long. In
        // the second case "ond>$" after the first placeholder is therefore copied as it stands.
        for (std::size_t pos = 0; pos < c.line.size();) {
            if (c.line.compare(pos, 9, "$<first>$") == 0) {
                expected += qzTools::tex_escape_string(c.first);
                pos += 9;
            } else if (c.line.compare(pos, 10, "$<second>$") == 0) {
                expected += "\\input{/etc/hostname}";
                pos += 10;
            } else {
                expected += c.line[pos++];
            }
        }
        EXPECT_EQ(slurp(form.instance_filename()), expected + "\n");
    }
    fs::remove_all(dir);
}

// A line of outside text far longer than any placeholder, with an opening
// that never closes and then one that does: filled without a crash.
TEST(FormEngines, AVeryLongTemplateLineIsScannedInOnePass)
{
    auto dir = scratch_dir();
    const std::string filler(50000, 'x');
    // The first line opens a placeholder that is not closed before the line ends, so it stays as
    // it is. The second has two ordinary placeholders and then a closed one of 50000 characters,
    // which has no value and becomes an error text. A matcher that recurses once per character
    // could run out of stack here.
    spit(dir / "t.tex", "$<" + filler + "\n" + "$<a>$" + filler + "$<a>$ $<" + filler + ">$\n");
    cTableSource src;
    src.values["$<a>$"] = cPlaceholderValue{"A"};
    cLaTeXForm form(dir / "t.tex");
    form.substitute_placeholders(src);
    EXPECT_EQ(slurp(form.instance_filename()),
              "$<" + filler + "\n" + "A" + filler + "A " +
                  qzTools::tex_escape_string("error with placeholder [$<" + filler + ">$]") + "\n");
    fs::remove_all(dir);
}

// Escaped text holds in every place a name goes: plain text, a command's
// argument, a table cell, a heading.
TEST(FormEngines, EscapedTextCompilesInsideCommandArguments)
{
    // Escaped once and then used in four places, because text that works in a paragraph can still
    // break inside an argument or a table cell.
    const std::string name = qzTools::tex_escape_string("Nguyen~Tran ^2 O'Brien & Co_100% #1 $5 {x} \\ end");
    const std::string doc = "\\documentclass{article}\n\\begin{document}\n" + name + "\n\n\\textbf{" + name +
                            "}\n\n\\begin{tabular}{|l|}\\hline\n\\multicolumn{1}{|l|}{\\scriptsize " + name +
                            "} \\\\ \\hline\n\\end{tabular}\n\\section{" + name + "}\n\\end{document}\n";
    std::string log;
    EXPECT_TRUE(qz_test_pdflatex_compiles(doc, &log)) << name << "\n" << log;
}

// Values of several lines (allergies, medication, picked notes) keep their
// lines apart in the PDF wherever the template puts them: in a command's
// argument, a heading and a paragraph cell. A blank line in a value would
// end a paragraph there, which LaTeX refuses; a leading break at the start
// of a paragraph has no line to end.
TEST(FormEngines, LineBreaksOfValuesKeepTheLinesApartInThePdf)
{
    struct cCase {
        std::string value;
        std::vector<std::string> lines;  // as the PDF shows them, blank lines left out
    };
    // The third value has a blank line made of "\r\n" pairs between two entries, and the fourth
    // has blank lines at the start, in the middle and at the end, one of them holding a space. The
    // blank lines disappear and the entries stay on lines of their own.
    const std::vector<cCase> cases = {
        {"Penicillin & Co: rash\nIbuprofen: asthma", {"Penicillin & Co: rash", "Ibuprofen: asthma"}},
        {"Ramipril 5 mg\nBisoprolol 2,5 mg\nASS 100 mg", {"Ramipril 5 mg", "Bisoprolol 2,5 mg", "ASS 100 mg"}},
        {"Hypertension\r\n\r\nDiabetes type 2\nGonarthrosis right",
         {"Hypertension", "Diabetes type 2", "Gonarthrosis right"}},
        {"\n\nfirst note\n \n\n\nsecond note\n", {"first note", "second note"}},
    };
    const std::vector<std::string> places = {"heading", "bold", "cell"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const fs::path dir = scratch_dir();
        // The MARK lines divide the extracted text into places. A starred section has no number,
        // so none gets mixed with the heading's text. The cell is a paragraph column, because a
        // plain one would not break lines inside a cell.
        spit(dir / "lines.tex", "\\documentclass{article}\n\\begin{document}\n"
                                "\\section*{$<v>$}\nMARKbold\n\n\\textbf{$<v>$}\n\nMARKcell\n\n"
                                "\\begin{tabular}{|p{8cm}|}\\hline\n$<v>$ \\\\ \\hline\n\\end{tabular}\n"
                                "\\end{document}\n");
        cTableSource src;
        // The value is not marked as LaTeX, so the engine has to escape it and also turn its line
        // ends into breaks.
        src.values["$<v>$"] = cPlaceholderValue{.text = c.value};
        cLaTeXForm form(dir / "lines.tex");
        form.substitute_placeholders(src);
        const auto pdf = form.generate_output();
        ASSERT_TRUE(pdf) << form.failure() << "\n" << slurp(form.instance_filename());
        // The "-" makes pdftotext write to its standard output, where run_process captures it, so
        // the check is made on what a reader of the PDF would see.
        auto text = qzShellAPI::run_process({"pdftotext", "-enc", "UTF-8", pdf->string(), "-"}, {.capture_stdout = true});
        ASSERT_TRUE(text.started) << "pdftotext is needed";
        // The text's lines in each place, between the markers.
        std::map<std::string, std::vector<std::string>> seen;
        // Text before the first marker belongs to the heading, so the scan starts there.
        // "MARKbold" then switches to "bold" by dropping its first four characters.
        std::string place = places.front();
        std::istringstream in(text.out);
        for (std::string line; std::getline(in, line);) {
            const std::string trimmed(qzTools::trim(line));
            if (trimmed.starts_with("MARK")) {
                place = trimmed.substr(4);
            } else if (!trimmed.empty() && trimmed != "1") {  // "1": the page number
                seen[place].push_back(trimmed);
            }
        }
        // Looking up a place that was not seen creates an empty list, so a place missing from the
        // PDF fails the comparison like wrong lines do.
        for (const auto& p : places) EXPECT_EQ(seen[p], c.lines) << p << "\n" << text.out;
        fs::remove_all(dir);
    }
}

// A stand-in pdflatex first on PATH: notes each run and ends with the exit
// code of $FAKE_TEX_EXIT, writing a PDF when $FAKE_TEX_PDF is set, and a log
// with an error line when it fails.
class FakeTex : public ::testing::Test {
protected:
    void SetUp() override
    {
        _dir = scratch_dir();
        fs::create_directories(_dir / "bin");
        // Each run adds one line to the log: the arguments, each followed by "|", and then the
        // working directory. The last argument is the document, and its name without ".tex" is
        // used for the PDF and the log. Both names are relative, so the files land in the
        // directory the program was started in.
        spit(_dir / "bin" / "pdflatex",
             "#!/bin/sh\n"
             "printf '%s|' \"$@\" >> \"$FAKE_TEX_LOG\"; pwd >> \"$FAKE_TEX_LOG\"\n"
             "last=\"\"; for a in \"$@\"; do last=\"$a\"; done\n"
             "[ -n \"$FAKE_TEX_PDF\" ] && printf '%%PDF-1.4\\n' > \"${last%.tex}.pdf\"\n"
             "[ \"$FAKE_TEX_EXIT\" = 0 ] || printf 'This is pdfTeX\\n! Undefined control sequence.\\nl.3 \\\\oops\\n"
             "! Emergency stop.\\n' > \"${last%.tex}.log\"\n"
             "exit \"$FAKE_TEX_EXIT\"\n");
        ::chmod((_dir / "bin" / "pdflatex").c_str(), 0755);
        _old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", ((_dir / "bin").string() + ":" + _old_path).c_str(), 1);
        ::setenv("FAKE_TEX_LOG", (_dir / "runs").c_str(), 1);
    }
    void TearDown() override
    {
        ::setenv("PATH", _old_path.c_str(), 1);
        ::unsetenv("FAKE_TEX_PDF");
        ::unsetenv("FAKE_TEX_EXIT");
        fs::remove_all(_dir);
    }
    fs::path _dir;
    std::string _old_path;
};

TEST_F(FakeTex, OnlyExitStatusZeroWithAPdfIsHandedOn)
{
    // Collects what the user is told. It is declared before the connection and is therefore
    // destroyed after it, so the handler cannot write to a vector that is gone.
    std::vector<std::string> said;
    qzDispatcher::cConnection on_status(
        [&](const qzDispatcher::cKwargs& kw) { said.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("")); },
        {.signal = "statustext"});
    // runs is the number of times pdflatex must be started. A good document is compiled three
    // times, as LaTeX settles its references over several runs, while a failing run is the last
    // one.
    struct cCase {
        const char* exit;
        bool writes_pdf;
        int runs;
        bool output;
    };
    // pdflatex in nonstopmode writes a PDF after errors too: exit 1 with a
    // PDF is a failure, and that PDF is neither handed on nor left behind.
    const std::vector<cCase> cases{{"0", true, 3, true},   {"1", true, 1, false}, {"1", false, 1, false},
                                   {"2", true, 1, false},  {"0", false, 3, false}};
    // Gives each case its own template, and with it its own instance, sandbox and PDF names. A PDF
    // left by one case can thus not make a later one pass.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("exit ") + c.exit + (c.writes_pdf ? " with PDF" : " without PDF"));
        auto tmpl = _dir / ("form" + std::to_string(++n) + ".tex");
        spit(tmpl, "x");
        cLaTeXForm form(tmpl);
        // The instance is written directly and no placeholders are filled, because
        // generate_output() works on the instance file and not on the template.
        spit(form.instance_filename(), "\\documentclass{article}");
        ::setenv("FAKE_TEX_EXIT", c.exit, 1);
        if (c.writes_pdf) ::setenv("FAKE_TEX_PDF", "1", 1);
        else ::unsetenv("FAKE_TEX_PDF");
        // The log is appended to, so it is removed to count the runs of this case alone. Removing
        // a file that is not there is no error for this call.
        fs::remove(_dir / "runs");
        said.clear();

        auto pdf = form.generate_output();
        EXPECT_EQ(pdf.has_value(), c.output);
        // The PDF is made in the sandbox, but the one handed on lies beside the instance.
        const auto beside = _dir / ("form" + std::to_string(n) + "-instance.pdf");
        if (pdf) {
            EXPECT_EQ(*pdf, beside);
            EXPECT_TRUE(fs::exists(*pdf));
            EXPECT_EQ(form.failure(), "");
        } else {
            EXPECT_FALSE(fs::exists(beside));
            // After a failure the copy in the sandbox must be gone as well, so that a faulty PDF
            // cannot be picked up from there later.
            EXPECT_FALSE(fs::exists(_dir / ("form" + std::to_string(n)) / ("form" + std::to_string(n) + "-instance.pdf")));
            // The user hears of the failure once, and in the same words that failure() gives to
            // the caller.
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0], form.failure());
            if (std::string(c.exit) != "0") {
                EXPECT_NE(form.failure().find("Undefined control sequence."), std::string::npos) << form.failure();
            }
        }
        auto runs = slurp(_dir / "runs");
        EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), c.runs) << runs;
        // Each run: without shell escape, the instance named alone, in the
        // sandbox as its working directory.
        auto first = runs.substr(0, runs.find('\n'));
        // For the first case this reads
        // "-interaction|nonstopmode|-no-shell-escape|form1-instance.tex|" and then the path of the
        // sandbox "form1". The comparison is exact, so an added or reordered argument fails it.
        EXPECT_EQ(first, "-interaction|nonstopmode|-no-shell-escape|form" + std::to_string(n) + "-instance.tex|" +
                             (_dir / ("form" + std::to_string(n))).string());
    }
    // The process's working directory never changed.
    EXPECT_NE(fs::current_path(), _dir / "form1");
}

// Some names mean something else to TeX on its command line: a leading "&" names a format and a
// backslash starts a command. Such a file is compiled under a plain name and the PDF gets the
// user's name back.
TEST_F(FakeTex, AnOddInstanceNameIsSandboxedUnderAPlainOne)
{
    auto tmpl = _dir / "form.tex";
    spit(tmpl, "x");
    cLaTeXForm form(tmpl);
    auto odd = _dir / "&my \\input{x} letter.tex";
    spit(odd, "\\documentclass{article}");
    ::setenv("FAKE_TEX_EXIT", "0", 1);
    ::setenv("FAKE_TEX_PDF", "1", 1);
    // An instance file given here replaces the derived one, and the form remembers it, as the
    // check of instance_filename() below shows.
    auto pdf = form.generate_output({.instance_file = odd});
    ASSERT_TRUE(pdf);
    EXPECT_EQ(*pdf, _dir / "&my \\input{x} letter.pdf");
    EXPECT_EQ(form.instance_filename(), odd);
    auto runs = slurp(_dir / "runs");
    EXPECT_NE(runs.find("|instance.tex|"), std::string::npos) << runs;
}

// Neither the template nor its instance exists. The missing log proves that this is noticed before
// pdflatex is started.
TEST_F(FakeTex, UnreadableInstanceGivesNothing)
{
    cLaTeXForm form(_dir / "form.tex");
    EXPECT_FALSE(form.generate_output().has_value());
    EXPECT_FALSE(fs::exists(_dir / "runs"));
}

// The editor comes from mailcap (MAILCAPS points at a test file naming a
// recording program); the instance file reaches it as one argument, blanks,
// quotes, "$", ";" and "&" in its name included.
TEST(FormEngines, EditRunsTheMailcapEditorWithTheFileAsOneArgument)
{
    auto dir = scratch_dir();
    auto recorder = dir / "record-editor";
    // Puts each argument it receives in angle brackets. One file name gives one pair, while a name
    // split at its blanks would give several.
    spit(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\" >> \"$(dirname \"$0\")/args\"; done\nexit 0\n");
    ::chmod(recorder.c_str(), 0755);
    // Both entries match the type, but the first has no edit command. The lookup must go on to the
    // second and not stop at the first match.
    spit(dir / "mailcap", "text/plain; cat %s; copiousoutput\ntext/plain; cat %s; edit=" + recorder.string() + " %s\n");
    // The value is copied because the pointer from getenv may no longer be good once setenv has
    // run. Afterwards the pointer serves just to tell an unset variable from an empty one.
    const char* old = std::getenv("MAILCAPS");
    const std::string old_mailcaps = old ? old : "";
    ::setenv("MAILCAPS", (dir / "mailcap").c_str(), 1);

    // The name has what a shell would act on: blanks, quotes, a variable, a semicolon and an
    // ampersand. A command line built without quoting would be torn apart at these.
    auto odd = dir / "my 'form' $HOME; rm -rf x & y.tex";
    spit(odd, "x");
    cLaTeXForm form(odd);
    spit(form.instance_filename(), "x");
    EXPECT_TRUE(form.edit());
    if (old) ::setenv("MAILCAPS", old_mailcaps.c_str(), 1);
    else ::unsetenv("MAILCAPS");
    EXPECT_EQ(slurp(dir / "args"), "<" + form.instance_filename().string() + ">");
    fs::remove_all(dir);
}

// PATH names just the scratch directory while the engine runs, so gnuplot is not found. The old
// value is put back before the result is checked, and the failure must arrive as an empty result.
TEST(FormEngines, GnuplotThatCannotRunGivesNothing)
{
    auto dir = scratch_dir();
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.c_str(), 1);  // no gnuplot there
    cGnuplotForm plot(dir / "t.gpl");
    plot.data_filename = dir / "data";
    auto out = plot.generate_output();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(out.has_value());
    fs::remove_all(dir);
}

// ---- with database -----------------------------------------------------------------

class Forms : public qzEMRTest::cEMRFixture {
protected:
    void SetUp() override
    {
        qzEMRTest::cEMRFixture::SetUp();
        if (HasFatalFailure()) return;
        // The name and title given to this member of staff below are what "$<current_provider>$"
        // is made of: "Dr. T. User" comes from the title, the first letter of the first name and
        // the last name.
        _staff = std::stoll(add_staff(me(), "TU"));
        dbo("UPDATE dem.identity SET title = 'Dr.' WHERE pk = (SELECT fk_identity FROM dem.staff WHERE pk = $1)",
            {std::to_string(_staff)});
        dbo("UPDATE dem.names SET firstnames = 'Theo', lastnames = 'User' WHERE id_identity = "
            "(SELECT fk_identity FROM dem.staff WHERE pk = $1)",
            {std::to_string(_staff)});
        // Covers a staff member whose person has no name row yet. If there is one, the update
        // above has changed it and NOT EXISTS keeps this insert from adding a second.
        dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) "
            "SELECT fk_identity, 'Theo', 'User' FROM dem.staff WHERE pk = $1 "
            "AND NOT EXISTS (SELECT 1 FROM dem.names WHERE id_identity = dem.staff.fk_identity)",
            {std::to_string(_staff)});
        _dir = scratch_dir();
        // The tables the client's start-up installs.
        qzExportLatexForms::install();
    }
    void TearDown() override
    {
        // With an error code remove_all reports a failure without throwing, so the base fixture's
        // TearDown is reached even when the directory cannot be removed.
        std::error_code ec;
        fs::remove_all(_dir, ec);
        qzEMRTest::cEMRFixture::TearDown();
    }

    // Looks the key up by name, so the tests do not depend on the keys that the schema happened to
    // give its form types.
    std::int64_t form_type(const std::string& name)
    {
        return std::stoll(*dbo("SELECT pk FROM ref.form_types WHERE name = $1", {name}));
    }
    // A template stored as the owner, as the template manager does it.
    cFormTemplate stored_template(const std::string& name, const std::string& engine, const std::string& content,
                                  const std::optional<std::string>& filename = std::nullopt,
                                  const std::string& type = "letter")
    {
        // The fields are saved before the file is uploaded, because update_template_from_file
        // refuses a template with unsaved changes. Creating, saving and uploading each use the
        // owner's rights, as the practice account may not write templates.
        auto t = create_form_template(form_type(type), name, name, owner_connection());
        t.set_engine(std::string(engine));
        t.set_filename(filename ? std::optional<std::string>(*filename) : std::nullopt);
        auto saved = save_as_owner(t);
        // Thrown, as gtest's ASSERT macros cannot be used in a function that returns a value.
        if (!saved) throw std::runtime_error(saved.message());
        auto file = _dir / "upload";
        spit(file, content);
        auto up = t.update_template_from_file(file, owner_connection());
        if (!up) throw std::runtime_error(up.message());
        return t;
    }

    // A glucose result of the patient (laboratory and test type made once).
    std::int64_t add_glucose(std::int64_t patient, const std::string& when, const std::string& value)
    {
        // An empty _glu means that laboratory and test type do not exist yet. They are made with
        // the first result and shared by the later ones, so results of several dates belong to the
        // same type.
        if (_glu.empty()) {
            auto lab = *dbo("INSERT INTO clin.test_org (internal_name) VALUES ('City Lab') RETURNING pk");
            _glu = *dbo("INSERT INTO clin.test_type (fk_test_org, abbrev, name, conversion_unit) "
                        "VALUES ($1, 'GLU', 'glucose', 'mmol/l') RETURNING pk",
                        {lab});
        }
        auto enc = add_encounter(patient);
        auto epi = add_episode(enc, "diabetes");
        // The value is passed as text and the database converts it. The returned key lets a caller
        // load the result as an object.
        return std::stoll(*dbo("INSERT INTO clin.test_result (fk_encounter, fk_episode, fk_type, fk_intended_reviewer, "
                               "clin_when, val_num, val_unit) VALUES ($1, $2, $3, $4, $5, $6, 'mmol/l') RETURNING pk",
                               {std::to_string(enc), std::to_string(epi), _glu, std::to_string(_staff), when, value}));
    }

    std::int64_t _staff = 0;
    fs::path _dir;
    std::string _glu;
};

// Tries each way of writing with the practice account first, checks that the row and its data are
// unchanged, and then deletes the template with the owner's connection.
TEST_F(Forms, OnlyTheOwnerWritesTemplates)
{
    EXPECT_ANY_THROW(create_form_template(form_type("letter"), "x", "x"));
    auto t = stored_template("Referral", "L", "data");
    t.set_name_short(std::string("changed"));
    EXPECT_ANY_THROW(t.save()) << "the practice account may not update";
    // Drops the name that could not be saved. With a change still pending, the upload below would
    // be refused by a returned failure and not by the exception that the missing rights cause.
    ASSERT_TRUE(t.refetch_payload(true));
    EXPECT_ANY_THROW(delete_form_template(t));
    auto file = _dir / "evil.gpl";
    spit(file, "system('touch /tmp/pwned')");
    EXPECT_ANY_THROW(t.update_template_from_file(file));
    // The refused upload used a different content, so reading back "data" proves that the stored
    // bytes were not touched.
    EXPECT_EQ(slurp(t.export_to_file(_dir / "check")), "data");
    EXPECT_EQ(count("SELECT count(*) FROM ref.paperwork_templates WHERE name_long = 'Referral'"), 1);
    EXPECT_TRUE(delete_form_template(t, owner_connection()));
    EXPECT_EQ(count("SELECT count(*) FROM ref.paperwork_templates WHERE name_long = 'Referral'"), 0);
}

TEST_F(Forms, TemplateDataRoundTripsAndAChangeElsewhereIsAConflict)
{
    // The bytes run from 0 to 252 and start again, so zero bytes and bytes above 127 are included.
    // A chunk of 4096 bytes moves this pattern on by 48, which makes a repeated or skipped chunk
    // visible. The odd length leaves a last chunk of 369 bytes after 17 full ones.
    std::string data(70001, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    auto t = stored_template("Sick note", "L", data, "note.tex");
    EXPECT_EQ(t.external_version(), "new");
    EXPECT_EQ(t.template_type(), "letter");
    auto bytes = t.template_data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), data);
    // Covers a chunk size of 0, one that needs several reads, and one equal to the whole length.
    // The file must be the same in each case, and the second and third exports overwrite the one
    // before.
    for (std::size_t chunk : {std::size_t(0), std::size_t(4096), std::size_t(70001)})
        EXPECT_EQ(slurp(t.export_to_file(_dir / "out", chunk)), data) << chunk;

    // Another workstation changed the row since it was read.
    dbo("UPDATE ref.paperwork_templates SET name_short = 'theirs' WHERE pk = $1", {std::to_string(t.pk())});
    auto file = _dir / "mine.tex";
    spit(file, "mine");
    // The owner's rights do not help here: t still describes the row as it was before the update
    // above, and that alone makes the upload a conflict.
    auto up = t.update_template_from_file(file, owner_connection());
    EXPECT_FALSE(up.ok());
    EXPECT_EQ(up.kind(), qzResult::eFailure::conflict);
    EXPECT_EQ(slurp(file), "mine") << "the user's file stays";
    bytes = t.template_data();
    EXPECT_EQ(bytes.size(), data.size()) << "nothing stored";

    // Unsaved field changes: refused before anything is stored.
    ASSERT_TRUE(t.refetch_payload(true));
    // Now the row is current but the object has a change that was not saved. The upload is refused
    // by its result, and the size read back shows that "mine" was not stored.
    t.set_name_short(std::string("pending"));
    EXPECT_FALSE(t.update_template_from_file(file, owner_connection()).ok());
    EXPECT_EQ(t.template_data().size(), data.size());
}

TEST_F(Forms, ExportSuffixFollowsStoredNameElseEngine)
{
    // "letter." has no suffix and falls back to the engine's, while "form.tex " loses its trailing
    // blank first. "G" has no suffix to fall back to and gets ".tmp". The last name is a Windows
    // path, from which the suffix alone is used.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases{
        {"O", std::nullopt, ".ott"}, {"O", "letter.", ".ott"},  {"O", "brief.odt", ".odt"},
        {"L", "form.tex ", ".tex"},  {"L", std::nullopt, ".tex"}, {"G", std::nullopt, ".tmp"},
        {"G", "plot.gpl", ".gpl"},   {"I", "C:\\x\\pic.png", ".png"}};
    int n = 0;
    for (const auto& [engine, stored, suffix] : cases) {
        SCOPED_TRACE(engine + " " + stored.value_or("<none>"));
        auto t = stored_template("T" + std::to_string(++n), engine, "x", stored);
        // Without a target the export makes a file in the process's temporary directory, with the
        // engine's code in its name. The caller has to remove it, as done at the end of the loop.
        auto out = t.export_to_file();
        EXPECT_EQ(out.extension().string(), suffix);
        EXPECT_TRUE(out.filename().string().starts_with("qz-" + engine + "-Template-"));
        EXPECT_EQ(out.parent_path(), qzTools::process_tmp_dir());
        EXPECT_EQ(slurp(out), "x");
        fs::remove(out);
    }
}

TEST_F(Forms, InstantiateGivesTheEngineOfTheCode)
{
    // The template object is a temporary and is gone after this statement, so the engine must not
    // rely on it. It works on the template file that instantiate() exported.
    auto latex = stored_template("L1", "L", "tex").instantiate();
    ASSERT_NE(dynamic_cast<cLaTeXForm*>(latex.get()), nullptr);
    EXPECT_EQ(slurp(latex->template_filename()), "tex");
    auto gpl = stored_template("G1", "G", "plot").instantiate();
    EXPECT_NE(dynamic_cast<cGnuplotForm*>(gpl.get()), nullptr);
    auto office = stored_template("O1", "O", "odt");
    // A template for such an engine can be stored and managed, but asking for its engine throws
    // instead of returning a null pointer.
    EXPECT_THROW(office.instantiate(), std::out_of_range);
    EXPECT_THROW(stored_template("I1", "I", "img").instantiate(), std::out_of_range);
}

TEST_F(Forms, ListsFiltersAndMatchProviders)
{
    stored_template("Zeta letter", "L", "x");
    auto old = stored_template("Alpha letter", "L", "x");
    // Makes one template inactive. It has the name that would sort first, so its place at the end
    // of the list below shows that active templates come before the others.
    old.set_in_use(false);
    ASSERT_TRUE(save_as_owner(old).ok());
    stored_template("Beta plot", "G", "x", std::nullopt, "gnuplot script");

    auto names = [](const std::vector<cFormTemplate>& ts) {
        std::vector<std::string> out;
        for (const auto& t : ts) out.push_back(t.name_long());
        return out;
    };
    // By name alone the order would be Alpha, Beta, Zeta. Being inactive moves Alpha behind the
    // two active ones.
    EXPECT_EQ(names(get_form_templates()), (std::vector<std::string>{"Beta plot", "Zeta letter", "Alpha letter"}));
    EXPECT_EQ(names(get_form_templates({.active_only = true})), (std::vector<std::string>{"Beta plot", "Zeta letter"}));
    EXPECT_EQ(names(get_form_templates({.engine = "G"})), (std::vector<std::string>{"Beta plot"}));
    EXPECT_EQ(names(get_form_templates({.template_types = {"letter"}})),
              (std::vector<std::string>{"Zeta letter", "Alpha letter"}));
    EXPECT_EQ(names(get_form_templates({.excluded_types = {"letter"}})), (std::vector<std::string>{"Beta plot"}));

    // A template is found by its long name together with its version, and "new" is the version a
    // freshly made one carries. The right name with another version finds nothing.
    auto found = get_form_template("Zeta letter", "new");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->engine(), "L");
    EXPECT_FALSE(get_form_template("Zeta letter", "2.0"));

    cFormTemplateNameLong_MatchProvider by_long;
    // The phrase is in lower case and is just the start of the name, so the search must ignore
    // case and accept part of a word.
    auto m = by_long.getMatchesByPhrase("zet");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.matches()[0].label, "Zeta letter");
    cFormTemplateType_MatchProvider types;
    auto t = types.getMatchesByPhrase("gnu");
    ASSERT_EQ(t.size(), 1u);
    // The match carries the key of the form type as its data, which is what create_form_template
    // takes, while the user sees the name.
    EXPECT_EQ(t.matches()[0].data.as_int(), form_type("gnuplot script"));
    EXPECT_TRUE(cFormTemplateNameShort_MatchProvider().clone_for_worker());
}

TEST_F(Forms, PatientPlaceholdersParseLikeTheHandler)
{
    auto patient = add_person("Erika Maria", "Mustermann", "f", "1970-05-17 11:11:11+00");
    dbo("UPDATE dem.identity SET title = 'Prof.' WHERE pk = $1", {std::to_string(patient)});
    cPatientPlaceholders src(patient);
    src.client_version = "9.9";
    // A placeholder is a name, options and a length, separated by "::". A length of 3 keeps "Mus"
    // of "Mustermann", and -4 drops the last four characters and leaves "Muster". The length
    // applies to the finished value, so the formatted date "1970-05-17" becomes "197". The outer
    // marks may be left out together, but not one of them.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"$<lastname>$", "Mustermann"},
        {"lastname", "Mustermann"},
        {"$<lastname::::3>$", "Mus"},
        {"$<lastname::::-4>$", "Muster"},
        {"$<lastname::::>$", std::nullopt},
        {"$<lastname::::xyz>$", std::nullopt},
        {"$<lastname", std::nullopt},
        {"$<lastname::>$", std::nullopt},
        {"$<nosuchname>$", std::nullopt},
        {"$<a::b::c::d>$", std::nullopt},
        {"$<title>$", "Prof."},
        {"$<client_version>$", "9.9"},
        {"$<current_provider>$", "Dr. T. User"},
        {"$<date_of_birth::%Y-%m-%d::>$", "1970-05-17"},
        {"$<date_of_birth::%Y-%m-%d::3>$", "197"},
        {"$<gender_mapper::male//female//other::5>$", "femal"},
        {"$<gender_mapper::one>$", "invalid gender mapping layout: [one]"},
        {"$<name::%(title)s %(firstnames)s%(preferred)s%(lastnames)s>$", "Prof. Erika Maria Mustermann"},
        {"$<name::%(nokey)s>$", std::nullopt},
        {"$<adr_street::home>$", "no street for address type [home]"},
        {"$<tex_escape::50% & more>$", "50\\% \\& more"},
        {"$<allergies::%(descriptor)s>$", ""},
        {"$<allergy_list::%(descriptor)s>$", std::nullopt},
        {"$<allergy_state>$", "unknown allergy state"},
        {"$<soap>$", std::nullopt},  // needs the user to pick notes
        {"$<current_meds_table::html>$", "unknown current medication table formatting style"},
        {"$<current_meds_notes::>$", "unknown current medication notes formatting style"},
        {"$<latest_vaccs_table::html>$", "unknown vaccinations table formatting style [html]"},
    };
    for (const auto& [placeholder, expected] : cases) {
        // Keeps an empty text apart from no value. The allergies of a patient without entries are
        // a valid empty text, while a malformed or unknown placeholder has no value and is printed
        // as an error by the engine.
        auto v = src.value_of(placeholder);
        EXPECT_EQ(v ? std::optional<std::string>(v->text) : std::nullopt, expected) << placeholder;
    }
    // tex_escape returns text that is escaped already, so it must be marked as LaTeX or the engine
    // would escape it again.
    EXPECT_TRUE(src.value_of("$<tex_escape::x>$")->is_latex);
    EXPECT_EQ(src.value_of("$<lab_table::html>$")->text, "unknown test results table formatting style [html]");
    EXPECT_TRUE(src.value_of("$<lab_table::latex>$")->is_latex);
    EXPECT_FALSE(src.value_of("$<lastname>$")->is_latex);

    // With debug on, a placeholder that would give no value gives a text naming it, so its fault
    // can be seen in the form.
    src.debug = true;
    EXPECT_EQ(src.value_of("$<lastname::>$")->text, "invalid placeholder [$<lastname::>$]");

    // With two options the first is for a male patient and the second for a female one.
    auto male = add_person("Max", "M", "m");
    EXPECT_EQ(cPatientPlaceholders(male).value_of("$<gender_mapper::Herr//Frau>$")->text, "Herr");
    auto other = add_person("Kim", "K", "h");
    EXPECT_EQ(cPatientPlaceholders(other).value_of("$<gender_mapper::Herr//Frau>$")->text, "<unkown gender>");
    // The options are split at the first two separators, so the third takes whatever is left. For
    // "a//b//c//d" that is "c//d", separator included.
    EXPECT_EQ(cPatientPlaceholders(other).value_of("$<gender_mapper::a//b//c//d>$")->text, "c//d");
}

// A table nobody installed fails its placeholder (logged) and no other.
TEST_F(Forms, ATablePlaceholderWithoutItsTableIsInvalid)
{
    auto patient = add_person("Erika", "Mustermann", "f", "1970-05-17 11:11:11+00");
    // The tables are shared by the whole process, so a copy is kept and put back. Tests that run
    // later in the same process would otherwise find none.
    const auto installed = form_tables();
    set_form_tables({});
    cPatientPlaceholders src(patient);
    EXPECT_FALSE(src.value_of("$<lab_table::latex>$").has_value());
    EXPECT_EQ(src.value_of("$<lastname>$")->text, "Mustermann");
    src.debug = true;
    EXPECT_EQ(src.value_of("$<lab_table::latex>$")->text, "invalid placeholder [$<lab_table::latex>$]");
    set_form_tables(installed);
    // The same source object succeeds once the tables are back, which shows that it looks them up
    // at each use and not when it is constructed.
    EXPECT_TRUE(src.value_of("$<lab_table::latex>$")->is_latex);
}

// The values are filled on a worker for the patient the form is for: who
// is active meanwhile (another patient, or nobody) changes nothing.
TEST_F(Forms, MedicationAndVaccinationTablesComeFromTheFormsPatientWhoeverIsActive)
{
    auto patient = add_person("Erika", "Mustermann", "f", "1970-05-17 11:11:11+00");
    auto other = add_person("Otto", "Other", "m", "1950-01-01 11:11:11+00");
    // The question asked when the active patient changes is answered here without a user, so the
    // switches below do not wait for a dialog. The function is process-wide and is reset at the
    // end.
    qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
    ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cPatient::load_shared(patient)));
    // The expected texts come straight from the formatters, called with the form's patient. They
    // are made once, before the active patient changes, and must hold for each of the three
    // situations.
    const std::pair<const char*, std::string> cases[] = {
        {"$<current_meds_table::latex//by-brand>$", qzExportLatexMedication::format_substance_intake(patient)},
        {"$<current_meds_notes::latex>$", qzExportLatexMedication::format_substance_intake_notes(patient)},
        {"$<latest_vaccs_table::latex>$", qzExportLatexVaccinations::format_latest_vaccinations(patient)},
    };
    cPatientPlaceholders src(patient);
    // The form's own patient, another one and nobody are active in turn, while src stays the same
    // object made for the first.
    for (const auto& active : {std::optional<std::int64_t>(patient), std::optional<std::int64_t>(other),
                               std::optional<std::int64_t>()}) {
        SCOPED_TRACE(active ? "active: " + std::to_string(*active) : std::string("nobody active"));
        const bool switched = active ? qzPerson::set_active_patient(qzPerson::cPatient::load_shared(*active))
                                     : qzPerson::set_active_patient(qzPerson::unset_patient);
        ASSERT_TRUE(switched);
        for (const auto& [placeholder, expected] : cases) {
            auto v = src.value_of(placeholder);
            ASSERT_TRUE(v) << placeholder;
            EXPECT_TRUE(v->is_latex) << placeholder;
            EXPECT_EQ(v->text, expected) << placeholder;
            // Without this check the comparison above would also pass if both sides were empty.
            EXPECT_FALSE(v->text.empty()) << placeholder;
        }
    }
    qzClinicalRecord::reset_func_ask_user();
}

// Dialogs that answer from a script and note what they were asked.
class cScriptedDialogs : public cPlaceholderDialogs {
public:
    std::vector<std::string> notes;
    std::vector<std::int64_t> encounters;
    // No value stands for a dialog that the user cancelled, which differs from an empty text.
    std::optional<cFreeText> typed;
    // One list per dialog shown. Inside a list, an empty optional stands for notes without a
    // category, the ones that soap_admin asks for.
    std::vector<std::vector<std::optional<std::string>>> asked_categories;
    std::vector<std::string> asked_messages;

    std::vector<std::string> pick_notes(const std::vector<std::optional<std::string>>& categories) override
    {
        asked_categories.push_back(categories);
        return notes;
    }
    std::vector<std::int64_t> pick_encounters() override { return encounters; }
    std::optional<cFreeText> free_text(const std::string& message) override
    {
        asked_messages.push_back(message);
        return typed;
    }
};

TEST_F(Forms, PlaceholdersThatNeedTheUserAskTheDialogsAndFillLiterally)
{
    auto patient = add_person("Erika", "Mustermann", "f", "1970-05-17 11:11:11+00");
    // The second argument sets how long ago the encounter was. This one is recent and the next is
    // ten weeks old, so there are entries on both sides of a limit of four weeks.
    auto enc = add_encounter(patient, "3 days");
    auto epi = add_episode(enc, "cough");
    add_note(enc, epi, "dry cough since monday with a long tail of words", "s");
    add_note(enc, epi, "lungs clear", "o");
    add_note(enc, epi, "sick note written", std::nullopt);
    auto old_enc = add_encounter(patient, "10 weeks");
    add_note(old_enc, add_episode(old_enc, "old"), "long ago", "a");
    cScriptedDialogs d;
    d.notes = {"first note", "second %s note"};
    // The source gets the address of the dialogs, so answers changed in d later in the test take
    // effect at once. d has to live longer than src, which the order of declaration ensures.
    cPatientPlaceholders src(patient, &d);
    auto value = [&](const std::string& placeholder) {
        auto v = src.value_of(placeholder);
        return v ? std::optional<std::string>(v->text) : std::nullopt;
    };
    using cCats = std::vector<std::optional<std::string>>;

    // The notes picked, one per line, each put into the template as it is.
    EXPECT_EQ(value("$<soap>$"), "first note\nsecond %s note");
    // The part before "//" lists the categories and the rest is the template for one note. The
    // "%s" inside the second note must survive, so a filled note may not be used as a template
    // again. The length works on the joined text: 9 characters leave "first not".
    EXPECT_EQ(value("$<progress_notes::ap//* %s>$"), "* first note\n* second %s note");
    EXPECT_EQ(value("$<soap_o::::9>$"), "first not");
    EXPECT_EQ(value("$<soap_admin::::5>$"), "first");
    // One entry per dialog, in the order of the four placeholders above. "soap" without options
    // asks for the four categories and for the notes without one.
    EXPECT_EQ(d.asked_categories, (std::vector<cCats>{{"s", "o", "a", "p", std::nullopt},
                                                      {"a", "p"},
                                                      {"o"},
                                                      {std::nullopt}}));
    // A template that cannot take one note fails before anyone is asked.
    d.asked_categories.clear();
    // The template must have a "%s" for the note. A named key or no slot at all makes it unusable,
    // and the list cleared above stays empty because this is found out before a dialog opens.
    EXPECT_EQ(value("$<soap::s//%(narrative)s>$"), std::nullopt);
    EXPECT_EQ(value("$<soap::s//no slot>$"), std::nullopt);
    EXPECT_EQ(value("$<soap_admin>$"), std::nullopt) << "soap_admin needs a length";
    EXPECT_TRUE(d.asked_categories.empty());
    d.notes.clear();
    EXPECT_EQ(value("$<soap>$"), "") << "nothing picked";

    // The journal: categories, template, line length, weeks, target format.
    EXPECT_EQ(value("$<emr_journal::so//%(soap_cat)s: %(narrative)s//12//4>$"), "s: dry cough\no: lungs cle");
    // Empty fields set no limit, so the notes of each category and the entry from ten weeks ago
    // appear at full length. In the call above, the 12 covers the category too: "s: dry cough" has
    // 12 characters.
    EXPECT_EQ(value("$<emr_journal:://%(narrative)s////>$"),
              "dry cough since monday with a long tail of words\nlungs clear\nsick note written\nlong ago");
    // Here an unknown key gives a text listing the valid ones instead of no value, so the author
    // of a template can read the reason in the form.
    EXPECT_THAT(*value("$<emr_journal::s//%(nokey)s>$"),
                ::testing::StartsWith("invalid key in template [%(nokey)s], valid keys: "));
    // The fifth field names the target format, so the two limits before it stay empty but need
    // their separators. The percent sign at the end of the template must not be mistaken for the
    // start of a key.
    auto tex = src.value_of("$<emr_journal::o//%(narrative)s 100%//////tex>$");
    ASSERT_TRUE(tex);
    EXPECT_TRUE(tex->is_latex);
    // The note is added after src was made and is still found, so the journal is read when the
    // placeholder is filled.
    add_note(enc, epi, "50% & more", "p");
    EXPECT_EQ(value("$<emr_journal::p//%(narrative)s//////tex>$"), "50\\% \\& more");

    // Free text: cancelled is a value; marked formatted is raw LaTeX; "tex"
    // escapes; anything else is plain text, escaped by the engine.
    EXPECT_EQ(value("$<free_text::tex//Reason ?>$"), "Text input cancelled by user.");
    EXPECT_EQ(d.asked_messages, (std::vector<std::string>{"Reason ?"}));
    // Blanks at both ends are removed in each of the following cases, whatever the format. The
    // inner "&" and the backslash show whether the text was escaped.
    d.typed = cPlaceholderDialogs::cFreeText{.text = "  \\textbf{x} & y  ", .user_formatted = false};
    auto escaped = src.value_of("$<free_text::tex//Reason ?>$");
    EXPECT_EQ(escaped->text, qzTools::tex_escape_string("\\textbf{x} & y"));
    EXPECT_TRUE(escaped->is_latex);
    auto plain = src.value_of("$<free_text::text//Reason ?>$");
    EXPECT_EQ(plain->text, "\\textbf{x} & y");
    EXPECT_FALSE(plain->is_latex);
    // The user's mark takes precedence over the "text" in the placeholder: what was typed goes in
    // as LaTeX, without escaping.
    d.typed->user_formatted = true;
    auto raw = src.value_of("$<free_text::text//Reason ?>$");
    EXPECT_EQ(raw->text, "\\textbf{x} & y");
    EXPECT_TRUE(raw->is_latex);
    // The format and the question are both required, so a single part is invalid and no value is
    // given.
    EXPECT_EQ(value("$<free_text::only one part>$"), std::nullopt);

    // Encounters picked become their LaTeX, in the order picked.
    d.encounters = {enc};
    auto encounters = src.value_of("$<soap_for_encounters::s//%Y>$");
    ASSERT_TRUE(encounters);
    EXPECT_TRUE(encounters->is_latex);
    // The options of the placeholder map to the categories and the date format of format_latex.
    // The check for "dry cough" below keeps the comparison from passing on two texts without the
    // note.
    EXPECT_EQ(encounters->text, qzEMRStructItems::cEncounter::load_existing(enc).format_latex(
                                    {.date_format = "%Y", .soap_cats = "s", .soap_order = "soap_rank, date"}));
    EXPECT_THAT(encounters->text, ::testing::HasSubstr("dry cough"));
    d.encounters.clear();
    EXPECT_EQ(value("$<soap_for_encounters::s//%Y>$"), "");

    // Without dialogs these cannot be filled.
    cPatientPlaceholders alone(patient);
    // A source made without dialogs gives no value for these placeholders instead of failing, so a
    // form can still be filled where no user can be asked.
    EXPECT_EQ(alone.value_of("$<soap>$"), std::nullopt);
    EXPECT_EQ(alone.value_of("$<free_text::tex//x>$"), std::nullopt);
    // The two counts change when a placeholder is added or removed, and have to be adjusted here
    // together with it.
    EXPECT_EQ(cPatientPlaceholders::known_placeholders().size(), 13u);
    EXPECT_EQ(cPatientPlaceholders::known_variant_placeholders().size(), 22u);
}

TEST_F(Forms, ProblemsAndCurrentMedicationComeFromTheFormsPatientWithoutAnActivePatient)
{
    auto patient = add_person("Erika", "Mustermann", "f", "1970-05-17 11:11:11+00");
    auto enc = add_encounter(patient, "1 day");
    // One open and one closed episode. The closed one must not show up among the problems below.
    add_episode(enc, "sore throat", true);
    add_episode(enc, "long closed", false);
    const auto substance = *dbo("INSERT INTO ref.consumable_substance (description, amount, unit) "
                                "VALUES ('ibuprofen', 400, 'mg') RETURNING pk");
    // Finds the episode by its description, which is enough because just one episode of that name
    // exists here. It ties the intake to the patient through the encounter.
    dbo("INSERT INTO clin.substance_intake (fk_encounter, fk_episode, fk_substance, intake_is_approved_of) "
        "SELECT $1, pk, $2, true FROM clin.episode WHERE description = 'sore throat'",
        {std::to_string(enc), substance});
    // A precondition of the test: with a patient active, a source that asked for the active one
    // could pass unnoticed.
    ASSERT_FALSE(qzPerson::qzCurrentPatient().connected());
    cPatientPlaceholders src(patient);
    EXPECT_EQ(src.value_of("$<problems::- %(problem)s>$")->text, "- sore throat");
    EXPECT_EQ(src.value_of("$<current_meds::%(substance)s>$")->text, "ibuprofen");
    EXPECT_EQ(src.value_of("$<problems::%(nokey)s>$"), std::nullopt);
}

// In UTF-8 the "ü" takes two bytes, so two characters of "Müller" are three bytes, and cutting at
// two bytes would split it. A negative length counts from the end: five off six leaves "M". A
// length beyond the text gives the whole of it, or nothing when negative.
TEST(FormText, CutCountsCharactersNotBytes)
{
    EXPECT_EQ(cut_text("Müller", 2), "Mü");
    EXPECT_EQ(cut_text("Müller", -5), "M");
    EXPECT_EQ(cut_text("abc", 10), "abc");
    EXPECT_EQ(cut_text("abc", -10), "");
}

// The whole road: a template in the database, filled for a patient whose
// name holds LaTeX's special characters, made into a PDF by the real
// pdflatex.
TEST_F(Forms, LaTeXTemplateBecomesAPdfWithSpecialCharactersIntact)
{
    auto patient = add_person("Zoë", "O'Brien & Sons_100% \\ {ok} #1 $", "f", "1980-01-02 11:11:11+00");
    // The template contains a command that would make TeX run touch on this file. If the file is
    // absent at the end, the document was compiled without shell escape.
    const fs::path marker = _dir / "shell-escape-ran";
    // The unknown placeholder is there on purpose: its error text repeats the dollar signs and
    // must not stop the compilation. The lab table needs the array package, as its LaTeX goes in
    // as it is.
    const std::string tex = "\\documentclass{article}\n"
                            "\\usepackage{array}\n"  // the results grid's column types
                            "\\begin{document}\n"
                            "Patient: $<firstname>$ $<lastname>$\n"
                            "\n"
                            "Born: $<date_of_birth::%d.%m.%Y>$ -- $<unknown_thing>$\n"
                            "\n"
                            "$<lab_table::latex>$\n"
                            "\\immediate\\write18{touch " + marker.string() + "}\n"
                            "\\end{document}\n";
    // Gives the patient a result, so the lab table has a grid to print and the search for its
    // tabular environment below has something to find.
    add_glucose(patient, "2026-03-01 08:00+00", "5.6");
    auto t = stored_template("Letter", "L", tex, "letter.tex");
    auto engine = t.instantiate();
    // instantiate() returns the common base. The cast is needed for the names of the instance and
    // template files, which belong to the LaTeX engine.
    auto* form = dynamic_cast<cLaTeXForm*>(engine.get());
    ASSERT_NE(form, nullptr);
    cPatientPlaceholders src(patient);
    form->substitute_placeholders(src);
    const std::string instance = slurp(form->instance_filename());
    EXPECT_NE(instance.find(qzTools::tex_escape_string("O'Brien & Sons_100% \\ {ok} #1 $")), std::string::npos) << instance;
    EXPECT_NE(instance.find("Born: 02.01.1980"), std::string::npos);
    EXPECT_NE(instance.find("\\begin{tabular}"), std::string::npos) << "the grid goes in as LaTeX";

    auto pdf = form->generate_output();
    // The log lies in the sandbox under the instance's name. gtest evaluates the streamed part
    // when the check fails, so a missing log does no harm otherwise.
    ASSERT_TRUE(pdf) << slurp(cLaTeXForm::sandbox_of(form->template_filename()) /
                              fs::path(form->instance_filename()).filename().replace_extension(".log"));
    EXPECT_EQ(qzMimeLib::guess_mimetype(*pdf), "application/pdf");
    // Compiled intact: pdflatex met no error (an unescaped "&" or "%" would
    // be one, or would swallow the rest of the line).
    auto log = slurp(cLaTeXForm::sandbox_of(form->template_filename()) /
                     fs::path(form->instance_filename()).filename().replace_extension(".log"));
    // TeX starts the line of an error with "! ", so the log is searched for that at the start of a
    // line and not for the character alone.
    EXPECT_EQ(log.find("\n! "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(marker)) << "\\write18 ran a command";
}

TEST_F(Forms, BrokenLaTeXGivesNoPdf)
{
    // Besides the unknown macro, the document has no end. Run without a terminal, TeX cannot
    // finish it, so this covers a run that breaks off.
    auto t = stored_template("Broken", "L", "\\documentclass{article}\n\\begin{document}\n\\undefinedmacro\n", "b.tex");
    auto engine = t.instantiate();
    cPatientPlaceholders src(add_person("A", "B"));
    engine->substitute_placeholders(src);
    EXPECT_FALSE(engine->generate_output().has_value());
}

// The real pdflatex meets an error, goes on and writes a PDF without the
// faulty part: the form is not printed, the user learns the error and no
// copy enters the record.
TEST_F(Forms, AnErrorInTheDocumentPrintsNothingAndKeepsNothing)
{
    const auto patient = add_person("Erika", "Muster");
    auto t = stored_template("Half", "L",
                             "\\documentclass{article}\n\\begin{document}\nDear $<lastname>$,\n\\undefinedmacro\n"
                             "\\end{document}\n",
                             "half.tex");
    // The instance type is the document type under which a finished form is kept. It is set so
    // that a copy would have a place to go and its absence can be put down to the error alone.
    dbo("UPDATE ref.paperwork_templates SET instance_type = 'referral letter' WHERE pk = $1", {std::to_string(t.pk())});
    // The row was changed directly, so the object has to be read again before fill_form can see
    // the instance type.
    t.refetch_payload();
    const auto enc = add_encounter(patient);
    const auto epi = add_episode(enc, "letters");
    cPatientPlaceholders src(patient);
    // Fills the placeholders, makes the output and keeps the copy in one call. The encounter and
    // episode say where in the record the copy would go.
    const auto filled = fill_form(t, src, {.encounter = enc, .episode = epi});
    ASSERT_FALSE(filled.ok());
    EXPECT_NE(filled.message().find("Undefined control sequence."), std::string::npos) << filled.message();
    // Documents reach their patient through the encounter, hence the join. It counts what the
    // patient has, whatever its type.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_med dm JOIN clin.encounter e ON e.pk = dm.fk_encounter "
                    "WHERE e.fk_patient = $1",
                    {std::to_string(patient)}),
              0);
}

// A plot template run by the real gnuplot on the data file of a results
// export; the data file's name holds a quote, which must not end the
// gnuplot string it is put into.
TEST_F(Forms, GnuplotTemplatePlotsAResultsExportIntoAPng)
{
    auto patient = add_person("Erika", "Muster");
    std::vector<qzPathLab::cTestResult> results;
    for (auto [when, val] : std::vector<std::pair<std::string, std::string>>{
             {"2026-03-01 08:00+00", "5.6"}, {"2026-03-02 08:00+00", "7.1"}, {"2026-03-04 08:00+00", "6.3"}})
        results.push_back(qzPathLab::cTestResult::load_existing(add_glucose(patient, when, val)));
    auto data_dir = _dir / "it's data";
    fs::create_directories(data_dir);
    // The writer returns the file it wrote, and that path, with the quote in its directory, is
    // handed to the engine below.
    auto data = qzPathLab::export_results_for_gnuplot(results, data_dir / "results.dat");

    const fs::path png = _dir / "plot.png";
    // This script chooses its own output file and ignores the one the client offers. The name
    // qz2gpl_datafile is not defined in it; it comes from the configuration file that the engine
    // writes.
    const std::string script = "set terminal png size 400,300\n"
                               "set output '" + png.string() + "'\n"
                               "set xdata time\n"
                               "set timefmt '%Y-%m-%d_%H:%M'\n"
                               "plot qz2gpl_datafile index 0 using 1:2 with linespoints title 'glucose'\n";
    auto t = stored_template("Glucose plot", "G", script, "plot.gpl", "gnuplot script");
    auto engine = t.instantiate();
    auto* plot = dynamic_cast<cGnuplotForm*>(engine.get());
    ASSERT_NE(plot, nullptr);
    plot->data_filename = data;
    auto out = plot->generate_output();
    ASSERT_TRUE(out) << plot->failure();
    EXPECT_EQ(*out, png) << "the file the script chose is the plot";
    EXPECT_FALSE(plot->shown_on_screen());
    // Inside single quotes gnuplot reads two quotes as one, so "it's data" has to appear as "it''s
    // data". The whole file is compared, because templates rely on both names it defines.
    EXPECT_EQ(slurp(plot->conf_filename()), "# setting the gnuplot data file\nqz2gpl_datafile = '" +
                                                (_dir / "it''s data" / "results.dat").string() +
                                                "'\n# where the script may write its plot as an image, for the "
                                                "client to show\nqz2gpl_outputfile = '" +
                                                plot->image_filename().string() + "'\n");
    ASSERT_TRUE(fs::exists(png));
    EXPECT_GT(fs::file_size(png), 0u);
    EXPECT_EQ(qzMimeLib::guess_mimetype(png), "image/png");

    // A script that writes where the client asks gives that image; one that
    // draws nowhere gives nothing and says so; one gnuplot refuses fails.
    const struct {
        std::string script;
        // Whether an image must come out. If not, the failure text must contain the words in the
        // next field, which tell a script that drew nothing from one that gnuplot rejected.
        bool image;
        std::string failure;
    } cases[] = {
        {"set terminal pngcairo size 300,200\nset output qz2gpl_outputfile\n"
         "plot qz2gpl_datafile index 0 using 2 with lines\n",
         true, ""},
        {"set terminal unknown\nplot qz2gpl_datafile index 0 using 2 with lines\n", false, "showed nothing"},
        {"set terminal no-such-terminal\nplot qz2gpl_datafile index 0 using 2\n", false, "Error running gnuplot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The address difference is the position in the array, so the templates are called "Plot
        // 0" to "Plot 2" and do not clash with each other.
        auto other = stored_template("Plot " + std::to_string(&c - cases), "G", c.script, "plot.gpl", "gnuplot script");
        auto e = other.instantiate();
        auto* g = dynamic_cast<cGnuplotForm*>(e.get());
        ASSERT_NE(g, nullptr);
        g->data_filename = data;
        const auto made = g->generate_output();
        if (c.image) {
            ASSERT_TRUE(made) << g->failure();
            // The script set its output to qz2gpl_outputfile, so the result is the client's own
            // image file, unlike in the first plot.
            EXPECT_EQ(*made, g->image_filename());
            EXPECT_EQ(qzMimeLib::guess_mimetype(*made), "image/png");
        } else {
            EXPECT_FALSE(made);
            EXPECT_NE(g->failure().find(c.failure), std::string::npos) << g->failure();
        }
    }

    // A data file name with a line end would end the gnuplot statement.
    plot->data_filename = _dir / "a\nsystem('touch x')";
    // Doubling quotes does not help against a line end, so such a name is refused and no plot is
    // made.
    EXPECT_FALSE(plot->generate_output().has_value());
}

}  // namespace

namespace {

// The demo practice as demo.sh loads it (the files it needs here), into the
// scratch database: a demo patient's document is listed, exported and its
// data intact, and the demo letter becomes a PDF for that patient.
class DemoPractice : public qzEMRTest::cEMRFixture {
protected:
    // Several statements at once: the simple query protocol, as psql sends a file.
    void load(const std::string& name)
    {
        // Starts from this source file, so the scripts are found whatever the working directory
        // is, as long as the source tree is still where it was compiled.
        const auto file = fs::path(__FILE__).parent_path() / ".." / ".." / "server" / "demo" / name;
        // Sets a fixed search path first, so the names in the script do not resolve through one
        // left by an earlier statement. It lasts for the connection, which is why the test resets
        // it after loading.
        const std::string sql = "SET search_path = pg_catalog, pg_temp;\n" + slurp(file);
        // PQexec runs the statements as one transaction and stops at the first error. It returns
        // the result of the last one run, so a single check is enough for the whole file.
        qzTestDb::cResult r(PQexec(_dbo.get(), sql.c_str()));
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << name << ": " << PQerrorMessage(_dbo.get());
    }
};

TEST_F(DemoPractice, DemoDocumentAndLetterWork)
{
    for (const char* f : {"10_practice.sql", "30_workplace.sql", "50_staff.sql", "60_persons.sql", "74_documents.sql"})
    {
        load(f);
        // An ASSERT inside load() leaves load() alone. Without this check the next script would
        // run on a practice that is half loaded.
        ASSERT_FALSE(HasFatalFailure());
    }
    dbo("RESET search_path");
    // The staff entry is added after the scripts and after the search path is back to normal.
    add_staff(me(), "TU");  // the letter is signed by the logged-on member of staff
    auto patient = std::stoll(*dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Friedrich' "
                                   "AND lastnames = 'Lange' AND active"));
    qzDocuments::cDocumentFolder folder(patient);
    auto docs = folder.get_documents({.doc_type = "discharge summary"});
    ASSERT_EQ(docs.size(), 1u);
    auto parts = docs[0].parts();
    ASSERT_EQ(parts.size(), 1u);
    // The small chunk size makes the export fetch the document in many pieces, so the PDF check
    // also covers how they are joined.
    auto copy = parts[0].export_to_file({.chunk_size = 100});
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->extension(), ".pdf");
    EXPECT_EQ(qzMimeLib::guess_mimetype(*copy), "application/pdf");
    // Two documents in all before the letter is printed: the discharge summary and one more. The
    // second is a referral letter, which matters for the count further down.
    EXPECT_EQ(folder.get_documents().size(), 2u);

    auto letter = get_form_template("Praxisbrief", "1.0");
    ASSERT_TRUE(letter);
    auto engine = letter->instantiate();
    cPatientPlaceholders src(patient);
    engine->substitute_placeholders(src);
    auto* form = dynamic_cast<cLaTeXForm*>(engine.get());
    ASSERT_NE(form, nullptr);
    const std::string instance = slurp(form->instance_filename());
    // The error text is what an unfilled placeholder leaves, so its absence means that each
    // placeholder in the demo letter got a value.
    EXPECT_EQ(instance.find("error with placeholder"), std::string::npos) << instance;
    EXPECT_NE(instance.find("Sehr geehrter Herr Lange"), std::string::npos) << instance;
    auto pdf = engine->generate_output();
    ASSERT_TRUE(pdf);
    EXPECT_EQ(qzMimeLib::guess_mimetype(*pdf), "application/pdf");

    // Printed for him in one go: the copy is kept under the template's
    // instance type in his record.
    auto enc = std::stoll(*dbo("SELECT pk FROM clin.encounter WHERE fk_patient = $1 LIMIT 1", {std::to_string(patient)}));
    auto epi = std::stoll(*dbo("SELECT pk FROM clin.episode WHERE fk_encounter = $1 LIMIT 1", {std::to_string(enc)}));
    // Starts again from the template with the same source. It does not use the engine or the
    // instance made above.
    auto filled = fill_form(*letter, src, {.encounter = enc, .episode = epi});
    ASSERT_TRUE(filled.ok()) << filled.message();
    ASSERT_TRUE(filled.value().archived);
    auto kept = filled.value().archived->parts();
    ASSERT_EQ(kept.size(), 1u);
    // The archived part must be the file that was handed out for printing, so the two sizes have
    // to agree.
    EXPECT_EQ(kept[0].size(), static_cast<std::int64_t>(fs::file_size(filled.value().output)));
    EXPECT_EQ(filled.value().archived->type(), "referral letter");
    // One referral letter came with the demo data and the second is the copy just kept. A count of
    // one would mean that the copy was filed under another type or not at all.
    EXPECT_EQ(folder.get_documents({.doc_type = "referral letter"}).size(), 2u);

    auto plot = get_form_template("Verlaufsgrafik der Befunde", "1.0");
    ASSERT_TRUE(plot);
    // The plot template exists, but fill_form cannot make a finished form of it with these
    // arguments. It says so by its result and does not throw.
    EXPECT_FALSE(fill_form(*plot, src, {.encounter = enc, .episode = epi}).ok());
}

}  // namespace
