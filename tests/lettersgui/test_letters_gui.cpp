// "Write letter" end to end: a letter template of engine O chosen in the
// template list is filled for the active patient by an office of the
// test's own and ends up among the patient's documents. The office starts
// on a worker while the window goes on; where it cannot show windows the
// letter is filed at once; a letter still open when the program ends is
// filed then, on a worker the exit waits for, and the office started for it
// ends.

#include "qzDocsGuiSupport.hpp"
#include "qzGuiTestWaits.hpp"
#include "qzTestGuiThread.hpp"

#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzDocuments.hpp"
#include "qzExitSaves.hpp"
#include "qzForms.hpp"
#include "qzFormsLetters.hpp"
#include "qzFormWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzShellAPI.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <wx/timer.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qzGuiHelpers::from_wx;
using ::testing::HasSubstr;

using tClock = std::chrono::steady_clock;

// A headless office with a private profile, started through `program`;
// the offices the letters started are killed (whole process groups) when
// it goes, and the pipes they leave in /tmp removed.
class cTestOffice {
public:
    cTestOffice(const fs::path& dir, std::string program, std::optional<bool> screen_windows = std::nullopt)
        : m_profile_url("file://" + (dir / "profile").string())
    {
        fs::create_directories(dir / "profile");
        qzForms::set_ooo_start_options({.program = std::move(program),
                                        .extra_args = {"--headless", "-env:UserInstallation=" + m_profile_url},
                                        .settle_time = 180.0,
                                        .screen_windows = screen_windows});
    }
    ~cTestOffice()
    {
        qzForms::set_ooo_start_options({});
        for (int pid : m_pids) ::kill(-pid, SIGKILL);
        for (int pid : m_pids)
            for (int i = 0; i < 500 && ::kill(-pid, 0) == 0; ++i) ::usleep(20000);
        // Its own pipe and its single-instance pipe, named after the MD5 of
        // the profile's URL in UTF-16.
        std::string utf16;
        for (char c : m_profile_url) utf16 += {c, '\0'};
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(utf16.data(), utf16.size(), md, &n, EVP_md5(), nullptr);
        std::string hex;
        for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:x}", md[i]);
        const std::string prefix = "/tmp/OSL_PIPE_" + std::to_string(::geteuid()) + "_";
        std::error_code ec;
        fs::remove(prefix + "SingleOfficeIPC_" + hex, ec);
        for (const auto& pipe : m_pipes) fs::remove(prefix + pipe, ec);
    }
    cTestOffice(const cTestOffice&) = delete;
    cTestOffice& operator=(const cTestOffice&) = delete;

    void track(const qzForms::cOOoLetter& letter)
    {
        if (letter.connection().office_pid) m_pids.insert(*letter.connection().office_pid);
        if (!letter.connection().pipe_name.empty()) m_pipes.insert(letter.connection().pipe_name);
    }

private:
    std::string m_profile_url;
    std::set<int> m_pids;
    std::set<std::string> m_pipes;
};

class cLetterGuiDb : public qzDocsGuiTest::cDocsFixture {
protected:
    // The test fixture's letter, stored as an engine-O template filed
    // under a document type of its own.
    void store_letter_template(const std::string& instance_type)
    {
        qzTestGuiThread::cNotTheGuiThread prepare;  // as the template manager stored it
        const auto type = std::stoll(*dbo("SELECT pk FROM ref.form_types WHERE name = 'letter'"));
        auto t = qzForms::create_form_template(type, "Office letter", "Office letter", owner_connection());
        t.set_engine(std::string("O"));
        t.set_filename(std::optional<std::string>("letter.fodt"));
        t.set_instance_type(std::optional<std::string>(instance_type));
        ASSERT_TRUE(save_as_owner(t));
        ASSERT_TRUE(t.update_template_from_file(fs::path(QZ_LETTERS_DATA_DIR) / "letter_template.fodt",
                                                owner_connection()));
    }
    struct cWritten {
        std::optional<bool> done;
        std::vector<std::string> messages;  // the message boxes shown, answered at once
    };
    // "Write letter" as the menu runs it, the template chosen in its list.
    cWritten write_letter(std::optional<qzForms::cOOoLetter>& letter)
    {
        cWritten written;
        qzGuiTest::cModalDriver dialogs({qzDocsGuiTest::choose_template("Office letter")}, 300000);
        // Asked before the driver: the last hook registered comes first.
        qzDocsGuiTest::cMessageAnswers answers;
        qzFormWidgets::print_doc_from_template(frame(), {.on_done = [&](std::optional<bool> r) { written.done = r; },
                                                         .on_letter_opened = [&](const qzForms::cOOoLetter& l) {
                                                             letter = l;
                                                         }});
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return written.done.has_value(); }, 300000));
        written.messages = answers.texts;
        return written;
    }
    int documents_of(std::int64_t patient, const std::string& type)
    {
        return count("SELECT count(*) FROM blobs.doc_med d JOIN blobs.doc_type t ON t.pk = d.fk_type "
                     "JOIN clin.encounter e ON e.pk = d.fk_encounter WHERE e.fk_patient = $1 AND t.name = $2",
                     {std::to_string(patient), type});
    }
    // The text of the patient's one filed letter.
    std::string filed_text(std::int64_t patient)
    {
        const auto pk = dbo("SELECT d.pk FROM blobs.doc_med d JOIN clin.encounter e ON e.pk = d.fk_encounter "
                            "WHERE e.fk_patient = $1",
                            {std::to_string(patient)});
        if (!pk) return {};
        qzTestGuiThread::cNotTheGuiThread check;  // the test's own read of what was filed
        auto part = qzDocuments::cDocument::load_existing(std::stoll(*pk)).parts().front();
        auto file = part.export_to_file({.filename = _home / "filed.odt"});
        if (!file) return {};
        return qzShellAPI::run_process({"unzip", "-p", file->string(), "content.xml"}, {.capture_stdout = true}).out;
    }
};

TEST_F(cLetterGuiDb, AnOfficeWithoutWindowsFillsAndFilesTheLetterAtOnceWhileTheWindowRuns)
{
    const auto patient = add_person("Erika", "Mustermann", "f", "1970-05-17 11:11:11+00");
    activate(patient);
    const std::string letter_type = "office letter " + std::to_string(patient);
    store_letter_template(letter_type);
    // An office that takes long to start: a window waiting for it would
    // stand still for at least this long.
    constexpr auto slow_start = 15s;
    const fs::path slow_office = bin / "slow-office";
    qzTestFiles::spit(slow_office, fmt::format("#!/bin/sh\nsleep {}\nexec soffice \"$@\"\n", slow_start.count()));
    fs::permissions(slow_office, fs::perms::owner_all);
    cTestOffice office(_home / "office", slow_office.string());

    std::vector<tClock::time_point> ticks;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&ticks](wxTimerEvent&) { ticks.push_back(tClock::now()); });
    std::vector<std::string> statuses;
    auto on_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [&statuses](const qzDispatcher::cStatusText& e) { statuses.push_back(e.msg.value_or("")); },
        {.gui_thread = true});
    std::optional<qzForms::cOOoLetter> letter;
    const auto start = tClock::now();
    timer.Start(10);
    const auto written = write_letter(letter);
    timer.Stop();
    const auto finished = tClock::now();
    ASSERT_TRUE(letter);
    office.track(*letter);
    EXPECT_EQ(written.done, std::optional<bool>(true));
    // The long first start of the office is told while it lasts.
    EXPECT_NE(std::find_if(statuses.begin(), statuses.end(),
                           [](const std::string& s) { return s.starts_with("Starting the office for the letter"); }),
              statuses.end());
    // The user is told why the letter was never shown, and that it went unedited.
    ASSERT_EQ(written.messages.size(), 1u);
    EXPECT_THAT(written.messages[0], HasSubstr("cannot show windows"));
    EXPECT_THAT(written.messages[0], HasSubstr("filed unedited"));
    ASSERT_TRUE(letter->stored_file());
    EXPECT_THAT(written.messages[0], HasSubstr(letter->stored_file()->filename().string()));

    // The timer went on all the while the office started.
    ASSERT_FALSE(ticks.empty());
    EXPECT_GE(finished - start, slow_start);
    auto longest = ticks.front() - start;
    for (std::size_t i = 1; i < ticks.size(); ++i) longest = std::max(longest, ticks[i] - ticks[i - 1]);
    longest = std::max(longest, finished - ticks.back());
    EXPECT_LT(longest, slow_start / 2) << "the window stood still for "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                       << " ms";

    // Filed without being shown, for the patient, and the lock is back.
    EXPECT_FALSE(letter->is_open());
    EXPECT_FALSE(letter->shows_window());
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return documents_of(patient, letter_type) == 1; }, 60000));
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !qzPerson::qzCurrentPatient().locked(); }, 20000));
    EXPECT_THAT(filed_text(patient), HasSubstr("Dear Erika Mustermann, born 1970-05-17."));
    EXPECT_TRUE(qzForms::open_letters().empty());
}

TEST_F(cLetterGuiDb, ALetterStillOpenWhenTheProgramEndsIsFiledAndTheOfficeStartedForItEnds)
{
    const auto patient = add_person("Hans", "Meier", "m", "1961-02-03 11:11:11+00");
    activate(patient);
    const std::string letter_type = "office letter " + std::to_string(patient);
    store_letter_template(letter_type);
    // Taken to show its windows: the letter stays open for the user.
    cTestOffice office(_home / "office", "soffice", true);

    std::optional<qzForms::cOOoLetter> letter;
    const auto written = write_letter(letter);
    ASSERT_TRUE(letter);
    office.track(*letter);
    ASSERT_EQ(written.done, std::optional<bool>(true));
    EXPECT_TRUE(written.messages.empty());
    ASSERT_TRUE(letter->is_open());
    ASSERT_TRUE(letter->connection().office_pid);
    const int office_pid = *letter->connection().office_pid;
    EXPECT_TRUE(qzPerson::qzCurrentPatient().locked());
    EXPECT_EQ(documents_of(patient, letter_type), 0);

    // The program ends while another workstation holds the documents: the
    // letter is filed on a worker, a save the exit waits for while the
    // window goes on; then the letter closes and gives the patient back.
    std::optional<qzGuiTest::cHeldTables> held;
    held.emplace(_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}), "blobs.doc_med",
                 std::chrono::seconds(4));
    qzExitSaves::cRound round([] {});
    qzDispatcher::send(qzDispatcher::cPreExit{});
    round.close_begins();
    EXPECT_EQ(round.running(), std::vector<std::string>{"Letter writer: letters still open"});
    // The turns of the event loop until the lock ends (the office's own
    // work afterwards is not the database's).
    qzGuiTest::cTicks ticks;
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return held->released(); }, 30000));
    ticks.stop();
    EXPECT_FALSE(round.ended()) << "filed before the lock ended: the test shows nothing";
    EXPECT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return round.ended(); }, 60000)) << "the exit would wait for ever";
    held.reset();
    EXPECT_TRUE(round.failures().empty());
    EXPECT_FALSE(letter->is_open());
    EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());
    EXPECT_EQ(documents_of(patient, letter_type), 1);
    EXPECT_THAT(filed_text(patient), HasSubstr("Dear Hans Meier, born 1961-02-03."));
    EXPECT_TRUE(qzForms::open_letters().empty());
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return ::kill(-office_pid, 0) != 0; }, 60000))
        << "the office started for the letter outlives the program";
}

}  // namespace
