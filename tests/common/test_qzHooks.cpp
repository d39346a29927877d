#include "qzHooks.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace qzHooks;

namespace qzHooks_test {

struct cStatus {
    std::string msg;
    bool beep = true;
    bool operator==(const cStatus&) const = default;
};

std::ostream& operator<<(std::ostream& os, const cStatus& s)
{
    return os << "{" << s.msg << ", beep=" << (s.beep ? "true" : "false") << "}";
}

std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A private home with its scripts directory, and the status texts sent
// while the test runs.
class Hooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Quotes, a blank and a command substitution in the path: the path
        // must reach the script as data, never be read by a shell.
        std::string tmpl = (fs::temp_directory_path() / "qz hooks 'x' $(touch pwned).XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home = tmpl;
        scripts = home / ".quorel" / "scripts";
        fs::create_directories(scripts);
        script = scripts / "hook_script";
        if (const char* h = std::getenv("HOME")) old_home = h;
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override
    {
        if (old_home) {
            ::setenv("HOME", old_home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        fs::remove_all(home, ec);
        EXPECT_FALSE(fs::exists("pwned"));
    }

    void write_script(const fs::path& p, const std::string& body, unsigned mode = 0600)
    {
        std::ofstream(p) << body;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    // A script that notes each run as "<argument count>:<hook>".
    std::string noting_script(const std::string& tail = "exit 0\n") const
    {
        return "echo \"$#:$1\" >> \"$HOME/ran\"\n" + tail;
    }
    std::string runs() const { return slurp(home / "ran"); }
    // A noting script padded with a comment to exactly `size` bytes.
    std::string padded_script(std::size_t size) const
    {
        std::string text = noting_script();
        text += "#" + std::string(size - text.size() - 2, 'x') + "\n";
        return text;
    }

    std::vector<cStatus> take_status()
    {
        std::lock_guard lk(m);
        return std::exchange(status, {});
    }

    fs::path home, scripts, script;
    std::optional<std::string> old_home;
    std::mutex m;
    std::vector<cStatus> status;
    qzDispatcher::cConnection on_status =
        qzDispatcher::subscribe<qzDispatcher::cStatusText>([this](const qzDispatcher::cStatusText& e) {
            std::lock_guard lk(m);
            status.push_back({e.msg.value_or(""), e.beep});
        });
};

}  // namespace qzHooks_test
using namespace qzHooks_test;

TEST_F(Hooks, DefaultScriptIsCreatedPrivateListsTheHooksAndRuns)
{
    const mode_t old_umask = ::umask(0);  // a careless umask must not widen the mode
    const bool imported = import_hook_module({.reimport = true});
    ::umask(old_umask);
    ASSERT_TRUE(imported);
    EXPECT_EQ(hook_script_path(), script);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(script)));
    EXPECT_EQ(mode_of(script), 0600u);
    const std::string text = slurp(script);
    for (const auto& h : known_hooks()) EXPECT_NE(text.find("#   " + h + "\n"), std::string::npos) << h;
    EXPECT_EQ(std::distance(fs::directory_iterator(scripts), fs::directory_iterator()), 1) << "a temporary file was left";

    EXPECT_TRUE(run_hook_script("startup-before-GUI"));
    EXPECT_TRUE(take_status().empty());

    // A script object with nothing loaded yet creates it on its first hook.
    fs::remove(script);
    cHookScript fresh;
    EXPECT_TRUE(fresh.run("shutdown-post-GUI"));
    EXPECT_EQ(mode_of(script), 0600u);
}

TEST_F(Hooks, KnownHooksAreTheTwentyOneInTheirOrder)
{
    const auto& h = known_hooks();
    ASSERT_EQ(h.size(), 21u);
    EXPECT_EQ(h.front(), "post_patient_activation");
    EXPECT_EQ(h[4], "startup-before-GUI");
    EXPECT_EQ(h[11], "after_soap_modified");
    EXPECT_EQ(h.back(), "db_maintenance_warning");
}

TEST_F(Hooks, ScriptGetsTheHookNameAsItsOnlyArgument)
{
    write_script(script, noting_script());
    cHookScript hooks(script);
    EXPECT_TRUE(hooks.run("post_patient_activation"));
    EXPECT_TRUE(hooks.run("before_print_doc_part"));
    EXPECT_EQ(runs(), "1:post_patient_activation\n1:before_print_doc_part\n");
}

TEST_F(Hooks, UnsafeOrUnusableFilesAreRefusedAndNothingRuns)
{
    const std::string link_msg = "Script must not be a link: [" + script.string() + "].";
    const std::string mode_msg =
        "Script must be readable by the calling user only (permissions \"0600\"): [" + script.string() + "].";
    const std::string read_msg = "Script must be readable by the calling user: [" + script.string() + "].";
    const std::string size_msg = "Script must be smaller than 128 KiB: [" + script.string() + "].";
    const std::string nul_msg = "Script must not contain NUL bytes: [" + script.string() + "].";
    // The script notes its run first: any part of it that ran would show.
    const std::string too_large = noting_script("# " + std::string(128 * 1024, 'x') + "\n");
    const std::string one_past_limit = padded_script(128 * 1024);
    const fs::path target = home / "elsewhere";

    struct cCase {
        const char* what;
        std::function<void()> make;
        std::optional<std::string> status;  // none: refused silently (logged only)
        bool needs_root = false, needs_non_root = false;
    };
    const std::vector<cCase> cases = {
        {"link to a good script",
         [&] {
             write_script(target, noting_script());
             fs::create_symlink(target, script);
         },
         link_msg},
        {"dangling link",
         [&] { fs::create_symlink(target, script); },
         link_msg},
        {"mode 0644", [&] { write_script(script, noting_script(), 0644); }, mode_msg},
        {"mode 0700", [&] { write_script(script, noting_script(), 0700); }, mode_msg},
        {"mode 0400", [&] { write_script(script, noting_script(), 0400); }, mode_msg},
        {"not the user's own",
         [&] {
             write_script(script, noting_script());
             ASSERT_EQ(::chown(script.c_str(), 65534, 65534), 0);
         },
         mode_msg, true},
        {"unreadable", [&] { write_script(script, noting_script(), 0200); }, read_msg, false, true},
        {"a directory", [&] { fs::create_directory(script); ::chmod(script.c_str(), 0600); }, std::nullopt},
        {"larger than one argument takes", [&] { write_script(script, too_large); }, size_msg},
        {"one byte past the limit", [&] { write_script(script, one_past_limit); }, size_msg},
        {"a NUL byte", [&] { write_script(script, noting_script() + std::string(1, '\0') + "exit 1\n"); }, nul_msg},
        {"a NUL byte as the last byte", [&] { write_script(script, noting_script() + std::string(1, '\0')); }, nul_msg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.needs_root && ::geteuid() != 0) || (c.needs_non_root && ::geteuid() == 0)) continue;
        c.make();
        const bool target_there = fs::exists(target);
        cHookScript hooks(script);
        EXPECT_FALSE(hooks.run("startup-before-GUI"));
        EXPECT_FALSE(fs::exists(home / "ran"));
        std::vector<cStatus> expected;
        // No bell asked for: the event's default rings.
        if (c.status) expected.push_back({*c.status, true});
        EXPECT_EQ(take_status(), expected);
        EXPECT_EQ(fs::exists(target), target_there) << "written through the link";
        std::error_code ec;
        fs::remove_all(script, ec);
        fs::remove(target, ec);
    }
}

TEST_F(Hooks, ScriptOfTheLargestSizeRunsWhole)
{
    const std::string text = padded_script(128 * 1024 - 1);
    ASSERT_EQ(text.size(), 128u * 1024 - 1);
    write_script(script, text);
    cHookScript hooks(script);
    EXPECT_TRUE(hooks.run("app_activated"));
    EXPECT_EQ(runs(), "1:app_activated\n");
    EXPECT_TRUE(take_status().empty());

    // A reload that finds the script grown too large keeps the loaded text.
    write_script(script, text + "#");
    EXPECT_FALSE(hooks.import({.reimport = true}));
    EXPECT_EQ(take_status().size(), 1u);
    EXPECT_TRUE(hooks.run("app_deactivated"));
    EXPECT_EQ(runs(), "1:app_activated\n1:app_deactivated\n");
}

TEST_F(Hooks, FailingScriptIsReportedWithBeepAndRunsAgainNextTime)
{
    write_script(script, noting_script("[ \"$1\" = after_soap_modified ] && exit 1\n"
                                       "[ \"$1\" = after_test_result_modified ] && kill -KILL $$\n"
                                       "exit 0\n"));
    cHookScript hooks(script);
    EXPECT_FALSE(hooks.run("after_soap_modified"));
    EXPECT_FALSE(hooks.run("after_soap_modified"));
    EXPECT_FALSE(hooks.run("after_test_result_modified"));
    EXPECT_TRUE(hooks.run("startup-before-GUI"));
    EXPECT_EQ(runs(), "1:after_soap_modified\n1:after_soap_modified\n1:after_test_result_modified\n1:startup-before-GUI\n");
    const cStatus soap{"Error running hook [after_soap_modified] script.", true};
    const cStatus result{"Error running hook [after_test_result_modified] script.", true};
    EXPECT_EQ(take_status(), (std::vector<cStatus>{soap, soap, result}));
}

TEST_F(Hooks, UnknownHookRaisesBeforeAnythingHappens)
{
    cHookScript hooks(script);
    try {
        hooks.run("after_soap_modifed");
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "run_hook_script(): unknown hook [after_soap_modifed]");
    }
    EXPECT_THROW(run_hook_script(""), std::invalid_argument);
    EXPECT_FALSE(fs::exists(script)) << "the default script was written for an unknown hook";
    EXPECT_TRUE(take_status().empty());
}

TEST_F(Hooks, LoadedTextStaysInForceUntilASuccessfulReload)
{
    write_script(script, noting_script());
    cHookScript hooks(script);
    ASSERT_TRUE(hooks.run("app_activated"));

    // Edited and opened up after loading: runs go on with the loaded text.
    write_script(script, noting_script("exit 1\n"), 0644);
    EXPECT_TRUE(hooks.import());
    EXPECT_TRUE(hooks.run("app_activated"));

    EXPECT_FALSE(hooks.import({.reimport = true}));
    EXPECT_EQ(take_status().size(), 1u);
    EXPECT_TRUE(hooks.run("app_deactivated"));

    ASSERT_EQ(::chmod(script.c_str(), 0600), 0);
    EXPECT_TRUE(hooks.import({.reimport = true}));
    EXPECT_FALSE(hooks.run("app_activated"));  // the edited text now
    EXPECT_EQ(runs(), "1:app_activated\n1:app_activated\n1:app_deactivated\n1:app_activated\n");
}

TEST_F(Hooks, FailedLoadWithNothingLoadedIsRetriedByTheNextHook)
{
    write_script(script, noting_script(), 0644);
    cHookScript hooks(script);
    EXPECT_FALSE(hooks.run("app_activated"));
    ASSERT_EQ(::chmod(script.c_str(), 0600), 0);
    EXPECT_TRUE(hooks.run("app_activated"));
    EXPECT_EQ(runs(), "1:app_activated\n");
}

TEST_F(Hooks, QueuedHooksRunInOrderWithoutHoldingTheCaller)
{
    // The first hook takes seconds; a caller that does not wait for it is
    // back far sooner, even on a loaded machine.
    write_script(script, "[ \"$1\" = after_soap_modified ] && sleep 6\n" + noting_script());
    cHookScript hooks(script);
    {
        cHookQueue queue(hooks);
        const auto start = std::chrono::steady_clock::now();
        queue.queue("after_soap_modified");
        queue.queue("after_substance_intake_modified");
        queue.queue("after_test_result_modified");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_THROW(queue.queue("after_nothing_modified"), std::invalid_argument);
    }  // runs what is queued, then ends
    EXPECT_EQ(runs(), "1:after_soap_modified\n1:after_substance_intake_modified\n1:after_test_result_modified\n");
}

// The process's own queue: the receivers of database change signals rely on
// it to keep the listener's thread free while a user's script runs.
TEST_F(Hooks, ProcessQueueRunsHooksOnItsOwnThreadWithoutHoldingTheCaller)
{
    ASSERT_EQ(hook_script_path(), script);
    write_script(script, "[ \"$1\" = after_soap_modified ] && sleep 6 && exit 3\n" + noting_script());
    ASSERT_TRUE(import_hook_module({.reimport = true}));

    std::mutex seen_mutex;
    std::optional<std::thread::id> reported_on;
    qzDispatcher::cConnection on_failure{[&](const qzDispatcher::cKwargs&) {
                                             std::lock_guard lk(seen_mutex);
                                             reported_on = std::this_thread::get_id();
                                         },
                                         {.signal = "statustext"}};
    const auto start = std::chrono::steady_clock::now();
    queue_hook_script("after_soap_modified");
    queue_hook_script("after_test_result_modified");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the caller waited";
    EXPECT_THROW(queue_hook_script("after_nothing_modified"), std::invalid_argument);

    // The failure of the first hook is reported from the thread that ran it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && runs().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs(), "1:after_test_result_modified\n") << "the second hook ran after the first";
    std::lock_guard lk(seen_mutex);
    ASSERT_TRUE(reported_on.has_value());
    EXPECT_NE(*reported_on, std::this_thread::get_id());
    EXPECT_EQ(take_status(), (std::vector<cStatus>{{"Error running hook [after_soap_modified] script.", true}}));
}

using HooksDeathTest = Hooks;

TEST_F(HooksDeathTest, HooksStillQueuedRunBeforeTheProcessEnds)
{
    // A child of its own that starts afresh: the queue's worker is made on
    // first use, and a forked copy of a running one would have no thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again up to the statement, in a home of its
    // own: the parent's output file reaches it through the environment.
    if (!std::getenv("QZ_TEST_HOOK_OUT")) ::setenv("QZ_TEST_HOOK_OUT", (home / "queued-at-exit").c_str(), 1);
    const fs::path out = std::getenv("QZ_TEST_HOOK_OUT");
    EXPECT_EXIT(
        {
            write_script(script, "sleep 0.5\necho \"$1\" >> \"$QZ_TEST_HOOK_OUT\"\n");
            if (!import_hook_module({.reimport = true})) std::_Exit(2);
            queue_hook_script("after_substance_intake_modified");
            queue_hook_script("after_soap_modified");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("QZ_TEST_HOOK_OUT");
    EXPECT_EQ(slurp(out), "after_substance_intake_modified\nafter_soap_modified\n");
}

TEST_F(Hooks, TheScriptIsFoundInTheHomeDirectoryOfTheProcessRecord)
{
    ASSERT_EQ(qzTools::qzPaths().home_dir(), home);
    // The process keeps the home it started with, whatever the environment
    // says later: the hook script is where the user's other files are.
    const fs::path elsewhere = home / "elsewhere";
    fs::create_directories(elsewhere);
    ::setenv("HOME", elsewhere.c_str(), 1);
    write_script(script, noting_script());
    EXPECT_EQ(hook_script_path(), script);
    EXPECT_TRUE(run_hook_script("startup-before-GUI"));
    EXPECT_EQ(slurp(elsewhere / "ran"), "1:startup-before-GUI\n");  // the script's own $HOME
    EXPECT_FALSE(fs::exists(elsewhere / ".quorel")) << "no second script was made";
}

TEST_F(Hooks, WithoutAUsableHomeDirectoryNothingRunsAndNothingThrows)
{
    ::setenv("HOME", (home / "missing").c_str(), 1);
    EXPECT_FALSE(import_hook_module({.reimport = true}));
    EXPECT_FALSE(run_hook_script("startup-before-GUI"));
    EXPECT_FALSE(fs::exists(home / "missing"));
}
