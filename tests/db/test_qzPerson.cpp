// Persons against the schema: creation, the person's store and its date of
// birth rule, names, texts made from a person, genders, external
// identifiers, occupations, addresses, tags and the waiting list.

#include "test_qzPersonSupport.hpp"

#include "qzExceptions.hpp"
#include "qzPerson.hpp"

#include <gtest/gtest.h>

#include <sys/select.h>

#include <set>

using namespace qzPerson;
using qzDateTime::cDateTime;
using qzValue::cValue;

namespace qzPerson_test {

// Runs the person code against a PostgreSQL database, using a fixture whose class name becomes the
// suite name. A typical test adds rows with add_person(), loads them as cIdentity, changes them
// through the object, and then checks both the object and the tables, the latter with dbo() and
// count(). An object holds its own copy of the row, so tests refetch or load again where a change
// came through another object. Many counts and updates carry no WHERE clause, so they rely on the
// tables holding only the persons of the running test.
class Person : public qzPersonTest::cPersonFixture {};

// The wall clock y-m-d plus `time` in the zone `offset`.
cDateTime at(int y, unsigned m, unsigned d, std::chrono::microseconds time, std::chrono::hours offset)
{
    using namespace std::chrono;
    // The time is added to midnight of the given day. For example, 11 hours with an offset of 2
    // hours is 11:00 on the wall, which is 09:00 UTC.
    return cDateTime::from_local(qzDateTime::make_local(year_month_day(year(y), month(m), day(d)), time), offset);
}

// The channels notified on `listener` until "qz_test_sync" arrives
// (notifications arrive in commit order).
std::set<std::string> notified_until_sync(PGconn* listener)
{
    // A set folds repeated notifications on one channel into one entry, so callers learn which
    // channels fired but not how often.
    std::set<std::string> seen;
    // The steady clock keeps the ten second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // PQnotifies() only hands out what has already been read from the socket, so input has to
        // be consumed first in each round. A result of 0 means the connection failed.
        if (!PQconsumeInput(listener)) throw std::runtime_error(PQerrorMessage(listener));
        while (PGnotify* n = PQnotifies(listener)) {
            // The channel name lies in the memory of the notification, so it is copied before
            // PQfreemem() releases it.
            std::string channel = n->relname;
            PQfreemem(n);
            // The sync channel itself stays out of the result. Because of the commit order,
            // whatever was committed before it is in the set by now.
            if (channel == "qz_test_sync") return seen;
            seen.insert(channel);
        }
        // Checked only after the queue has been drained, so a sync message that has already
        // arrived still counts at the deadline.
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no sync notification");
        int fd = PQsocket(listener);
        fd_set in;
        FD_ZERO(&in);
        FD_SET(fd, &in);
        // The wait is at most one second, so the deadline is looked at again even when nothing
        // arrives. The descriptor set and the timeout are built anew each round because select()
        // may change both. Its result is not needed, as the loop polls again in any case.
        timeval tv{1, 0};
        select(fd + 1, &in, nullptr, nullptr, &tv);
    }
}

}  // namespace qzPerson_test
using namespace qzPerson_test;

// Listens for two persons but changes only one. A notification carrying the wrong key, a missing
// one and an extra one on the listened channels would each make the sets differ.
TEST_F(Person, ChangesToAPersonsDataNotifyThatPerson)
{
    auto anna = cIdentity::load_existing(add_person("Anna", "Weber"));
    const auto paul = add_person("Paul", "Weber", "m");
    const std::vector<std::string> signals{"identity", "name", "identity_tag", "comm_channel", "person_address",
                                           "external_id", "person_job"};
    // The listening starts after both persons exist, so the notifications of their creation do not
    // end up in the result.
    auto listener = _scratch.connect();
    // Seven signals for two persons give 14 channels. The names need double quotes because of the
    // colon, as in "name_mod_db:12".
    for (const auto& s : signals)
        for (auto pk : {anna.ID(), paul})
            qzTestDb::exec(listener.get(), "LISTEN \"" + s + "_mod_db:" + std::to_string(pk) + "\"");
    qzTestDb::exec(listener.get(), "LISTEN qz_test_sync");

    // From here on each step touches the table behind one of the signals, in the order of the
    // list. The title needs save(), while the add and link methods write at once.
    anna["title"] = "Dr.";
    ASSERT_TRUE(anna.save().ok());
    anna.add_name("Anna", "Schulz");
    anna.add_tag(std::stoll(*dbo("INSERT INTO ref.tag_image (description) VALUES ('vip') RETURNING pk")));
    anna.link_comm_channel(std::string("anna@example.org"), {.comm_medium = "email"});
    anna.link_address({.country_code = "DE", .state_code = "SN", .urb = "Leipzig", .postcode = "04109",
                       .street = "Markt", .number = "1"});
    anna.add_external_id("insurance number", "A123", {.issuer = "AOK"});
    anna.link_occupation(std::string("baker"));
    // Sent last, so its arrival proves that the earlier notifications have been delivered.
    dbo("NOTIFY qz_test_sync");

    std::set<std::string> expected;
    for (const auto& s : signals) expected.insert(s + "_mod_db:" + std::to_string(anna.ID()));
    EXPECT_EQ(notified_until_sync(listener.get()), expected);
}

TEST_F(Person, CreatingAPersonStoresBothRowsAndRunsTheHook)
{
    install_hook_recorder();
    // Creation without options still yields a name row, filled with placeholder texts, because a
    // person is not stored without a name. The gender stays null.
    cIdentity nameless = create_identity();
    EXPECT_EQ(nameless.read_field("lastnames"), cValue("xxxDEFAULTxxx"));
    EXPECT_EQ(nameless.read_field("firstnames"), cValue("xxxDEFAULTxxx"));
    EXPECT_EQ(nameless.read_field("gender"), cValue());
    EXPECT_EQ(hooks_ran(), "post_person_creation\n");

    const auto dob = at(1980, 5, 1, std::chrono::hours(11), std::chrono::hours(2));
    cIdentity anna = create_identity({.gender = "f", .dob = dob, .lastnames = "Weber", .firstnames = "Anna"});
    EXPECT_EQ(anna.read_field("dob"), cValue(dob));
    EXPECT_EQ(anna.read_field("l10n_gender"), cValue("female"));
    EXPECT_EQ(anna.get_names().size(), 1u);
    // The key of the patient equals the key of the person.
    EXPECT_EQ(anna.get_patient(), std::optional<cValue>(cValue(anna.ID())));

    // an unknown gender fails the whole creation: no person without a name
    const auto persons = count("SELECT count(*) FROM dem.identity");
    EXPECT_THROW(create_identity({.gender = "x", .lastnames = "Nobody"}), qzPG2::cError);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity"), persons);
    // Two lines after three calls: the recorder adds up across reads, and the failed creation did
    // not run the hook.
    EXPECT_EQ(hooks_ran(), "post_person_creation\npost_person_creation\n");
}

TEST_F(Person, TheDateOfBirthTakesOnlyZonedTimestampsAndIgnoresTheSameWallClock)
{
    const auto pk = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+02");
    auto anna = cIdentity::load_existing(pk);

    // the same wall clock in another zone (and a fraction of a second) is no change
    using namespace std::chrono_literals;
    const auto stored = anna.read_field("dob").get<cDateTime>();
    // The wall clock stays the same to the second, while the instant moves by three hours because
    // of the offset. The setter compares wall clocks, so the object stays unmodified.
    anna["dob"] = cValue(cDateTime::from_local(stored.local() + 250us, stored.utc_offset + 3h));
    EXPECT_FALSE(anna.is_modified());
    // Saving an unmodified object counts as success.
    EXPECT_TRUE(anna.save().ok());

    // A timestamp without a zone, a text and a bare date are refused at the assignment, not at
    // save(), and the old value stays in place.
    EXPECT_THROW(anna["dob"] = cValue(qzValue::cNaiveDateTime{}), std::invalid_argument);
    EXPECT_THROW(anna["dob"] = cValue("1980-05-01"), std::invalid_argument);
    EXPECT_THROW(anna["dob"] = cValue(std::chrono::year_month_day{}), std::invalid_argument);
    EXPECT_FALSE(anna.is_modified());

    const auto later = at(1980, 5, 2, 11h, std::chrono::hours(2));
    anna["dob"] = cValue(later);
    EXPECT_TRUE(anna.is_modified());
    ASSERT_TRUE(anna.save().ok());
    // Reads through a freshly loaded object, so the value comes from the database and not from the
    // copy that was just written.
    EXPECT_EQ(cIdentity::load_existing(pk).read_field("dob"), cValue(later));

    // Null is the one value besides a zoned timestamp that this test sees accepted; it clears the
    // date of birth.
    anna["dob"] = cValue();
    ASSERT_TRUE(anna.save().ok());
    EXPECT_EQ(dbo("SELECT dob FROM dem.identity"), std::nullopt);
}

TEST_F(Person, TheStoreEmptiesBlankTextsAndRefusesAStaleCopy)
{
    const auto pk = add_person("Anna", "Weber");
    const auto emergency = add_person("Paul", "Weber", "m");
    auto anna = cIdentity::load_existing(pk);
    // A second copy of the same row, loaded before the first is saved, so that its later save
    // meets a row that has changed meanwhile.
    auto stale = cIdentity::load_existing(pk);
    anna["title"] = "";
    anna["comment"] = "  ";
    anna["emergency_contact"] = "her brother";
    anna["pk_emergency_contact"] = emergency;
    anna["karyotype"] = "46,XX";
    ASSERT_TRUE(anna.save().ok());
    // SQL NULL comes back from dbo() as nullopt. Both the empty text and the text of blanks are
    // stored that way.
    EXPECT_EQ(dbo("SELECT title FROM dem.identity WHERE pk = $1", {std::to_string(pk)}), std::nullopt);
    EXPECT_EQ(dbo("SELECT comment FROM dem.identity WHERE pk = $1", {std::to_string(pk)}), std::nullopt);
    // the object holds what was stored
    EXPECT_EQ(anna.read_field("comment"), cValue());
    auto contact = anna.emergency_contact_in_database();
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->read_field("firstnames"), cValue("Paul"));
    EXPECT_EQ(anna.primary_provider(), std::nullopt);

    stale["title"] = "Dr.";
    // The conflict is reported in the result and not thrown, so a caller has to look at ok() to
    // notice that nothing was stored.
    auto lost = stale.save();
    EXPECT_FALSE(lost.ok());
    EXPECT_EQ(lost.kind(), qzResult::eFailure::conflict);
    EXPECT_TRUE(stale.refetch_payload(true));
    // The karyotype was written through the other copy, so seeing it here shows that the refetch
    // brought in the current row.
    EXPECT_EQ(stale.read_field("karyotype"), cValue("46,XX"));
}

TEST_F(Person, Names)
{
    const auto pk = add_person("Anna", "Weber");
    auto anna = cIdentity::load_existing(pk);
    auto first = anna.get_active_name();
    ASSERT_TRUE(first);

    // a new active name replaces the shown one at once
    cPersonName married = anna.add_name("Anna", "Schulz");
    EXPECT_EQ(married.read_field("active_name"), cValue(true));
    EXPECT_EQ(anna.read_field("lastnames"), cValue("Schulz"));
    // add_name() refreshes the person it is called on, but not name objects fetched earlier. This
    // one learns that it was deactivated only by the refetch.
    ASSERT_TRUE(first->refetch_payload());
    EXPECT_EQ(first->read_field("active_name"), cValue(false));
    // the same name again is the same row
    EXPECT_EQ(anna.add_name("Anna", "Schulz", false).read_field("pk_name"), married.read_field("pk_name"));
    EXPECT_EQ(anna.get_names().size(), 2u);

    // an active name cannot be switched off, only replaced
    married["active_name"] = false;
    // The assignment is dropped silently: there is no exception and the object does not become
    // modified.
    EXPECT_FALSE(married.is_modified());
    // The rule must be reached by virtual dispatch. If cPersonName merely hid the operator of its
    // base, a call through this reference would get around it.
    qzBusinessDBObject::cBusinessDBObject& as_base = married;
    as_base["active_name"] = false;
    EXPECT_FALSE(married.is_modified()) << "the rule holds through the base as well";
    (*first)["active_name"] = true;
    (*first)["comment"] = "maiden name";
    // Activating the older name deactivates the other one in the same save, so exactly one active
    // name remains.
    ASSERT_TRUE(first->save().ok());
    EXPECT_EQ(count("SELECT count(*) FROM dem.names WHERE active"), 1);
    // The change went through a name object, so the person still shows the old last name until it
    // is refetched.
    ASSERT_TRUE(anna.refetch_payload());
    EXPECT_EQ(anna.read_field("lastnames"), cValue("Weber"));
    ASSERT_TRUE(married.refetch_payload());
    EXPECT_EQ(married.read_field("active_name"), cValue(false));

    EXPECT_TRUE(anna.set_nickname(std::string("Anni")));
    EXPECT_EQ(anna.read_field("preferred"), cValue("Anni"));
    // An empty nickname clears the field to null instead of storing an empty text.
    EXPECT_TRUE(anna.set_nickname(std::string("")));
    EXPECT_EQ(anna.read_field("preferred"), cValue());

    anna.delete_name(married);
    EXPECT_EQ(anna.get_names().size(), 1u);
    // Even the last name can be deleted. The person can still be loaded then, with null in the
    // name fields.
    anna.delete_name(*first);
    EXPECT_EQ(anna.get_active_name(), std::nullopt);
    EXPECT_TRUE(anna.refetch_payload());
    EXPECT_EQ(anna.read_field("lastnames"), cValue());

    // a name of another person is not deleted through this one
    const auto paul = add_person("Paul", "Weber", "m");
    auto pauls = cIdentity::load_existing(paul).get_active_name();
    // The call has no effect and raises no error; the name of the other person is still there
    // afterwards.
    anna.delete_name(*pauls);
    EXPECT_EQ(cIdentity::load_existing(paul).get_names().size(), 1u);
}

TEST_F(Person, TextsMadeFromAPerson)
{
    // Input and expected texts of one case. The title stands before the first names in description
    // but before the last name in description_gender. In name_description it takes the place of
    // the salutation: "Weber, Mrs Anna Maria" without a title, "Weber, Dr. Anna Maria" with one.
    // The gender "h" and a missing gender give no salutation.
    struct cCase {
        std::optional<std::string> gender, title, nickname;
        std::string description, description_gender, name_description, dirname_head;
    };
    const std::vector<cCase> cases{
        {"f", std::nullopt, std::nullopt, "Weber, Anna Maria", "Mrs Weber, Anna Maria", "Weber, Mrs Anna Maria",
         "Weber-Anna_Maria-"},
        {"m", "Dr.", "Mimi", "Weber, Dr. Anna Maria (Mimi)", "Mr Dr. Weber, Anna Maria (Mimi)",
         "Weber, Dr. Anna Maria \"Mimi\"", "Weber-Anna_Maria-(Mimi)-"},
        {"h", std::nullopt, std::nullopt, "Weber, Anna Maria", "Weber, Anna Maria", "Weber, Anna Maria",
         "Weber-Anna_Maria-"},
        {std::nullopt, "Prof.", std::nullopt, "Weber, Prof. Anna Maria", "Prof. Weber, Anna Maria",
         "Weber, Prof. Anna Maria", "Weber-Anna_Maria-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description_gender);
        // Clearing the persons first lets the two updates below do without a WHERE clause and
        // still touch only the person of this case.
        dbo("DELETE FROM dem.identity");
        // 11:11 UTC falls on the same calendar day from eleven hours behind UTC to twelve hours
        // ahead, so the date in the directory name hardly depends on the session's zone.
        const auto pk = add_person("Anna Maria", "Weber", c.gender, "1980-05-01 11:11:11+00");
        dbo("UPDATE dem.identity SET title = $1", {c.title});
        dbo("UPDATE dem.names SET preferred = $1", {c.nickname});
        // Loaded after the updates, since an object loaded earlier would lack the title and the
        // nickname.
        auto p = cIdentity::load_existing(pk);
        EXPECT_EQ(p.get_description(), c.description);
        // The field and the method have to agree, so a change to the wording must reach both.
        EXPECT_EQ(p.read_field("description"), cValue(c.description));
        EXPECT_EQ(p.get_description_gender(), c.description_gender);
        EXPECT_EQ(p.get_active_name()->get_description(), c.name_description);
        EXPECT_EQ(p.get_dirname(), c.dirname_head + "1980-05-01");
    }

    // path separators typed into names never reach a directory name
    dbo("UPDATE dem.names SET lastnames = '../../etc', firstnames = 'a\\b', preferred = 'x/y'");
    auto odd = cIdentity::load_existing(std::stoll(*dbo("SELECT pk FROM dem.identity")));
    // Slashes and backslashes become underscores while dots stay: "../../etc" turns into
    // ".._.._etc", which is a single path component.
    EXPECT_EQ(odd.get_dirname(), ".._.._etc-a_b-(x_y)-1980-05-01");
}

TEST_F(Person, MedicalAge)
{
    const auto pk = add_person("Anna", "Weber", "f", std::nullopt);
    auto p = cIdentity::load_existing(pk);
    // Without a date of birth there is no age to compute, and the text says so instead of failing.
    EXPECT_EQ(p.get_medical_age(), "??");

    // Both arguments are SQL expressions placed into the statement, so now() is evaluated by the
    // server. No value for deceased writes NULL, which makes the person alive again.
    auto set = [&](const std::string& dob, const std::optional<std::string>& deceased) {
        dbo("UPDATE dem.identity SET dob = " + dob + ", deceased = " + deceased.value_or("NULL"));
        ASSERT_TRUE(p.refetch_payload());
    };
    set("now() + interval '1 day'", "now() - interval '1 year'");
    // This person also died before being born, so the case fixes the order of the checks: a birth
    // in the future is reported first.
    EXPECT_EQ(p.get_medical_age(), "problem: DOB in the future");
    set("now() - interval '10 years'", "now() - interval '11 years'");
    EXPECT_EQ(p.get_medical_age(), "problem: DOB after death");
    set("now() - interval '40 years'", "now() - interval '10 years'");
    // For the dead the age stops at death: born 40 years ago and dead for 10 gives 30 years,
    // marked with a leading cross. Only the start is compared, because smaller units may follow.
    EXPECT_TRUE(p.get_medical_age().starts_with("\u271D30y")) << p.get_medical_age();
    set("now() - interval '40 years 2 months'", std::nullopt);
    EXPECT_TRUE(p.get_medical_age().starts_with("40y 2m")) << p.get_medical_age();
    EXPECT_EQ(p.read_field("medical_age"), cValue(p.get_medical_age()));

    // the birthday notice
    set("now() - interval '30 years' + interval '3 days'", std::nullopt);
    EXPECT_TRUE(p.dob_in_range());
    // The first interval reaches back to birthdays just past, the second ahead to coming ones. A
    // birthday three days away lies outside one day ahead, however far the first interval reaches
    // back.
    EXPECT_FALSE(p.dob_in_range("1 week", "1 day"));
    set("now() - interval '30 years' - interval '3 days'", std::nullopt);
    EXPECT_TRUE(p.dob_in_range("4 days", "0 days"));
    // The birthday was three days ago, so looking back two days misses it, and the week ahead does
    // not help.
    EXPECT_FALSE(p.dob_in_range("2 days", "1 week"));
}

TEST_F(Person, Genders)
{
    const auto& list = get_gender_list();
    ASSERT_EQ(list.rows.size(), 5u);
    EXPECT_EQ(list.rows.front()["tag"], cValue("f"));
    EXPECT_TRUE(list.idx.contains("l10n_label"));
    EXPECT_EQ(map_gender2salutation("m"), "Mr");
    // The lookup takes the tag as well as the word for the gender. Unknown input gives an empty
    // text, not an error.
    EXPECT_EQ(map_gender2salutation("female"), "Mrs");
    EXPECT_EQ(map_gender2salutation("hermaphrodite"), "");
    EXPECT_EQ(map_gender2salutation("nonsense"), "");
    EXPECT_EQ(map_gender2mf().at("tf"), "f");
    EXPECT_EQ(map_gender2symbol().at("tm"), "\u26A5\u2642");

    dbo("INSERT INTO dem.name_gender_map (name, gender) VALUES ('Anna', 'f'), ('Kim', 'm'), ('Kim', 'f')");
    EXPECT_EQ(map_firstnames2gender(std::string("aNNa")), std::optional<std::string>("f"));
    // Kim is mapped to both genders, and the lookup still has to give one definite answer.
    EXPECT_EQ(map_firstnames2gender(std::string("Kim")), std::optional<std::string>("m"));
    EXPECT_EQ(map_firstnames2gender(std::string("Otto")), std::nullopt);
    EXPECT_EQ(map_firstnames2gender(std::nullopt), std::nullopt);

    // Typed first names are names, not patterns.
    dbo("INSERT INTO dem.name_gender_map (name, gender) VALUES ('Paul', 'm'), ('Jean_Luc', 'm'), ('100%', 'f')");
    // In a LIKE pattern "%" and "_" would match other names, for example "P_ul" would find Paul,
    // and a lone backslash would be an error. The same characters must still match themselves, as
    // in "100%", and case is ignored.
    const std::vector<std::pair<std::string, std::optional<std::string>>> typed = {
        {"%", std::nullopt},     {"P_ul", std::nullopt},  {"_nna", std::nullopt}, {"Ann%", std::nullopt},
        {"\\", std::nullopt},  {"100_", std::nullopt},  {"paul", "m"},          {"jean_luc", "m"},
        {"100%", "f"},
    };
    for (const auto& [name, gender] : typed) EXPECT_EQ(map_firstnames2gender(name), gender) << name;
}

TEST_F(Person, IsAPatientOnceTheRecordHoldsAnEntry)
{
    const auto pk = add_person("Anna", "Weber");
    const auto other = add_person("Bert", "Roth");
    auto anna = cIdentity::load_existing(pk);
    EXPECT_FALSE(anna.is_patient());
    EXPECT_EQ(anna.get_last_encounter(), std::nullopt);

    const auto p = std::to_string(pk);
    // Dated two days back, so the encounter added next, which is given no times, is the later one.
    auto older = *dbo("INSERT INTO clin.encounter (fk_patient, started, last_affirmed) "
                      "VALUES ($1, now() - interval '2 days', now() - interval '2 days') RETURNING pk",
                      {p});
    auto latest = *dbo("INSERT INTO clin.encounter (fk_patient, fk_type) "
                       "VALUES ($1, (SELECT pk FROM clin.encounter_type WHERE description = 'chart review')) "
                       "RETURNING pk",
                       {p});
    auto episode = *dbo("INSERT INTO clin.episode (fk_encounter, description) VALUES ($1, 'cough') RETURNING pk",
                        {older});
    // Encounters and problems alone make no patient.
    EXPECT_FALSE(anna.is_patient());
    auto last = anna.get_last_encounter();
    ASSERT_TRUE(last);
    // The later encounter is chosen although the episode hangs on the older one.
    EXPECT_EQ(last->pk_encounter(), std::stoll(latest));
    EXPECT_EQ(last->pk_patient(), pk);
    EXPECT_EQ(last->l10n_type(), "chart review");
    EXPECT_TRUE(last->started() <= last->last_affirmed());
    // The language is set for the database user of the test. Fetching the encounter again then
    // gives the translated type, where before the original text was shown.
    dbo("SELECT i18n.force_curr_lang('de', $1)", {me()});
    dbo("SELECT i18n.upd_tx('de', 'chart review', 'Aktendurchsicht')");
    EXPECT_EQ(anna.get_last_encounter()->l10n_type(), "Aktendurchsicht");

    dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) VALUES ($1, $2, 'dry', 's')",
        {older, episode});
    // The object was not refetched after the insert, so the patient status is looked up in the
    // database and not taken from the loaded row. The field read below follows the same path.
    EXPECT_TRUE(anna.is_patient());
    EXPECT_EQ(anna.read_field("is_patient"), cValue(true));
    auto bert = cIdentity::load_existing(other);
    EXPECT_FALSE(bert.is_patient()) << "another person's entry";
    EXPECT_EQ(bert.get_last_encounter(), std::nullopt);

    // Caught by hand because the wording of the message is checked, not only the type of the
    // exception.
    try {
        anna.write_field("is_patient", cValue(false));
        ADD_FAILURE() << "is_patient was written";
    } catch (const qzExceptions::BusinessObjectAttributeNotSettableError& e) {
        EXPECT_STREQ(e.what(), "setting is_patient status of identity is not allowed");
    }
    EXPECT_FALSE(anna.is_modified());
}

TEST_F(Person, ExternalIdentifiersAreNotDuplicatedAndCollectComments)
{
    const auto pk = add_person("Anna", "Weber");
    auto anna = cIdentity::load_existing(pk);
    // The first call creates the identifier. The second adds its trimmed comment after " // ", the
    // third brings a comment that is already there and the fourth brings none, so one row with two
    // comments remains.
    anna.add_external_id("insurance number", "A123", {.issuer = "AOK", .comment = "card 2019"});
    anna.add_external_id("insurance number", "A123", {.issuer = "AOK", .comment = " card 2024 "});
    anna.add_external_id("insurance number", "A123", {.issuer = "AOK", .comment = "card 2024"});
    anna.add_external_id("insurance number", "A123", {.issuer = "AOK"});
    auto ids = anna.get_external_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(cValue(ids[0].comment()), cValue("card 2019 // card 2024"));
    EXPECT_EQ(cValue(ids[0].issuer()), cValue("AOK"));

    // by type key, the issuer does not matter; another issuer is another type
    const auto type = cValue(ids[0].pk_type()).as_int();
    // With a type key the given type name is not used: no type called "ignored" appears in the
    // count of types below.
    anna.add_external_id("ignored", "A123", {.comment = "by key", .pk_type = type});
    EXPECT_EQ(cValue(anna.get_external_ids()[0].comment()), cValue("card 2019 // card 2024 // by key"));
    anna.add_external_id("insurance number", "A123", {.issuer = "TK"});
    EXPECT_EQ(anna.get_external_ids().size(), 2u);
    // Both filters apply together, and blanks around the typed text do not matter.
    EXPECT_EQ(anna.get_external_ids(std::string(" insurance number "), std::string("TK")).size(), 1u);
    EXPECT_EQ(count("SELECT count(*) FROM dem.enum_ext_id_types"), 2);

    const auto tk = anna.get_external_ids(std::nullopt, std::string("TK"))[0].pk_id();
    // The identifier keeps its key while its type and value change. The missing and the empty
    // argument both end up as null.
    anna.update_external_id(tk, "practice number", "P-7", std::nullopt, std::string(""));
    auto updated = anna.get_external_ids(std::string("practice number"));
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(cValue(updated[0].value()), cValue("P-7"));
    EXPECT_EQ(cValue(updated[0].issuer()), cValue());
    EXPECT_EQ(cValue(updated[0].comment()), cValue());

    // another person's identifier is not touched through this one
    const auto paul = add_person("Paul", "Weber", "m");
    // The key exists but belongs to Anna, so deleting it through Paul does nothing and raises no
    // error.
    cIdentity::load_existing(paul).delete_external_id(tk);
    EXPECT_EQ(anna.get_external_ids().size(), 2u);
    anna.delete_external_id(tk);
    EXPECT_EQ(anna.get_external_ids().size(), 1u);
}

TEST_F(Person, Occupations)
{
    auto anna = cIdentity::load_existing(add_person("Anna", "Weber"));
    // No occupation and a blank one count as success, but nothing is stored.
    EXPECT_TRUE(anna.link_occupation(std::nullopt));
    EXPECT_TRUE(anna.link_occupation(std::string("  ")));
    EXPECT_EQ(count("SELECT count(*) FROM dem.occupation"), 0);

    EXPECT_TRUE(anna.link_occupation(std::string(" baker "), std::string("bread")));
    // Linking the same occupation again replaces the activities of the existing job instead of
    // adding a second one.
    EXPECT_TRUE(anna.link_occupation(std::string("baker"), std::string("cakes ")));
    auto jobs = anna.get_occupations();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["l10n_occupation"], cValue("baker"));
    EXPECT_EQ(jobs[0]["activities"], cValue("cakes"));

    auto paul = cIdentity::load_existing(add_person("Paul", "Weber", "m"));
    EXPECT_TRUE(paul.link_occupation(std::string("baker")));
    // Both persons share one occupation row, so unlinking Anna below must remove only her link and
    // leave Paul's job alone.
    EXPECT_EQ(count("SELECT count(*) FROM dem.occupation"), 1);
    EXPECT_TRUE(anna.unlink_occupation(std::string("baker")));
    EXPECT_TRUE(anna.get_occupations().empty());
    EXPECT_EQ(paul.get_occupations().size(), 1u);
}

// Text copied from a web page or a word processor brings no-break and
// ideographic spaces along; they are blanks like any other.
TEST_F(Person, TypedTextIsStoredAndFoundWithoutUnicodeBlanksAround)
{
    auto anna = cIdentity::load_existing(add_person("Anna", "Weber"));
    EXPECT_TRUE(anna.link_occupation(std::string("\u00A0\u3000")));
    EXPECT_EQ(count("SELECT count(*) FROM dem.occupation"), 0);

    EXPECT_TRUE(anna.link_occupation(std::string("baker\u00A0"), std::string("\u3000bread\u202F")));
    // The blank is removed before the occupation is looked up. Otherwise this would create a
    // second row that looks the same as the first.
    EXPECT_TRUE(anna.link_occupation(std::string("\u2007baker"), std::string("bread")));
    EXPECT_EQ(count("SELECT count(*) FROM dem.occupation WHERE name = 'baker'"), 1);
    auto jobs = anna.get_occupations();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["l10n_occupation"], cValue("baker"));
    EXPECT_EQ(jobs[0]["activities"], cValue("bread"));
    EXPECT_TRUE(anna.unlink_occupation(std::string("baker\u3000")));
    EXPECT_TRUE(anna.get_occupations().empty());

    anna.add_external_id("insurance number", "A123", {.issuer = "AOK", .comment = "card 2019"});
    anna.add_external_id("insurance number", "A123", {.issuer = "AOK", .comment = "card 2019\u00A0"});
    auto ids = anna.get_external_ids(std::string("insurance number\u00A0"), std::string("\u202FAOK"));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(cValue(ids[0].comment()), cValue("card 2019")) << "the same comment is not added twice";
}

TEST_F(Person, AddressesAndChannelsOfAPerson)
{
    auto anna = cIdentity::load_existing(add_person("Anna", "Weber"));
    const qzDemographicRecord::cAddressParts home{.country_code = "DE", .state_code = "SN", .urb = "Leipzig",
                                                  .postcode = "04109", .street = "Markt", .number = "1"};
    auto first = anna.link_address(home, 1);
    // Without an address type the existing link is returned unchanged, so the address still counts
    // as home.
    auto again = anna.link_address(home);
    EXPECT_EQ(again.read_field("pk_address"), first.read_field("pk_address"));
    EXPECT_EQ(count("SELECT count(*) FROM dem.lnk_person_org_address"), 1);
    ASSERT_EQ(anna.get_addresses(std::string("home")).size(), 1u);
    EXPECT_TRUE(anna.get_addresses(std::string("work")).empty());

    // Another type for the same address changes the existing link, from home to work, and does not
    // add a second one.
    anna.link_address(home, 2);
    EXPECT_EQ(count("SELECT count(*) FROM dem.lnk_person_org_address"), 1);
    auto addresses = anna.get_addresses();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0].read_field("address_type"), cValue("work"));

    anna.unlink_address(addresses[0]);
    EXPECT_TRUE(anna.get_addresses().empty());
    // Unlinking removes only the connection; the address row itself stays.
    EXPECT_EQ(count("SELECT count(*) FROM dem.address"), 1);

    // Without a channel text there is nothing to link, which the empty result tells the caller.
    EXPECT_EQ(anna.link_comm_channel(std::nullopt, {.comm_medium = "email"}), std::nullopt);
    auto mail = anna.link_comm_channel(std::string("anna@example.org"), {.comm_medium = "email"});
    anna.link_comm_channel(std::string("0341 1"), {.comm_medium = "homephone"});
    ASSERT_TRUE(mail);
    EXPECT_EQ(anna.get_comm_channels().size(), 2u);
    EXPECT_EQ(anna.get_comm_channels(std::string("email")).size(), 1u);
    anna.unlink_comm_channel(*mail);
    EXPECT_TRUE(anna.get_comm_channels(std::string("email")).empty());
}

TEST_F(Person, TagsAndTheWaitingList)
{
    auto anna = cIdentity::load_existing(add_person("Anna", "Weber"));
    auto paul = cIdentity::load_existing(add_person("Paul", "Weber", "m"));
    // Tag images are the owner's to make.
    const auto pk_image = std::stoll(*dbo("INSERT INTO ref.tag_image (description) VALUES ('diabetic') RETURNING pk"));
    auto tag = anna.add_tag(pk_image);
    // Adding a tag that the person already has gives back the existing link.
    EXPECT_EQ(anna.add_tag(pk_image).read_field("pk_identity_tag"), tag.read_field("pk_identity_tag"));
    EXPECT_EQ(anna.get_tags("l10n_description").size(), 1u);
    // The argument goes into the ordering of the query, so text that is not a plain column name
    // must be refused before it becomes part of the SQL.
    EXPECT_THROW(anna.get_tags("pk_identity_tag; delete from dem.identity_tag"), std::invalid_argument);
    // The key names Anna's tag, so removing it through Paul leaves it in place.
    paul.remove_tag(tag.read_field("pk_identity_tag").as_int());
    EXPECT_EQ(anna.get_tags().size(), 1u);
    anna.remove_tag(tag.read_field("pk_identity_tag").as_int());
    EXPECT_TRUE(anna.get_tags().empty());

    anna.put_on_waiting_list({.urgency = 2, .comment = "fever", .zone = "A"});
    paul.put_on_waiting_list();
    // Positions count up from 1 in the order of the calls. The dash stands for a missing area,
    // since concatenating NULL would drop the whole entry from the aggregate.
    EXPECT_EQ(dbo("SELECT string_agg(fk_patient || ':' || list_position || ':' || coalesce(area, '-'), ' ' "
                  "ORDER BY list_position) FROM clin.waiting_list"),
              std::to_string(anna.ID()) + ":1:A " + std::to_string(paul.ID()) + ":2:-");
}

TEST_F(Person, PersonsFromKeysKeepTheirOrder)
{
    const auto a = add_person("Anna", "Weber");
    const auto b = add_person("Paul", "Weber", "m");
    // A key given twice yields two objects, so the result lines up with the input position by
    // position.
    auto persons = get_persons_from_pks({b, a, b});
    ASSERT_EQ(persons.size(), 3u);
    EXPECT_EQ(persons[0].ID(), b);
    EXPECT_EQ(persons[1].ID(), a);
    EXPECT_EQ(persons[2].ID(), b);
    EXPECT_TRUE(get_persons_from_pks({}).empty());
    // One key without a person fails the whole call; no shortened list is returned that would
    // shift the positions.
    EXPECT_THROW(get_persons_from_pks({a, b + 100}), qzExceptions::ConstructorError);
    EXPECT_THROW(cIdentity::load_existing(b + 100), qzExceptions::ConstructorError);
}

TEST_F(Person, TheGdtExportGoesToTheInstalledWriter)
{
    auto anna = cIdentity::load_existing(add_person("Anna", "Weber"));
    // Needs a state in which no writer is installed, which is why a test that installs one has to
    // take it out again.
    EXPECT_THROW(anna.export_as_gdt(_home / "x.gdt"), std::logic_error);
    std::vector<std::string> calls;
    // The writer captures the local vector by reference, so it must not stay installed once this
    // test has returned.
    set_gdt_writer([&](cIdentity& p, const std::filesystem::path& f, const cGdtExportOptions& o) {
        calls.push_back(std::to_string(p.ID()) + " " + f.filename().string() + " " + o.encoding + " " +
                        o.external_id_type.value_or("-"));
    });
    anna.export_as_gdt(_home / "current-patient.gdt", {.encoding = "cp850"});
    // An empty function removes the writer, before the vector it refers to goes out of scope.
    set_gdt_writer({});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::to_string(anna.ID()) + " current-patient.gdt cp850 -");
}
