// The current practice: workplace and help desk from the configuration
// files, the user's e-mail address, the logon banner, the waiting list and
// the deletion of a workplace's settings.

#include "test_settings_support.hpp"

#include "qzCfg2.hpp"
#include "qzSurgery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// A practice with a state of its own, as at the start of a process.
class cFreshPractice : public qzSurgery::qzCurrentPractice {
public:
    // The base is initialised before m_own, so its constructor may do no more than bind to the
    // state handed over; reading it there would be too early.
    cFreshPractice() : qzCurrentPractice(m_own) {}

private:
    // Lives and dies with this object, so each new cFreshPractice starts with nothing read yet and
    // looks into the configuration again.
    qzSurgery::cPracticeState m_own;
};

// Configuration sources for one test, removed again afterwards.
class cSources {
public:
    // Runs also when an ASSERT leaves the test early. The configuration is shared by all qzCfgData
    // handles, so a source left behind would reach the tests that follow.
    ~cSources()
    {
        for (const auto& s : m_added) qzCfg2::qzCfgData().remove_source(s);
    }
    // Feeds the ini text in as a stream, so no file is needed. The name is noted only after the
    // source has been added, so one that failed to load is not removed later.
    void add(const std::string& source, const std::string& ini)
    {
        std::istringstream in(ini);
        qzCfg2::qzCfgData().add_stream_source(source, in, source);
        m_added.push_back(source);
    }

private:
    std::vector<std::string> m_added;
};

// Each option is looked up on its own: "workbase" supplies the name Reception but no help desk, so
// that one comes from "system". What a practice has read it keeps in its state, which is why new
// settings show only in a new cFreshPractice.
TEST(qzSurgery, WorkplaceAndHelpdeskComeFromTheFirstFileThatNamesThemAndStay)
{
    {
        // Has a scope of its own because this practice has now read and kept the defaults; the
        // check with sources needs another one. It relies on no other source naming a workplace at
        // this point.
        cFreshPractice practice;
        EXPECT_EQ(practice.active_workplace(), "Local Default");
        EXPECT_EQ(practice.helpdesk(), qzSurgery::k_default_helpdesk);
    }
    cSources sources;
    sources.add("system", "[workplace]\nname = System desk\nhelp desk = system help\n");
    sources.add("user", "[workplace]\nname = Users desk\n");
    sources.add("workbase", "[workplace]\nname = Reception\n");
    // Made after the sources are in place, since its first reads fix the values.
    cFreshPractice practice;
    EXPECT_EQ(practice.active_workplace(), "Reception");
    EXPECT_EQ(practice.helpdesk(), "system help");

    // Read once: a later change of the files takes effect at the next start.
    sources.add("explicit", "[workplace]\nname = Elsewhere\nhelp desk = other help\n");
    EXPECT_EQ(practice.active_workplace(), "Reception");
    EXPECT_EQ(practice.helpdesk(), "system help");
    // The temporary brings an empty state, as a new process would, and thus sees "explicit".
    EXPECT_EQ(cFreshPractice().active_workplace(), "Elsewhere");
    // All handles of the holder share one state.
    EXPECT_TRUE(qzSurgery::qzCurrentPractice().same_instance(qzSurgery::qzCurrentPractice()));
}

// Unlike the workplace, the address is not kept after the first read: it follows a write and the
// removal of a source within the same practice object.
TEST(qzSurgery, WrittenEmailAddressIsReadBackAtOnce)
{
    // A unique name keeps test runs at the same time from sharing the file.
    const auto file = std::filesystem::temp_directory_path() / qzPG2Test::unique_name("qz-user-prefs.conf");
    { std::ofstream(file) << "[preferences]\nuser email = old@example.org\n\n[other]\nkeep = yes\n"; }
    // Another handle on the shared configuration, so what is added here is visible to the practice
    // below.
    qzCfg2::qzCfgData cfg;
    cfg.add_file_source("user", file);
    // Names the file that a new address is written to; it is the same one loaded as "user", so the
    // written value can be found again there.
    cfg.set_option("user_preferences_file", file.string());
    cSources sources;
    // Added after "user" and yet ranked behind it: the source's name decides, not the order of
    // adding.
    sources.add("local", "[preferences]\nuser email = local@example.org\n");

    qzSurgery::qzCurrentPractice practice;
    EXPECT_EQ(practice.user_email(), "old@example.org");  // the user's file before the local one
    practice.set_user_email("new@example.org");
    EXPECT_EQ(practice.user_email(), "new@example.org");
    // Reads the file itself, to show that writing one option leaves the other group in place.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("keep = yes"), std::string::npos) << text;

    // With the user's file gone the local address shows through unchanged, so the write went to
    // the user's file alone. This also clears the source that cSources does not know of.
    cfg.remove_source("user");
    EXPECT_EQ(practice.user_email(), "local@example.org");
    std::filesystem::remove(file);
}

class qzSurgeryDb : public qzSettingsTest::cScratchFixture {
protected:
    // Puts persons on the list as the persons module does, in this order.
    void fill(const std::vector<std::string>& lastnames)
    {
        // Each insert takes the highest position plus one, and coalesce makes the first entry 1 on
        // an empty list. As the rows go in one after the other, three names get 1, 2 and 3.
        for (const auto& name : lastnames) {
            auto pk = dbo("INSERT INTO dem.identity (gender) VALUES ('m') RETURNING pk");
            dbo("INSERT INTO dem.names (id_identity, lastnames, firstnames) VALUES ($1, $2, 'Tom')", {pk, name});
            dbo("INSERT INTO clin.waiting_list (fk_patient, list_position) "
                "SELECT $1, coalesce(max(list_position), 0) + 1 FROM clin.waiting_list",
                {pk});
        }
    }
    // Gives entries such as "1:Adams" in the order returned, so a wrong position and a wrong
    // sorting both show. A missing last name appears as "-".
    std::vector<std::string> order()
    {
        std::vector<std::string> out;
        for (const auto& r : practice.waiting_list_patients())
            out.push_back(std::to_string(r.list_position()) + ":" + r.lastnames().value_or("-"));
        return out;
    }
    // Goes by position because the keys are handed out by the database. Throws if nobody is there,
    // so a test fails at once and does not go on with a made-up key.
    std::int64_t pk_at(int position)
    {
        for (const auto& r : practice.waiting_list_patients())
            if (r.list_position() == position) return r.pk_waiting_list();
        throw std::out_of_range("no entry at that position");
    }

    qzSurgery::qzCurrentPractice practice;
};

// The table holds at most one banner: a new one replaces the old, and a blank one removes it.
TEST_F(qzSurgeryDb, LogonBanner)
{
    // No row at all reads as an empty text, not as an error.
    EXPECT_EQ(practice.db_logon_banner(), "");
    practice.set_db_logon_banner("  Welcome to the practice.\n");
    practice.set_db_logon_banner("Backup tonight at 22:00 ");
    // Read from the table directly, to show that the blanks are cut off before storing and that
    // the first banner is gone.
    EXPECT_EQ(dbo_column("SELECT message FROM cfg.db_logon_banner"), std::vector<std::string>{"Backup tonight at 22:00"});
    EXPECT_EQ(practice.db_logon_banner(), "Backup tonight at 22:00");

    // Shown in the user's database language.
    dbo("SELECT i18n.upd_tx('de', 'Backup tonight at 22:00', '  Sicherung heute um 22:00 ')");
    // The translation above is tied to the banner by its exact text, hence to the trimmed form.
    // Its own surrounding blanks are cut off when it is read.
    dbo("SELECT i18n.force_curr_lang('de', $1)", {me()});
    EXPECT_EQ(practice.db_logon_banner(), "Sicherung heute um 22:00");

    // Nothing is left of this after trimming, so the row is deleted rather than stored empty.
    practice.set_db_logon_banner(" \n\t ");
    EXPECT_EQ(dbo("SELECT count(*) FROM cfg.db_logon_banner"), "0");
    EXPECT_EQ(practice.db_logon_banner(), "");
}

// A move swaps two neighbours, so the positions stay 1 to n without gaps; moving beyond either end
// changes nothing.
TEST_F(qzSurgeryDb, WaitingListMovesUpdatesAndRemovals)
{
    fill({"Adams", "Baker", "Clark"});
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Adams", "2:Baker", "3:Clark"}));

    practice.raise_in_waiting_list(1);  // the first stays first
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Adams", "2:Baker", "3:Clark"}));
    // Clark goes from 3 to 2 and Baker takes the 3 in exchange.
    practice.raise_in_waiting_list(3);
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Adams", "2:Clark", "3:Baker"}));
    practice.lower_in_waiting_list(1);
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Clark", "2:Adams", "3:Baker"}));
    practice.lower_in_waiting_list(3);  // past the end: nothing
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Clark", "2:Adams", "3:Baker"}));

    // Adams, who is second after the moves. Positions count from 1 and the returned rows from 0,
    // so he is row [1] below.
    const auto pk = pk_at(2);
    practice.update_in_waiting_list(pk, {.urgency = 7, .comment = "chest pain", .zone = "Room 1"});
    auto row = practice.waiting_list_patients()[1];
    EXPECT_EQ(row.urgency(), 7);
    EXPECT_EQ(row.comment(), "chest pain");
    EXPECT_EQ(row.waiting_zone(), "Room 1");
    // An update replaces all three values and not just those given: the urgency left out goes from
    // 7 back to 0. An empty or blank comment or zone becomes null.
    practice.update_in_waiting_list(pk, {.comment = "", .zone = "  "});
    row = practice.waiting_list_patients()[1];
    EXPECT_EQ(row.urgency(), 0);
    EXPECT_EQ(row.comment(), std::nullopt);
    EXPECT_EQ(row.waiting_zone(), std::nullopt);

    // Removes Clark, and those behind him move up: Adams from 2 to 1, Baker from 3 to 2.
    practice.remove_from_waiting_list(pk_at(1));
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Adams", "2:Baker"}));
    // Works only if the gap was really closed, since the move needs a neighbour at position 1.
    practice.raise_in_waiting_list(2);
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Baker", "2:Adams"}));
}

// Makes two additions collide on purpose. Both see 1 as the highest position and try for 2; once
// the other has committed, ours must end up at 3 without reporting an error.
TEST_F(qzSurgeryDb, WorkstationsAddingAtTheSameMomentBothGetOnTheList)
{
    // Makes a person without putting her on the list, which fill would do.
    auto person = [&](const std::string& lastnames) {
        auto pk = *dbo("INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
        dbo("INSERT INTO dem.names (id_identity, lastnames, firstnames) VALUES ($1, $2, 'Eva')", {pk, lastnames});
        return pk;
    };
    fill({"Adams"});
    const auto baker = person("Baker"), clark = person("Clark");

    // Another workstation has read the highest position and added its
    // patient, but not committed yet.
    auto other = _scratch.connect({.account = qzTestDb::eAccount::user, .read_write = true});
    // The transaction stays open until the COMMIT further down, so its entry at position 2 is not
    // visible to others but already blocks the same position.
    qzTestDb::exec(other.get(), "BEGIN ISOLATION LEVEL SERIALIZABLE");
    qzTestDb::exec(other.get(),
                   "INSERT INTO clin.waiting_list (fk_patient, list_position) "
                   "SELECT $1, coalesce(max(list_position), 0) + 1 FROM clin.waiting_list",
                   {baker});
    // Carries a failure out of the thread, where an escaping exception would end the whole
    // program. It is read only after join, so it needs no lock.
    std::string error;
    // Needs its own thread because the call blocks until the other transaction ends, and that is
    // ended from here.
    std::thread adding([&] {
        try {
            practice.add_to_waiting_list(std::stoll(clark), {.urgency = 3, .comment = "", .zone = "Room 2"});
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    // This one took the same position and waits for the other to end.
    auto su = qzTestDb::connect({.account = qzTestDb::eAccount::superuser});
    bool waited = false;
    // Polls for at most 500 times 20 ms, about ten seconds, so a missing collision fails the test
    // instead of hanging it.
    for (int i = 0; i < 500 && !waited; ++i) {
        // Limited to the scratch database, so that locks elsewhere on the server do not count.
        waited = qzTestDb::query_value(su.get(),
                                       "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 "
                                       "AND wait_event_type = 'Lock'",
                                       {_scratch.name()}) != std::optional<std::string>("0");
        if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Also reached when no wait was seen, so that the thread can finish and join returns.
    qzTestDb::exec(other.get(), "COMMIT");
    adding.join();
    // Without this check the test could pass with the additions merely running one after the
    // other.
    EXPECT_TRUE(waited) << "the two additions did not meet";
    EXPECT_EQ(error, "");
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Adams", "2:Baker", "3:Clark"}));
    const auto rows = practice.waiting_list_patients();
    ASSERT_EQ(rows.size(), 3u);
    const auto& row = rows[2];
    EXPECT_EQ(row.urgency(), 3);
    // Adding keeps an empty comment as it is, while the update turns it into null.
    EXPECT_EQ(row.comment(), "");  // stored as given
    EXPECT_EQ(row.waiting_zone(), "Room 2");
    // With nobody else adding it simply goes to the end.
    practice.add_to_waiting_list(std::stoll(baker));
    // Baker is now listed twice, as the same person may have several entries.
    EXPECT_EQ(order(), (std::vector<std::string>{"1:Adams", "2:Baker", "3:Clark", "4:Baker"}));
    EXPECT_EQ(practice.waiting_list_patients().at(3).comment(), std::nullopt);
}

// The gender is translated for the user, and a person who has none must still be listed; a plain
// join to the gender's label would lose him.
TEST_F(qzSurgeryDb, WaitingListShowsTheGenderInTheUsersLanguage)
{
    fill({"Adams", "Baker"});
    // fill gives everybody the gender "m", so the second one's is taken away here.
    dbo("UPDATE dem.identity SET gender = NULL WHERE pk = (SELECT fk_patient FROM clin.waiting_list "
        "WHERE list_position = 2)");
    // The key goes in before its translation. Either may exist already: the key is then left
    // alone, and the translation is overwritten to match the text expected below.
    dbo("INSERT INTO i18n.keys (orig) VALUES ('male') ON CONFLICT DO NOTHING");
    dbo("INSERT INTO i18n.translations (lang, orig, trans) VALUES ('de', 'male', 'männlich') "
        "ON CONFLICT (lang, orig) DO UPDATE SET trans = EXCLUDED.trans");
    dbo("SELECT i18n.force_curr_lang('de', $1)", {me()});

    auto rows = practice.waiting_list_patients();
    // Stops here if the person without gender was dropped, before rows[1] is read.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].l10n_gender(), "männlich");
    EXPECT_EQ(rows[1].l10n_gender(), std::nullopt) << "a person without gender stays on the list";
    EXPECT_EQ(rows[1].lastnames(), "Baker");
}

// A workplace is listed as long as some setting names it, so it disappears only with its last one.
TEST_F(qzSurgeryDb, DeletingAWorkplace)
{
    // Desk 1 has both settings from this user. Desk 2 has one from him and one from "nurse", which
    // his own connection must not remove.
    for (const auto& [owner, workplace, option] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {me(), "Desk 1", qzSurgery::k_plugin_load_order_option},
             {me(), "Desk 1", "ui.font"},
             {me(), "Desk 2", qzSurgery::k_plugin_load_order_option},
             {"nurse", "Desk 2", "ui.font"},
         })
        dbo("SELECT cfg.set_option($1, 'x'::text, $2, NULL, $3)", {option, workplace, owner});
    EXPECT_EQ(practice.workplaces(), (std::vector<std::string>{"Desk 1", "Desk 2"}));

    // The plugin list goes; the workplace's other settings keep it listed.
    qzSurgery::delete_workplace("Desk 1");
    EXPECT_EQ(practice.workplaces(), (std::vector<std::string>{"Desk 1", "Desk 2"}));
    EXPECT_EQ(dbo_column("SELECT option FROM cfg.v_cfg_options WHERE workplace = 'Desk 1'"),
              std::vector<std::string>{"ui.font"});
    // With delete_config the font setting goes too. It was the last one for Desk 1, which
    // therefore drops off the list.
    qzSurgery::delete_workplace("Desk 1", {.delete_config = true});
    EXPECT_EQ(practice.workplaces(), std::vector<std::string>{"Desk 2"});

    // A user's own connection removes only his items; the owner's removes all.
    qzSurgery::delete_workplace("Desk 2", {.delete_config = true});
    EXPECT_EQ(dbo_column("SELECT owner FROM cfg.v_cfg_options"), std::vector<std::string>{"nurse"});
    // Logs in as the owner of the database objects and asks for a writable connection, as the
    // deletion has to write.
    auto owner_conn = qzPG2::get_connection(
        {.dsn = qzLoginInfo::dsn_of(qzPG2Test::login_for(qzTestDb::eAccount::dbo, _scratch.name())),
         .readonly = false});
    qzSurgery::delete_workplace("Desk 2", {.delete_config = true, .conn = owner_conn});
    // The deletion ends its transaction on a connection passed in as well, so the caller has
    // nothing left to commit.
    EXPECT_FALSE(owner_conn->in_transaction());
    EXPECT_TRUE(practice.workplaces().empty());
}

}  // namespace
