// The shipped German catalog as the client's protected translation takes it:
// every text translated (no fuzzy guess), every placeholder and accelerator
// of the original kept, so that no translation is refused at run time.
#include "qzI18N.hpp"
#include "qzTestSourceRoot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct cEntry {
    std::string msgid;
    std::string msgstr;
    bool fuzzy = false;
    // Number of the msgid line, counted from 1, for the failure message.
    int line = 0;
};

// The body of one quoted PO string, its escapes resolved.
std::string unquote(std::string_view s)
{
    // Looks for the outer quotes, so a whole line such as msgid "Save" can be passed with its
    // keyword.
    const auto first = s.find('"');
    const auto last = s.rfind('"');
    std::string out;
    if (first == std::string_view::npos || last <= first) return out;
    for (std::size_t i = first + 1; i < last; ++i) {
        // A backslash directly before the closing quote has nothing to escape and is kept as it
        // is.
        if (s[i] != '\\' || i + 1 >= last) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        // An escape other than \n and \t gives the character itself, which covers \" and \\.
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// The entries of a catalog without plural forms (the program has none).
std::vector<cEntry> parse_po(std::istream& in)
{
    std::vector<cEntry> entries;
    cEntry cur;
    // The string that a continuation line extends, msgid or msgstr of cur; null while no entry is
    // open. It stays valid when finish resets cur, because cur is assigned to and not replaced.
    std::string* field = nullptr;
    bool flagged_fuzzy = false;
    int number = 0;
    auto finish = [&] {
        if (field != nullptr) entries.push_back(cur);
        cur = {};
        field = nullptr;
        flagged_fuzzy = false;
    };
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.starts_with("#~")) continue;  // obsolete
        if (line.starts_with("#,")) {
            // A flag line belongs to the entry after it, so the open one is closed first. The
            // order matters: finish clears flagged_fuzzy and would wipe a flag set before it.
            if (field != nullptr) finish();
            flagged_fuzzy = line.find("fuzzy") != std::string::npos;
        } else if (line.starts_with("msgid ")) {
            // After a flag line the entry is already closed and field is null, so finish is
            // skipped here and the flag survives until it is copied into cur.
            if (field != nullptr) finish();
            cur.fuzzy = flagged_fuzzy;
            cur.line = number;
            cur.msgid = unquote(line);
            field = &cur.msgid;
        } else if (line.starts_with("msgstr ")) {
            cur.msgstr = unquote(line);
            field = &cur.msgstr;
        } else if (line.starts_with("\"") && field != nullptr) {
            *field += unquote(line);
        }
    }
    // The last entry has no following line that would close it.
    finish();
    return entries;
}

// Single "&" marks an accelerator; "&&" is a literal ampersand.
int accelerators(std::string_view s)
{
    // Pairs are taken from the left: in "&&&Help" the first two are a literal ampersand and the
    // third counts, giving 1.
    int n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') continue;
        if (i + 1 < s.size() && s[i + 1] == '&') {
            ++i;
            continue;
        }
        ++n;
    }
    return n;
}

// What the catalog check reports of one entry; empty when it is fine.
std::string fault(const cEntry& e)
{
    // The first fault found is the one reported, so a fuzzy entry is named as such even if its
    // placeholders differ too.
    if (e.msgid.empty()) return {};  // the header
    if (e.fuzzy) return "fuzzy";
    if (e.msgstr.empty()) return "untranslated";
    // Uses the client's own check: if anything but msgstr itself comes back, the translation
    // counts as refused.
    if (qzI18N::checked_translation(e.msgid, e.msgstr) != e.msgstr) return "placeholders differ";
    if (accelerators(e.msgid) != accelerators(e.msgstr)) return "accelerators differ";
    return {};
}

std::vector<std::string> faults_of(std::istream& in)
{
    std::vector<std::string> out;
    for (const auto& e : parse_po(in))
        if (auto f = fault(e); !f.empty()) out.push_back(f + ": " + e.msgid);
    return out;
}

TEST(Catalog, EachKindOfBrokenEntryIsReported)
{
    struct cCase {
        const char* entry;
        const char* expected;  // empty: no fault
    };
    // The good entries come first and include a text split over several lines; the broken ones
    // each have a single fault, so the expected list has exactly one element.
    const cCase cases[] = {
        {"msgid \"Save\"\nmsgstr \"Speichern\"\n", ""},
        {"msgid \"Patient %(name)s\"\nmsgstr \"Patient %(name)s\"\n", ""},
        {"msgid \"Tom && Jerry\"\nmsgstr \"Tom && Jerry\"\n", ""},
        {"msgid \"\"\n\"two \"\n\"lines\"\nmsgstr \"\"\n\"zwei \"\n\"Zeilen\"\n", ""},
        {"#, fuzzy\nmsgid \"Close\"\nmsgstr \"Schließen\"\n", "fuzzy: Close"},
        {"msgid \"Close\"\nmsgstr \"\"\n", "untranslated: Close"},
        {"msgid \"Delete %s ?\"\nmsgstr \"Wirklich löschen?\"\n", "placeholders differ: Delete %s ?"},
        {"msgid \"Dear %(name)s\"\nmsgstr \"Liebe(r) %(nam)s\"\n", "placeholders differ: Dear %(name)s"},
        {"msgid \"&Help\"\nmsgstr \"Hilfe\"\n", "accelerators differ: &Help"},
        {"msgid \"&Help\"\nmsgstr \"&Hil&fe\"\n", "accelerators differ: &Help"},
    };
    for (const auto& c : cases) {
        // Each case follows a catalog header, whose empty msgid makes fault pass over it.
        std::istringstream in(std::string("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n") +
                              c.entry);
        const auto faults = faults_of(in);
        if (*c.expected == '\0')
            EXPECT_TRUE(faults.empty()) << c.entry << " -> " << (faults.empty() ? "" : faults.front());
        else
            EXPECT_EQ(faults, std::vector<std::string>{c.expected}) << c.entry;
    }
}

TEST(Catalog, TheGermanCatalogTranslatesEveryTextAsTheProtectedTranslationTakesIt)
{
    std::ifstream in(qz_test_source_root() / "po" / "de.po");
    ASSERT_TRUE(in) << "po/de.po not found";
    const auto entries = parse_po(in);
    // Without this a parse that stopped early would pass, since the loop below would have little
    // or nothing to check.
    EXPECT_GT(entries.size(), 2000u) << "the catalog was not read whole";
    for (const auto& e : entries)
        if (auto f = fault(e); !f.empty()) ADD_FAILURE() << "po/de.po line " << e.line << ": " << f << ": " << e.msgid;

}

}  // namespace
