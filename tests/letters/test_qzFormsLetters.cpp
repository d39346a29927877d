// Letters filled by a real office over its bridge. Each test runs an office
// of its own (headless, a private profile) and kills it at the end; the
// cases are grouped so that few offices are started.

#include "qzTestBroker.hpp"
#include "qzTestChild.hpp"
#include "qzTestDb.hpp"
#include "test_qzPG2Support.hpp"
#include "qzTestFiles.hpp"
#include "test_qzPersonSupport.hpp"

#include "qzCfg.hpp"
#include "qzDispatcher.hpp"
#include "qzForms.hpp"
#include "qzFormsLetters.hpp"
#include "qzOOoBridge.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using namespace qzForms;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qzFormsLetters_test {

const fs::path k_fixture = fs::path(QZ_LETTERS_DATA_DIR) / "letter_template.fodt";

fs::path make_temp_dir(const std::string& what)
{
    std::string t = (fs::temp_directory_path() / ("qz-letters-" + what + "-XXXXXX")).string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    return t;
}

// The TMPDIR a process was started with.
std::optional<fs::path> tmpdir_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    for (std::string e; std::getline(in, e, '\0');)
        if (e.starts_with("TMPDIR=")) return fs::path(e.substr(7));
    return std::nullopt;
}

// The pipe sockets an office leaves in /tmp when it is killed (its runtime
// puts them there whatever TMPDIR says): the one it accepted on, and its
// single-instance pipe, named after the MD5 of its profile's URL in UTF-16
// (hex digits without leading zeros).
fs::path office_pipe(const std::string& name)
{
    return fs::path("/tmp") / ("OSL_PIPE_" + std::to_string(::geteuid()) + "_" + name);
}
std::string single_instance_pipe_name(const std::string& profile_url)
{
    std::string utf16;
    for (char c : profile_url) utf16 += {c, '\0'};  // the profile's path is ASCII
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(utf16.data(), utf16.size(), md, &n, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:x}", md[i]);
    return "SingleOfficeIPC_" + hex;
}

// A private office profile and working directory; the offices started
// for it are killed (their whole process groups) when it goes, and the
// pipes they leave behind removed.
class cOfficeSandbox {
public:
    cOfficeSandbox() : m_dir(make_temp_dir("office"))
    {
        fs::create_directory(m_dir / "profile");
        // A busy test machine may take a minute to start an office; the
        // wait ends as soon as its pipe answers.
        set_ooo_start_options({.extra_args = {"--headless", "-env:UserInstallation=" + profile_url()},
                               .settle_time = 180.0});
    }
    ~cOfficeSandbox()
    {
        for (int pid : m_pids) ::kill(-pid, SIGKILL);
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (int pid : m_pids)
            while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        std::error_code ec;
        if (!m_pids.empty()) fs::remove(office_pipe(single_instance_pipe_name(profile_url())), ec);
        for (const auto& pipe : m_pipes) fs::remove(office_pipe(pipe), ec);
        set_ooo_start_options({});
        fs::remove_all(m_dir, ec);
    }
    cOfficeSandbox(const cOfficeSandbox&) = delete;
    cOfficeSandbox& operator=(const cOfficeSandbox&) = delete;

    // The office a connection started, and its pipe: an office started for
    // the same profile hands its pipe over to the one running and ends, so
    // a pipe may be another office's.
    void track(const cOOoConnectorState& connection)
    {
        if (connection.office_pid) m_pids.insert(*connection.office_pid);
        if (!connection.pipe_name.empty()) m_pipes.insert(connection.pipe_name);
    }
    const fs::path& dir() const { return m_dir; }
    std::string profile_url() const { return "file://" + (m_dir / "profile").string(); }
    // A copy of the fixture: the office leaves a lock file beside what it
    // opens (and keeps it when killed), never in the source tree then.
    fs::path fixture_copy(const std::string& name) const
    {
        const fs::path copy = m_dir / (name + ".fodt");
        fs::copy_file(k_fixture, copy, fs::copy_options::overwrite_existing);
        return copy;
    }

private:
    fs::path m_dir;
    std::set<int> m_pids;
    std::set<std::string> m_pipes;
};

int lock_depth() { return qzPerson::qzCurrentPatient().state().lock_depth; }

// Whether anything of the process group still runs.
bool group_runs(int pid) { return ::kill(-pid, 0) == 0; }

// The body of a stored ODF text document.
std::string content_of(const fs::path& odt)
{
    auto r = qzShellAPI::run_process({"unzip", "-p", odt.string(), "content.xml"},
                                     {.capture_stdout = true, .timeout = 30s});
    if (r.exit_code != 0) throw std::runtime_error("unzip failed on " + odt.string());
    return r.out;
}

std::string escaped(std::string s)
{
    s = std::regex_replace(s, std::regex("<"), "&lt;");
    return std::regex_replace(s, std::regex(">"), "&gt;");
}

// The patient's own placeholders, plus the odd ones of the fixture.
class cLetterSource : public cPlaceholderSource {
public:
    explicit cLetterSource(std::int64_t patient) : m_patient(patient) {}
    std::vector<std::string> asked;
    std::optional<cPlaceholderValue> value_of(const std::string& placeholder) override
    {
        asked.push_back(placeholder);
        if (placeholder == "$<qz_throws>$") throw std::runtime_error("no such data");
        if (placeholder == "$<qz_loops>$") return cPlaceholderValue{"x $<lastname>$ y"};
        if (placeholder == "$<qz_null>$") return std::nullopt;
        return m_patient.value_of(placeholder);
    }

private:
    cPatientPlaceholders m_patient;
};

// Records the import requests; unlocks as the document importer does.
struct cImportRecorder {
    std::vector<qzDispatcher::cKwargs> calls;
    void on_import(const qzDispatcher::cKwargs& kw)
    {
        calls.push_back(kw);
        if (qzDispatcher::kw_get<bool>(kw, "unlock_patient").value_or(false))
            qzPerson::qzCurrentPatient().set_locked(false);
    }
};

class Letters : public qzPersonTest::cPersonFixture {
protected:
    void SetUp() override
    {
        qzPersonTest::cPersonFixture::SetUp();
        if (HasFatalFailure()) return;
        // One lock held throughout: a letter that gave its lock back twice
        // would show as a depth below it (depth 0 cannot go lower).
        qzPerson::qzCurrentPatient().force_unlock();
        qzPerson::qzCurrentPatient().set_locked(true);
        init_ooo();
    }
    void TearDown() override
    {
        qzTestBroker::pump_for(50ms);
        qzPerson::qzCurrentPatient().force_unlock();
        qzPersonTest::cPersonFixture::TearDown();
    }

    // The fixture made into an engine-O template by the office, stored as
    // a form template and exported again, as a letter gets it.
    fs::path exported_template(qzOOoConnector& connector, cOfficeSandbox& office)
    {
        const fs::path dir = office.dir();
        auto doc = connector.open_document(office.fixture_copy("template"));
        office.track(connector.state());
        if (!doc) throw std::runtime_error("the office cannot open the fixture");
        const fs::path ott = dir / "letter.ott";
        doc->store_to(ott.string(), "writer8_template");
        doc->dispose();

        const auto type = std::stoll(*dbo("SELECT pk FROM ref.form_types WHERE name = 'letter'"));
        auto t = create_form_template(type, "office letter", "office letter", owner_connection());
        t.set_engine(std::string("O"));
        t.set_filename(std::string("letter.ott"));
        if (auto saved = save_as_owner(t); !saved) throw std::runtime_error(saved.message());
        if (auto up = t.update_template_from_file(ott, owner_connection()); !up) throw std::runtime_error(up.message());
        auto stored = get_form_template("office letter", "new");
        if (!stored) throw std::runtime_error("the template is not there");
        return stored->export_to_file();
    }
};

}  // namespace qzFormsLetters_test
using namespace qzFormsLetters_test;

TEST_F(Letters, FilledSavedReadBackAndClosedByTheOffice)
{
    cOfficeSandbox office;
    const auto patient = add_person("Erika", "Mustermann", "f", "1970-05-17 11:11:11+00");
    qzOOoConnector connector;
    const auto tmpl = exported_template(connector, office);
    const std::string first_pipe = connector.pipe_name();
    EXPECT_EQ(tmpl.extension(), ".ott");

    const int depth = lock_depth();
    cOOoLetter letter(tmpl, "referral letter");
    const bool letter_opened = letter.open_in_ooo();
    office.track(letter.connection());
    ASSERT_TRUE(letter_opened);
    EXPECT_TRUE(letter.is_open());
    EXPECT_EQ(lock_depth(), depth + 1);
    // Told to run headless, the office has no window for the letter.
    EXPECT_FALSE(letter.shows_window());
    ASSERT_EQ(open_letters().size(), 1u);
    EXPECT_EQ(open_letters().front().document(), letter.document());

    // Each connection draws its own pipe; none can be guessed.
    const std::regex pipe_form("uno-qz2ooo-[0-9a-f]{24}");
    EXPECT_TRUE(std::regex_match(first_pipe, pipe_form)) << first_pipe;
    EXPECT_TRUE(std::regex_match(letter.connection().pipe_name, pipe_form));
    EXPECT_NE(letter.connection().pipe_name, first_pipe);

    // Hidden while it is filled, as the caller does it.
    letter.show(false);
    cLetterSource source(patient);
    letter.replace_placeholders(source);
    letter.show(true);
    const fs::path instance = office.dir() / "instance.odt";
    letter.save_in_ooo(instance);
    const std::string body = content_of(instance);

    const std::vector<std::pair<std::string, std::string>> expected{
        {"placeholders of the patient", "Dear Erika Mustermann, born 1970-05-17."},
        {"a placeholder glued to text", "Glued: aMustermannb."},
        {"a failing look-up", "Faulty: " + escaped("error with placeholder [$<qz_throws>$]") + " end."},
        {"a value holding a placeholder", "Loop: x " + escaped("$<lastname>$") + " y end."},
        {"an old-style text field", "Text field: Erika end."},
    };
    for (const auto& [what, text] : expected) EXPECT_NE(body.find(text), std::string::npos) << what << "\n" << body;
    // The looping value was not searched again, and untouched fields stay.
    EXPECT_EQ(std::count(source.asked.begin(), source.asked.end(), "$<qz_loops>$"), 1);
    EXPECT_EQ(std::count(source.asked.begin(), source.asked.end(), "$<lastname>$"), 2);  // the text and glued ones
    // (The office writes a field's text in angle brackets.)
    for (const auto& field : {R"(<text:placeholder text:placeholder-type="table">)" + escaped("<$<lastname>$>"),
                              R"(<text:placeholder text:placeholder-type="text">)" + escaped("<$<qz_null>$>")})
        EXPECT_NE(body.find(field + "</text:placeholder>"), std::string::npos) << field << "\n" << body;

    // Saving to an existing name overwrites it.
    const fs::path existing = office.dir() / "existing.odt";
    qzTestFiles::spit(existing, "an older file");
    letter.save_in_ooo(existing);
    EXPECT_NE(content_of(existing).find("Dear Erika Mustermann"), std::string::npos);
    // Stored again in place: where it was stored last.
    fs::remove(existing);
    letter.save_in_ooo();
    EXPECT_NE(content_of(existing).find("Dear Erika Mustermann"), std::string::npos);

    // Closed in the office: one import request for the stored file; the
    // importer gives the lock back.
    auto recorder = std::make_shared<cImportRecorder>();
    qzDispatcher::connect(qzDispatcher::receiver(recorder, &cImportRecorder::on_import),
                          {.signal = "import_document_from_file"});
    ASSERT_NE(letter.document(), nullptr);
    letter.document()->dispose();
    ASSERT_TRUE(qzTestBroker::pump_until([&] { return !recorder->calls.empty(); }, 20s));
    qzTestBroker::pump_for(300ms);
    ASSERT_EQ(recorder->calls.size(), 1u);
    const auto& kw = recorder->calls[0];
    EXPECT_EQ(qzDispatcher::kw_get<std::string>(kw, "filename"), existing.string());
    EXPECT_EQ(qzDispatcher::kw_get<std::string>(kw, "document_type"), "referral letter");
    EXPECT_EQ(qzDispatcher::kw_get<bool>(kw, "unlock_patient"), true);
    EXPECT_EQ(lock_depth(), depth);
    EXPECT_FALSE(letter.is_open());
    EXPECT_FALSE(letter.holds_patient_lock());
    EXPECT_TRUE(open_letters().empty());
    // Closing again from our side changes nothing.
    letter.close_in_ooo();
    EXPECT_EQ(lock_depth(), depth);
    qzDispatcher::disconnect(qzDispatcher::receiver(recorder, &cImportRecorder::on_import),
                             {.signal = "import_document_from_file"});

    // The office terminated: the letter has nothing left to give back.
    connector.cleanup();
    qzTestBroker::pump_for(500ms);
    EXPECT_EQ(lock_depth(), depth);
}

TEST_F(Letters, TheLockComesBackWhenTheOfficeGoesAway)
{
    cOfficeSandbox office;
    const int depth = lock_depth();

    // Closed in the office while nobody imports: the letter unlocks.
    cOOoLetter first(office.fixture_copy("first"), "letter");
    const bool first_opened = first.open_in_ooo();
    office.track(first.connection());
    ASSERT_TRUE(first_opened);
    first.save_in_ooo(office.dir() / "first.odt");
    EXPECT_EQ(lock_depth(), depth + 1);
    first.document()->dispose();
    ASSERT_TRUE(qzTestBroker::pump_until([&] { return !first.is_open(); }, 20s));
    EXPECT_EQ(lock_depth(), depth);

    // Closed from our side: unlocked at once, no import.
    cOOoLetter second(office.fixture_copy("second"), "letter");
    const bool second_opened = second.open_in_ooo();
    office.track(second.connection());
    ASSERT_TRUE(second_opened);
    EXPECT_EQ(lock_depth(), depth + 1);
    second.close_in_ooo();
    EXPECT_EQ(lock_depth(), depth);
    qzTestBroker::pump_for(300ms);
    EXPECT_EQ(lock_depth(), depth);

    // The office killed with a letter open: no close event ever comes, the
    // lost bridge gives the lock back.
    cOOoLetter third(office.fixture_copy("third"), "letter");
    const bool third_opened = third.open_in_ooo();
    office.track(third.connection());
    ASSERT_TRUE(third_opened);
    EXPECT_EQ(lock_depth(), depth + 1);
    ASSERT_TRUE(first.connection().office_pid);
    // The office keeps its temporary files in a directory of its own.
    const auto office_tmp = tmpdir_of(*first.connection().office_pid);
    ASSERT_TRUE(office_tmp);
    EXPECT_TRUE(fs::is_directory(*office_tmp));
    EXPECT_EQ(fs::status(*office_tmp).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::is_empty(*office_tmp)) << "the office's own temporary files are there";
    ::kill(-*first.connection().office_pid, SIGKILL);
    ASSERT_TRUE(qzTestBroker::pump_until([&] { return !third.holds_patient_lock(); }, 20s));
    EXPECT_EQ(lock_depth(), depth);
    EXPECT_FALSE(third.is_open());
    qzTestBroker::pump_for(300ms);
    EXPECT_EQ(lock_depth(), depth);
    // Killed, it left its temporary files: they went with it.
    EXPECT_TRUE(qzTestBroker::pump_until([&] { return !fs::exists(*office_tmp); }, 20s)) << office_tmp->string();
}

// The bridge writes to offices that may have gone: such a write is an error,
// not the end of the program. Programs started from here still end on it.
TEST_F(Letters, AWriteToAGoneOfficeFailsWithoutEndingTheProgramOrWhatItStarts)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);

    // SIGPIPE is signal 13: bit 12 of the mask of ignored signals.
    const auto status = qzShellAPI::run_process({"grep", "^SigIgn:", "/proc/self/status"}, {.capture_stdout = true});
    ASSERT_EQ(status.exit_code, 0);
    const auto ignored = std::stoull(status.out.substr(status.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status.out;
}

TEST_F(Letters, OnlyTheOfficesStartedHereEndWithTheProgram)
{
    cOfficeSandbox office;
    const int depth = lock_depth();

    // Started here, with a letter open: at the end it goes, and the
    // letter's lock with it. Headless, as the other tests' offices: an
    // office with its windows on a display without a window manager can
    // stall in loading (its frame stays a sliver and the load never
    // answers), which no workstation has.
    cOOoLetter ours(office.fixture_copy("ours"), "letter");
    const bool ours_opened = ours.open_in_ooo();
    office.track(ours.connection());
    ASSERT_TRUE(ours_opened);
    ASSERT_TRUE(ours.connection().office_pid);
    const int ours_pid = *ours.connection().office_pid;
    end_started_offices();
    EXPECT_TRUE(qzTestBroker::pump_until([&] { return !group_runs(ours_pid); }, 60s)) << "the office started here runs on";
    EXPECT_TRUE(qzTestBroker::pump_until([&] { return !ours.holds_patient_lock(); }, 20s));
    EXPECT_EQ(lock_depth(), depth);

    // An office of the user's own runs for the profile: the one started for
    // the next letter hands its pipe over to it and ends, and the user's
    // office stays at the end, with the letter open in it.
    const std::string users_pipe = "uno-qz-test-users-" + std::to_string(::getpid());
    const auto users = qzShellAPI::start_in_background({"soffice", "--headless", "--norestore", "--nologo",
                                                        "--accept=pipe,name=" + users_pipe + ";urp;",
                                                        "-env:UserInstallation=" + office.profile_url()});
    ASSERT_TRUE(users);
    cOOoConnectorState users_connection;
    users_connection.pipe_name = users_pipe;
    users_connection.office_pid = *users;
    office.track(users_connection);
    ASSERT_TRUE(qzTestBroker::pump_until([&] { return fs::exists(office_pipe(users_pipe)); }, 180s));
    set_ooo_start_options({.extra_args = {"--headless", "-env:UserInstallation=" + office.profile_url()},
                           .settle_time = 180.0});
    cOOoLetter theirs(office.fixture_copy("theirs"), "letter");
    const bool theirs_opened = theirs.open_in_ooo();
    office.track(theirs.connection());
    ASSERT_TRUE(theirs_opened);
    ASSERT_TRUE(theirs.connection().office_pid);
    EXPECT_TRUE(qzTestBroker::pump_until([&] { return !group_runs(*theirs.connection().office_pid); }, 60s))
        << "the office started for the letter did not hand over";
    end_started_offices();
    EXPECT_TRUE(theirs.is_open());
    EXPECT_NO_THROW(theirs.save_in_ooo(office.dir() / "theirs.odt")) << "the user's office was ended";
    EXPECT_TRUE(group_runs(*users));
    theirs.close_in_ooo();
    EXPECT_EQ(lock_depth(), depth);
}

TEST_F(Letters, NoOfficeNoLetterAndNoLock)
{
    const fs::path empty_dir = make_temp_dir("nopath");
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The settle time as the workplace stores it.
    ASSERT_TRUE(qzCfg::cCfgSQL().set("external.ooo.startup_settle_time", qzValue::cValue(1.0),
                                     {.workplace = qzSurgery::qzCurrentPractice().active_workplace()}));
    EXPECT_DOUBLE_EQ(qzOOoConnector::ooo_startup_settle_time(), 1.0);
    struct cCase {
        std::string what;
        std::string program;
        std::string path;
        double min_seconds;
    };
    const std::vector<cCase> cases{
        {"a start command that starts no office", "/bin/true", old_path, 1.0},
        {"no office in PATH", "soffice", empty_dir.string(), 0.0},
    };
    const int depth = lock_depth();
    for (const auto& c : cases) {
        set_ooo_start_options({.program = c.program, .extra_args = {}});
        ::setenv("PATH", c.path.c_str(), 1);
        cOOoLetter letter(k_fixture, "letter");
        const auto start = std::chrono::steady_clock::now();
        const bool opened = letter.open_in_ooo();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ::setenv("PATH", old_path.c_str(), 1);
        EXPECT_FALSE(opened) << c.what;
        EXPECT_FALSE(letter.is_open()) << c.what;
        EXPECT_FALSE(letter.holds_patient_lock()) << c.what;
        EXPECT_EQ(lock_depth(), depth) << c.what;
        // Polled up to the settle time, and not much longer.
        EXPECT_GE(took.count(), c.min_seconds) << c.what;
        EXPECT_LT(took.count(), 2.5) << c.what;
        EXPECT_THROW(letter.show(), std::logic_error) << c.what;
    }
    set_ooo_start_options({});
    fs::remove_all(empty_dir);
}

// An office whose UNO runtime cannot be started is the bridge-missing
// error. The bridge is set up once per process, so this runs in a child
// of its own whose "soffice" leads into a directory without a runtime.
TEST(LettersBridge, AnOfficeWithoutRuntimeIsTheBridgeMissingError)
{
    if (std::getenv("QZ_LETTERS_BRIDGE_CHILD")) {
        EXPECT_THROW(cOOoLetter("letter.ott", "letter"), cOOoBridgeMissingError);
        EXPECT_THROW(qzOOoConnector(), cOOoBridgeMissingError);
        EXPECT_FALSE(ooo_bridge_loaded());
        return;
    }
    const fs::path dir = make_temp_dir("noruntime");
    fs::create_symlink("/bin/true", dir / "soffice");
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    ::setenv("QZ_LETTERS_BRIDGE_CHILD", "1", 1);
    const auto child = qzShellAPI::run_process({fs::read_symlink("/proc/self/exe").string(),
                                                "--gtest_filter=LettersBridge.AnOfficeWithoutRuntimeIsTheBridgeMissingError"},
                                               {.capture_stdout = true, .timeout = 60s});
    ::unsetenv("QZ_LETTERS_BRIDGE_CHILD");
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
    EXPECT_EQ(child.exit_code, 0) << qzTestChild::report(child.out);
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << qzTestChild::report(child.out);
}

// The office runs for long after it is started: it must not hold the
// output of the program that started it (a pipe reader would wait for
// it), and its whole process group must go with one kill.
TEST(LettersBridge, TheOfficeStartsInItsOwnGroupWithoutOurOutput)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int saved_out = ::dup(1);
    ::dup2(fds[1], 1);
    const auto pid = qzShellAPI::start_in_background({"/bin/sh", "-c", "echo leaked; sleep 30 & wait"});
    ::dup2(saved_out, 1);
    ::close(saved_out);
    ::close(fds[1]);
    ASSERT_TRUE(pid);
    EXPECT_EQ(::getpgid(*pid), *pid);

    // EOF at once: nobody else holds the write end, nothing came through.
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, "");

    ASSERT_EQ(::kill(-*pid, SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (::kill(-*pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(-*pid, 0), 0) << "the group outlived the kill";
}

// The demo practice's office letter, filled for one of its patients and
// stored by the office: every placeholder of the template is replaced.
TEST(LettersDemo, ThePracticeLetterIsFilledForADemoPatientAndStoredByTheOffice)
{
    qzTestDb::cScratchDatabase scratch;
    {
        auto dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        ASSERT_NO_THROW(qzTestDb::load_demo_practice(dbo.get()));
    }
    qzPG2::shutdown();
    qzPG2Test::use_login(qzTestDb::eAccount::user, scratch.name());
    struct cBackToTheTestDatabase {
        ~cBackToTheTestDatabase()
        {
            qzPG2::shutdown();
            qzPG2Test::use_login();
        }
    } back;

    // The first start of the office on a fresh profile takes long: the
    // demo waits for it long enough.
    EXPECT_GE(qzOOoConnector::ooo_startup_settle_time(), 60.0);

    auto tmpl = get_form_template("Praxisbrief (Office)", "1.0");
    ASSERT_TRUE(tmpl);
    EXPECT_EQ(tmpl->engine(), "O");
    cOfficeSandbox office;
    const fs::path exported = tmpl->export_to_file(office.dir() / "letter.fodt");
    const auto pk = std::stoll(qzTestDb::query_value(
        scratch.connect().get(),
        "SELECT id_identity FROM dem.names WHERE active AND lastnames = 'Müller' AND firstnames = 'Hans'").value());

    init_ooo();
    cOOoLetter letter(exported, tmpl->payload()["instance_type"].text_or_empty());
    const bool opened = letter.open_in_ooo();
    office.track(letter.connection());
    ASSERT_TRUE(opened);
    cPatientPlaceholders data(pk);
    letter.replace_placeholders(data);
    const fs::path instance = office.dir() / "letter for Hans Mueller.odt";
    letter.save_in_ooo(instance);
    letter.close_in_ooo();
    qzTestBroker::pump_for(100ms);

    const std::string body = content_of(instance);
    for (const std::string text : {"Hans Müller", "Sehr geehrter Herr Müller,", "geb. 12.06.1948"})
        EXPECT_NE(body.find(text), std::string::npos) << text << "\n" << body;
    EXPECT_EQ(body.find("$&lt;"), std::string::npos) << body;
    EXPECT_EQ(body.find("error with placeholder"), std::string::npos) << body;
    EXPECT_FALSE(qzPerson::qzCurrentPatient().locked());
}

// An installed program takes the bridge below its own prefix before the one
// in the build tree it was made in (which may be older or gone).
TEST(OOoBridgeModule, AnInstalledProgramLooksBelowItsOwnPrefixFirst)
{
    const std::string module = qzOOoBridge::k_module_file_name;
    auto installed = ooo_bridge_candidates("/tmp/qz-prefix/bin/quorel");
    ASSERT_GE(installed.size(), 2u);
    EXPECT_EQ(installed[0], fs::path("/tmp/qz-prefix/bin") / module);
    EXPECT_EQ(installed[1].parent_path().filename(), "quorel");
    EXPECT_EQ(installed[1].string().rfind("/tmp/qz-prefix/lib", 0), 0u) << installed[1];

    auto built = ooo_bridge_candidates("/home/u/src/build/quorel");
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built[0], fs::path("/home/u/src/build") / module);
    for (const auto& c : built) EXPECT_EQ(c.string().find("/home/u/src/lib"), std::string::npos) << c;
}
