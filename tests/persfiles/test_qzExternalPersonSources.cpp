// The external sources a practice configures: which files each loader
// reads with which options and labels, and that a bad file is reported and
// skipped while the others still load.

#include "persfiles_support.hpp"

#include "qzExternalPersonSources.hpp"
#include "qzKVK.hpp"
#include "qzTestBroker.hpp"
#include "qzXdtObjects.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

using namespace qzPersFilesTest;
namespace src = qzExternalPersonSources;

namespace qzExternalPersonSources_test {

// Runs the loaders on files laid out in a scratch directory, with the configuration added as ini
// text, and checks the records they return together with the messages they report. configure()
// adds a named configuration source, options() points the loaders at the scratch directory and
// sends each report into _boxes, and labels() turns the records into lines that can be compared.
// Take builds on this and follows a person from a record to the database. Its hooks play the
// user's part, and the event loop must be pumped before a taking can end.
class Sources : public qzPersonTest::cPersonFixture {
protected:
    // The configuration is reached through qzCfgData() and not through the fixture, so a source
    // left behind could reach the next test. Each removal has its own try, so that a throw for one
    // name neither spares the other nor skips the base class's teardown.
    void TearDown() override
    {
        for (const char* source : {"explicit", "user"}) {
            try {
                qzCfg2::qzCfgData().remove_source(source);
            } catch (const std::exception&) {
            }
        }
        qzPersonTest::cPersonFixture::TearDown();
    }
    // A test that configures the same source name twice removes the first one before the second
    // call, as the PracSoft test does with "user".
    void configure(const std::string& source, const std::string& ini)
    {
        std::istringstream in(ini);
        qzCfg2::qzCfgData().add_stream_source(source, in);
    }
    // The options with a reporter that notes every box.
    src::cSourceOptions options()
    {
        src::cSourceOptions o;
        // No drive is searched unless a test sets its own roots, so what is mounted on the machine
        // can't add records.
        o.drive_roots = {};
        // Only the path is set here. The directory exists once a test or card_record() creates it.
        o.kvk_spool_dir = _dir / "spool";
        // Both reporters capture the fixture, so the options must not be used after the test has
        // ended.
        o.reporter.info = [this](const std::string& caption, const std::string& text) {
            _boxes.push_back("info: " + caption + ": " + text);
        };
        o.reporter.error = [this](const std::string& caption, const std::string& text) {
            _boxes.push_back("error: " + caption + ": " + text);
        };
        return o;
    }
    // Gives for example "KVK: Hans Kartmann". The order of the records is kept, so comparing the
    // result checks the order of loading as well.
    std::vector<std::string> labels(const std::vector<src::cSourceRecord>& records)
    {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.source + ": " + r.dto->firstnames + " " + r.dto->lastnames);
        return out;
    }
    cScratchDir _dir;
    // Messages in the order reported, starting with "info: " or "error: ". Nothing here empties it
    // between two calls, so a test with several takings looks at back().
    std::vector<std::string> _boxes;
};

}  // namespace qzExternalPersonSources_test
using namespace qzExternalPersonSources_test;

TEST_F(Sources, XdtProfilesWithTheirOptionsAndLabels)
{
    // This tree stands for a drive root, searched because the test puts _dir / "c" into
    // drive_roots. The 07 of BDT07.tmp comes back in the label "MCS/Isynet 07".
    fs::create_directories(_dir / "c" / "Winacs" / "TEMP");
    fs::copy_file(fixture("gdt_plain_ascii.gdt"), _dir / "c" / "Winacs" / "TEMP" / "BDT07.tmp");
    // The third line announces a length of 013 for field 3102, but the data stops after "Ev", nine
    // characters in and with no line end. The report must name that line and field.
    spit(_dir / "cut.gdt", "01380006301\r\n0143101Lang\r\n0133102Ev");
    // Six profiles are listed. Device and Label load, while Broken, Cut and Gone each give one
    // message. NoFile has no section of its own and must give neither a record nor a message,
    // which the count of three boxes proves.
    configure("explicit", "[workplace]\nXDT profiles = $XDT profiles$\nDevice\nLabel\nNoFile\nBroken\nCut\nGone\n"
                          "$XDT profiles$\n"
                          "[XDT profile Device]\nfilename = " + fixture("gdt6301_cp437.gdt").string() + "\n"
                          "[XDT profile Label]\nfilename = " + fixture("gdt_dob_iso.gdt").string() + "\n"
                          "source = Praxis Nord\nencoding = ascii\nDOB format = %Y%m%d\n"
                          "[XDT profile Broken]\nfilename = " + fixture("gdt_no_firstname.gdt").string() + "\n"
                          "[XDT profile Cut]\nfilename = " + (_dir / "cut.gdt").string() + "\n"
                          "[XDT profile Gone]\nfilename = " + (_dir / "missing.gdt").string() + "\n");
    auto o = options();
    o.drive_roots = {_dir / "c"};
    const auto records = src::load_persons_from_xdt(o);
    // MCS/Isynet first; a profile without source shows the file's own (8316).
    EXPECT_EQ(labels(records), (std::vector<std::string>{"MCS/Isynet 07: Anna Meier", "EKG_DEV1: Jürgen Müller",
                                                         "Praxis Nord: Eva Lang"}));
    ASSERT_EQ(_boxes.size(), 3u);
    // Compared whole, so this message must end after the path. The one for the cut file goes on
    // with the reason, which is why only its beginning is compared.
    EXPECT_EQ(_boxes[0], "error: Activating xDT patient: Cannot load patient from BDT file\n\n [" +
                             fixture("gdt_no_firstname.gdt").string() + "]");
    // A file that is at fault itself says what is wrong with it.
    EXPECT_EQ(_boxes[1].rfind("error: Activating xDT patient: Cannot load patient from BDT file\n\n [" +
                                  (_dir / "cut.gdt").string() + "]\n\n",
                              0),
              0u)
        << _boxes[1];
    EXPECT_NE(_boxes[1].find("ends inside line 3 (field 3102)"), std::string::npos) << _boxes[1];
    // A missing file is reported as info and not as an error, unlike the two files that exist but
    // don't load.
    EXPECT_EQ(_boxes[2], "info: Activating xDT patient: Cannot access BDT file\n\n [" + (_dir / "missing.gdt").string() +
                             "]\n\nto import patient.\n\nPlease check your configuration.");
    // The records keep their kind: a card's or an xDT record's own fields.
    EXPECT_EQ(records[1].dto->read_field("street"), qzValue::cValue("Hauptstraße 12a"));
}

TEST_F(Sources, PracSoftCardsAndMsva)
{
    fs::create_directories(_dir / "d" / "MDW2");
    fs::copy_file(fixture("PATIENTS.IN"), _dir / "d" / "MDW2" / "PATIENTS.IN");
    fs::create_directories(_dir / "spool");
    // One readable card and one without any "tag: value" line. The second must vanish without a
    // message, as the only box expected below belongs to the MSVA file.
    fs::copy_file(fixture("KVK-0001.dat"), _dir / "spool" / "KVK-1.dat");
    spit(_dir / "spool" / "KVK-2.dat", "not a card\n");
    // Eight characters are swapped for eight, so the line stays 220 long. Read as year, month and
    // day, 19701399 has month 13 and is no date.
    spit(_dir / "bad.txt", std::string(220, 'x').replace(65, 8, "19701399") + "\r\n");
    // The bad MSVA file is listed before the good one, so the good one loads only if the loader
    // goes on after a failure. PATIENTS.IN is configured here and also lies on the drive, so its
    // two persons are expected twice, under different labels.
    configure("user", "[AU PracSoft PATIENTS.IN]\nsource = PracSoft Praxis\nfilename = " +
                          fixture("PATIENTS.IN").string() + "\n"
                          "[CA Medical Manager MSVA]\nfilename = $filename$\n" + (_dir / "bad.txt").string() + "\n" +
                          fixture("MSVAEX30.TXT").string() + "\n$filename$\n");
    auto o = options();
    o.drive_roots = {_dir / "d"};
    const auto all = src::load_persons_from_external_sources(o);
    // The order is part of the check: PracSoft from the drive, PracSoft as configured, cards, then
    // MSVA. The deletion below relies on it, as the card is at index 4 after four PracSoft
    // records.
    EXPECT_EQ(labels(all), (std::vector<std::string>{
                               "PracSoft (AU): drive " + (_dir / "d").string() + ": Mary jane O'brien",
                               "PracSoft (AU): drive " + (_dir / "d").string() + ": Van Nguyen",
                               "PracSoft Praxis: Mary jane O'brien", "PracSoft Praxis: Van Nguyen",
                               "KVK: Hans Kartmann", "Med.Manager/CA: John allen Ja Smith", "Med.Manager/CA: Marie Tremblay"}))
        << "the unparsable card and the bad MSVA file are skipped";
    ASSERT_EQ(_boxes.size(), 1u);
    EXPECT_EQ(_boxes[0], "error: Activating MSVA patient: Cannot load patient from Medical Manager MSVA file\n\n [" +
                             (_dir / "bad.txt").string() + "]");
    // A card record deletes its spool file once taken.
    all[4].dto->delete_from_source();
    EXPECT_FALSE(fs::exists(_dir / "spool" / "KVK-1.dat"));

    // Without a configured PracSoft source no configured file is read.
    qzCfg2::qzCfgData().remove_source("user");
    // The file is the one that loaded above, but the section now lacks its source entry. The drive
    // roots are emptied as well, since the copy under MDW2 would otherwise still be found.
    configure("user", "[AU PracSoft PATIENTS.IN]\nfilename = " + fixture("PATIENTS.IN").string() + "\n");
    o.drive_roots = {};
    EXPECT_TRUE(src::load_persons_from_pracsoft_au(o).empty());
    EXPECT_TRUE(src::load_persons_from_ca_msva(o).empty());
}

// Only a "~" that stands alone or before a slash is replaced. "~other/x" is not looked up as
// another user's home but taken as a relative path and made absolute from the current directory.
TEST(SourcesPaths, TildeIsTheHomeDirectory)
{
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(src::expand_user_path("~/spool"), fs::path(home) / "spool");
    EXPECT_EQ(src::expand_user_path("~"), fs::path(home));
    EXPECT_EQ(src::expand_user_path("/var/spool/kvkd/"), fs::path("/var/spool/kvkd/"));
    EXPECT_EQ(src::expand_user_path("~other/x"), fs::current_path() / "~other/x");
}

// ---- taking a person -------------------------------------------------------------------

namespace qzExternalPersonSources_test {

// The hooks answer at once from the _choice and _works members and note each question in _asked,
// so a test sets the answers first and then reads which questions came, in which order.
class Take : public Sources {
protected:
    // Each card in a test needs a new name: copy_file throws when the target exists, and a card
    // that was not taken is still in the spool.
    src::cSourceRecord card_record(const std::string& as)
    {
        fs::create_directories(_dir / "spool");
        fs::copy_file(fixture("KVK-0001.dat"), _dir / "spool" / as);
        return {std::make_shared<qzKVK::cDTO_KVK>(_dir / "spool" / as), "KVK"};
    }
    src::cSourceRecord xdt_record(const std::string& name)
    {
        return {std::make_shared<qzXdtObjects::cDTO_xdt>(qzXdtObjects::read_person_from_xdt(fixture(name))), "xDT"};
    }
    // Options that note what the GUI was asked.
    src::cTakeOptions take_options()
    {
        src::cTakeOptions o;
        o.sources = options();
        // The answer is an index into the records offered. An empty one means that the user
        // cancelled.
        o.pick_record = [this](const std::vector<src::cSourceRecord>& records) -> std::optional<std::size_t> {
            _asked.push_back("pick record of " + std::to_string(records.size()));
            return _record_choice;
        };
        o.pick_person = [this](std::vector<qzPerson::cIdentity>& persons) -> std::optional<std::size_t> {
            _asked.push_back("pick person of " + std::to_string(persons.size()));
            return _person_choice;
        };
        // With _answer_later set the answer is kept in _later and the taking stays open until the
        // test calls it. Otherwise the answer is given from inside this call.
        o.activate = [this](const qzPerson::cIdentity& person, std::function<void(bool)> answer) {
            _asked.push_back("activate " + std::to_string(person.ID()));
            if (_answer_later)
                _later = std::move(answer);
            else
                answer(_activation_works);
        };
        o.status = [this](const std::string& text, bool beep) {
            _asked.push_back("status: " + text + (beep ? " (beep)" : ""));
        };
        return o;
    }
    // Starts a taking; _ended gets what it ends with.
    void take(const std::vector<src::cSourceRecord>& records, const src::cTakeOptions& o)
    {
        // Reset before the start, so that an end reported during the call itself is not wiped out.
        _ended.reset();
        src::take_person_from_records(records, o,
                                      [this](std::optional<qzPerson::cIdentity> person) { _ended = std::move(person); });
    }
    // A taking that ends once its worker steps have answered.
    std::optional<qzPerson::cIdentity> take_now(const std::vector<src::cSourceRecord>& records,
                                                const src::cTakeOptions& o)
    {
        // An empty result means that the taking ended without a person. A timeout returns the same
        // but also fails the test, so the two can't be confused.
        take(records, o);
        EXPECT_TRUE(qzTestBroker::pump_until([this] { return _ended.has_value(); })) << "the taking did not end";
        return _ended ? *_ended : std::nullopt;
    }
    // The inner optional is empty when the taking ended without a person, so a test checks first
    // _ended and then *_ended.
    std::optional<std::optional<qzPerson::cIdentity>> _ended;  // none: not ended
    std::optional<std::size_t> _record_choice = 0;
    bool _answer_later = false;
    std::function<void(bool)> _later;
    std::optional<std::size_t> _person_choice = 0;
    bool _activation_works = true;
    std::vector<std::string> _asked;
};

}  // namespace qzExternalPersonSources_test
using namespace qzExternalPersonSources_test;

TEST_F(Take, NothingToTakeOrTheActivePatientAlready)
{
    auto o = take_options();
    EXPECT_FALSE(take_now({}, o));
    EXPECT_EQ(_asked, std::vector<std::string>{"status: No patients found in external sources. (beep)"});

    const auto pk = add_person("Jürgen", "Müller", "m", "1970-02-01 11:11:11+01");
    o.active_patient = [pk] { return std::optional<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pk)); };
    _asked.clear();
    EXPECT_FALSE(take_now({xdt_record("gdt6301_cp437.gdt")}, o));
    EXPECT_EQ(_asked, std::vector<std::string>{"status: The only external patient is already active in Quorel."});

    // Without a date of birth the record is never compared: it is offered.
    _asked.clear();
    // The offer is cancelled here, so the question itself is the only entry expected.
    _record_choice = std::nullopt;
    EXPECT_FALSE(take_now({xdt_record("gdt_bad_lines.gdt")}, o));
    EXPECT_EQ(_asked, std::vector<std::string>{"pick record of 1"});
}

TEST_F(Take, ACardIsTakenWholeOrNotAtAll)
{
    const auto persons_before = count("SELECT count(*) FROM dem.identity");
    auto o = take_options();
    o.activate_immediately = true;

    // Cancelled: nothing created, the card stays for the next time.
    _record_choice = std::nullopt;
    EXPECT_FALSE(take_now({xdt_record("gdt_plain_ascii.gdt"), card_record("KVK-1.dat")}, o));
    EXPECT_TRUE(fs::exists(_dir / "spool" / "KVK-1.dat"));
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), persons_before);

    // Activation refused: told, and the card stays.
    _record_choice = 1;
    _activation_works = false;
    _asked.clear();
    EXPECT_FALSE(take_now({xdt_record("gdt_plain_ascii.gdt"), card_record("KVK-2.dat")}, o));
    EXPECT_TRUE(fs::exists(_dir / "spool" / "KVK-2.dat"));
    ASSERT_FALSE(_boxes.empty());
    EXPECT_NE(_boxes.back().find("Cannot activate patient:\n\nHans Kartmann ()"), std::string::npos) << _boxes.back();

    // Taken: the person made once, activated, with the card's data; the
    // spool file gone.
    _activation_works = true;
    _asked.clear();
    auto taken = take_now({xdt_record("gdt_plain_ascii.gdt"), card_record("KVK-3.dat")}, o);
    ASSERT_TRUE(taken);
    // No "pick person" entry: the person left by the refused taking is the single match and is
    // used without a question.
    EXPECT_EQ(_asked, (std::vector<std::string>{"pick record of 2", "activate " + std::to_string(taken->ID())}));
    EXPECT_FALSE(fs::exists(_dir / "spool" / "KVK-3.dat"));
    // The insuree number read from the card must be stored exactly once, although this is the
    // second taking that chose a card for this person.
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_external_ids4identity WHERE pk_identity = $1 AND value = '1234567890'",
                    {std::to_string(taken->ID())}),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_pat_addresses WHERE pk_identity = $1 AND number = '12a'",
                    {std::to_string(taken->ID())}),
              1);
    // The refused activation had created the person already; it is found
    // again, not made a third time.
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), persons_before + 1);
}

// The activation answers later (it opens the record on a worker): the card
// is taken only then, and one whose answer never comes stays.
TEST_F(Take, ACardWaitsForItsActivationsAnswer)
{
    auto o = take_options();
    o.activate_immediately = true;
    _record_choice = 1;
    _answer_later = true;

    take({xdt_record("gdt_plain_ascii.gdt"), card_record("KVK-4.dat")}, o);
    ASSERT_TRUE(qzTestBroker::pump_until([this] { return static_cast<bool>(_later); }));
    EXPECT_FALSE(_ended) << "ended before the activation answered";
    EXPECT_TRUE(fs::exists(_dir / "spool" / "KVK-4.dat"));
    _later(true);
    ASSERT_TRUE(qzTestBroker::pump_until([this] { return _ended.has_value(); }));
    ASSERT_TRUE(*_ended) << "the person taken";
    EXPECT_FALSE(fs::exists(_dir / "spool" / "KVK-4.dat"));
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_external_ids4identity WHERE pk_identity = $1 AND value = '1234567890'",
                    {std::to_string((*_ended)->ID())}),
              1);

    // Cleared first, or the wait below would be satisfied by the answer function of the first
    // round.
    _later = nullptr;
    take({xdt_record("gdt_plain_ascii.gdt"), card_record("KVK-5.dat")}, o);
    ASSERT_TRUE(qzTestBroker::pump_until([this] { return static_cast<bool>(_later); }));
    _later = nullptr;  // a newer activation superseded it
    EXPECT_FALSE(_ended);
    EXPECT_TRUE(fs::exists(_dir / "spool" / "KVK-5.dat"));
}

TEST_F(Take, SeveralCandidatesAreOffered)
{
    // Both share the name and date of birth of the record and differ only in gender, so both must
    // be offered.
    const auto first = add_person("Anna", "Meier", "f", "1988-07-15 11:11:11+02");
    const auto second = add_person("Anna", "Meier", "m", "1988-07-15 11:11:11+02");
    auto o = take_options();
    o.search_immediately = true;
    std::vector<std::int64_t> offered;
    // Replaces the noting hook and writes nothing to _asked, so an empty _asked shows that no
    // record was asked for.
    o.pick_person = [&](std::vector<qzPerson::cIdentity>& persons) -> std::optional<std::size_t> {
        for (const auto& p : persons) offered.push_back(p.ID());
        return _person_choice;
    };
    _person_choice = 1;
    auto taken = take_now({xdt_record("gdt_plain_ascii.gdt")}, o);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(_asked.empty()) << "a single record is taken without asking";
    ASSERT_EQ(offered.size(), 2u);
    // Must come before the sort, which moves the entries of offered. The sort then makes the
    // comparison independent of the order in which the candidates were found.
    EXPECT_EQ(taken->ID(), offered[1]) << "the one chosen";
    std::sort(offered.begin(), offered.end());
    ASSERT_EQ(offered, (std::vector<std::int64_t>{std::min(first, second), std::max(first, second)}));
    _person_choice = std::nullopt;
    EXPECT_FALSE(take_now({xdt_record("gdt_plain_ascii.gdt")}, o)) << "cancelled";
}

// The candidates are searched for while another workstation holds the
// persons' table: the caller is back at once (a window would go on
// answering), and the taking ends once the lock goes.
TEST_F(Take, TheSearchForTheCandidatesDoesNotHoldTheCaller)
{
    auto o = take_options();
    o.search_immediately = true;
    auto holder = _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    qzTestDb::exec(holder.get(), "BEGIN");
    // In PostgreSQL this mode blocks even a plain SELECT, so the search can't get past the table
    // before the COMMIT.
    qzTestDb::exec(holder.get(), "LOCK TABLE dem.identity IN ACCESS EXCLUSIVE MODE");
    std::atomic<bool> released{false};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        // Set before the COMMIT, so a taking that ends because the lock went is sure to see it as
        // true.
        released = true;
        qzTestDb::exec(holder.get(), "COMMIT");
    });

    const auto started = std::chrono::steady_clock::now();
    take({xdt_record("gdt_plain_ascii.gdt")}, o);
    const auto returned = std::chrono::steady_clock::now() - started;
    // Two seconds lie well below the four for which the lock is held, so a caller that waited for
    // the lock can't pass.
    EXPECT_LT(returned, std::chrono::seconds(2)) << "the caller waited for the lock";
    EXPECT_FALSE(_ended) << "ended before the lock went";
    EXPECT_TRUE(qzTestBroker::pump_until([this] { return _ended.has_value(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(released) << "ended while the table was held";
    // Joined before the first ASSERT that follows the start of the thread. An ASSERT returns at
    // once when it fails, and destroying a thread not yet joined ends the whole program.
    release.join();
    ASSERT_TRUE(_ended);
    EXPECT_TRUE(*_ended) << "the person taken once the lock went";
}

// The caller gave up (its window went, the user searched anew) while the
// candidates were being searched for: nothing more is asked or told.
TEST_F(Take, ATakingGivenUpMeanwhileEndsWithoutAWord)
{
    const auto persons_before = count("SELECT count(*) FROM dem.identity");
    auto o = take_options();
    o.activate_immediately = true;
    _record_choice = 1;
    bool gave_up = false;
    // Captured by reference, so the taking sees the change made after take() has returned.
    o.given_up = [&gave_up] { return gave_up; };
    take({xdt_record("gdt_plain_ascii.gdt"), card_record("KVK-6.dat")}, o);
    gave_up = true;
    // Drops the question about the record, asked before the caller gave up. What is found later
    // was said afterwards.
    _asked.clear();
    // The new person is made on the worker; its answer comes right after.
    ASSERT_TRUE(qzTestBroker::pump_until([&] { return count("SELECT count(*) FROM dem.identity") > persons_before; }));
    // Silence can't be waited for, so the loop runs on for half a second to give an unwanted
    // answer time to show up.
    qzTestBroker::pump_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(_ended) << "a given-up taking answered";
    EXPECT_TRUE(_asked.empty()) << testing::PrintToString(_asked);
    EXPECT_TRUE(_boxes.empty()) << testing::PrintToString(_boxes);
    EXPECT_TRUE(fs::exists(_dir / "spool" / "KVK-6.dat")) << "the card stays for the next time";
}
