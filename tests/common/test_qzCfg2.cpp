/*
 * Exercises the configuration store with its INI reader and writer. Tables of cases feed
 * parse_INI_stream and set_option_in_INI_file, and the show overloads turn what comes back into
 * text, so that values, maps and lookups are compared and printed alike. Written files go through
 * the reader again, since both must agree on the line that holds a value. The later tests use
 * qzCfgData, whose handles share one state for the whole process, so named sources are removed
 * again by the test that added them.
 */
#include "qzCfg2.hpp"
#include "qzLog2.hpp"

#include "test_qzLog2_util.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>

using namespace qzCfg2;
using qztest::cTempDir;
using qztest::slurp;
using qztest::spit;

namespace {

cOptionMap parse(const std::string& text)
{
    std::istringstream in(text);
    return parse_INI_stream(in);
}

// The reader has two kinds of error: value_error stands for a line it cannot take, syntax_error
// for a list still open at the end of the text.
enum class eOutcome { ok, value_error, syntax_error };

std::string show(const cCfgValue& v)
{
    // Texts get quotes and lists get brackets with "|" between items, so that the text "1" and the
    // number 1, or an empty text and an empty list, look different in a comparison.
    return std::visit([](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return '"' + x + '"';
        else if constexpr (std::is_same_v<T, cList>) return fmt::format("[{}]", fmt::join(x, "|"));
        else return fmt::format("{}", x);
    }, v);
}

std::string show(const cOptionMap& m)
{
    // Entries appear in the order of the map, which the expected strings of the command line test
    // rely on.
    std::string out;
    for (const auto& [k, v] : m) out += k + "=" + show(v) + "; ";
    return out;
}

// Tells the three results of a lookup apart: nothing found, a single value, or several values
// collected from the sources.
std::string show(const cLookup& l)
{
    if (std::holds_alternative<std::monostate>(l)) return "none";
    if (const auto* v = std::get_if<cCfgValue>(&l)) return "one " + show(*v);
    std::string out = "many";
    for (const auto& v : std::get<std::vector<cCfgValue>>(l)) out += " " + show(v);
    return out;
}

// A temporary handle is enough: the source goes into the shared state and is there for handles
// made before or after.
void add_source(const std::string& name, const std::string& text)
{
    std::istringstream in(text);
    qzCfgData().add_stream_source(name, in, name);
}

}  // namespace

TEST(qzCfg2, ParseIni)
{
    struct cCase {
        std::string text;
        eOutcome outcome;
        cOptionMap expected;
    };
    using L = cList;
    // Rules to read from the cases: the first "=" or ":" separates, so "a: b = c" gives a the
    // value "b = c". A "#" cuts the rest of a value off, but ";" starts a comment only at the
    // beginning of a line. Options before the first group are dropped, sections of the same name
    // are merged, and a later value replaces an earlier one. Between "l = $l$" and "$l$" each line
    // is an item with its outer blanks removed, even if it is empty or looks like a comment or a
    // group.
    const std::vector<cCase> cases = {
        {"[ a group ]\nopt = v\n", eOutcome::ok, {{"a group::opt", "v"}}},
        {"[[g]]\nx=1", eOutcome::ok, {{"g::x", "1"}}},
        {"[g] # comment\nx=1\n", eOutcome::value_error, {}},
        {"[g\nx=1\n", eOutcome::value_error, {}},
        {"[ ]\nx=1\n", eOutcome::value_error, {}},
        {"[g]\nkey = value   # note\n", eOutcome::ok, {{"g::key", "value"}}},
        {"[g]\ncolour = #ff0000\n", eOutcome::ok, {{"g::colour", ""}}},
        {"[g]\na: b\nc = d\n", eOutcome::ok, {{"g::a", "b"}, {"g::c", "d"}}},
        {"[g]\na = b = c\n", eOutcome::ok, {{"g::a", "b = c"}}},
        {"[g]\na: b = c\n", eOutcome::ok, {{"g::a", "b = c"}}},
        {"[g]\na = b: c\n", eOutcome::ok, {{"g::a", "b: c"}}},
        {"[g]\nv = x;y\n", eOutcome::ok, {{"g::v", "x;y"}}},
        {"[g]\n; c\n  # c\n\n\tk=v\r\n", eOutcome::ok, {{"g::k", "v"}}},
        {"early = 1\n[g]\nx = 1\n", eOutcome::ok, {{"g::x", "1"}}},
        {"[g]\nno separator here\n", eOutcome::value_error, {}},
        {"[g]\n = v\n", eOutcome::value_error, {}},
        {"[g]\nempty =\n", eOutcome::ok, {{"g::empty", ""}}},
        {"[g]\nDOB format = %d.%m.%Y\n", eOutcome::ok, {{"g::DOB format", "%d.%m.%Y"}}},
        {"[g]\nl = $l$\na\n\n# item\n;x\n[notagroup]\nk = v\n  $l$  \nafter = 1\n", eOutcome::ok,
         {{"g::l", L{"a", "", "# item", ";x", "[notagroup]", "k = v"}}, {"g::after", "1"}}},
        {"[g]\r\nl = $l$\r\n  a  \r\n$l$\r\n", eOutcome::ok, {{"g::l", L{"a"}}}},
        {"[g]\nl = $l$  # a list\n$l$\n", eOutcome::ok, {{"g::l", L{}}}},
        {"[g]\nl = $other$\n", eOutcome::ok, {{"g::l", "$other$"}}},
        {"[g]\nl = $l$\na\n", eOutcome::syntax_error, {}},
        {"[g]\na = 1\n[h]\nb = 2\n[g]\na = 3\nc = 4\n", eOutcome::ok, {{"g::a", "3"}, {"g::c", "4"}, {"h::b", "2"}}},
        {"[g]\nl = $l$\nx\n$l$\nl = t\n", eOutcome::ok, {{"g::l", "t"}}},
        {"[g]\nl = t\nl = $l$\nx\n$l$\n", eOutcome::ok, {{"g::l", L{"x"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        switch (c.outcome) {
        case eOutcome::ok: EXPECT_EQ(show(parse(c.text)), show(c.expected)); break;
        case eOutcome::value_error:
            // Caught by hand because the message is checked as well as the type.
            try {
                parse(c.text);
                ADD_FAILURE() << "no error";
            } catch (const cIniValueError& e) {
                EXPECT_STREQ(e.what(), "INI-stream parsing error");
            }
            break;
        case eOutcome::syntax_error:
            try {
                parse(c.text);
                ADD_FAILURE() << "no error";
            } catch (const cIniSyntaxError& e) {
                EXPECT_STREQ(e.what(), "end of config stream but still in list");
            }
            break;
        }
    }
}

TEST(qzCfg2, WriteOneOptionInPlace)
{
    struct cCase {
        std::string before, group, option;
        std::variant<std::string, cList> value;
        std::string after;
    };
    // A changed line is written anew as "name = value", which drops its indent, a colon and an old
    // comment. A missing option goes to the end of its group, a missing group to the end of the
    // file, and a last line without a line end gets one first. A new text option followed by
    // another group is set off by two blank lines, a new list is not. Untouched lines keep their
    // CR LF, new ones end in LF.
    const std::vector<cCase> cases = {
        // text values
        {"[a]\nx = 1\n[b]\ny = 2\n", "a", "x", "9", "[a]\nx = 9\n[b]\ny = 2\n"},
        {"[a]\nz = 1\n[b]\n", "a", "x", "9", "[a]\nz = 1\nx = 9\n\n\n[b]\n"},
        {"[b]\ny = 2\n[a]\nz = 1\n", "a", "x", "9", "[b]\ny = 2\n[a]\nz = 1\nx = 9\n"},
        {"[a]\nz = 1", "new", "x", "9", "[a]\nz = 1\n[new]\nx = 9\n"},
        {"", "new", "x", "9", "[new]\nx = 9\n"},
        {"[b]\nx = 1\n[a]\n", "a", "x", "9", "[b]\nx = 1\n[a]\nx = 9\n"},
        {"[a]\nl = $l$\nx = in list\n$l$\nx = 1\n", "a", "x", "9", "[a]\nl = $l$\nx = in list\n$l$\nx = 9\n"},
        {"[a]\nx: 1\n", "a", "x", "9", "[a]\nx = 9\n"},
        {"[a]\nxy = 1\n", "a", "x", "9", "[a]\nxy = 1\nx = 9\n"},
        {"[a]\r\nz = 1\r\n", "a", "x", "9", "[a]\r\nz = 1\r\nx = 9\n"},
        {"  [a]  \nx=1 # old\n", "a", "x", "9", "  [a]  \nx = 9\n"},
        {"[a]\nx = 1\n[b]\nx = 2\n", "b", "x", "9", "[a]\nx = 1\n[b]\nx = 9\n"},
        // list values
        {"[a]\nl = $l$\nold1\nold2\n$l$\nk = v\n", "a", "l", cList{"n1", "n2"}, "[a]\nl = $l$\nn1\nn2\n$l$\nk = v\n"},
        {"[a]\nk = v\n[b]\n", "a", "l", cList{"n1"}, "[a]\nk = v\nl = $l$\nn1\n$l$\n[b]\n"},
        {"[a]\nk = v", "a", "l", cList{"n1"}, "[a]\nk = v\nl = $l$\nn1\n$l$\n"},
        {"", "a", "l", cList{"n1"}, "[a]\nl = $l$\nn1\n$l$\n"},
        {"[a]\n", "a", "l", cList{}, "[a]\nl = $l$\n\n$l$\n"},
        {"[b]\nl = $l$\nx\n$l$\n[a]\n", "a", "l", cList{"n"}, "[b]\nl = $l$\nx\n$l$\n[a]\nl = $l$\nn\n$l$\n"},
        {"[a]\nl = $l$\nold\n", "a", "l", cList{"n"}, "[a]\nl = $l$\nn\n$l$\n"},
    };
    cTempDir dir;
    const auto file = dir / "prefs.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + " <- " + c.group + "::" + c.option);
        spit(file, c.before);
        set_option_in_INI_file(file, c.group, c.option, c.value);
        EXPECT_EQ(slurp(file), c.after);
        // The new text is first written to a sibling file of this name, which must be gone after a
        // successful write.
        EXPECT_FALSE(std::filesystem::exists(dir / "prefs.conf.qzCfg2.new.conf"));
        // What was written reads back as written.
        std::istringstream in(slurp(file));
        auto read = parse_INI_stream(in);
        auto it = read.find(c.group + "::" + c.option);
        // An empty list is written as one blank line between its marks, and the reader takes that
        // line for an item. So cList{} comes back as a list with one empty text, which the
        // comparison below allows for.
        ASSERT_NE(it, read.end());
        if (const auto* l = std::get_if<cList>(&c.value))
            EXPECT_EQ(show(it->second), show(cCfgValue(l->empty() ? cList{""} : *l)));
        else
            EXPECT_EQ(show(it->second), show(cCfgValue(std::get<std::string>(c.value))));
    }
}

// The writer must change the line the reader takes the value from, whatever
// the file looks like; what cannot be written so that it reads back is
// refused and the file stays as it was.
TEST(qzCfg2, WrittenValueIsTheOneReadBack)
{
    using V = std::variant<std::string, cList>;
    struct cCase {
        const char* what;
        std::string before;
        V value;
        std::string after;  // empty: not compared, only read back
    };
    // Where the option occurs several times, each occurrence is changed: the reader takes the last
    // one, and a stale earlier value would be misleading. An option missing in the first section
    // of its group but present in a later one is changed there and not added to the first. When a
    // list replaces a list, the start and end lines stay as they are, with indent and comment, and
    // the items between them are exchanged. Lines inside another list are items, whatever they
    // look like.
    const std::vector<cCase> cases = {
        {"the key twice in its group", "[grp]\nopt = a\nopt = b\n", "c", "[grp]\nopt = c\nopt = c\n"},
        {"the key again in a later section of its group", "[grp]\nopt = a\n[h]\nx = 1\n[grp]\nopt = b\n", "c",
         "[grp]\nopt = c\n[h]\nx = 1\n[grp]\nopt = c\n"},
        {"missing in the first section, present in a later one", "[grp]\ny = 1\n[h]\n[grp]\nopt = b\n", "c",
         "[grp]\ny = 1\n[h]\n[grp]\nopt = c\n"},
        {"indented, before another group", "[grp]\n  opt = a\n[h]\nx = 1\n", "c", "[grp]\nopt = c\n[h]\nx = 1\n"},
        {"written with a colon", "[grp]\nopt: a\n[h]\n", "c", "[grp]\nopt = c\n[h]\n"},
        {"a blank before the separator and a comment", "[grp]\nopt    =   a  # old\n", "c", "[grp]\nopt = c\n"},
        {"a group line with blanks inside", "[ grp ]\nopt = a\n[h]\n", "c", "[ grp ]\nopt = c\n[h]\n"},
        {"a group line with doubled brackets", "[[grp]]\nopt = a\n", "c", "[[grp]]\nopt = c\n"},
        {"an indented group line", "[h]\nopt = x\n  [grp]\n", "c", "[h]\nopt = x\n  [grp]\nopt = c\n"},
        {"a list item that looks like a list end and a group", "[grp]\nl = $l$\n$5 and $6\n[h]\nopt = a\n$l$\n", "c",
         "[grp]\nl = $l$\n$5 and $6\n[h]\nopt = a\n$l$\nopt = c\n"},
        {"a list item that looks like the option", "[grp]\nl = $l$\nopt = a\n$l$\n[h]\n", "c",
         "[grp]\nl = $l$\nopt = a\n$l$\nopt = c\n\n\n[h]\n"},
        {"a list of another name inside a list", "[grp]\nl = $l$\nopt = $opt$\n$l$\n", cList{"n"},
         "[grp]\nl = $l$\nopt = $opt$\n$l$\nopt = $opt$\nn\n$opt$\n"},
        {"an option line before the first group", "opt = a\n[grp]\n", "c", "opt = a\n[grp]\nopt = c\n"},
        {"a list start before the first group", "opt = $opt$\n[grp]\n", cList{"n"}, "opt = $opt$\n[grp]\nopt = $opt$\nn\n$opt$\n"},
        {"line ends CR LF", "[grp]\r\nopt = a\r\n[h]\r\n", "c", "[grp]\r\nopt = c\n[h]\r\n"},
        {"a text replaced by a list", "[grp]\nopt = a\nk = v\n", cList{"x", "y"}, "[grp]\nopt = $opt$\nx\ny\n$opt$\nk = v\n"},
        {"a list replaced by a text", "[grp]\nopt = $opt$\nx\n$opt$\nk = v\n", "c", "[grp]\nopt = c\nk = v\n"},
        {"a list twice", "[grp]\nopt = $opt$\nx\n$opt$\nopt = $opt$\ny\n$opt$\n", cList{"n"},
         "[grp]\nopt = $opt$\nn\n$opt$\nopt = $opt$\nn\n$opt$\n"},
        {"an indented list with a commented start", "[grp]\n  opt = $opt$ # c\n  old\n  $opt$  \n", cList{"n"},
         "[grp]\n  opt = $opt$ # c\nn\n  $opt$  \n"},
        {"list items that look like headers and ends", "[grp]\n", cList{"[grp]", "$other$", "# x", "k = v", ""},
         "[grp]\nopt = $opt$\n[grp]\n$other$\n# x\nk = v\n\n$opt$\n"},
        {"values with signs the reader keeps", "[grp]\n", "a;b = c: d $x$", "[grp]\nopt = a;b = c: d $x$\n"},
        {"a value with letters of other scripts", "[grp]\nopt = a\n", "M\xC3\xBCller \xD0\x96", ""},
        {"an empty value", "[grp]\nopt = a\n", "", "[grp]\nopt = \n"},
        {"a byte order mark", "\xEF\xBB\xBF[grp]\nopt = a\n", "c", "\xEF\xBB\xBF[grp]\nopt = c\n"},
        {"text after the mark that looks like a mark", "\xEF\xBB\xBF\xEF\xBB\xBF[x\n", "c",
         "\xEF\xBB\xBF\xEF\xBB\xBF[x\n[grp]\nopt = c\n"},
    };
    cTempDir dir;
    const auto file = dir / "prefs.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(file, c.before);
        // Read as a file source reads it: decoded, one byte order mark skipped.
        std::istringstream before_in(decode_text(c.before, "utf-8"));
        cOptionMap before;
        // If the reader refuses the old text, before stays empty, and the last check then demands
        // that the written file holds no other option.
        try {
            before = parse_INI_stream(before_in);
        } catch (const std::exception&) {
        }
        set_option_in_INI_file(file, "grp", "opt", c.value);
        const std::string written = slurp(file);
        if (!c.after.empty()) {
            EXPECT_EQ(written, c.after);
        }
        // Decoding skips one byte order mark. In the case with two marks the second stays in front
        // of "[x", so that line is no group line; standing before the first group it is ignored,
        // and the writer appends a [grp] of its own.
        std::istringstream in(decode_text(written, "utf-8"));
        auto read = parse_INI_stream(in);
        const auto* list = std::get_if<cList>(&c.value);
        EXPECT_EQ(show(read["grp::opt"]), show(list ? cCfgValue(*list) : cCfgValue(std::get<std::string>(c.value))));
        // With the written option taken out on both sides, the rest must match exactly, which
        // shows a write that damaged a neighbouring line or group.
        before.erase("grp::opt");
        read.erase("grp::opt");
        EXPECT_EQ(show(read), show(before)) << "other options changed";
    }
}

TEST(qzCfg2, WriterRefusesWhatWouldNotReadBack)
{
    using V = std::variant<std::string, cList>;
    struct cCase {
        const char* what;
        std::string before, group, option;
        V value;
    };
    // The second group is there so that a value breaking out of its line would have something to
    // overwrite: "a\n[h]\nx = forged" would change h::x.
    const std::string file_text = "[grp]\nopt = a\n[h]\nx = 1\n";
    // Refused values are those the reader would change: "a # b" would come back as "a", " a" would
    // lose its blank, and "$opt$" would open a list. As a list item "$opt$" would end the list
    // early, though "$other$" is fine. Names must survive the trimming and splitting of group and
    // option lines in the same way. A file that the reader itself cannot take is refused too,
    // since the place to write to would be uncertain.
    const std::vector<cCase> cases = {
        {"a line break", file_text, "grp", "opt", "a\nb"},
        {"a line that would be a group", file_text, "grp", "opt", "a\n[h]\nx = forged"},
        {"a carriage return", file_text, "grp", "opt", "a\rb"},
        {"a comment sign", file_text, "grp", "opt", "#ff0000"},
        {"a comment sign inside", file_text, "grp", "opt", "a # b"},
        {"a leading blank", file_text, "grp", "opt", " a"},
        {"a trailing tab", file_text, "grp", "opt", "a\t"},
        {"a text that starts a list", file_text, "grp", "opt", "$opt$"},
        {"a list item that ends the list", file_text, "grp", "opt", cList{"a", "$opt$", "b"}},
        {"a list item with a blank around", file_text, "grp", "opt", cList{" a"}},
        {"a list item with a line break", file_text, "grp", "opt", cList{"a\nb"}},
        {"an empty group", file_text, "", "opt", "v"},
        {"a group ending in a bracket", file_text, "grp]", "opt", "v"},
        {"a group beginning with a bracket", file_text, "[grp", "opt", "v"},
        {"a group with a blank around", file_text, " grp", "opt", "v"},
        {"a group with a line break", file_text, "grp\n[h", "opt", "v"},
        {"an empty option", file_text, "grp", "", "v"},
        {"an option with a separator", file_text, "grp", "a=b", "v"},
        {"an option with a colon", file_text, "grp", "a:b", "v"},
        {"an option that is a comment", file_text, "grp", "#opt", "v"},
        {"an option that is a group line", file_text, "grp", "[opt]", "v"},
        {"an option with a blank around", file_text, "grp", "opt ", "v"},
        {"a file ending inside another list", "[grp]\nl = $l$\nitem\n", "grp", "opt", "v"},
        {"a file the reader refuses", "[grp]\nno separator here\n", "grp", "opt", "v"},
        {"a group line without its bracket", "[grp\nopt = a\n", "grp", "opt", "v"},
        // The file is UTF-8: one broken byte would make all of it unreadable.
        {"a value that is no UTF-8", file_text, "grp", "opt", "M\xfcller"},
        {"a group name that is no UTF-8", file_text, "gr\xe9p", "opt", "v"},
        {"a list item that is no UTF-8", file_text, "grp", "opt", cList{"ok", "\xc3"}},
    };
    cTempDir dir;
    const auto file = dir / "prefs.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(file, c.before);
        EXPECT_THROW(set_option_in_INI_file(file, c.group, c.option, c.value), cIniValueError);
        // A refusal must come before anything is replaced: the file keeps its bytes and no sibling
        // is left behind.
        EXPECT_EQ(slurp(file), c.before);
        EXPECT_FALSE(std::filesystem::exists(dir / "prefs.conf.qzCfg2.new.conf"));
    }
}

TEST(qzCfg2, WriterKeepsModeAndReportsFileErrors)
{
    // The file is replaced by a newly made one, which would get default permissions unless the
    // mode is carried over; a file with a password would then be readable by others.
    cTempDir dir;
    const auto file = dir / "secret.conf";
    spit(file, "[backend]\npassword = x\n");
    ::chmod(file.c_str(), 0600);
    set_option_in_INI_file(file, "backend", "port", std::string("5432"));
    struct stat st {};
    ::stat(file.c_str(), &st);
    // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
    // file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Writing does not create a file: a missing one is an error, unlike an empty one, which gets
    // the group and the option.
    EXPECT_THROW(set_option_in_INI_file(dir / "missing.conf", "a", "b", std::string("c")),
                 std::filesystem::filesystem_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.conf"));
    // The sibling cannot be made in a directory that does not take it.
    std::filesystem::create_directory(dir / "ro");
    // The file is made while the directory still takes new entries. The right to write is given
    // back at the end, so that the directory can be cleared away.
    spit(dir / "ro" / "f.conf", "[a]\n");
    ::chmod((dir / "ro").c_str(), 0500);
    // Root may write in spite of the directory's mode, so the refusal cannot be provoked when the
    // tests run as root.
    if (::geteuid() != 0) {
        EXPECT_THROW(set_option_in_INI_file(dir / "ro" / "f.conf", "a", "b", std::string("c")),
                     std::filesystem::filesystem_error);
        EXPECT_EQ(slurp(dir / "ro" / "f.conf"), "[a]\n");
    }
    ::chmod((dir / "ro").c_str(), 0700);
}

TEST(qzCfg2, WriterAndReaderInOtherEncodings)
{
    cTempDir dir;
    const auto file = dir / "latin1.conf";
    spit(file, "[Praxis]\nname = M\xfcller\n");
    // Values are passed as UTF-8 whatever the encoding of the file: the two bytes C3 B6 become the
    // single byte F6 on disk, and the line with FC is left as it was.
    set_option_in_INI_file(file, "Praxis", "ort", std::string("K\xC3\xB6ln"), "ISO-8859-1");
    EXPECT_EQ(slurp(file), "[Praxis]\nname = M\xfcller\nort = K\xf6ln\n");
    // Not representable: the file stays as it was.
    EXPECT_THROW(set_option_in_INI_file(file, "Praxis", "w", std::string("\xE2\x82\xAC"), "ISO-8859-1"),
                 cIniValueError);
    EXPECT_EQ(slurp(file), "[Praxis]\nname = M\xfcller\nort = K\xf6ln\n");

    qzCfgData cfg;
    cfg.add_file_source("latin", file, "ISO-8859-1");
    EXPECT_EQ(cfg.get_text("Praxis", "name", {{"latin"}}), "M\xC3\xBCller");
    // The byte FC is not valid UTF-8, so reading fails. The source is replaced only after a
    // successful read, hence the old content is still there.
    EXPECT_THROW(cfg.add_file_source("latin", file, "utf-8"), cIniValueError);
    EXPECT_EQ(cfg.get_text("Praxis", "name", {{"latin"}}), "M\xC3\xBCller") << "source kept";
    // The state outlives this test, so the source has to be taken out by hand.
    cfg.remove_source("latin");
}

TEST(qzCfg2, OneStatePerClass)
{
    // A subclass that names itself in instance_for gets a store of its own, so nothing set through
    // qzCfgData is visible in it.
    struct cOwnState : qzCfgData {
        cOwnState() : qzCfgData(instance_for<cOwnState>()) {}
    };
    qzCfgData a, b;
    cOwnState own;
    EXPECT_TRUE(a.same_instance(b));
    EXPECT_FALSE(a.same_instance(own));
    // Without a group and a source the option goes to the source "internal", under the group of
    // the same name.
    a.set_option("shared-test", std::string("seen"));
    EXPECT_EQ(b.get_text(std::nullopt, "shared-test"), "seen");
    EXPECT_EQ(own.get_text(std::nullopt, "shared-test"), std::nullopt);
}

TEST(qzCfg2, LookupPolicies)
{
    add_source("explicit", "[g]\nopt = from explicit\nl = $l$\ne1\ne2\n$l$\n");
    add_source("user", "[g]\nopt = from user\nl = $l$\nu1\n$l$\nonly = user\n");
    qzCfgData cfg;
    using P = ePolicy;
    struct cCase {
        cSourceOrder order;
        std::string option, expected;
    };
    // return_first ends the search at the first source that has the option. extend joins the items
    // of lists into one result, where a text counts as one item; append keeps each source's value
    // whole. So l gives "e1" "e2" "u1" with extend, but [e1|e2] [u1] with append. A hit under
    // return_first is returned alone, even if an earlier source was to be appended. Unknown
    // sources are passed over, and a search that collects nothing gives "none", not an empty
    // collection.
    const std::vector<cCase> cases = {
        {{{"explicit", P::return_first}, {"user", P::return_first}}, "opt", "one \"from explicit\""},
        {{{"explicit", P::return_first}, {"user", P::return_first}}, "only", "one \"user\""},
        {{{"explicit", P::extend}, {"user", P::extend}}, "l", "many \"e1\" \"e2\" \"u1\""},
        {{{"explicit", P::extend}, {"user", P::extend}}, "opt", "many \"from explicit\" \"from user\""},
        {{{"explicit", P::append}, {"user", P::append}}, "l", "many [e1|e2] [u1]"},
        {{{"explicit", P::append}, {"user", P::return_first}}, "opt", "one \"from user\""},
        {{{"nosuchsource", P::return_first}, {"user", P::return_first}}, "opt", "one \"from user\""},
        {{{"explicit", P::append}, {"user", P::append}}, "missing", "none"},
        {{}, "opt", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(cfg.get("g", c.option, c.order)), c.expected) << c.option;

    // Without a group the source's name is the group.
    cfg.add_cli({"--debug"}, "", {"debug"});
    // The option is stored with its dashes, as "--debug", in the group "cli". A flag that was not
    // given counts as false.
    EXPECT_TRUE(cfg.get_flag(std::nullopt, "--debug", {{"cli"}}));
    EXPECT_FALSE(cfg.get_flag(std::nullopt, "--slave", {{"cli"}}));
    EXPECT_EQ(cfg.get_text("g", "l", {{"explicit"}}), std::nullopt) << "a list is no text";
    // As a flag, a list with items counts as set.
    EXPECT_TRUE(cfg.get_flag("g", "l", {{"explicit"}}));
    cfg.remove_source("explicit");
    cfg.remove_source("user");
}

TEST(qzCfg2, SetOption)
{
    qzCfgData cfg;
    cfg.set_option("debug", true);
    // Neither group nor source was given when setting, so the value is found under "internal".
    EXPECT_EQ(show(cfg.get("internal", "debug")), "one true");
    cfg.set_option("port", 5432LL, "backend");
    EXPECT_EQ(show(cfg.get("backend", "port")), "one 5432");
    EXPECT_THROW(cfg.set_option("", true), std::invalid_argument);
    // An option cannot bring a source into being; the source must have been added before.
    EXPECT_THROW(cfg.set_option("x", true, std::nullopt, "no-such-source"), std::out_of_range);
    // The group is named like the source, because a lookup without a group uses the source's name
    // as the group.
    add_source("tmp-src", "[tmp-src]\na = 1\n");
    cfg.set_option("b", std::string("2"), std::nullopt, "tmp-src");
    // The new option joins those read from the stream; "a" must still be there.
    EXPECT_EQ(cfg.get_text(std::nullopt, "b", {{"tmp-src"}}), "2");
    EXPECT_EQ(cfg.get_text(std::nullopt, "a", {{"tmp-src"}}), "1");
    cfg.remove_source("tmp-src");
    EXPECT_EQ(cfg.get_text(std::nullopt, "a", {{"tmp-src"}}), std::nullopt);
    // Removing a source that is not there is accepted, so cleaning up needs no check beforehand.
    EXPECT_NO_THROW(cfg.remove_source("tmp-src"));
}

TEST(qzCfg2, FileSources)
{
    cTempDir dir;
    // The log goes to a file of this test, because the messages are checked at the end.
    qzLog2::open_file(dir / "cfg.log");
    qzCfgData cfg;
    const auto file = dir / "quorel.conf";
    spit(file, "[backend]\nclient timezone = Europe/Berlin\n");

    // Only the first of these can be read. A missing file, no file at all and a directory each
    // give a dummy source: it is known by name, has no file and holds no options.
    cfg.add_file_source("fs-user", file);
    cfg.add_file_source("fs-missing", dir / "nowhere.conf");
    cfg.add_file_source("fs-none", std::nullopt);
    cfg.add_file_source("fs-dir", dir.path());
    auto files = cfg.source_files();
    EXPECT_EQ(files.at("fs-user"), file);
    EXPECT_EQ(files.at("fs-missing"), std::nullopt);
    EXPECT_EQ(files.at("fs-none"), std::nullopt);
    EXPECT_EQ(files.at("fs-dir"), std::nullopt);
    // The dummy is asked first and has nothing, so the search goes on to the next source.
    EXPECT_EQ(cfg.get_text("backend", "client timezone", {{"fs-missing"}, {"fs-user"}}), "Europe/Berlin");

    // A broken file leaves the source and its file entry as they were.
    const auto broken = dir / "broken.conf";
    // The two broken texts lead to the two kinds of error: a group line without its bracket, then
    // a list that is not closed.
    spit(broken, "[backend\n");
    EXPECT_THROW(cfg.add_file_source("fs-user", broken), cIniValueError);
    spit(broken, "[backend]\nl = $l$\n");
    EXPECT_THROW(cfg.add_file_source("fs-user", broken), cIniSyntaxError);
    EXPECT_EQ(cfg.source_files().at("fs-user"), file);
    EXPECT_EQ(cfg.get_text("backend", "client timezone", {{"fs-user"}}), "Europe/Berlin");

    // Changing the file changes nothing until it is reloaded; then every
    // source read from it sees the change.
    cfg.add_file_source("fs-twice", file);
    // This writes to the file alone; the sources keep the values they read earlier.
    set_option_in_INI_file(file, "backend", "client timezone", std::string("UTC"));
    EXPECT_EQ(cfg.get_text("backend", "client timezone", {{"fs-user"}}), "Europe/Berlin");
    // The path has an extra "." in it, so the sources must be found by the file that is meant and
    // not by the spelling of its path.
    cfg.reload_file_source(dir.path() / "." / "quorel.conf");
    EXPECT_EQ(cfg.get_text("backend", "client timezone", {{"fs-user"}}), "UTC");
    EXPECT_EQ(cfg.get_text("backend", "client timezone", {{"fs-twice"}}), "UTC");
    // A file that no source was read from is no error.
    EXPECT_NO_THROW(cfg.reload_file_source(dir / "unknown.conf"));

    // A file that went away makes the source a dummy.
    std::filesystem::remove(file);
    // Unlike a broken file, which keeps the old values, a missing one empties the source.
    cfg.add_file_source("fs-user", file);
    EXPECT_EQ(cfg.source_files().at("fs-user"), std::nullopt);
    EXPECT_EQ(show(cfg.get("backend", "client timezone", {{"fs-user"}})), "none");

    // Removal takes out the file entry along with the options, as the next check shows for one of
    // them.
    for (const char* s : {"fs-user", "fs-missing", "fs-none", "fs-dir", "fs-twice"}) cfg.remove_source(s);
    EXPECT_FALSE(cfg.source_files().contains("fs-user"));

    auto log = slurp(dir / "cfg.log");
    // Fragments are searched for, because the full lines hold parts that vary, such as the number
    // after "#".
    for (const std::string& line : std::vector<std::string>{
             "ERROR     qz.cfg (common/qzCfg2.cpp::parse_INI_stream() #",
             fmt::format("error parsing source <fs-user> from [{}]", broken.string()),
             fmt::format("unclosed list $l$ detected at end of config stream [{}]", broken.string()),
             fmt::format("cannot open [{}], keeping as dummy source", (dir / "nowhere.conf").string()),
             fmt::format("file [{}] already known as source [fs-user]", file.string()),
             "adding it as source [fs-twice] may provoke trouble",
             "overriding source <fs-user> with dummy",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Reading a source's own file again is no override worth a warning.
    EXPECT_EQ(log.find("overriding source <fs-twice>"), std::string::npos) << log;
}

TEST(qzCfg2, CommandLine)
{
    // A "=" at the end marks an option that needs a value; the others must not be given one, so
    // "--debug=1" is an error.
    const std::vector<std::string> longs = {"debug", "slave", "skip-update-check", "conf-file=", "log-file=", "ui=", "help"};
    struct cCase {
        std::vector<std::string> args;
        std::string expected;  // the cli source, or "error"
    };
    // Long names may be shortened while they stay unique: "--deb" is stored as "--debug", but
    // "--s" fits both slave and skip-update-check. A needed value is taken from the next argument
    // even if that looks like an option, and an empty one is refused. Plain words are skipped
    // without ending the options, while "--" ends them. Of a repeated option the last value
    // counts, and "-hV" is the same as "-h" and "-V".
    const std::vector<cCase> cases = {
        {{"--debug", "some", "--conf-file=/x.conf", "other", "-h"},
         "cli::--conf-file=\"/x.conf\"; cli::--debug=true; cli::-h=true; "},
        {{"--conf-file", "/y.conf"}, "cli::--conf-file=\"/y.conf\"; "},
        {{"--conf-file", "--debug"}, "cli::--conf-file=\"--debug\"; "},
        {{"--log-file=/tmp/a=b.log"}, "cli::--log-file=\"/tmp/a=b.log\"; "},
        {{"--conf-file=a", "--conf-file=b"}, "cli::--conf-file=\"b\"; "},
        {{"-hV", "-?"}, "cli::-?=true; cli::-V=true; cli::-h=true; "},
        {{"--deb"}, "cli::--debug=true; "},
        {{"--help"}, "cli::--help=true; "},
        {{"--", "--bogus", "-x"}, ""},
        {{"-", "plain"}, ""},
        {{"--conf-file="}, "error"},
        {{"--conf-file"}, "error"},
        {{"--conf-file", ""}, "error"},
        {{"--bogus"}, "error"},
        {{"-x"}, "error"},
        {{"--debug=1"}, "error"},
        {{"--s"}, "error"},
        {{"--"}, ""},
    };
    qzCfgData cfg;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        if (c.expected == "error") {
            EXPECT_THROW(cfg.add_cli(c.args, "h?V", longs), cCliError);
            continue;
        }
        // Each successful call replaces the cli source, so options of the earlier cases do not
        // show up in this one.
        cfg.add_cli(c.args, "h?V", longs);
        // The keys asked for include two that are not allowed, "--bogus" and "-x"; the case with
        // "--" in front of them shows that they are not stored.
        cOptionMap got;
        for (const auto& key : {"--debug", "--conf-file", "--log-file", "--help", "-h", "-V", "-?", "--bogus", "-x"})
            if (auto v = cfg.get(std::nullopt, key, {{"cli"}}); std::holds_alternative<cCfgValue>(v))
                got[std::string("cli::") + key] = std::get<cCfgValue>(v);
        EXPECT_EQ(show(got), c.expected);
    }

    // Short options may take values too; the message names the option.
    cfg.add_cli({"-p5432", "-u", "doc"}, "p:u:", {});
    EXPECT_EQ(cfg.get_text(std::nullopt, "-p", {{"cli"}}), "5432");
    EXPECT_EQ(cfg.get_text(std::nullopt, "-u", {{"cli"}}), "doc");
    try {
        cfg.add_cli({"--conf-file="}, "", longs);
        ADD_FAILURE();
    } catch (const cCliError& e) {
        EXPECT_NE(std::string(e.what()).find("--conf-file"), std::string::npos);
    }
}

TEST(qzCfg2, ReadersWhileSourcesChange)
{
    cTempDir dir;
    qzLog2::open_file(dir / "cfg.log");  // the overriding warnings go there
    // Added before the threads start, so that the readers find the source from their first lookup
    // on.
    add_source("busy", "[g]\nv = 0\n");
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            // Each reader has its own handle, but they work on the same shared state that the main
            // thread is changing.
            qzCfgData cfg;
            for (int i = 0; i < 20000; ++i) {
                auto v = cfg.get_text("g", "v", {{"busy"}});
                // The values written are the digits 0 to 9, from i % 10. An absent option or a
                // text of another length would mean that a reader saw the source while it was
                // being replaced.
                if (!v || v->size() != 1) ++bad;
            }
        });
    // Adding a source under a known name replaces it, and a reader must see either the old or the
    // new content, with no gap between.
    for (int i = 0; i < 300; ++i) add_source("busy", fmt::format("[g]\nv = {}\n", i % 10));
    for (auto& r : readers) r.join();
    // Compared after the joins, when no reader can still add to the count.
    EXPECT_EQ(bad, 0);
    qzCfgData().remove_source("busy");
}
