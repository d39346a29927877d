// The backend profiles, the login loop against the test server and the
// database owner's password change.

#include "qzShellTestSupport.hpp"

#include "test_qzPG2Support.hpp"

#include "qzAuthWidgets.hpp"
#include "qzBackendListener.hpp"
#include "qzCfg2.hpp"
#include "qzLog2.hpp"

#include <wx/checkbox.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using namespace qzAuthWidgets;
using namespace qzShellTest;

// ---------------------------------------------------------------- profiles

class cProfiles : public ::testing::Test {
protected:
    // source() records each name it registers and this removes them again. The configuration is
    // shared behind the temporary qzCfgData objects, so a source left in place would feed its
    // profiles into the next test.
    void TearDown() override
    {
        qzCfg2::qzCfgData cfg;
        for (const auto& s : m_sources) cfg.remove_source(s);
    }
    // Feeds text to the configuration as if it were a file, through an in-memory stream. The name
    // is noted after the source is added, so a source that fails to load with an exception is not
    // removed later.
    void source(const std::string& name, const std::string& text)
    {
        std::istringstream in(text);
        qzCfg2::qzCfgData().add_stream_source(name, in, name);
        m_sources.push_back(name);
    }
    std::vector<std::string> m_sources;
};

// Returns the keys in the map's own iteration order. The expectations depend on that order:
// "local" comes before "main", and "main" before "other".
std::vector<std::string> labels(const cProfileMap& m)
{
    std::vector<std::string> out;
    for (const auto& kv : m) out.push_back(kv.first);
    return out;
}

TEST_F(cProfiles, ReadFromAllSourcesSkippingUnusableOnes)
{
    // Only "main" can be used here. The other three differ from it in what makes them unusable:
    // port 80 is a number but not accepted, "fifty" is not a number, and "nodb" names no database.
    // They must stay out of every list below, even in debug mode.
    source("explicit", profiles_ini({{"main", "host = db.practice \ndatabase = quorel_v15\nport = 5433\n"
                                              "public/open access = 0\nhelp desk = Call Anna\n"},
                                     {"port80", "host = h\ndatabase = quorel_v15\nport = 80\n"},
                                     {"nonnumeric", "host = h\ndatabase = quorel_v15\nport = fifty\n"},
                                     {"nodb", "host = h\n"}}));
    // "main" again, and options the explicit file already gives: the explicit file wins.
    source("user", profiles_ini({{"main", "host = other\ndatabase = quorel_v14\nencoding = LATIN1\n"},
                                 {"local", "database = quorel_v15\n"}}));
    // This profile is complete but belongs to another database version, so it is missing from the
    // first list and appears once the version filter is lifted.
    source("system", profiles_ini({{"other", "host = far\ndatabase = quorel_v14\n"}}));
    source("workbase", "");

    auto offered = read_backend_profiles({.expected_database = "quorel_v15"});
    // A label is built as "name (database@host)". A profile without a host keeps the "@" with
    // nothing after it, as "local" shows.
    EXPECT_EQ(labels(offered), (std::vector<std::string>{"local (quorel_v15@)", "main (quorel_v15@db.practice)"}));
    const auto& main = offered.at("main (quorel_v15@db.practice)");
    // Options are merged one by one, not profile by profile. Host and database come from the
    // explicit source although the user source gives others, and the user's quorel_v14 does not
    // filter the profile out. The blank after "db.practice" in the input is gone.
    EXPECT_EQ(main, (cBackendProfile{.name = "main", .host = "db.practice", .port = 5433, .database = "quorel_v15",
                                     .encoding = "LATIN1", .public_db = true, .helpdesk = "Call Anna"}))
        << "encoding from the user file, public for any non-empty value, even 0";
    // Shows the defaults of a profile that gives nothing but its database: an empty host, port
    // 5432, UTF8, not public and no help desk.
    const auto& local = offered.at("local (quorel_v15@)");
    EXPECT_EQ(local, (cBackendProfile{.name = "local", .host = "", .port = 5432, .database = "quorel_v15",
                                      .encoding = "UTF8", .public_db = false, .helpdesk = ""}));

    // Debug mode and development databases offer every usable profile.
    EXPECT_EQ(labels(read_backend_profiles({.expected_database = "quorel_v15", .debug = true})),
              (std::vector<std::string>{"local (quorel_v15@)", "main (quorel_v15@db.practice)",
                                        "other (quorel_v14@far)"}));
    // Debug is off here, so the name of the development database alone lifts the version filter.
    // Three is the same number as in debug mode: the unusable profiles are still left out.
    EXPECT_EQ(read_backend_profiles({.expected_database = "quorel_devel"}).size(), 3u);
}

TEST_F(cProfiles, WithoutUsableProfileThePublicDatabaseIsOffered)
{
    // This profile is well formed but of the wrong version, so nothing is left after filtering and
    // the fallback has to step in.
    source("explicit", profiles_ini({{"old", "host = h\ndatabase = quorel_v14\n"}}));
    for (const char* s : {"user", "system", "workbase"}) source(s, "");
    auto offered = read_backend_profiles({.expected_database = "quorel_v15"});
    ASSERT_EQ(offered.size(), 1u);
    const auto& [label, p] = *offered.begin();
    EXPECT_EQ(label, "public Quorel database (quorel_v15@demodb.quorel.example)");
    // For the fallback entry the profile's name is the whole label, unlike configured profiles,
    // whose name is only the first part of it.
    EXPECT_EQ(p.name, label);
    EXPECT_EQ(p.database, "quorel_v15");
    EXPECT_EQ(p.port, 5432);
    EXPECT_TRUE(p.public_db);
    EXPECT_FALSE(p.helpdesk.empty());

    // No source lists any logins yet, so the demo account is the only one proposed.
    EXPECT_EQ(read_previous_logins(), std::vector<std::string>{k_public_demo_account});
    source("local", "");  // not a source of accounts
    m_sources.pop_back();
    // "user" was registered with empty text above. It is removed first so that the text added next
    // is the only one under that name.
    qzCfg2::qzCfgData().remove_source("user");
    // The list option opens with a marker, $logins$, and runs until a line that repeats it, with
    // one account on each line between. Once accounts are listed, the demo account is no longer
    // proposed.
    source("user", "[backend]\nlogins = $logins$\nanna\nbert\n$logins$\n");
    EXPECT_EQ(read_previous_logins(), (std::vector<std::string>{"anna", "bert"}));
}

// ---------------------------------------------------------------- login loop

class cLoginLoop : public cShellFixture {};

TEST_F(cLoginLoop, OnlyRefusedAuthenticationsCountTowardsThreeAttempts)
{
    // Gives the "dead" profile a port at which the connection attempt fails before any password
    // can be refused. That is the kind of failure that must not use up an attempt.
    const int dead_port = closed_port();
    use_profiles({{"harness", harness_profile()}, {"dead", harness_profile({}, dead_port)}});
    const std::string harness = label("harness"), dead = label("dead");
    // Each case scripts the showings of the login dialog in order. In the mixed case the showings
    // are wrong, dead, dead, wrong, dead, right: two refusals and three other failures. The sixth
    // showing still connects, because two refusals are below the limit of three. If every failure
    // counted, the loop would end at the third showing and leave entries unused.
    struct cCase {
        const char* name;
        std::vector<cLoginAction> logins;
        bool connected;
        int refusal_boxes;  // shown for refused logins
        int failure_boxes;  // shown for other connection failures
        std::optional<qzResult::eFailure> why;  // when not connected: the start-up's exit status follows it
    } cases[] = {
        {"wrong twice, then right", {{wrong(harness)}, {wrong(harness)}, {right(harness)}}, true, 2, 0, std::nullopt},
        {"three times wrong: no third box", {{wrong(harness)}, {wrong(harness)}, {wrong(harness)}}, false, 2, 0,
         qzResult::eFailure::refused},
        {"unreachable server is not counted",
         {{wrong(harness)}, {right(dead)}, {right(dead)}, {wrong(harness)}, {right(dead)}, {right(harness)}},
         true, 2, 3, std::nullopt},
        {"closing after a failed attempt cancels", {{wrong(harness)}, {.close_instead = true}}, false, 1, 0,
         qzResult::eFailure::cancelled},
        {"cancel at once", {{.entry = {}, .close_instead = true}}, false, 0, 0, qzResult::eFailure::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new player for each case keeps unused logins and recorded boxes of one case out of the
        // counts of the next.
        cDialogPlayer player;
        player.logins.assign(c.logins.begin(), c.logins.end());
        auto outcome = connect_to_database("v15");
        EXPECT_EQ(outcome.ok(), c.connected);
        // Refused and cancelled both end without a connection, so ok() cannot tell them apart. The
        // failure kind can, and it is compared only where a case names one.
        if (c.why) {
            EXPECT_EQ(outcome.kind(), *c.why) << outcome.message();
        }
        // Logins left over mean that the loop stopped asking before the script was through.
        EXPECT_TRUE(player.logins.empty()) << player.logins.size() << " login showings left";
        // Both kinds of failure use a box with the same title, so the retry hint in the text
        // decides which counter goes up. Boxes with other titles are not counted. The third
        // refusal ends the loop without a box, hence two boxes for three wrong passwords.
        int refusals = 0, failures = 0;
        for (const auto& m : player.of_kind("message")) {
            if (m.title != "Connecting to backend") continue;
            if (m.text.find("Please retry with proper credentials") != std::string::npos) ++refusals;
            if (m.text.find("Please retry another backend") != std::string::npos) ++failures;
            EXPECT_EQ(m.text.find(qzTestDb::params().password), std::string::npos) << "password shown: " << m.text;
        }
        EXPECT_EQ(refusals, c.refusal_boxes);
        EXPECT_EQ(failures, c.failure_boxes);
        // What a successful login leaves behind is checked only for connected cases. All cases
        // share one fixture and one preferences file, so a failed case may still see what an
        // earlier success stored.
        if (c.connected) {
            EXPECT_EQ(qzLoginInfo::get_default_login().user, qzTestDb::params().user);
            EXPECT_TRUE(qzBackendListener::qzBackendListener().running());
            std::string saved = slurp(prefs);
            EXPECT_NE(saved.find("login = " + qzTestDb::params().user), std::string::npos) << saved;
            EXPECT_NE(saved.find("profile = " + harness), std::string::npos) << saved;
        }
    }
}

// A failed login, refused or not, names the connection in its box and in
// the log (at any level) and never holds the typed password.
TEST_F(cLoginLoop, FailedLoginNamesTheConnectionButNotThePassword)
{
    const auto& p = qzTestDb::params();
    const fs::path log_file = home / "client.log";
    qzLog2::open_file(log_file);
    // The log level outlives this test, so it is kept here and put back at the end.
    const auto saved_level = qzLog2::get_level();
    // At debug level the most detailed lines are written too, and those are the likeliest to
    // contain a connection string.
    qzLog2::set_level(qzLog2::eLevel::debug);
    use_profiles({{"harness", harness_profile()}, {"dead", harness_profile({}, closed_port())}});
    // A password that libpq's syntax must quote, with "password=" inside.
    // Its parts are looked for as typed and as libpq's syntax escapes them.
    const std::string tail = "x-" + std::to_string(::getpid());
    // With process number 4711 the tail is "x-4711" and the password ends in "password=x-4711". A
    // masking step that stops at the blank, at the quote or at the inner "password=" would leave
    // the tail behind.
    const std::string typed = "s3 cr'et\\ password=" + tail;
    // Searching for the whole password would miss an escaped copy, since libpq's quoting puts a
    // backslash before the quote and doubles the backslash. The tail holds no character that needs
    // escaping, so it is found in either form. One fragment is enough to count as a leak.
    const auto holds_password = [&](const std::string& text) {
        return text.find(tail) != std::string::npos || text.find("cr'et") != std::string::npos ||
               text.find("cr\\'et") != std::string::npos;
    };
    struct cCase {
        const char* name;
        std::string profile;
        std::string retry_hint;
    } cases[] = {
        {"server not reachable", label("dead"), "Please retry another backend"},
        {"login refused", label("harness"), "Please retry with proper credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows through both cases. The size taken here marks where this case's part
        // begins, so a finding is reported under the right case.
        const auto log_start = fs::file_size(log_file);
        cDialogPlayer player;
        // The first entry fails and makes the dialog appear again. The second closes it, which
        // ends the loop after a single attempt.
        player.logins = {{.entry = {.profile_label = c.profile, .user = p.user, .password = typed}},
                         {.close_instead = true}};
        EXPECT_FALSE(connect_to_database("v15").ok());
        // The log is read back from the file, so buffered lines must be written out first. Without
        // this the password check could pass on an incomplete log.
        qzLog2::flush();
        std::string logged = slurp(log_file).substr(log_start);
        int boxes = 0;
        for (const auto& m : player.of_kind("message")) {
            if (m.title != "Connecting to backend") continue;
            // Exactly one box is expected. Without the count, the checks in this loop would pass
            // unnoticed if no box had been shown at all.
            ++boxes;
            EXPECT_NE(m.text.find(c.retry_hint), std::string::npos) << m.text;
            EXPECT_FALSE(holds_password(m.text)) << "password shown: " << m.text;
            EXPECT_NE(m.text.find("host=" + p.host), std::string::npos) << m.text;
            EXPECT_NE(m.text.find("dbname=" + p.database), std::string::npos) << m.text;
        }
        EXPECT_EQ(boxes, 1);
        EXPECT_FALSE(holds_password(logged)) << "password logged: " << logged;
        // These two checks also prove that the log part read here covers the failed connection, so
        // that the missing password means something.
        EXPECT_NE(logged.find("host=" + p.host), std::string::npos) << logged;
        EXPECT_NE(logged.find("dbname=" + p.database), std::string::npos) << logged;
    }
    qzLog2::set_level(saved_level);
}

TEST_F(cLoginLoop, RememberedProfilePreselectedWhenStillThere)
{
    use_profiles({{"a", harness_profile()}, {"b", harness_profile()}});
    {
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before slurp() reads it below.
        std::ofstream(prefs) << "[preferences]\nlogin = someone\nprofile = " << label("b") << "\n";
    }
    add_source("user", slurp(prefs));
    cLoginDialog dlg(nullptr);
    EXPECT_EQ(dlg.panel->selected_profile_label(), label("b"));
    EXPECT_EQ(dlg.panel->user_text(), "someone");
    // The remembered label matches no offered profile, so the dialog falls back to the first one
    // in its list.
    add_source("user", "[preferences]\nprofile = gone (x@y)\n");
    cLoginDialog again(nullptr);
    EXPECT_EQ(again.panel->selected_profile_label(), again.panel->profile_labels().front());
}

// Until the client has a remote-control listener, asking for remote control
// would only end the start-up after the login: the choice is not offered.
TEST_F(cLoginLoop, RemoteControlIsOfferedOnlyWithAListener)
{
    use_profiles({{"harness", harness_profile()}});
    for (bool available : {false, true}) {
        SCOPED_TRACE(available ? "with a listener" : "without a listener");
        // Option and availability are both set before the dialog is built, because the state of
        // the box is checked straight after construction.
        qzCfg2::qzCfgData().set_option("slave", true);  // as --slave pre-selects it
        set_remote_control_available(available);
        cLoginDialog dlg(nullptr);
        auto* box = qzGuiTest::find<wxCheckBox>(dlg.panel, "_CHBOX_slave");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->IsEnabled(), available);
        EXPECT_EQ(box->GetValue(), available) << "pre-selected only where it can be had";
        const std::string tip = qzGuiHelpers::from_wx(box->GetToolTipText());
        // The comparison is with a position. Without a listener the explanation must stand at the
        // very start of the tooltip, position 0; with one it must not occur at all.
        EXPECT_EQ(tip.find("Remote control is not available: this client has no remote-control listener"),
                  available ? std::string::npos : 0u)
            << "the tooltip says why: " << tip;

        // Fills the entry from code instead of by a click, a path on which disabling the box alone
        // would not stop it from being ticked.
        dlg.panel->set_entry({.slave = true});
        EXPECT_EQ(box->GetValue(), available) << "a disabled box cannot be ticked";
        cDialogPlayer player;
        player.logins = {{right(label("harness"))}};
        // The option is true just before the login. In the round without a listener, finding it
        // false afterwards proves that the login itself wrote it.
        qzCfg2::qzCfgData().set_option("slave", true);
        dlg.ShowModal();
        EXPECT_EQ(qzCfg2::qzCfgData().get_flag("internal", "slave"), available);
    }
}

class cSchemaMismatch : public cShellFixture {
protected:
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before the database is touched. The added column makes the schema differ from the one
    // expected for v15.
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        auto dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        qzTestDb::exec(dbo.get(), "ALTER TABLE qz.access_log ADD COLUMN extra text");
        // Profiles of other databases are offered in debug mode only.
        qzCfg2::qzCfgData().set_option("debug", true);
        use_profiles({{"changed", harness_profile(scratch.name())}});
    }
    // Each test gets a database of its own, so altering a table does not disturb tests that use
    // the shared one.
    qzTestDb::cScratchDatabase scratch;
};

// The refused login comes first because it must leave no profile in the preferences, and the
// accepted one writes it there.
TEST_F(cSchemaMismatch, RefusedUnlessOverridden)
{
    const std::string changed = label("changed", scratch.name());
    {
        cDialogPlayer player;
        player.logins = {{right(changed)}, {.close_instead = true}};
        EXPECT_FALSE(connect_to_database("v15"));
        // An assertion rather than an expectation, since the next line takes the first message
        // without looking whether there is one.
        ASSERT_EQ(player.count("message", "Verifying database version"), 1);
        auto box = player.of_kind("message")[0].text;
        EXPECT_NE(box.find("database version needed: v15"), std::string::npos) << box;
        EXPECT_NE(box.find("You must connect to a different database"), std::string::npos) << box;
        EXPECT_EQ(slurp(prefs).find("profile"), std::string::npos) << "nothing remembered";
    }
    {
        cDialogPlayer player;
        player.logins = {{right(changed)}};
        // With require_version off the mismatch is still reported, but the box announces that the
        // start-up goes on, and the login is kept.
        EXPECT_TRUE(connect_to_database("v15", {.require_version = false}));
        ASSERT_EQ(player.count("message", "Verifying database version"), 1);
        auto box = player.of_kind("message")[0].text;
        EXPECT_NE(box.find("continue to start up"), std::string::npos) << box;
        EXPECT_NE(slurp(prefs).find("profile = " + changed), std::string::npos) << "login and profile remembered";
    }
}

// ---------------------------------------------------------------- owner

class cDbOwner : public cShellFixture {
protected:
    // Prepares a login role to stand in for the database owner, so that changing its password
    // touches no account that other tests use. The superuser connection creates the role and later
    // reads its stored verifier.
    void SetUp() override
    {
        cShellFixture::SetUp();
        if (IsSkipped()) return;
        qzLoginInfo::set_default_login(qzPG2Test::login_for());
        su = qzTestDb::connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
        // A role name that needs quoting as an identifier.
        role = "qz-owner \"" + std::to_string(::getpid()) + "\"";
        qzTestDb::exec(su.get(), "CREATE ROLE " + quoted(role) + " LOGIN PASSWORD 'old-pw'");
        on_database_acl("GRANT CONNECT ON DATABASE " + quoted(qzTestDb::params().database) + " TO " + quoted(role));
    }
    void TearDown() override
    {
        // The connection is null when SetUp skipped before opening it, and then there is no role
        // to remove.
        if (su) {
            // PostgreSQL refuses to drop a role that still holds privileges. DROP OWNED takes back
            // the CONNECT right granted in SetUp, so it has to come before DROP ROLE.
            on_database_acl("DROP OWNED BY " + quoted(role));
            qzTestDb::exec(su.get(), "DROP ROLE IF EXISTS " + quoted(role));
        }
        cShellFixture::TearDown();
    }
    // Tests running at the same time change the one database's access list:
    // two such changes at once fail with "tuple concurrently updated".
    void on_database_acl(const std::string& statement)
    {
        qzTestDb::exec(su.get(), "BEGIN");
        try {
            // The lock belongs to the transaction: a second process waits here until the first one
            // commits or rolls back. It has to be taken before the statement and needs the
            // explicit BEGIN, as otherwise it would be released again at once.
            qzTestDb::exec(su.get(), "SELECT pg_advisory_xact_lock(hashtext('qz-test database acl'))");
            qzTestDb::exec(su.get(), statement);
        } catch (...) {
            // Ends the failed transaction, which gives the lock free and leaves the connection
            // usable for TearDown. The original error is then passed on.
            qzTestDb::exec(su.get(), "ROLLBACK");
            throw;
        }
        qzTestDb::exec(su.get(), "COMMIT");
    }
    // Puts a name into SQL identifier quotes and doubles each double quote inside it. The name a"b
    // becomes "a""b".
    static std::string quoted(const std::string& name)
    {
        std::string out = "\"";
        for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    }
    // The test server's log: beside its data in the cluster directory that
    // the parameter file names.
    static fs::path test_server_log()
    {
        const char* env = std::getenv("QZ_TEST_DB_ENV");
        if (env == nullptr) return {};
        std::ifstream in(env);
        // The prefix including its equals sign has 23 characters, so the directory is whatever
        // follows from position 23.
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("QZ_TEST_DB_CLUSTER_DIR=")) return fs::path(line.substr(23)) / "server.log";
        return {};
    }
    // Tries the password with a new connection as the test role, since the server's answer is the
    // only real proof of which password is valid. A refused login counts as false, and so does any
    // other connection failure.
    bool can_login(const std::string& password)
    {
        auto dsn = qzLoginInfo::make_pg_dsn({.database = qzTestDb::params().database,
                                             .host = qzTestDb::params().host,
                                             .port = std::to_string(qzTestDb::params().port),
                                             .user = role,
                                             .password = password});
        qzTestDb::cConn c(PQconnectdb(dsn.c_str()));
        return PQstatus(c.get()) == CONNECTION_OK;
    }
    qzTestDb::cConn su;
    std::string role;
};

TEST_F(cDbOwner, PasswordChangesOnlyWithTwoEqualEntries)
{
    // The answers end where the dialogs are expected to stop asking: an empty answer gives up, so
    // nothing follows it. The case that changes the password must stay last, because the others
    // rely on "old-pw" still being valid.
    struct cCase {
        const char* name;
        std::vector<std::string> answers;  // account, current, new, again
        bool changed;
    } cases[] = {
        {"empty account", {""}, false},
        {"empty first entry", {role, "old-pw", ""}, false},
        {"empty repeat", {role, "old-pw", "n'ew", ""}, false},
        {"different entries", {role, "old-pw", "n'ew", "n'ew2"}, false},
        {"equal entries, quote in password", {role, "old-pw", "n'ew \"pw\"", "n'ew \"pw\""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cDialogPlayer player;
        player.texts.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(change_qzdbowner_password(), c.changed);
        EXPECT_TRUE(player.texts.empty());
        // The first message is looked up only when the expectation has failed, and then there is
        // at least one.
        EXPECT_TRUE(player.of_kind("message").empty()) << "no message: " << player.of_kind("message")[0].text;
        // After a change the old password must be refused; in the other cases it must still work.
        EXPECT_EQ(can_login("old-pw"), !c.changed);
    }
    EXPECT_TRUE(can_login("n'ew \"pw\""));
    // PostgreSQL lets only superusers read pg_authid, hence the superuser connection.
    auto stored = qzTestDb::query_value(su.get(), "SELECT rolpassword FROM pg_authid WHERE rolname = $1", {role});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rfind("SCRAM-SHA-256$", 0), 0u) << "a verifier computed on the client, not the password";
}

// The new password reaches the server only as a verifier computed here:
// never in the statement, so never in the server's statement log either.
TEST_F(cDbOwner, NewPasswordReachesTheServerOnlyAsAVerifier)
{
    auto conn = get_dbowner_connection({.dbo_password = "old-pw", .dbo_account = role});
    ASSERT_NE(conn, nullptr);
    // The passwords cover single and double quotes, a backslash and characters outside ASCII,
    // which are the places where quoting or encoding could go wrong.
    for (const std::string pw : {"plain", "n'ew \"pw\"", "back\\slash", "tr\xC3\xA4ume \u00b5"}) {
        SCOPED_TRACE(pw);
        const std::string sql = qzPerson::make_password_change_statement(*conn, role, pw);
        EXPECT_TRUE(sql.starts_with("ALTER ROLE " + quoted(role) + " ENCRYPTED PASSWORD 'SCRAM-SHA-256$")) << sql;
        EXPECT_EQ(sql.find(pw), std::string::npos) << sql;
        EXPECT_TRUE(sql.ends_with("'")) << sql;
        // Two single quotes are the start and end of the verifier literal. The role name adds
        // double quotes only, so a third single quote would mean that part of the password got in.
        EXPECT_EQ(std::count(sql.begin(), sql.end(), '\''), 2) << "one literal, nothing else quoted: " << sql;
    }
    conn.reset();

    // The server logs every statement of the owner's sessions; the change
    // still leaves no clear password in its log.
    const fs::path server_log = test_server_log();
    ASSERT_TRUE(fs::exists(server_log)) << server_log;
    // A setting stored on a role takes effect when a session starts. It is therefore made before
    // change_qzdbowner_password() opens its own.
    qzTestDb::exec(su.get(), "ALTER ROLE " + quoted(role) + " SET log_statement = 'all'");
    const auto logged_before = fs::file_size(server_log);
    const std::string new_pw = "Cl34r-" + std::to_string(::getpid()) + "-text";
    cDialogPlayer player;
    player.texts = {role, "old-pw", new_pw, new_pw};
    ASSERT_TRUE(change_qzdbowner_password());
    EXPECT_TRUE(can_login(new_pw));
    std::string logged;
    // Waits up to about five seconds, 100 rounds of 50 milliseconds, and reads everything after
    // the old end of the file each time. It waits for the ALTER ROLE statement itself, so the
    // search for the clear password runs on a log that really holds the change.
    for (int i = 0; i < 100; ++i) {  // the server writes its log on its own time
        std::ifstream in(server_log);
        in.seekg(static_cast<std::streamoff>(logged_before));
        logged.assign(std::istreambuf_iterator<char>(in), {});
        if (logged.find("ENCRYPTED PASSWORD 'SCRAM-SHA-256$") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(logged.find("ENCRYPTED PASSWORD 'SCRAM-SHA-256$"), std::string::npos)
        << "the statement is logged: " << logged;
    EXPECT_EQ(logged.find(new_pw), std::string::npos) << logged;
}

TEST_F(cDbOwner, WrongOwnerPasswordIsToldAndNoted)
{
    cDialogPlayer player;
    // One answer is enough: the account is passed in, so only the password is asked for.
    player.texts = {"not-the-password"};
    EXPECT_EQ(get_dbowner_connection({.procedure = "merging persons", .dbo_account = role}), nullptr);
    ASSERT_EQ(player.count("message", "merging persons"), 1);
    EXPECT_NE(player.of_kind("message")[0].text.find("Cannot connect as the Quorel database owner <" + role + ">."),
              std::string::npos);
    // The failed attempt must also leave a row in the access log, with the procedure's name in the
    // text. The count comes back as text, and a missing value is treated as "0" so that it fails
    // too.
    auto noted = qzTestDb::query_value(su.get(), "SELECT count(*) FROM qz.access_log WHERE user_action = $1",
                                       {"failed to connect as database owner for [merging persons]"});
    EXPECT_NE(noted.value_or("0"), "0");

    // An empty password means giving up, so there is neither a connection nor a message, unlike
    // the wrong password above.
    cDialogPlayer none;
    none.texts = {""};
    EXPECT_EQ(get_dbowner_connection({.dbo_account = role}), nullptr) << "no password, no connection";
    EXPECT_TRUE(none.of_kind("message").empty());
    auto conn = get_dbowner_connection({.dbo_password = "old-pw", .dbo_account = role});
    ASSERT_NE(conn, nullptr);
    // The owner's connection must be able to write, and it must not come from the pool, where
    // others could be handed a connection with the owner's rights.
    EXPECT_FALSE(conn->readonly());
    EXPECT_FALSE(conn->pooled());
}

}  // namespace
