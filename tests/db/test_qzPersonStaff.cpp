// Staff members and the logged-in provider against the schema: binding to
// the database account, the own account that cannot be rebound, the list
// order, the database language, and the demo practice's staff rows.

#include "test_qzPersonSupport.hpp"
#include "qzTestSourceRoot.hpp"

#include "qzPerson.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace qzPerson;
using qzValue::cValue;

namespace qzPersonStaff_test {

class Staff : public qzPersonTest::cPersonFixture {
protected:
    // A staff member with a named person; its key.
    std::int64_t add_member(const std::string& account, const std::string& alias, bool active = true)
    {
        const auto person = add_person("Anna", alias);
        return std::stoll(*dbo("INSERT INTO dem.staff (fk_identity, fk_role, db_user, short_alias, is_active) "
                               "VALUES ($1, (SELECT pk FROM dem.staff_role WHERE name = 'doctor'), $2, $3, $4) "
                               "RETURNING pk",
                               {std::to_string(person), account, alias, active ? "true" : "false"}));
    }
};

// A login role of the practice that exists while the object lives.
class cPracticeLogin {
public:
    explicit cPracticeLogin(std::string name)
        : _name(std::move(name)), _su(qzTestDb::connect({.account = qzTestDb::eAccount::superuser, .read_write = true}))
    {
        qzTestDb::exec(_su.get(), "CREATE ROLE \"" + _name + "\" LOGIN IN ROLE \"qz-staff\"");
    }
    ~cPracticeLogin() { PQclear(PQexec(_su.get(), ("DROP ROLE IF EXISTS \"" + _name + "\"").c_str())); }
    const std::string& name() const { return _name; }

private:
    std::string _name;
    qzTestDb::cConn _su;
};

std::vector<std::string> aliases(const std::vector<cStaff>& list)
{
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.payload()["short_alias"].as_text());
    return out;
}

}  // namespace qzPersonStaff_test
using namespace qzPersonStaff_test;

TEST_F(Staff, TheCurrentAccountsMemberIsFoundByTheServer)
{
    try {
        cStaff nobody;
        ADD_FAILURE() << "an account without staff row made a staff member";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "no staff record for database account CURRENT_USER");
    }
    add_member("someone-else", "SoEl");
    const auto mine = add_member(me(), "AnWe");
    cStaff self;
    EXPECT_EQ(self.pk_staff(), mine);
    EXPECT_EQ(self.read_field("db_user"), cValue(me()));
    EXPECT_EQ(self.read_field("role"), cValue("doctor"));
    EXPECT_EQ(self.read_field("can_login"), cValue(true));
    EXPECT_TRUE(self.is_current_user());
    EXPECT_FALSE(cStaff(mine - 1).is_current_user());
}

TEST_F(Staff, TheOwnAccountCannotBeReboundOthersCanByTheOwner)
{
    const auto mine = add_member(me(), "AnWe");
    const auto other = add_member("ghost", "GhOs");
    cStaff self(mine);
    self["db_user"] = "ghost-2";
    EXPECT_FALSE(self.is_modified());
    self["comment"] = " ";
    self["short_alias"] = "AW";
    ASSERT_TRUE(save_as_owner(self).ok());
    EXPECT_EQ(dbo("SELECT db_user || '/' || short_alias || '/' || coalesce(comment, '-') FROM dem.staff WHERE pk = $1",
                  {std::to_string(mine)}),
              me() + "/AW/-");
    self["db_user"] = "ghost-2";
    EXPECT_FALSE(self.is_modified());

    cStaff ghost(other), stale(other);
    ghost["db_user"] = "ghost-2";
    EXPECT_TRUE(ghost.is_modified());
    // only the owner changes staff rows
    EXPECT_THROW(ghost.save(), qzPG2::cError);
    ASSERT_TRUE(save_as_owner(ghost).ok());
    EXPECT_EQ(dbo("SELECT db_user FROM dem.staff WHERE pk = $1", {std::to_string(other)}), "ghost-2");
    stale["is_active"] = false;
    EXPECT_EQ(save_as_owner(stale).error(), "cannot update row");
    stale.refetch_payload(true);
}

TEST_F(Staff, TheProviderIsSetOncePerProcess)
{
    qzCurrentProvider holder;
    EXPECT_FALSE(holder.is_set());
    EXPECT_EQ(holder.get_staff(), std::nullopt);
    EXPECT_EQ(holder["short_alias"], cValue());

    const auto mine = add_member(me(), "AnWe");
    const auto other = add_member("ghost", "GhOs");
    set_current_provider_to_logged_on_user();
    EXPECT_TRUE(holder.is_set());
    EXPECT_EQ(holder["short_alias"], cValue("AnWe"));
    qzCurrentProvider again{cStaff(mine)};

    try {
        qzCurrentProvider change{cStaff(other)};
        ADD_FAILURE() << "the provider changed";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "provider change [" + std::to_string(mine) + "] -> [" + std::to_string(other) + "] not yet supported");
    }
    ASSERT_TRUE(holder.get_staff());
    EXPECT_EQ(holder.get_staff()->pk_staff(), mine);
}

TEST_F(Staff, TheListShowsWhoCanLogInFirstThenTheActiveThenByAlias)
{
    cPracticeLogin login(qzPG2Test::unique_name("qz-staff-login"));
    add_member("nobody-2", "bb ghost");
    add_member("nobody-1", "aa ghost");
    add_member("nobody-3", "cc gone", false);
    add_member(login.name(), "yy left", false);
    add_member(me(), "zz me");

    EXPECT_EQ(aliases(get_staff_list()),
              (std::vector<std::string>{"zz me", "yy left", "aa ghost", "bb ghost", "cc gone"}));
    EXPECT_EQ(aliases(get_staff_list(true)), (std::vector<std::string>{"zz me", "aa ghost", "bb ghost"}));
}

TEST_F(Staff, TypeAheadOffersActiveStaffByAliasNameOrAccount)
{
    const auto titled = add_member("doc-account", "JoLi");
    dbo("UPDATE dem.identity SET title = 'Dr.' WHERE pk = (SELECT fk_identity FROM dem.staff WHERE pk = $1)",
        {std::to_string(titled)});
    dbo("UPDATE dem.names SET firstnames = 'Johanna' WHERE id_identity = "
        "(SELECT fk_identity FROM dem.staff WHERE pk = $1)", {std::to_string(titled)});
    const auto plain = add_member("mfa-account", "LeBr");
    add_member("gone-account", "GoNe", false);

    cMatchProvider_Provider provider;
    auto labels = [&](const std::string& fragment) {
        std::vector<std::string> out;
        for (const auto& m : provider.getMatches(fragment)) {
            EXPECT_EQ(m.weight, 1);
            out.push_back(m.data.to_text() + " " + m.label);
        }
        return out;
    };
    // the title runs straight into the first names
    EXPECT_EQ(labels("jo"), (std::vector<std::string>{std::to_string(titled) + " JoLi (Dr.Johanna JoLi)"}));
    EXPECT_EQ(labels("mfa"), (std::vector<std::string>{std::to_string(plain) + " LeBr (Anna LeBr)"}));
    // inactive members are not offered, whatever matches
    EXPECT_EQ(labels("gone").size(), 0u);
    EXPECT_EQ(labels("*").size(), 2u);
    // a single letter matches the start only
    EXPECT_EQ(labels("a").size(), 1u);
}

TEST_F(Staff, DatabaseLanguage)
{
    add_member(me(), "AnWe");
    cStaff self;
    EXPECT_EQ(self.database_language(), std::nullopt);
    try {
        self.set_database_language("xx");
        ADD_FAILURE() << "a language without translations was set";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot set database language to [xx] for user [" + me() + "].");
    }
    dbo("SELECT i18n.upd_tx('de', 'female', 'weiblich')");
    self.set_database_language("de");
    EXPECT_EQ(self.database_language(), std::optional<std::string>("de"));
    EXPECT_EQ(qzPG2::run_ro_queries({"SELECT l10n_gender FROM dem.v_basic_person LIMIT 1"}).rows->front()[0], cValue("weiblich"));
    self.set_database_language(std::nullopt);
    EXPECT_EQ(self.database_language(), std::nullopt);
}

TEST_F(Staff, TheDemoLoginIsAStaffMember)
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(qz_test_source_root() / "server" / "demo"))
        if (e.path().extension() == ".sql") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        std::ifstream in(f);
        const std::string sql = "SET search_path = pg_catalog, pg_temp;\n" +
                                std::string(std::istreambuf_iterator<char>(in), {});
        qzTestDb::cResult r(PQexec(_dbo.get(), sql.c_str()));
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(r.get());
    }
    EXPECT_EQ(dbo("SELECT role || '/' || short_alias || '/' || lastnames || '/' || is_active "
                  "FROM dem.v_staff WHERE db_user = 'qz-demo'"),
              "doctor/JoLi/Lindqvist/true");
    EXPECT_GE(count("SELECT count(*) FROM dem.v_staff"), 2);
}
