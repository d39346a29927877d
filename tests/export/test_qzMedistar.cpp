// The Medistar import file: the bytes (code page 437, CR LF, 64 columns,
// a marker for every category asked for, notes by clinical time), the copy
// into every installation found, and a copy that fails: reported, with the
// previous import file left as it was.

#include "test_qzEMRSupport.hpp"

#include "qzMedistar.hpp"
#include "qzPersonPatient.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using qzMedistar::cMedistarSOAPExporter;

// Exports the notes of one encounter and compares the result byte for byte, which is why files are
// read in binary mode here. make_record() sets the patient and encounter that the exporter calls
// need, and expected_bytes() is the output for exactly that record, so the two have to change
// together. install() creates the directories in which the export finds installations, so it has
// to run before it. cReadOnly blocks one of them for the length of a scope, to show what a failed
// copy leaves behind.
std::string read_bytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MedistarEncoding, Cp437KeepsUmlautsAndReplacesTheRest)
{
    // Each character gives one byte, whatever its length in UTF-8: the three bytes of the euro
    // sign become a single question mark, and so does a lone byte that is not UTF-8.
    const struct {
        const char* utf8;
        const char* cp437;
    } cases[] = {
        {"plain ASCII 123", "plain ASCII 123"},
        {"\u00e4\u00f6\u00fc\u00df", "\x84\x94\x81\xe1"},
        {"\u00c4\u00d6\u00dc", "\x8e\x99\x9a"},
        {"\u00b0 \u00b5 \u00bd", "\xf8 \xe6 \xab"},
        {"\u20ac \u2026 \u00ff", "? ? \x98"},
        {"bad \xff byte", "bad ? byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(qzMedistar::to_cp437(c.utf8), c.cp437) << c.utf8;
}

// The paths cannot be changed while it lives, for root too: neither new
// files in a directory nor new content in a file.
class cReadOnly {
public:
    // effective() expects the directory first and a file in it second.
    explicit cReadOnly(std::vector<fs::path> paths) : m_paths(std::move(paths))
    {
        for (const auto& p : m_paths) {
            // The directory keeps its execute bit, without which the file in it could not be
            // reached by path.
            fs::permissions(p, fs::is_directory(p) ? fs::perms::owner_read | fs::perms::owner_exec
                                                   : fs::perms::owner_read);
            // Root is not held by permission bits, so it needs the immutable flag as well. The
            // flag comes after the permissions, because an immutable file refuses a change of
            // mode.
            if (::geteuid() == 0) set_immutable(p, true);
        }
    }
    // Undoes the steps in reverse, the flag before the mode. It sets fixed owner rights and does
    // not bring back the earlier ones.
    ~cReadOnly()
    {
        for (const auto& p : m_paths) {
            if (::geteuid() == 0) set_immutable(p, false);
            fs::permissions(p, fs::is_directory(p) ? fs::perms::owner_all
                                                   : fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    // A copy's destructor would unlock the paths while the original still counts on them.
    cReadOnly(const cReadOnly&) = delete;
    cReadOnly& operator=(const cReadOnly&) = delete;
    // Whether neither a new file in the first (a directory) nor a write to
    // the second (a file in it) gets through.
    bool effective() const
    {
        const fs::path probe = m_paths.at(0) / "probe";
        if (std::FILE* f = std::fopen(probe.c_str(), "w")) {
            std::fclose(f);
            fs::remove(probe);
            return false;
        }
        // Append mode leaves the content as it is, should the open succeed after all.
        if (std::FILE* f = std::fopen(m_paths.at(1).c_str(), "a")) {
            std::fclose(f);
            return false;
        }
        return true;
    }

private:
    // Failures are passed over: where the file system has no such flag, only the permissions are
    // left, and effective() tells whether that is enough.
    static void set_immutable(const fs::path& p, bool on)
    {
        int fd = ::open(p.c_str(), O_RDONLY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // Changes the one bit in the flags just read, so the file's other attributes survive.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    std::vector<fs::path> m_paths;
};

class Medistar : public qzEMRTest::cEMRFixture {
protected:
    void note_at(std::int64_t enc, std::int64_t epi, const std::optional<std::string>& cat, const std::string& text,
                 const std::string& when)
    {
        dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when) "
            "VALUES ($1, $2, $3, $4, $5)",
            {std::to_string(enc), std::to_string(epi), cat, text, when});
    }
    // A patient whose encounter holds notes in category p only (and an
    // administrative note, which the format has no place for).
    void make_record()
    {
        _patient = std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(
            add_person("Anna Maria", "van Berg", "f", "1980-05-01 11:11:11+00")));
        _encounter = add_encounter(_patient->ID());
        const auto epi = add_episode(_encounter, "nausea");
        std::string words;
        // Twenty words make 99 characters. Thirteen of them with their spaces fill exactly 64
        // columns, so the expected text has a line of 13 words, the longest allowed, and one of 7.
        for (int i = 0; i < 20; ++i) words += (i ? " " : "") + std::string("Wort");
        // Inserted ahead of the note of 09:00, which has to come out first.
        note_at(_encounter, epi, "p", "M\u00fcller: \u00dcbelkeit, \u00df, \u20ac", "2024-03-04 10:00+00");
        note_at(_encounter, epi, "p", "zweite\nZeile", "2024-03-04 09:00+00");
        note_at(_encounter, epi, "p", words, "2024-03-04 11:00+00");
        note_at(_encounter, epi, std::nullopt, "administrative", "2024-03-04 09:30+00");
        // Another encounter's note stays out.
        note_at(add_encounter(_patient->ID()), epi, "s", "elsewhere", "2024-03-04 09:00+00");
    }
    static std::string expected_bytes()
    {
        // The markers of the empty categories stand there all the same. The literal is split after
        // \x9a because "be" are hex digits too and would be read as part of the escape.
        return "*MDS*\r\n*MDO*\r\n*MDA*\r\n*MDP*\r\n"
               "zweite\r\nZeile\r\n"
               "M\x81ller: \x9a" "belkeit, \xe1, ?\r\n"
               "Wort Wort Wort Wort Wort Wort Wort Wort Wort Wort Wort Wort Wort\r\n"
               "Wort Wort Wort Wort Wort Wort Wort\r\n";
    }
    // Follows Wine's layout, where every drive letter is an entry in dosdevices. The directory
    // starts without an import file.
    fs::path install(char drive)
    {
        auto dir = _home / ".wine" / "dosdevices" / (std::string(1, drive) + ":") / "medistar" / "inst";
        fs::create_directories(dir);
        return dir;
    }
    std::shared_ptr<qzPerson::cIdentity> _patient;
    std::int64_t _encounter = 0;
};

TEST_F(Medistar, NotesOfTheEncounterInTheImportFormat)
{
    make_record();
    std::ostringstream out;
    EXPECT_TRUE(cMedistarSOAPExporter(_patient).export_notes(out, _encounter));
    EXPECT_EQ(out.str(), expected_bytes());

    // The categories asked for, in the order asked.
    std::ostringstream two;
    cMedistarSOAPExporter(_patient).export_notes(two, _encounter, "ps");
    // Dropping the three leading markers leaves the p section; the s marker then follows it with
    // nothing below, as the only s note belongs to another encounter.
    EXPECT_EQ(two.str(), expected_bytes().substr(std::string("*MDS*\r\n*MDO*\r\n*MDA*\r\n").size()) + "*MDS*\r\n");
}

TEST_F(Medistar, FileAndEveryInstallationGetTheSameBytes)
{
    make_record();
    const auto d = install('d'), e = install('e');
    // No file name is given, so the export chooses one in its default directory.
    auto result = cMedistarSOAPExporter(_patient).export_to_file(_encounter, {.export_to_import_file = true});
    ASSERT_TRUE(result.ok()) << result.message();
    const auto& file = result.value();
    EXPECT_EQ(file.parent_path(), _home / "quorel" / "export");
    EXPECT_TRUE(file.filename().string().starts_with("Medistar-MD-")) << file;
    // Spaces become a hyphen in the last name and an underscore in the first names. What stands
    // between the prefix and this ending is not checked.
    EXPECT_TRUE(file.filename().string().ends_with("-van-Berg-Anna_Maria-1980-05-01.txt")) << file;
    EXPECT_EQ(read_bytes(file), expected_bytes());
    EXPECT_EQ(read_bytes(d / "soap.txt"), expected_bytes());
    EXPECT_EQ(read_bytes(e / "soap.txt"), expected_bytes());
    EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(Medistar, FailedCopyIsReportedAndKeepsThePreviousImportFile)
{
    make_record();
    const auto d = install('d'), e = install('e');
    // The temporary stream closes at the end of the statement, before the file is made read-only.
    std::ofstream(e / "soap.txt") << "previous";
    // Declared outside the block so that the result outlives the lock and is checked after it is
    // lifted.
    std::optional<qzResult::cResult<fs::path>> result;
    {
        // Locking the directory stops a new file beside the old one, and locking the file stops
        // writing into it directly, so the copy fails whichever way it is made.
        cReadOnly ro({e, e / "soap.txt"});
        // The skip returns from the test, and the destructor of ro still unlocks the paths on the
        // way out.
        if (!ro.effective()) GTEST_SKIP() << "cannot make files read-only here";
        result = cMedistarSOAPExporter(_patient).export_to_file(
            _encounter, {.filename = _home / "out.txt", .export_to_import_file = true});
    }
    ASSERT_FALSE(result->ok());
    EXPECT_NE(result->message().find((e / "soap.txt").string()), std::string::npos) << result->message();
    EXPECT_EQ(read_bytes(e / "soap.txt"), "previous");
    // The one entry is soap.txt itself, so the failed copy left no temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(e), fs::directory_iterator()), 1);
    // The other installation and the export file are written all the same.
    EXPECT_EQ(read_bytes(d / "soap.txt"), expected_bytes());
    EXPECT_EQ(read_bytes(_home / "out.txt"), expected_bytes());
}

TEST_F(Medistar, WithoutPatientNothingIsWritten)
{
    ASSERT_FALSE(qzPerson::qzCurrentPatient().connected());
    // The encounter number is arbitrary: the refusal has to name the missing patient, not the
    // encounter.
    auto result = cMedistarSOAPExporter().export_to_file(1, {.filename = _home / "out.txt"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "no active patient");
    EXPECT_FALSE(fs::exists(_home / "out.txt"));
}

}  // namespace
