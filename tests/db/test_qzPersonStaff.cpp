// Staff members and the logged-in provider against the schema: binding to
// the database account, the own account that cannot be rebound, the list
// order, the database language, and the demo practice's staff rows.

#include "test_qzPersonSupport.hpp"
#include "qzTestLogin.hpp"
#include "qzTestSourceRoot.hpp"

#include "qzPerson.hpp"
#include "qzPersonStaffLabel.hpp"
#include "qzPG2Runners.hpp"
#include "qzUnitOfWork.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace qzPerson;
using qzValue::cValue;

namespace qzPersonStaff_test {

// Fixture of the staff tests: rows go in as plain SQL through the inherited dbo helper, and the
// tests then read them back through cStaff, the staff list and the match provider. What a test
// expects therefore rests on the rows it inserted itself, not on the code that enlists members.
class Staff : public qzPersonTest::cPersonFixture {
protected:
    // A staff member with a named person; its key.
    std::int64_t add_member(const std::string& account, const std::string& alias, bool active = true)
    {
        // The alias doubles as the last name, so add_member("mfa-account", "LeBr") makes a person
        // Anna LeBr, and the label built from it reads "LeBr (Anna LeBr)".
        const auto person = add_person("Anna", alias);
        // The insert only names an account and creates no login role. Members such as "ghost" thus
        // have a staff row but nobody can log in as them, which the list order test depends on.
        // RETURNING hands the new key back as text, hence the conversion.
        return std::stoll(*dbo("INSERT INTO dem.staff (fk_identity, fk_role, db_user, short_alias, is_active) "
                               "VALUES ($1, (SELECT pk FROM dem.staff_role WHERE name = 'doctor'), $2, $3, $4) "
                               "RETURNING pk",
                               {std::to_string(person), account, alias, active ? "true" : "false"}));
    }
};

// A login role of the practice that exists while the object lives.
class cPracticeLogin {
public:
    // The members are set up in the order they are declared, name first and connection second, so
    // both are ready when the body creates the role. The role name is put in double quotes because
    // it contains hyphens, which SQL would otherwise reject in an identifier.
    explicit cPracticeLogin(std::string name)
        : _name(std::move(name)), _su(qzTestDb::connect({.account = qzTestDb::eAccount::superuser, .read_write = true}))
    {
        qzTestDb::exec(_su.get(), "CREATE ROLE \"" + _name + "\" LOGIN IN ROLE \"qz-staff\"");
    }
    // The body runs before the members are destroyed, so the superuser connection is still open
    // here. The result is cleared without a look at its status: a failed drop must not throw out
    // of a destructor.
    ~cPracticeLogin() { PQclear(PQexec(_su.get(), ("DROP ROLE IF EXISTS \"" + _name + "\"").c_str())); }
    const std::string& name() const { return _name; }

private:
    std::string _name;
    qzTestDb::cConn _su;
};

// Keeps the order of the list, so one comparison of the result checks both who is listed and in
// which order.
std::vector<std::string> aliases(const std::vector<cStaff>& list)
{
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.short_alias());
    return out;
}

}  // namespace qzPersonStaff_test
using namespace qzPersonStaff_test;

TEST_F(Staff, TheCurrentAccountsMemberIsFoundByTheServer)
{
    // Must come before add_member(me(), ...): the exception is expected only while the account has
    // no staff row. The message carries the literal word CURRENT_USER, not the name of the
    // account.
    try {
        (void)cStaff::of_current_account();
        ADD_FAILURE() << "an account without staff row made a staff member";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "no staff record for database account CURRENT_USER");
    }
    // Another member goes in first, so a lookup that merely took the first staff row would return
    // the wrong key.
    add_member("someone-else", "SoEl");
    const auto mine = add_member(me(), "AnWe");
    auto self = cStaff::of_current_account();
    EXPECT_EQ(self.pk_staff(), mine);
    EXPECT_EQ(self.db_user(), me());
    EXPECT_EQ(self.role(), std::optional<std::string>("doctor"));
    EXPECT_TRUE(self.can_login());
    // the by-name readers of placeholders see the same columns
    EXPECT_EQ(self.read_field("db_user"), cValue(me()));
    EXPECT_TRUE(self.is_current_user());
    // Relies on the two inserts above having received consecutive keys: mine - 1 is then the
    // "someone-else" row. The key mine + 1000 belongs to no row, and load answers that with an
    // empty optional instead of an exception.
    EXPECT_FALSE(cStaff::load_existing(mine - 1).is_current_user());
    EXPECT_EQ(cStaff::load(mine + 1000), std::nullopt);
}

TEST_F(Staff, TheOwnAccountCannotBeReboundOthersCanByTheOwner)
{
    const auto mine = add_member(me(), "AnWe");
    const auto other = add_member("ghost", "GhOs");
    auto self = cStaff::load_existing(mine);
    // Rebinding the own account is ignored silently: no exception, and the object does not even
    // count as modified. Callers who need to know must check for themselves. The assignment by
    // field name further down meets the same rule.
    self.set_db_user("ghost-2");
    EXPECT_FALSE(self.is_modified());
    // A comment of blanks ends up as NULL. The query below turns NULL into "-", so the row reads
    // account/AW/-, while a stored blank would show up between the slash and the end.
    self.set_comment(" ");
    self.set_short_alias("AW");
    ASSERT_TRUE(save_as_owner(self).ok());
    EXPECT_EQ(dbo("SELECT db_user || '/' || short_alias || '/' || coalesce(comment, '-') FROM dem.staff WHERE pk = $1",
                  {std::to_string(mine)}),
              me() + "/AW/-");
    self["db_user"] = "ghost-2";
    EXPECT_FALSE(self.is_modified());

    // Both copies are loaded before either is saved. Once ghost is written, stale holds an
    // outdated version of the row, and that is what makes its own save a conflict further down.
    auto ghost = cStaff::load_existing(other);
    auto stale = cStaff::load_existing(other);
    ghost.set_db_user("ghost-2");
    // Unlike the own account, another member's account can be changed. The plain save fails for
    // lack of rights but leaves the change in the object, so the same object can be saved as owner
    // right after.
    EXPECT_TRUE(ghost.is_modified());
    // only the owner changes staff rows
    EXPECT_THROW(ghost.save(), qzPG2::cError);
    ASSERT_TRUE(save_as_owner(ghost).ok());
    EXPECT_EQ(dbo("SELECT db_user FROM dem.staff WHERE pk = $1", {std::to_string(other)}), "ghost-2");
    // The two copies changed different fields, the account and the active flag, and it is still a
    // conflict: the check is on the row, not on the field. The conflict comes back as the kind of
    // the result and is not thrown.
    stale.set_is_active(false);
    EXPECT_EQ(save_as_owner(stale).kind(), qzResult::eFailure::conflict);
    stale.refetch_payload(true);
}

TEST_F(Staff, TheProviderIsSetOncePerProcess)
{
    // Expects that no provider is set when the test starts. An empty holder answers without
    // throwing: no staff member, an empty value for a field, and no key.
    qzCurrentProvider holder;
    EXPECT_FALSE(holder.is_set());
    EXPECT_EQ(holder.get_staff(), std::nullopt);
    EXPECT_EQ(holder["short_alias"], cValue());
    EXPECT_EQ(holder.pk_staff(), std::nullopt);

    const auto mine = add_member(me(), "AnWe");
    const auto other = add_member("ghost", "GhOs");
    // Sets the provider through a free function, yet the holder made earlier sees it. The provider
    // is therefore shared by the holders and not kept in each one.
    set_current_provider_to_logged_on_user();
    EXPECT_TRUE(holder.is_set());
    EXPECT_EQ(holder["short_alias"], cValue("AnWe"));
    // Naming the member who is already the provider is accepted, even though this is a freshly
    // loaded object. It is another key that gets refused.
    qzCurrentProvider again{cStaff::load_existing(mine)};

    // The refused change throws from the constructor, with the old and the new key in the message.
    // The checks after it show that the first provider is still in place.
    try {
        qzCurrentProvider change{cStaff::load_existing(other)};
        ADD_FAILURE() << "the provider changed";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "provider change [" + std::to_string(mine) + "] -> [" + std::to_string(other) + "] not yet supported");
    }
    ASSERT_TRUE(holder.get_staff());
    EXPECT_EQ(holder.get_staff()->pk_staff(), mine);
    EXPECT_EQ(holder.pk_staff(), mine);
}

TEST_F(Staff, TheListShowsWhoCanLogInFirstThenTheActiveThenByAlias)
{
    // Only this role and the test's own account can log in; the "nobody" accounts exist just as
    // text in the staff rows. The object must live until the lists have been read.
    cPracticeLogin login(qzPG2Test::unique_name("qz-staff-login"));
    add_member("nobody-2", "bb ghost");
    add_member("nobody-1", "aa ghost");
    add_member("nobody-3", "cc gone", false);
    add_member(login.name(), "yy left", false);
    add_member(me(), "zz me");

    // The sort keys in turn: "zz me" and "yy left" can log in and come first, and of these the
    // active one leads although its alias sorts later. Of the rest, "aa ghost" and "bb ghost" are
    // active and ordered by alias, and the inactive "cc gone" is last. Insertion order would put
    // "bb ghost" before "aa ghost".
    EXPECT_EQ(aliases(get_staff_list()),
              (std::vector<std::string>{"zz me", "yy left", "aa ghost", "bb ghost", "cc gone"}));
    // With true the inactive members drop out, "yy left" included, although that account can log
    // in. The order of the others does not change.
    EXPECT_EQ(aliases(get_staff_list(true)), (std::vector<std::string>{"zz me", "aa ghost", "bb ghost"}));
}

TEST_F(Staff, TypeAheadOffersActiveStaffByAliasNameOrAccount)
{
    const auto titled = add_member("doc-account", "JoLi");
    // add_member sets no title and always the first name Anna, so both are changed afterwards in
    // the person's rows, which are found through the staff key.
    dbo("UPDATE dem.identity SET title = 'Dr.' WHERE pk = (SELECT fk_identity FROM dem.staff WHERE pk = $1)",
        {std::to_string(titled)});
    dbo("UPDATE dem.names SET firstnames = 'Johanna' WHERE id_identity = "
        "(SELECT fk_identity FROM dem.staff WHERE pk = $1)", {std::to_string(titled)});
    const auto plain = add_member("mfa-account", "LeBr");
    add_member("gone-account", "GoNe", false);

    cMatchProvider_Provider provider;
    // Turns each match into "key label", so a comparison covers the key that would be stored as
    // well as the text shown, and checks the weight on the way.
    auto labels = [&](const std::string& fragment) {
        std::vector<std::string> out;
        for (const auto& m : provider.getMatches(fragment)) {
            EXPECT_EQ(m.weight, 1);
            out.push_back(m.data.to_text() + " " + m.label);
        }
        return out;
    };
    // a blank between the title and the first names, none without a title
    EXPECT_EQ(labels("jo"), (std::vector<std::string>{std::to_string(titled) + " JoLi (Dr. Johanna JoLi)"}));
    // The fragment "mfa" occurs only in the account, not in the alias or the name, so this match
    // can come only from the account.
    EXPECT_EQ(labels("mfa"), (std::vector<std::string>{std::to_string(plain) + " LeBr (Anna LeBr)"}));
    // inactive members are not offered, whatever matches
    EXPECT_EQ(labels("gone").size(), 0u);
    // The star offers every active member, here two of the three. For "a" only Anna LeBr remains:
    // Johanna and both account names contain an "a" too, but none of them starts with it.
    EXPECT_EQ(labels("*").size(), 2u);
    // a single letter matches the start only
    EXPECT_EQ(labels("a").size(), 1u);
    // the copy a field asks on its worker answers the same, weights included
    const auto copy = provider.clone_for_worker();
    ASSERT_TRUE(copy);
    // Each fragment is put to the copy and to the original, and the lists are compared as a whole,
    // so a different order would fail as well.
    for (const char* fragment : {"jo", "mfa", "*"}) {
        std::vector<std::string> copied;
        for (const auto& m : copy->getMatches(fragment)) {
            EXPECT_EQ(m.weight, 1) << fragment;
            copied.push_back(m.data.to_text() + " " + m.label);
        }
        EXPECT_EQ(copied, labels(fragment)) << fragment;
    }
}

TEST(StaffLabel, TheTitleIsSetOffByABlankOnlyWhenThereIsOne)
{
    struct cCase {
        std::optional<std::string> title, firstnames, lastnames;
        std::string label;
    };
    // Blanks around a title are cut off, and a title that is empty or only blanks counts as none.
    // The blank between first and last names is not conditional: without a last name the label
    // ends in "Johanna )".
    const std::vector<cCase> cases{
        {"Dr. med.", "Johanna", "Lindqvist", "JoLi (Dr. med. Johanna Lindqvist)"},
        {" Dr. ", "Johanna", "Lindqvist", "JoLi (Dr. Johanna Lindqvist)"},
        {std::nullopt, "Johanna", "Lindqvist", "JoLi (Johanna Lindqvist)"},
        {"", "Johanna", "Lindqvist", "JoLi (Johanna Lindqvist)"},
        {"  ", "Johanna", std::nullopt, "JoLi (Johanna )"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qzPerson::staff_label("JoLi", c.title, c.firstnames, c.lastnames), c.label)
            << c.title.value_or("<none>");
}

TEST_F(Staff, DatabaseLanguage)
{
    add_member(me(), "AnWe");
    auto self = cStaff::of_current_account();
    EXPECT_EQ(self.database_language(), std::nullopt);
    // A language is accepted only if the database has translations for it. "xx" has none, so the
    // call throws and names both the language and the account.
    try {
        self.set_database_language("xx");
        ADD_FAILURE() << "a language without translations was set";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot set database language to [xx] for user [" + me() + "].");
    }
    // One translated string is enough to make "de" a language that can be set. The same string is
    // what the view is expected to return below.
    dbo("SELECT i18n.upd_tx('de', 'female', 'weiblich')");
    self.set_database_language("de");
    EXPECT_EQ(self.database_language(), std::optional<std::string>("de"));
    // Shows that the setting works in the database and not just in the object: the view translates
    // the gender for the account that asks. The query needs at least one person, and add_member
    // has made one.
    EXPECT_EQ(qzPG2::run_ro_queries({"SELECT l10n_gender FROM dem.v_basic_person LIMIT 1"}).rows->front()[0], cValue("weiblich"));
    // An empty optional removes the setting again, so the member is back to having no language of
    // their own.
    self.set_database_language(std::nullopt);
    EXPECT_EQ(self.database_language(), std::nullopt);
}

TEST_F(Staff, TheDemoLoginIsAStaffMember)
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(qz_test_source_root() / "server" / "demo"))
        if (e.path().extension() == ".sql") files.push_back(e.path());
    // A directory is listed in no defined order, while scripts may build on one another. Sorting
    // by path makes each run execute them in the same order.
    std::sort(files.begin(), files.end());
    // With no script found, the loop would do nothing and the failure would appear only later as a
    // missing staff row.
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        std::ifstream in(f);
        const std::string sql = "SET search_path = pg_catalog, pg_temp;\n" +
                                std::string(std::istreambuf_iterator<char>(in), {});
        // PQexec runs all statements of the text and returns the result of the last one, or of the
        // first that failed. A script must therefore end in a command that returns no rows: a
        // final SELECT would yield PGRES_TUPLES_OK and fail the check.
        qzTestDb::cResult r(PQexec(_dbo.get(), sql.c_str()));
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
    }
    EXPECT_EQ(dbo("SELECT role || '/' || short_alias || '/' || lastnames || '/' || is_active "
                  "FROM dem.v_staff WHERE db_user = 'qz-demo'"),
              "doctor/JoLi/Lindqvist/true");
    EXPECT_GE(count("SELECT count(*) FROM dem.v_staff"), 2);
}

namespace {

using qzTestDb::can_log_in;

// Roles are the cluster's: the test's own go again at its end.
class cRolesDroppedAtEnd {
public:
    // Takes names and not existing roles, so it can be set up before the roles are created. They
    // are then removed even if an ASSERT leaves the test early.
    explicit cRolesDroppedAtEnd(std::vector<std::string> names) : _names(std::move(names)) {}
    // Opens its own superuser connection at the end, so it does not depend on the connections of
    // the test. Names that were never created are skipped by IF EXISTS.
    ~cRolesDroppedAtEnd()
    {
        auto su = qzTestDb::connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
        for (const auto& n : _names) PQclear(PQexec(su.get(), ("DROP ROLE IF EXISTS \"" + n + "\"").c_str()));
    }

private:
    std::vector<std::string> _names;
};

}  // namespace

TEST_F(Staff, AnEnlistedUserLogsInUntilDeactivatedAndLogsInAgainWhenActivated)
{
    const std::string account = qzPG2Test::unique_name("qz-new-user");
    cRolesDroppedAtEnd drop({account});
    const auto person = add_person("Jo", "Li");
    auto owner = owner_connection();
    std::int64_t pk_staff = 0;
    {
        // Each step has its own unit of work in its own block. The login checks use separate
        // connections, which see the role and its password only after the commit.
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        // account and alias come trimmed into the staff row
        auto made = enlist_as_staff(unit, *owner, person, "  " + account + " ", " JoLi ", "first secret");
        ASSERT_TRUE(unit.commit().ok());
        pk_staff = made.pk_staff();
        EXPECT_EQ(made.db_user(), account);
        EXPECT_EQ(made.short_alias(), "JoLi");
        EXPECT_EQ(made.role(), std::optional<std::string>("doctor"));
    }
    // Loaded afresh, so the flags come from the committed row and not from the object that
    // enlist_as_staff returned.
    auto staff = cStaff::load_existing(pk_staff);
    EXPECT_TRUE(staff.is_active());
    EXPECT_TRUE(staff.can_login());
    EXPECT_TRUE(can_log_in(_scratch.name(), account, "first secret"));
    EXPECT_FALSE(can_log_in(_scratch.name(), account, "wrong"));

    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        deactivate_staff(unit, staff);
        ASSERT_TRUE(unit.commit().ok());
    }
    // The password is the one that worked a moment ago, so the refusal is due to the deactivation
    // alone.
    EXPECT_FALSE(can_log_in(_scratch.name(), account, "first secret"));
    // The object in hand was read before the deactivation. It is loaded again so that the flags
    // are current and activate_staff below starts from the present row.
    staff = cStaff::load_existing(pk_staff);
    EXPECT_FALSE(staff.is_active());
    EXPECT_FALSE(staff.can_login());

    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        // Activation takes a password and replaces the former one: afterwards "second secret" logs
        // in and "first secret" no longer does.
        activate_staff(unit, *owner, staff, "second secret");
        ASSERT_TRUE(unit.commit().ok());
    }
    EXPECT_TRUE(can_log_in(_scratch.name(), account, "second secret"));
    EXPECT_FALSE(can_log_in(_scratch.name(), account, "first secret"));
    EXPECT_TRUE(cStaff::load_existing(pk_staff).is_active());
}

TEST_F(Staff, AnAccountThatIsAlreadyAUsersLeavesAccountAndStaffAsTheyWere)
{
    const std::string account = qzPG2Test::unique_name("qz-taken");
    cRolesDroppedAtEnd drop({account});
    auto owner = owner_connection();
    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        enlist_as_staff(unit, *owner, add_person("Anna", "Erst"), account, "AnEr", "the first");
        ASSERT_TRUE(unit.commit().ok());
    }
    // Counted after the first member is committed, so the comparison below finds any row the
    // refused second attempt might leave.
    const auto rows = count("SELECT count(*) FROM dem.staff");
    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        // The alias BeZw is new, so it is the account that collides. The unit ends without a
        // commit, and since PostgreSQL changes roles within the transaction, the first password is
        // valid again.
        EXPECT_THROW(enlist_as_staff(unit, *owner, add_person("Bert", "Zweit"), account, "BeZw", "the second"),
                     qzPG2::cIntegrityError);
    }
    EXPECT_EQ(count("SELECT count(*) FROM dem.staff"), rows);
    // the role's password change went with the refused staff row
    EXPECT_TRUE(can_log_in(_scratch.name(), account, "the first"));
    EXPECT_FALSE(can_log_in(_scratch.name(), account, "the second"));
}

TEST_F(Staff, TheAccountFunctionsAreTheOwnersAndRefuseWhatIsNoPracticeAccount)
{
    auto owner = owner_connection();
    // Has the form of a stored password verifier, so where it is used the refusal must come from
    // the account name. Only the last case turns this round, with an acceptable name and a
    // cleartext password.
    const std::string verifier = "SCRAM-SHA-256$4096:c2FsdA==$a2V5:a2V5";
    struct cCase {
        const char* what;
        std::string account;
        std::string password;
    };
    // Made by mistake, the owner of the site defaults goes again.
    cRolesDroppedAtEnd drop({"xxxDEFAULTxxx"});
    for (const auto& c : std::vector<cCase>{{"the owner", "qz-dbo", verifier},
                                            {"a superuser", qzTestDb::params().superuser, verifier},
                                            {"the practice group", "qz-staff", verifier},
                                            {"the doctors' group", "qz-doctors", verifier},
                                            {"the rights of reports", "qz-report", verifier},
                                            // every user's stored settings fall back to it
                                            {"the owner of the site defaults", "xxxDEFAULTxxx", verifier},
                                            {"a predefined role", "pg_monitor", verifier},
                                            {"an untrimmed name", " x", verifier},
                                            {"a cleartext password", qzPG2Test::unique_name("qz-clear"), "secret"}}) {
        SCOPED_TRACE(c.what);
        qzUnitOfWork::cUnitOfWork unit({.conn = owner_connection()});  // each refusal rolled back apart
        EXPECT_THROW(unit.run_or_throw({qzPG2::cQuery("SELECT qz.create_user(%s::text, %s::text)",
                                                      qzPG2::cArgs{c.account, c.password})}),
                     qzPG2::cDatabaseError);
    }
    // An exception alone would not show that no role was left behind, so the catalog is asked as
    // well.
    EXPECT_EQ(count("SELECT count(*) FROM pg_roles WHERE rolname = 'xxxDEFAULTxxx'"), 0);
    // Disabling is refused for these roles just as creating is. The unit ends with each pass, so
    // the failed transaction is closed before the next one uses the same owner connection.
    for (const char* group : {"qz-dbo", "qz-report"}) {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        EXPECT_THROW(unit.run_or_throw({qzPG2::cQuery("SELECT qz.disable_user(%s::text)", qzPG2::cArgs{group})}),
                     qzPG2::cDatabaseError)
            << group;
    }
    // a practice account may not call them
    EXPECT_THROW(qzPG2::run_rw_queries({qzPG2::cQuery("SELECT qz.disable_user(%s::text)", qzPG2::cArgs{me()})}),
                 qzPG2::cDatabaseError);
}

TEST_F(Staff, AnExistingLoginInAnotherRolesGroupIsNotTakenOver)
{
    auto su = _scratch.connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
    const std::string app_group = qzPG2Test::unique_name("qz-other-app");
    const std::string plain = qzPG2Test::unique_name("qz-plain-login");
    std::vector<std::string> logins;
    for (int i = 0; i < 3; ++i) logins.push_back(qzPG2Test::unique_name("qz-other-login-" + std::to_string(i)));
    std::vector<std::string> made = logins;
    made.push_back(plain);
    // The names are complete before any role exists, so the cleanup covers them all. The logins
    // stand before the group they may belong to.
    made.push_back(app_group);
    cRolesDroppedAtEnd drop(made);
    qzTestDb::exec(su.get(), "CREATE ROLE \"" + app_group + "\" NOLOGIN");
    // Two predefined PostgreSQL roles that reach the server's files and programs, and one ordinary
    // group of another application. The refusal is thus not limited to powerful groups: membership
    // in any of the three is enough.
    const std::vector<std::string> groups{"pg_read_server_files", "pg_execute_server_program", app_group};
    // Reads the stored form of the password from pg_authid, which ordinary accounts may not read,
    // hence the superuser connection. Comparing it before and after shows a change without logging
    // in.
    auto password_of = [&](const std::string& role) {
        return qzTestDb::query_value(su.get(), "SELECT rolpassword FROM pg_authid WHERE rolname = $1", {role});
    };
    auto owner = owner_connection();
    const auto staff_rows = count("SELECT count(*) FROM dem.staff");
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(groups[i]);
        qzTestDb::exec(su.get(), "CREATE ROLE \"" + logins[i] + "\" LOGIN PASSWORD 'theirs' IN ROLE \"" + groups[i] + "\"");
        const auto before = password_of(logins[i]);
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        try {
            enlist_as_staff(unit, *owner, add_person("Otto", "Other"), logins[i], "Ot" + std::to_string(i), "ours");
            ADD_FAILURE() << "the login was taken over";
        } catch (const qzPG2::cDatabaseError& e) {
            // 42501 is the SQLSTATE for insufficient privilege. Checking it keeps some other
            // database error, such as a duplicate alias, from passing as the refusal.
            EXPECT_EQ(e.sqlstate(), "42501") << e.what();
        }
        // Ends the failed transaction on the shared owner connection, so that the checks below
        // look at the final state and the next pass can begin a new one.
        unit.rollback();
        EXPECT_EQ(password_of(logins[i]), before);
        EXPECT_EQ(dbo("SELECT pg_has_role($1, 'qz-staff', 'MEMBER')::text", {logins[i]}), "false");
    }
    EXPECT_EQ(count("SELECT count(*) FROM dem.staff"), staff_rows);

    // A login with no group but the practice's is taken, with a new password.
    qzTestDb::exec(su.get(), "CREATE ROLE \"" + plain + "\" LOGIN PASSWORD 'theirs'");
    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        enlist_as_staff(unit, *owner, add_person("Paula", "Plain"), plain, "PaPl", "ours");
        ASSERT_TRUE(unit.commit().ok());
    }
    EXPECT_TRUE(can_log_in(_scratch.name(), plain, "ours"));
}

TEST_F(Staff, ActivationKeepsTheGroupsTheAccountHadOnlyANewOneJoinsTheDoctors)
{
    const std::string assistant = qzPG2Test::unique_name("qz-assistant");
    const std::string taken = qzPG2Test::unique_name("qz-taken-login");
    cRolesDroppedAtEnd drop({assistant, taken});
    // Asks for membership, direct or through another group. The cast gives the text "true" or
    // "false", which is compared here.
    auto member_of = [&](const std::string& account, const std::string& group) {
        return dbo("SELECT pg_has_role($1, $2, 'MEMBER')::text", {account, group}) == "true";
    };
    auto owner = owner_connection();
    std::int64_t pk_staff = 0;
    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        pk_staff = enlist_as_staff(unit, *owner, add_person("Mia", "Assist"), assistant, "MiAs", "first").pk_staff();
        ASSERT_TRUE(unit.commit().ok());
    }
    // A new account gets the default of new users.
    EXPECT_TRUE(member_of(assistant, "qz-staff"));
    EXPECT_TRUE(member_of(assistant, "qz-doctors"));
    // She is an assistant, not a doctor.
    auto su = _scratch.connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
    // From here on the account has only qz-staff. Had activation handed out the defaults of a new
    // account again, qz-doctors would come back and the check after the second login would fail.
    qzTestDb::exec(su.get(), "REVOKE \"qz-doctors\" FROM \"" + assistant + "\"");

    auto staff = cStaff::load_existing(pk_staff);
    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        deactivate_staff(unit, staff);
        ASSERT_TRUE(unit.commit().ok());
    }
    staff = cStaff::load_existing(pk_staff);
    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        activate_staff(unit, *owner, staff, "second");
        ASSERT_TRUE(unit.commit().ok());
    }
    EXPECT_TRUE(can_log_in(_scratch.name(), assistant, "second"));
    EXPECT_TRUE(member_of(assistant, "qz-staff"));
    EXPECT_FALSE(member_of(assistant, "qz-doctors")) << "activation made the assistant a doctor";

    // An existing login taken over keeps its groups as well.
    qzTestDb::exec(su.get(), "CREATE ROLE \"" + taken + "\" LOGIN");
    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner});
        // The login exists already but has no group. It gains qz-staff, which it needs as a
        // practice account, but not qz-doctors, which the new account above did receive.
        enlist_as_staff(unit, *owner, add_person("Tom", "Taken"), taken, "ToTa", "pw");
        ASSERT_TRUE(unit.commit().ok());
    }
    EXPECT_TRUE(member_of(taken, "qz-staff"));
    EXPECT_FALSE(member_of(taken, "qz-doctors"));
}

TEST_F(Staff, ARefusedWriteNamesTheKeyItHit)
{
    add_member("qz-key-a", "KeyA");
    const auto other = add_member("qz-key-b", "KeyB");
    struct cCase {
        const char* what;
        std::string account;
        std::string alias;
        eStaffKey key;
    };
    // Each case collides on one key only: the first keeps the member's own account and takes the
    // alias KeyA, the second keeps the alias and takes the account qz-key-a. The key reported is
    // thus unambiguous.
    for (const auto& c : std::vector<cCase>{{"the alias of another", "qz-key-b", "KeyA", eStaffKey::alias},
                                            {"the account of another", "qz-key-a", "KeyB", eStaffKey::account}}) {
        SCOPED_TRACE(c.what);
        // Loaded anew in each pass, because the object of the pass before still carries the values
        // that were refused.
        auto staff = cStaff::load_existing(other);
        staff.set_db_user(c.account);
        staff.set_short_alias(c.alias);
        qzUnitOfWork::cUnitOfWork unit({.conn = owner_connection()});
        try {
            (void)unit.save(staff);
            ADD_FAILURE() << "saved";
        } catch (const qzPG2::cIntegrityError& e) {
            // The answer depends on the kind of error as well as on the constraint. The last check
            // names staff_db_user_key but with 23503, a foreign key violation, and expects none.
            EXPECT_EQ(staff_key_hit(e), c.key) << e.what();
        }
    }
    // Any other refusal names neither.
    EXPECT_EQ(staff_key_hit(qzPG2::cIntegrityError("x", {.sqlstate = "23503", .constraint = "staff_db_user_key"})),
              eStaffKey::none);
}

TEST(StaffProposal, AliasAndAccountFromTheFirstTwoCharactersOfEachName)
{
    struct cCase {
        std::string first, last, alias, account;
    };
    // A name shorter than two characters gives what it has: "J" and "Li" make "JLi". In UTF-8 the
    // "Ö" takes two bytes, so cutting by bytes would yield "ÖÜ" instead of "ÖdÜr". The account is
    // the alias in lower case, umlauts included.
    for (const auto& c : std::vector<cCase>{{"Jo", "Li", "JoLi", "joli"},
                                            {"Johanna", "Lindqvist", "JoLi", "joli"},
                                            {"J", "Li", "JLi", "jli"},
                                            // whole characters, not bytes
                                            {"Ödön", "Ürge", "ÖdÜr", "ödür"}}) {
        const auto p = propose_account(c.first, c.last);
        EXPECT_EQ(p.alias, c.alias) << c.first << " " << c.last;
        EXPECT_EQ(p.account, c.account) << c.first << " " << c.last;
    }
}
