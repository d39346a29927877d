// The server side of stored settings, database languages, the waiting list
// and text expansions: what the schema itself guarantees whatever client
// talks to it (who may change what, how positions move, what is visible).

#include "qzTestDb.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using namespace qzTestDb;

namespace {

// Passes when the server refuses the statement with exactly this SQLSTATE. A statement that
// succeeds is recorded as a failure, and the test goes on in either case, so one run can show
// several wrong rights at once. The parameters are bound as $1, $2 and so on.
void expect_sqlstate(PGconn* conn, const std::string& sql, const std::string& sqlstate,
                     const std::vector<std::optional<std::string>>& params = {})
{
    try {
        exec(conn, sql, params);
        ADD_FAILURE() << "succeeded: " << sql;
    } catch (const cSqlError& e) {
        EXPECT_EQ(e.sqlstate(), sqlstate) << e.what();
    }
}

// Collects the first column of the result in row order, so a query that may return several rows
// needs its own ORDER BY to be comparable. A NULL becomes the text <NULL>, which keeps it apart
// from an empty string.
std::vector<std::string> column(PGconn* conn, const std::string& sql,
                                const std::vector<std::optional<std::string>>& params = {})
{
    auto res = exec(conn, sql, params);
    std::vector<std::string> out;
    for (int r = 0; r < PQntuples(res.get()); ++r)
        out.push_back(PQgetisnull(res.get(), r, 0) ? "<NULL>" : PQgetvalue(res.get(), r, 0));
    return out;
}

// A second practice account for the duration of a test, used through
// SET ROLE on a superuser session: rights and row policies then apply to
// it as to a login of its own.
class cOtherAccount {
public:
    // The role is created from the postgres database, as roles belong to the cluster, while the
    // session is opened in the scratch database under test. The name contains hyphens and so has
    // to be quoted wherever it appears in SQL. Membership in qz-staff gives it the rights of a
    // practice account.
    explicit cOtherAccount(const cScratchDatabase& db)
        : _name("qz-test-other-" + std::to_string(::getpid()))
    {
        auto su = connect({.account = eAccount::superuser, .database = "postgres", .read_write = true});
        exec(su.get(), "CREATE ROLE \"" + _name + "\" NOLOGIN IN ROLE \"qz-staff\"");
        _conn = db.connect({.account = eAccount::superuser, .read_write = true});
        // From here on current_user is the new role, which is what ownership by account is
        // measured against in these tests; the superuser's own rights no longer apply.
        exec(_conn.get(), "SET ROLE \"" + _name + "\"");
    }
    ~cOtherAccount()
    {
        // The session working under the role is closed before the role is dropped.
        _conn.reset();
        // An exception leaving a destructor would end the whole test program, so a failed clean-up
        // is swallowed and the role may then stay behind in the cluster.
        try {
            auto su = connect({.account = eAccount::superuser, .database = "postgres", .read_write = true});
            exec(su.get(), "DROP ROLE IF EXISTS \"" + _name + "\"");
        } catch (const std::exception&) {
        }
    }
    const std::string& name() const { return _name; }
    PGconn* conn() const { return _conn.get(); }

private:
    std::string _name;
    cConn _conn;
};

// Googletest builds a new fixture for each test, so no test sees the settings, persons or
// languages stored by another. The owner's session prepares data and shows what the owner may do;
// the other is the practice account whose limits are tested.
class SchemaSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        _dbo = _scratch.connect({.account = eAccount::dbo, .read_write = true});
        _user = _scratch.connect({.read_write = true});
    }

    // Members are destroyed in reverse order, so both sessions close before the scratch database
    // object goes; it has to stay declared first.
    cScratchDatabase _scratch;
    cConn _dbo, _user;
};

TEST_F(SchemaSettings, UsersChangeOnlyTheirOwnItemsAndReadAll)
{
    // Being local to the test, the second account and its session are gone before the fixture's
    // database is.
    cOtherAccount other(_scratch);
    const std::string& me = params().user;
    // The same option is stored three times under three owners. The fourth argument of set_option
    // is the cookie and the fifth the owner; left out, the owner is the calling account.
    exec(other.conn(), "SELECT cfg.set_option('ui.colour', 'red'::text, 'Desk 1')");
    exec(_user.get(), "SELECT cfg.set_option('ui.colour', 'blue'::text, 'Desk 1')");
    exec(_dbo.get(), "SELECT cfg.set_option('ui.colour', 'grey'::text, 'xxxDEFAULTxxx', NULL, 'xxxDEFAULTxxx')");

    // Every value is readable: look-ups fall back to other users and the site.
    EXPECT_EQ(column(_user.get(), "SELECT owner || '=' || value FROM cfg.v_cfg_opts_string ORDER BY 1"),
              (std::vector<std::string>{other.name() + "=red", me + "=blue", "xxxDEFAULTxxx=grey"}));

    // Writing for somebody else, or as the site, is refused.
    expect_sqlstate(_user.get(), "SELECT cfg.set_option('ui.colour', 'x'::text, 'Desk 1', NULL, $1)", "42501",
                    {other.name()});
    expect_sqlstate(_user.get(), "SELECT cfg.set_option('ui.colour', 'x'::text, 'xxxDEFAULTxxx', NULL, 'xxxDEFAULTxxx')",
                    "42501");
    // Finds the value row through the owner of its item. The key is kept in other_item because
    // this join finds nothing once the item is deleted.
    const std::string other_value_sql =
        "SELECT v.fk_item FROM cfg.cfg_string v JOIN cfg.cfg_item i ON i.pk = v.fk_item WHERE i.owner = $1";
    auto other_item = query_value(_dbo.get(), other_value_sql, {other.name()});
    // Unlike set_option above, a direct UPDATE is not refused with an error: it succeeds and
    // touches no row, so the row count is what has to be checked. PQcmdTuples returns a C string
    // inside the result, and the std::string on the other side makes this a comparison of text,
    // not of pointers.
    EXPECT_EQ(PQcmdTuples(exec(_user.get(), "UPDATE cfg.cfg_string SET value = 'x' WHERE fk_item = $1", {other_item}).get()),
              std::string("0"));
    // The condition covers both the other account's item and the site's, and neither may be
    // reached.
    EXPECT_EQ(PQcmdTuples(exec(_user.get(), "DELETE FROM cfg.cfg_item WHERE owner <> current_user").get()),
              std::string("0"));

    // The owner account deletes anybody's item, and its value goes with it.
    EXPECT_EQ(PQcmdTuples(exec(_dbo.get(), "DELETE FROM cfg.cfg_item WHERE owner = $1", {other.name()}).get()),
              std::string("1"));
    // Looked up by the key noted earlier, which shows that no value row is left without its item.
    EXPECT_EQ(query_value(_dbo.get(), "SELECT count(*) FROM cfg.cfg_string WHERE fk_item = $1", {other_item}), "0");
    // A user deletes his own.
    EXPECT_EQ(PQcmdTuples(exec(_user.get(), "DELETE FROM cfg.cfg_item WHERE owner = current_user").get()),
              std::string("1"));
}

TEST_F(SchemaSettings, SetOptionKeepsOneItemPerKeyAndOneTypePerOption)
{
    // Without a cookie, storing again replaces the value of the same item.
    exec(_user.get(), "SELECT cfg.set_option('episode.ttl', 60::numeric, 'Desk 1')");
    // Same option, workplace and owner as the line before, so 90 replaces 60. The next call adds a
    // cookie, which makes a different key and therefore a second item: the view then shows -=90
    // and ward=30.
    exec(_user.get(), "SELECT cfg.set_option('episode.ttl', 90::numeric, 'Desk 1')");
    exec(_user.get(), "SELECT cfg.set_option('episode.ttl', 30::numeric, 'Desk 1', 'ward')");
    EXPECT_EQ(column(_user.get(), "SELECT coalesce(cookie, '-') || '=' || value FROM cfg.v_cfg_opts_numeric ORDER BY 1"),
              (std::vector<std::string>{"-=90", "ward=30"}));
    // The type is held once per option name, not per item, and this is what the text value below
    // collides with.
    EXPECT_EQ(query_value(_user.get(), "SELECT type FROM cfg.cfg_template WHERE name = 'episode.ttl'"), "numeric");

    // A value of another type would be stored where no reader looks.
    expect_sqlstate(_user.get(), "SELECT cfg.set_option('episode.ttl', 'ninety'::text, 'Desk 1')", "42804");
    // A missing workplace and an empty option name are both turned down as invalid parameters
    // (22023).
    expect_sqlstate(_user.get(), "SELECT cfg.set_option('episode.ttl', 90::numeric, NULL)", "22023");
    expect_sqlstate(_user.get(), "SELECT cfg.set_option('', 90::numeric, 'Desk 1')", "22023");

    // The array and binary types keep their values exactly.
    exec(_user.get(), "SELECT cfg.set_option('plugins', ARRAY['b', 'a', 'b'], 'Desk 1')");
    // C++ turns the double backslash into one, so the server reads the hex form of three bytes:
    // 00, ff and 27. The leading zero byte would cut the value short if it were handled as a C
    // string.
    exec(_user.get(), "SELECT cfg.set_option('blob', '\\x00ff27'::bytea, 'Desk 1')");
    // Order and the repeated b both survive: the array is kept as a list, not as a set.
    EXPECT_EQ(query_value(_user.get(), "SELECT value::text FROM cfg.v_cfg_opts_str_array"), "{b,a,b}");
    EXPECT_EQ(query_value(_user.get(), "SELECT encode(value, 'hex') FROM cfg.v_cfg_opts_data"), "00ff27");
}

TEST_F(SchemaSettings, TranslationsAndLanguages)
{
    cOtherAccount other(_scratch);
    exec(_user.get(), "SELECT i18n.upd_tx('de', 'in surgery', 'in der Praxis')");
    exec(_user.get(), "SELECT i18n.upd_tx('fr', 'in surgery', 'au cabinet')");
    // Two languages, one original text: the translations share a single key row.
    EXPECT_EQ(query_value(_user.get(), "SELECT count(*) FROM i18n.keys WHERE orig = 'in surgery'"), "1");

    // Without a language every text stands for itself.
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n.get_curr_lang()"), std::nullopt);
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n._('in surgery')"), "in surgery");
    // A language given as second argument is used even though the account has none set.
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n._('in surgery', 'fr')"), "au cabinet");
    // No French text was stored for this one, so the original comes back instead of NULL.
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n._('home visit', 'fr')"), "home visit");
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n._(NULL)"), std::nullopt);

    // A language without translations is set only by force.
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n.set_curr_lang('nl')"), "f");
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n.get_curr_lang()"), std::nullopt);
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n.set_curr_lang('de')"), "t");
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n._('in surgery')"), "in der Praxis");
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n.force_curr_lang('nl')"), "t");
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n.get_curr_lang()"), "nl");
    // With nl in force and no Dutch text the original is shown; the German translation used a
    // moment ago is not a fallback.
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n._('in surgery')"), "in surgery");
    // The two-argument store goes into the user's own language.
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n.upd_tx('in surgery', 'in de praktijk')"), "t");
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n._('in surgery')"), "in de praktijk");

    // Each user has his own language; nobody but the owner sets another's.
    EXPECT_EQ(query_value(other.conn(), "SELECT i18n.get_curr_lang()"), std::nullopt);
    EXPECT_EQ(query_value(other.conn(), "SELECT i18n._('in surgery')"), "in surgery");
    EXPECT_EQ(query_value(other.conn(), "SELECT i18n.get_curr_lang($1)", {params().user}), "nl");
    // The two-argument form needs a current language to file the text under. This account has
    // none, so the answer is false.
    EXPECT_EQ(query_value(other.conn(), "SELECT i18n.upd_tx('in surgery', 'x')"), "f");
    expect_sqlstate(other.conn(), "SELECT i18n.set_curr_lang('fr', $1)", "42501", {params().user});
    // In contrast to setting, unsetting another account's language raises no error and simply has
    // no effect. That is why the language is read again on the next line.
    exec(other.conn(), "SELECT i18n.unset_curr_lang($1)", {params().user});
    EXPECT_EQ(query_value(other.conn(), "SELECT i18n.get_curr_lang($1)", {params().user}), "nl");
    EXPECT_EQ(query_value(_dbo.get(), "SELECT i18n.set_curr_lang('fr', $1)", {other.name()}), "t");
    EXPECT_EQ(query_value(other.conn(), "SELECT i18n._('in surgery')"), "au cabinet");
    // French does have a translation, so the false result is down to the unknown account, even for
    // the owner.
    EXPECT_EQ(query_value(_dbo.get(), "SELECT i18n.set_curr_lang('fr', 'no such account')"), "f");

    exec(_user.get(), "SELECT i18n.unset_curr_lang()");
    EXPECT_EQ(query_value(_user.get(), "SELECT i18n.get_curr_lang()"), std::nullopt);
}

// The views carry translated columns of their own, which must agree with what i18n._() gives for
// the same text. Each query therefore returns the two side by side, and the check is repeated
// under different language settings.
TEST_F(SchemaSettings, ViewsOfManyRowsTranslateAsTheFunctionDoesAndFindTheLatestEncounter)
{
    const auto anna = *query_value(_dbo.get(), "INSERT INTO dem.identity (gender, fk_marital_status) VALUES "
                                               "('f', (SELECT pk FROM dem.marital_status WHERE name = 'married')) "
                                               "RETURNING pk");
    // Neither gender nor marital status is set, so the translated columns must be NULL and must
    // not make the person drop out of the view.
    const auto ben = *query_value(_dbo.get(), "INSERT INTO dem.identity (gender) VALUES (NULL) RETURNING pk");
    // The query for the latest encounters has no filter on persons, so an extra row for this one
    // would make its exact comparison fail.
    query_value(_dbo.get(), "INSERT INTO dem.identity DEFAULT VALUES RETURNING pk");  // no encounter
    // Two encounters affirmed at the same time: the later key is the latest.
    auto encounter = [&](const std::string& pk, const std::string& affirmed) {
        // The one timestamp serves twice: affirmed at 10:00 means started at 09:00.
        return *query_value(_dbo.get(), "INSERT INTO clin.encounter (fk_patient, started, last_affirmed) "
                                        "VALUES ($1, $2::timestamptz - interval '1 hour', $2) RETURNING pk",
                            {pk, affirmed});
    };
    encounter(anna, "2026-01-01 10:00+00");
    encounter(anna, "2026-02-01 10:00+00");
    // Same time as the encounter before it, so the time alone cannot decide between them and the
    // higher key has to win.
    const auto anna_latest = encounter(anna, "2026-02-01 10:00+00");
    const auto ben_only = encounter(ben, "2025-12-24 09:00+00");
    exec(_user.get(), "SELECT i18n.upd_tx('de', 'female', 'weiblich')");
    exec(_user.get(), "SELECT i18n.upd_tx('de', 'in surgery', 'in der Praxis')");

    // Each pair reads view/function. The coalesce calls are needed because joining text with a
    // NULL gives NULL, which would wipe out the whole row's text.
    const std::string persons =
        "SELECT p.pk_identity || ':' || coalesce(p.l10n_gender, '-') || '/' || coalesce(i18n._(g.label), '-') || ':' "
        "|| coalesce(p.l10n_marital_status, '-') || '/' || coalesce(i18n._(p.marital_status), '-') "
        "FROM dem.v_basic_person p LEFT JOIN dem.gender_label g ON g.tag = p.gender "
        "WHERE p.pk_identity IN ($1, $2) ORDER BY p.pk_identity";
    const std::string latest =
        "SELECT v.pk_patient || ':' || v.pk_encounter || ':' || v.l10n_type || '/' || i18n._(et.description) "
        "FROM clin.v_most_recent_encounters v JOIN clin.encounter_type et ON et.pk = v.pk_type ORDER BY v.pk_patient";
    // Without a language, in one with translations (the schema's own and
    // the test's), in one without any.
    for (const char* lang : {"", "de", "nl"}) {
        SCOPED_TRACE(lang);
        // The pass without a language has to come first: nothing in the loop unsets a language
        // once it is forced.
        if (*lang) exec(_user.get(), "SELECT i18n.force_curr_lang($1)", {std::string(lang)});
        const bool de = std::string(lang) == "de";
        // Under de the first row ends in :weiblich/weiblich:verheiratet/verheiratet, where the
        // second pair relies on a translation that the schema brings along. Under nl the originals
        // are expected, just as without a language.
        EXPECT_EQ(column(_user.get(), persons, {anna, ben}),
                  (std::vector<std::string>{anna + (de ? ":weiblich/weiblich:verheiratet/verheiratet"
                                                          : ":female/female:married/married"),
                                            ben + ":-/-:-/-"}));
        const std::string type = de ? "in der Praxis" : "in surgery";
        // Exactly two rows: one for each person with an encounter, and for the first of them the
        // last of three.
        EXPECT_EQ(column(_user.get(), latest), (std::vector<std::string>{anna + ":" + anna_latest + ":" + type + "/" + type,
                                                                         ben + ":" + ben_only + ":" + type + "/" + type}));
    }
}

// Adds a filled waiting list to the fixture. fill() numbers names and positions alike, so a
// freshly filled list reads 1:P1, 2:P2 and so on, and order() shows at a glance who has moved.
class SchemaWaitingList : public SchemaSettings {
protected:
    // Puts persons "P1".."Pn" on the list, in this order.
    void fill(int n)
    {
        for (int i = 1; i <= n; ++i) {
            std::string p = "P" + std::to_string(i);
            auto pk = query_value(_dbo.get(), "INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
            // The owner enters the person, while the practice account below puts him on the list.
            // It may give the position on insert, though it may not update it later.
            exec(_dbo.get(), "INSERT INTO dem.names (id_identity, lastnames, firstnames) VALUES ($1, $2, 'Anna')",
                 {pk, p});
            exec(_user.get(), "INSERT INTO clin.waiting_list (fk_patient, list_position) VALUES ($1, $2)",
                 {pk, std::to_string(i)});
        }
    }
    std::vector<std::string> order()
    {
        // Read through the view as the practice account, so this also covers what a client would
        // see.
        return column(_user.get(), "SELECT list_position || ':' || lastnames FROM clin.v_waiting_list ORDER BY list_position");
    }
};

TEST_F(SchemaWaitingList, MovesRenumberAndGapsClose)
{
    // One call of move_waiting_list_entry on a list of four: the two positions, the expected
    // answer and the complete list afterwards.
    struct cCase {
        int from, to;
        bool moved;
        std::vector<std::string> after;
    };
    // Moving 1 to 4 takes P1 out, shifts P2, P3 and P4 up to places 1 to 3 and puts P1 last.
    // Moving 4 to 2 pushes P2 and P3 down to places 3 and 4. A target outside the list (5 or 0) or
    // equal to the start answers false and leaves the order alone.
    const std::vector<cCase> cases = {
        {2, 1, true, {"1:P2", "2:P1", "3:P3", "4:P4"}},
        {3, 4, true, {"1:P1", "2:P2", "3:P4", "4:P3"}},
        {1, 4, true, {"1:P2", "2:P3", "3:P4", "4:P1"}},
        {4, 2, true, {"1:P1", "2:P4", "3:P2", "4:P3"}},
        {4, 5, false, {"1:P1", "2:P2", "3:P3", "4:P4"}},
        {1, 0, false, {"1:P1", "2:P2", "3:P3", "4:P4"}},
        {2, 2, false, {"1:P1", "2:P2", "3:P3", "4:P4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        // Removing the persons empties the waiting list as well, so each case starts again from P1
        // to P4 and does not build on the one before.
        exec(_dbo.get(), "DELETE FROM dem.identity");
        fill(4);
        EXPECT_EQ(query_value(_user.get(), "SELECT clin.move_waiting_list_entry($1, $2)",
                              {std::to_string(c.from), std::to_string(c.to)}),
                  c.moved ? "t" : "f");
        EXPECT_EQ(order(), c.after);
    }

    // Removing entries closes the gaps, so moving by one place stays possible.
    exec(_user.get(), "DELETE FROM clin.waiting_list WHERE list_position IN (1, 3)");
    // The last case moved nothing, so the list was still P1 to P4. Without P1 and P3 the entries
    // at 2 and 4 become 1 and 2.
    EXPECT_EQ(order(), (std::vector<std::string>{"1:P2", "2:P4"}));
    // Users cannot renumber by hand: positions are the server's.
    expect_sqlstate(_user.get(), "UPDATE clin.waiting_list SET list_position = 7", "42501");
    // A person who goes leaves the list.
    exec(_dbo.get(), "DELETE FROM dem.identity WHERE pk = (SELECT fk_patient FROM clin.waiting_list WHERE list_position = 1)");
    // The person at position 1 was P2; his entry goes with him and P4 moves up from 2 to 1.
    EXPECT_EQ(order(), (std::vector<std::string>{"1:P4"}));
}

TEST_F(SchemaWaitingList, ViewShowsTheWaitAndChangesNotifyEveryWorkstation)
{
    fill(1);
    // With a single entry on the list, neither this update nor the one below needs a condition.
    exec(_dbo.get(), "UPDATE clin.waiting_list SET registered = now() - interval '1 day 2 hours 5 minutes 30 seconds', "
                     "area = 'Room 2', comment = 'fever'");
    auto res = exec(_user.get(), "SELECT waiting_time_formatted, waiting_zone, comment, firstnames FROM clin.v_waiting_list");
    ASSERT_EQ(PQntuples(res.get()), 1);
    // One day, two hours and five minutes; the seconds are cut off. The 30 seconds in the stored
    // time leave room for a slow run before the minute would change.
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "01 02:05");
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 1), "Room 2");
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 2), "fever");
    EXPECT_STREQ(PQgetvalue(res.get(), 0, 3), "Anna");

    // A separate session plays the other workstation. It has to listen before the change is made,
    // because PostgreSQL does not deliver notifications sent before a session began to listen.
    auto listener = _scratch.connect();
    exec(listener.get(), "LISTEN \"waiting_list_generic_mod_db:\"");
    exec(_user.get(), "UPDATE clin.waiting_list SET urgency = 5");
    PGnotify* note = nullptr;
    // PQconsumeInput takes in what has arrived but does not wait for more, so the loop polls up to
    // 100 times with pauses of 20 ms, about two seconds in all, and stops at the first
    // notification.
    for (int i = 0; i < 100 && !note; ++i) {
        PQconsumeInput(listener.get());
        note = PQnotifies(listener.get());
        if (!note) ::usleep(20000);
    }
    ASSERT_NE(note, nullptr);
    EXPECT_STREQ(note->relname, "waiting_list_generic_mod_db:");
    // A notification from PQnotifies belongs to the caller and has to be freed with PQfreemem.
    PQfreemem(note);
}

TEST_F(SchemaSettings, TextExpansionsArePublicOrPrivateToOneMember)
{
    cOtherAccount other(_scratch);
    // Both accounts need a staff row before the inserts below: a private expansion points to its
    // owner through fk_staff, and the staff row ties that to the database account.
    for (const auto& [account, alias] : {std::pair{params().user, "me"}, std::pair{other.name(), "other"}}) {
        auto pk = query_value(_dbo.get(), "INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
        exec(_dbo.get(), "INSERT INTO dem.staff (fk_identity, db_user, short_alias) VALUES ($1, $2, $3)",
             {pk, account, std::string(alias)});
    }
    // The server evaluates this subquery in the session that runs it, so the same text yields a
    // different staff member for each account.
    const std::string mine = "(SELECT pk FROM dem.staff WHERE db_user = current_user)";
    // Without fk_staff an expansion is public; the two that follow are private to the account that
    // stores them.
    exec(other.conn(), "INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES ('abd', 'abdomen soft')");
    exec(other.conn(), "INSERT INTO clin.keyword_expansion (keyword, expansion, fk_staff) VALUES ('secret', 'x', " + mine + ")");
    exec(_user.get(), "INSERT INTO clin.keyword_expansion (keyword, expansion, fk_staff) VALUES ('abd', 'my abdomen', " +
                          mine + ")");

    // Another member's private expansion is nobody else's business.
    EXPECT_EQ(column(_user.get(), "SELECT keyword || ':' || public_expansion || private_expansion || ':' || owner "
                                  "FROM clin.v_keyword_expansions ORDER BY 1"),
              (std::vector<std::string>{"abd:truetrue:" + params().user}));
    // The table itself hides the other member's row, not just the view: the two rows are the
    // public abd and the account's own, and secret is missing.
    EXPECT_EQ(column(_user.get(), "SELECT keyword FROM clin.keyword_expansion ORDER BY 1"),
              (std::vector<std::string>{"abd", "abd"}));
    // The own private text wins over the public one.
    EXPECT_EQ(column(_user.get(), "SELECT expansion || ':' || private_expansion FROM clin.v_your_keyword_expansions"),
              (std::vector<std::string>{"my abdomen:true"}));
    // This account has no private abd, so the public text stands, next to its own private keyword.
    EXPECT_EQ(column(other.conn(), "SELECT keyword || '=' || expansion FROM clin.v_your_keyword_expansions ORDER BY 1"),
              (std::vector<std::string>{"abd=abdomen soft", "secret=x"}));

    // One public and one private expansion per keyword and member.
    expect_sqlstate(_user.get(), "INSERT INTO clin.keyword_expansion (keyword, expansion) VALUES ('abd', 'again')", "23505");
    // Nobody writes into another member's expansions or in another's name.
    expect_sqlstate(_user.get(),
                    "INSERT INTO clin.keyword_expansion (keyword, expansion, fk_staff) "
                    "VALUES ('y', 'y', (SELECT pk FROM dem.staff WHERE short_alias = 'other'))",
                    "42501");
    // A public expansion is removed only by the account that made it.
    EXPECT_EQ(PQcmdTuples(exec(_user.get(), "DELETE FROM clin.keyword_expansion WHERE fk_staff IS NULL").get()),
              std::string("0"));
    // The same statement that reached no row for the other account removes the public abd here,
    // since this account stored it.
    EXPECT_EQ(PQcmdTuples(exec(other.conn(), "DELETE FROM clin.keyword_expansion WHERE fk_staff IS NULL").get()),
              std::string("1"));
}

}  // namespace
