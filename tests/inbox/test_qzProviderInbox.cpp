// The provider inbox against the schema: message types found by key, by
// translated or stored description, or made on demand; the order and the
// filters of the inbox; saving and deleting messages; the virtual messages
// for unreviewed test results.

#include "test_qzEMRSupport.hpp"

#include "qzExceptions.hpp"
#include "qzPG2Errors.hpp"
#include "qzPersonStaff.hpp"
#include "qzProviderInbox.hpp"
#include "qzUnitOfWork.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace qzProviderInbox;
using qzValue::cValue;

namespace {

// Exercises the provider inbox from both sides: the API runs as the test account, which sees only
// the messages it may read, while dbo() works as the owner, prepares rows and checks what was
// really stored. Staff and patients are made first, as messages refer to their keys. The test
// account's own staff row is made with add_staff(me(), ...); rows under other account names play
// the colleagues. Besides stored messages, the inbox holds virtual ones, which have no row of
// their own and follow from unreviewed test results and documents.
class Inbox : public qzEMRTest::cEMRFixture {
protected:
    // Takes both names because a type's description is unique only within its category: "call
    // back" below exists in two of them.
    std::int64_t type_key(const std::string& category, const std::string& type)
    {
        return std::stoll(*dbo("SELECT t.pk FROM dem.inbox_item_type t JOIN dem.inbox_item_category c "
                               "ON c.pk = t.fk_inbox_item_category WHERE c.description = $1 AND t.description = $2",
                               {category, type}));
    }
    std::int64_t category_key(const std::string& category)
    {
        return std::stoll(*dbo("SELECT pk FROM dem.inbox_item_category WHERE description = $1", {category}));
    }
    // The test account reads the database in German, with one translated
    // message type.
    void speak_german()
    {
        // Set for the API's account, whose lookups are to find the translated texts; dbo() goes on
        // using the stored ones.
        dbo("SELECT i18n.force_curr_lang('de_DE', $1)", {me()});
        dbo("SELECT i18n.upd_tx('de_DE', 'review results', 'Befunde ansehen')");
        dbo("SELECT i18n.upd_tx('de_DE', 'clinical', 'klinisch')");
    }
    // A stored message made by the owner; its key.
    std::int64_t add_message(const std::optional<std::string>& staff, const std::string& subject, int importance,
                             const std::string& ago, const std::optional<std::string>& patient = std::nullopt)
    {
        // `ago` is an interval such as "3 days" that is taken off now(), so the tests control the
        // age of a message. Without `staff` the message is addressed to no one in particular. The
        // type is the same for all, so it cannot influence an order.
        return std::stoll(*dbo("INSERT INTO dem.message_inbox (fk_staff, fk_inbox_item_type, comment, importance, "
                               "fk_patient, received_when) VALUES ($1, $2, $3, $4, $5, now() - $6::interval) "
                               "RETURNING pk",
                               {staff, std::to_string(type_key("clinical", "memo")), subject,
                                std::to_string(importance), patient, ago}));
    }
    static std::vector<std::string> subjects(std::vector<cInboxMessage> messages)
    {
        std::vector<std::string> out;
        for (auto& m : messages) out.push_back(m.comment().value_or("<none>"));
        return out;
    }
};

TEST_F(Inbox, MessageTypeByKeyTextOrDescription)
{
    speak_german();
    // A type whose key is 12, whatever the shipped ones use.
    dbo("INSERT INTO dem.inbox_item_type (pk, fk_inbox_item_category, description) VALUES (12, $1, 'twelve')",
        {std::to_string(category_key("administrative"))});
    const auto results = type_key("clinical", "review results");
    const auto types_before = count("SELECT count(*) FROM dem.inbox_item_type");

    struct cCase {
        cKeyOrDescription type;
        std::int64_t expected;
    };
    // Text that reads as a whole number is taken as a key: blanks around it are ignored, and
    // "12,0" with its decimal comma is still 12. Other text is a description, looked up both
    // translated and as stored.
    const std::vector<cCase> cases = {
        {std::string("12"), 12},
        {std::string(" 12 "), 12},
        {std::string("12,0"), 12},
        {std::int64_t{12}, 12},
        {std::string("Befunde ansehen"), results},  // as the user reads it
        {std::string("review results"), results},   // as stored
    };
    for (const auto& c : cases) {
        auto message = create_inbox_message(c.type, "subject");
        EXPECT_EQ(message.pk_type(), c.expected)
            << (std::holds_alternative<std::string>(c.type) ? std::get<std::string>(c.type) : "key");
    }
    // Had "12,0" been taken for a description, a type of that name would have been made on demand
    // and this count would have grown.
    EXPECT_EQ(count("SELECT count(*) FROM dem.inbox_item_type"), types_before) << "no type was made";

    // A key that names no type is the database's error, nothing is stored.
    const auto messages = count("SELECT count(*) FROM dem.message_inbox");
    EXPECT_THROW(create_inbox_message(std::string("999999"), "x"), qzPG2::cDatabaseError);
    // The text "999999" is a key as well, so no type is made for it and the failed insert leaves
    // no message behind.
    EXPECT_EQ(count("SELECT count(*) FROM dem.message_inbox"), messages);
}

TEST_F(Inbox, NewTypeIsUserMadeAndFoundAgain)
{
    // The category a new type gets when the caller names none.
    const auto clinical = category_key("clinical");
    const auto first = create_inbox_item_type("call back");
    // The cast to text gives "true" or "false"; without it PostgreSQL would send "t" or "f".
    EXPECT_EQ(*dbo("SELECT is_user::text FROM dem.inbox_item_type WHERE pk = $1", {std::to_string(first)}), "true");
    EXPECT_EQ(std::stoll(*dbo("SELECT fk_inbox_item_category FROM dem.inbox_item_type WHERE pk = $1",
                              {std::to_string(first)})),
              clinical);
    // No category, the category's key and its description all lead to the same type, so the three
    // calls give one key and the table keeps one row.
    EXPECT_EQ(create_inbox_item_type("call back"), first);
    EXPECT_EQ(create_inbox_item_type("call back", clinical), first);
    EXPECT_EQ(create_inbox_item_type("call back", std::string("clinical")), first);
    EXPECT_EQ(count("SELECT count(*) FROM dem.inbox_item_type WHERE description = 'call back'"), 1);

    // The same description in another category is another type.
    const auto admin = create_inbox_item_type("call back", std::string("administrative"));
    EXPECT_NE(admin, first);
    EXPECT_EQ(create_inbox_item_type("call back", std::to_string(category_key("administrative"))), admin)
        << "category key as text";

    // A shipped type is found, not made again; it stays the schema's own.
    EXPECT_EQ(create_inbox_item_type("review docs"), type_key("clinical", "review docs"));
    EXPECT_EQ(*dbo("SELECT is_user::text FROM dem.inbox_item_type WHERE description = 'review docs'"), "false");

    // A new category is made on the way, marked as the users'.
    const auto in_new = create_inbox_item_type("renew", std::string("prescriptions"));
    EXPECT_EQ(*dbo("SELECT c.is_user::text FROM dem.inbox_item_type t JOIN dem.inbox_item_category c "
                   "ON c.pk = t.fk_inbox_item_category WHERE t.pk = $1",
                   {std::to_string(in_new)}),
              "true");
    // The second call has to find both the category and the type that the first one made.
    EXPECT_EQ(create_inbox_item_type("renew", std::string("prescriptions")), in_new);

    // Blank text is refused for the type and for the category; otherwise a nameless entry would be
    // made on demand.
    EXPECT_THROW(create_inbox_item_type("  "), std::invalid_argument);
    EXPECT_THROW(create_inbox_item_type("x", std::string(" ")), std::invalid_argument);

    // A description given for a new message makes its type in "clinical".
    auto message = create_inbox_message(std::string("ring the lab"), "");
    EXPECT_EQ(message.category(), "clinical");
    EXPECT_EQ(message.type(), "ring the lab");
    EXPECT_TRUE(message.is_user_type());
    EXPECT_EQ(message.comment(), std::nullopt) << "empty subject stored as none";
}

TEST_F(Inbox, AMessageAndTheTypeMadeForItGoWithTheirUnit)
{
    const auto types = count("SELECT count(*) FROM dem.inbox_item_type");
    // The rolled-back round goes first and leaves nothing, so `types` is still the right count for
    // the second. The other way round, the type committed first would already be there and would
    // be found instead of made.
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        qzUnitOfWork::cUnitOfWork unit;
        auto message = create_inbox_message(unit, std::string("call the lab"), "Hb too low");
        EXPECT_EQ(message.type(), "call the lab") << "read back inside the unit";
        // dbo() is a session of its own and cannot see the unit's uncommitted rows, while the unit
        // itself has just read its message back.
        EXPECT_EQ(count("SELECT count(*) FROM dem.inbox_item_type"), types) << "nothing visible before the end";
        if (commit)
            ASSERT_TRUE(unit.commit().ok());
        else
            unit.rollback();
        // The type was made only for this message, so both rows must be there after the commit and
        // neither after the rollback.
        EXPECT_EQ(count("SELECT count(*) FROM dem.inbox_item_type WHERE description = 'call the lab'"), commit ? 1 : 0);
        EXPECT_EQ(count("SELECT count(*) FROM dem.message_inbox WHERE comment = 'Hb too low'"), commit ? 1 : 0);
    }
}

TEST_F(Inbox, NewTypeMadeAtOnceElsewhereIsTakenNotDoubled)
{
    // Another workstation has made the type but not committed yet.
    const auto clinical = std::to_string(category_key("clinical"));
    // Opens a transaction on the session of dbo(), so the insert below stays uncommitted until the
    // COMMIT further down.
    dbo("BEGIN");
    const auto theirs = std::stoll(*dbo(
        "INSERT INTO dem.inbox_item_type (fk_inbox_item_category, description) VALUES ($1, 'race') RETURNING pk",
        {clinical}));
    // Runs on a thread of its own because the call is going to block, and the COMMIT that releases
    // it has to come from this one.
    auto pending = std::async(std::launch::async, [] { return create_inbox_item_type("race"); });
    // A call still running after 300 ms is taken as waiting. Had it ignored the other's pending
    // row, it would have finished with a second type.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "waits on the other's insert";
    // Must come before get(): the call waits for this transaction, and get() waits for the call.
    dbo("COMMIT");
    std::int64_t mine = 0;
    // get() throws again here whatever the call threw on its thread, so a duplicate error that was
    // not handled would fail the test at this point.
    ASSERT_NO_THROW(mine = pending.get());
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(count("SELECT count(*) FROM dem.inbox_item_type WHERE description = 'race'"), 1);
}

TEST_F(Inbox, TypeFoundByTranslationWithinItsCategoryOnly)
{
    speak_german();
    // The translation of a clinical type does not find it from another
    // category: a new type of that text is made there.
    const auto admin = create_inbox_item_type("Befunde ansehen", std::string("administrative"));
    // The German text does name a clinical type, but the search was limited to "administrative",
    // so the result must be another key.
    EXPECT_NE(admin, type_key("clinical", "review results"));
    // A category found by its translation.
    EXPECT_EQ(create_inbox_item_type("Befunde ansehen", std::string("klinisch")),
              type_key("clinical", "review results"));
}

TEST_F(Inbox, DefaultOrderIsImportanceThenNewestAndFilters)
{
    // Tied to the account the tests log in with, which makes these the messages the API may read;
    // "qz-inbox-b" plays a colleague.
    const auto mine = add_staff(me(), "aa");
    const auto theirs = add_staff("qz-inbox-b", "bb");
    const auto patient = std::to_string(add_person("Anna", "Weber"));
    add_message(mine, "normal old", 0, "3 days");
    add_message(mine, "high old", 1, "2 days");
    add_message(mine, "low new", -1, "1 minute");
    add_message(mine, "normal new", 0, "1 hour", patient);
    add_message(mine, "high new", 1, "1 day");
    add_message(theirs, "other's", 1, "1 minute", patient);
    add_message(std::nullopt, "everyone's", 1, "1 minute", patient);

    // Importance 1, then 0, then -1, and within each the newest first: "high new" is one day old
    // and "high old" two. "low new" is only a minute old and still comes last, so importance
    // outranks age.
    const std::vector<std::string> expected = {"high new", "high old", "normal new", "normal old", "low new"};
    cProviderInbox inbox(std::stoll(mine));
    EXPECT_EQ(subjects(inbox.messages()), expected);
    // The inbox object and the plain function with the same staff key must give the same list in
    // the same default order.
    EXPECT_EQ(subjects(get_inbox_messages({.pk_staff = std::stoll(mine)})), expected);

    // Messages to no one in particular are in no one's inbox (not in mine
    // above), and another member's are not shown to me at all.
    EXPECT_EQ(subjects(cProviderInbox(std::stoll(theirs)).messages()), std::vector<std::string>{});

    // By patient, by both, and everything I may read.
    EXPECT_EQ(subjects(get_inbox_messages({.pk_patient = std::stoll(patient), .order_by = "comment"})),
              (std::vector<std::string>{"everyone's", "normal new"}));
    // Filters are combined with "and": of the patient's three messages only "normal new" is also
    // addressed to me.
    EXPECT_EQ(subjects(get_inbox_messages({.pk_staff = std::stoll(mine), .pk_patient = std::stoll(patient)})),
              std::vector<std::string>{"normal new"});
    // Seven messages are stored; the one addressed to the colleague is hidden, which leaves my
    // five and the one for everyone.
    EXPECT_EQ(get_inbox_messages().size(), 6u);

    // A caller's order replaces the default; an unknown column is refused
    // before anything reaches the server.
    EXPECT_EQ(subjects(get_inbox_messages({.pk_staff = std::stoll(mine), .order_by = "received_when"})),
              (std::vector<std::string>{"normal old", "high old", "high new", "normal new", "low new"}));
    EXPECT_THROW(get_inbox_messages({.order_by = "importance; DROP TABLE dem.message_inbox"}), std::invalid_argument);
    // A single plain name is refused as well when it is not among the columns offered for
    // ordering.
    EXPECT_THROW(get_inbox_messages({.order_by = "xmin_message_inbox"}), std::invalid_argument);
}

TEST_F(Inbox, SaveEditsMessageAndDetectsConflicts)
{
    const auto staff = std::stoll(add_staff("qz-inbox-a", "aa"));
    const auto patient = add_person("Anna", "Weber");
    // "memo" is found as an existing type; of the two keys, the patient's comes before the staff
    // member's.
    auto message = create_inbox_message(std::string("memo"), "Call Mrs Weber", patient, staff);
    // The key is optional because virtual messages have none; the test stops here before it would
    // be dereferenced.
    ASSERT_TRUE(message.pk());
    const auto pk = std::to_string(*message.pk());
    EXPECT_FALSE(message.is_virtual());
    EXPECT_EQ(message.pk_staff(), staff);
    EXPECT_EQ(message.pk_patient(), patient);
    EXPECT_EQ(message.importance(), 0);
    EXPECT_EQ(*message.get_patient(), cValue(patient));

    message.set_data("She asked for her results.");
    message.set_importance(1);
    // Without a staff member the message is addressed to no one in particular, which the query
    // below sees as NULL in fk_staff.
    message.set_pk_staff(std::nullopt);
    ASSERT_TRUE(message.save().ok());
    // Reads three columns as one text, the last being the truth value of the NULL test. Had `data`
    // been NULL, the whole text would be NULL.
    EXPECT_EQ(*dbo("SELECT data || ' ' || importance || ' ' || (fk_staff IS NULL) FROM dem.message_inbox WHERE pk = $1",
                   {pk}),
              "She asked for her results. 1 true");

    // Blank texts are stored as none.
    message.set_data(" \n");
    // The empty text and the line of white space above must both end as NULL, not as an empty
    // string.
    message.set_comment("");
    ASSERT_TRUE(message.save().ok());
    EXPECT_EQ(*dbo("SELECT (data IS NULL AND comment IS NULL)::text FROM dem.message_inbox WHERE pk = $1", {pk}),
              "true");

    // Importance is one of three values; a wrong one changes nothing,
    // typed or by name.
    for (const cValue& bad : {cValue(std::int64_t{2}), cValue(std::int64_t{-2}), cValue("high")}) {
        EXPECT_THROW(message["importance"] = bad, std::invalid_argument) << bad.to_text();
        // Checked in every round, so a wrong value that slipped in is reported with the round it
        // came from.
        EXPECT_FALSE(message.is_modified());
    }
    EXPECT_THROW(message.set_importance(2), std::invalid_argument);
    EXPECT_FALSE(message.is_modified());

    // Changed meanwhile on another workstation: a conflict, the row keeps
    // the other's change.
    dbo("UPDATE dem.message_inbox SET comment = 'theirs' WHERE pk = $1", {pk});
    // The object's row version dates from its last save; the UPDATE above has made a newer one, so
    // the save must fail and leave "theirs" in place.
    message.set_comment("mine");
    auto saved = message.save();
    EXPECT_FALSE(saved.ok());
    EXPECT_EQ(*dbo("SELECT comment FROM dem.message_inbox WHERE pk = $1", {pk}), "theirs");
}

TEST_F(Inbox, DeleteRemovesTheStoredMessage)
{
    // Messages to the test account itself, as it can delete neither what it cannot see nor what is
    // a colleague's.
    const auto staff = add_staff(me(), "aa");
    const auto gone = add_message(staff, "gone", 0, "1 minute");
    const auto kept = add_message(staff, "kept", 0, "1 minute");
    cProviderInbox inbox(std::stoll(staff));
    EXPECT_TRUE(inbox.delete_message(gone));
    EXPECT_EQ(subjects(inbox.messages()), std::vector<std::string>{"kept"});
    EXPECT_TRUE(delete_inbox_message(kept));
    // A message that is no longer there counts as deleted, so deleting it twice, or on two
    // workstations, is no error.
    EXPECT_TRUE(delete_inbox_message(kept)) << "already gone";
    // Counted by the owner, from whom no row is hidden, so zero means that the table is really
    // empty.
    EXPECT_EQ(count("SELECT count(*) FROM dem.message_inbox"), 0);
}

TEST_F(Inbox, UnreviewedResultsAppearAsOneVirtualMessagePerPatientAndReviewer)
{
    const auto doc = add_staff(me(), "aa");
    const auto other = add_staff("qz-inbox-b", "bb");
    const auto anna = add_person("Anna", "Weber");
    const auto bert = add_person("Bert", "Roth");
    auto enc_anna = std::to_string(add_encounter(anna));
    auto epi_anna = std::to_string(add_episode(std::stoll(enc_anna), "labs"));
    auto enc_bert = std::to_string(add_encounter(bert));
    auto epi_bert = std::to_string(add_episode(std::stoll(enc_bert), "labs"));
    auto org = dbo("INSERT INTO clin.test_org (internal_name) VALUES ('in-house') RETURNING pk");
    auto type = dbo("INSERT INTO clin.test_type (fk_test_org, abbrev) VALUES ($1, 'Hb') RETURNING pk", {org});
    // Adds one result to be reviewed by `reviewer`; clin_when lies `ago` in the past, whatever the
    // order of the inserts. Returns the key as text.
    auto result = [&](const std::string& enc, const std::string& epi, const std::string& reviewer,
                      const std::string& ago) {
        return *dbo("INSERT INTO clin.test_result (fk_encounter, fk_episode, fk_type, val_num, fk_intended_reviewer, "
                    "clin_when) VALUES ($1, $2, $3, 12.5, $4, now() - $5::interval) RETURNING pk",
                    {enc, epi, type, reviewer, ago});
    };
    result(enc_anna, epi_anna, doc, "2 days");
    const auto newest = result(enc_anna, epi_anna, doc, "1 day");
    const auto reviewed = result(enc_anna, epi_anna, doc, "3 days");
    result(enc_bert, epi_bert, other, "1 day");
    // Of Anna's three results for this reviewer one is now reviewed, so two remain to be counted.
    // Bert's is meant for the other reviewer and must not be added.
    dbo("INSERT INTO clin.reviewed_test_results (fk_reviewed_row, fk_reviewer, is_technically_abnormal, "
        "clinically_relevant) VALUES ($1, $2, false, false)",
        {reviewed, doc});
    dbo("UPDATE clin.test_result SET val_num = 13 WHERE pk = $1", {newest});  // changed last
    add_message(doc, "a memo", 0, "1 minute");

    auto messages = cProviderInbox(std::stoll(doc)).messages();
    ASSERT_EQ(messages.size(), 2u);
    // The order of the memo and the virtual message is not what is tested here, so the virtual one
    // is picked wherever it stands.
    auto& virt = messages[0].is_virtual() ? messages[0] : messages[1];
    EXPECT_TRUE(virt.is_virtual());
    EXPECT_FALSE(virt.pk());
    EXPECT_EQ(virt.category() + "." + virt.type(), "clinical.review results");
    EXPECT_EQ(virt.comment(), "unreviewed results: 2");
    EXPECT_EQ(virt.pk_patient(), anna);
    // The context is one of the results behind the message: the newer of the two unreviewed ones.
    // The reviewed result was inserted after it and must not be chosen.
    EXPECT_EQ(virt.pk_context(), std::stoll(newest));
    EXPECT_EQ(virt.provider(), "aa");
    EXPECT_EQ(virt.modified_by(), std::nullopt);

    // It cannot be changed; reviewing the results removes it.
    EXPECT_THROW(virt.set_comment("x"), qzExceptions::BusinessObjectAttributeNotSettableError);
    EXPECT_THROW(virt["comment"] = "x", qzExceptions::BusinessObjectAttributeNotSettableError);
    // Reviews whatever is left for this reviewer in one statement. The result reviewed earlier is
    // selected too, and ON CONFLICT DO NOTHING skips it instead of failing.
    dbo("INSERT INTO clin.reviewed_test_results (fk_reviewed_row, fk_reviewer, is_technically_abnormal, "
        "clinically_relevant) SELECT pk, $1, false, false FROM clin.test_result WHERE fk_intended_reviewer = $1 "
        "ON CONFLICT DO NOTHING",
        {doc});
    EXPECT_EQ(subjects(cProviderInbox(std::stoll(doc)).messages()), std::vector<std::string>{"a memo"});
    // The other reviewer's message is untouched, and found by patient too.
    EXPECT_EQ(subjects(get_inbox_messages({.pk_patient = bert})), std::vector<std::string>{"unreviewed results: 1"});
}

TEST_F(Inbox, DocumentsWaitingForTheirReviewerAppearAsVirtualMessage)
{
    // Neither of the two is the test account. Unlike a colleague's stored messages, the virtual
    // ones can be read by it, as the checks below show.
    const auto doc = add_staff("qz-inbox-a", "aa");
    const auto other = add_staff("qz-inbox-b", "bb");
    const auto anna = add_person("Anna", "Weber");
    auto enc = std::to_string(add_encounter(anna));
    auto epi = std::to_string(add_episode(std::stoll(enc), "letters"));
    auto document = [&] {
        return *dbo("INSERT INTO blobs.doc_med (fk_type, fk_encounter, fk_episode) VALUES (1, $1, $2) RETURNING pk",
                    {enc, epi});
    };
    // Adds one part to a document. The intended reviewer belongs to the part, not to the document,
    // and may be missing.
    auto part = [&](const std::string& d, int seq, const std::optional<std::string>& reviewer) {
        return *dbo("INSERT INTO blobs.doc_obj (fk_doc, seq_idx, fk_intended_reviewer) VALUES ($1, $2, $3) "
                    "RETURNING pk",
                    {d, std::to_string(seq), reviewer});
    };
    auto review = [&](const std::string& obj, const std::string& reviewer) {
        dbo("INSERT INTO blobs.reviewed_doc_objs (fk_reviewed_row, fk_reviewer, is_technically_abnormal, "
            "clinically_relevant) VALUES ($1, $2, false, false)",
            {obj, reviewer});
    };
    // This document has two parts for the same reviewer and must count once, until both are
    // reviewed.
    const auto two_parts = document();
    part(two_parts, 1, doc);
    const auto second_part = part(two_parts, 2, doc);
    const auto newest = document();
    const auto newest_part = part(newest, 1, doc);
    const auto nobodys = document();
    part(nobodys, 1, std::nullopt);  // meant for no one: no one's message
    const auto reviewed_by_other = document();
    review(part(reviewed_by_other, 1, doc), other);  // someone else's review does not count

    // Keeps only the virtual messages from the inbox of the given staff member.
    auto virtual_of = [&](const std::string& staff) {
        std::vector<cInboxMessage> out;
        for (auto& m : cProviderInbox(std::stoll(staff)).messages())
            if (m.is_virtual()) out.push_back(m);
        return out;
    };
    auto found = virtual_of(doc);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].category() + "." + found[0].type(), "clinical.review docs");
    // Four parts wait for this reviewer, in three documents: two_parts, newest and
    // reviewed_by_other. The one meant for no one is left out.
    EXPECT_EQ(found[0].comment(), "unreviewed documents: 3") << "documents, not parts";
    EXPECT_EQ(found[0].pk_patient(), anna);
    // The context is the document made last among those waiting, which is reviewed_by_other and
    // not the one called `newest`.
    EXPECT_EQ(found[0].pk_context(), std::stoll(reviewed_by_other));
    // Having reviewed someone else's part does not give this member anything to review.
    EXPECT_TRUE(virtual_of(other).empty());

    // The reviewer's own reviews remove them, part by part.
    review(newest_part, doc);
    dbo("DELETE FROM blobs.reviewed_doc_objs WHERE fk_reviewer = $1", {other});
    dbo("DELETE FROM blobs.doc_med WHERE pk = $1", {reviewed_by_other});
    found = virtual_of(doc);
    ASSERT_EQ(found.size(), 1u);
    // newest is reviewed and reviewed_by_other deleted, so only two_parts is left, and it becomes
    // the context too.
    EXPECT_EQ(found[0].comment(), "unreviewed documents: 1");
    EXPECT_EQ(found[0].pk_context(), std::stoll(two_parts));
    review(second_part, doc);
    // The key of the first part was not kept, so it is looked up by its position. Only with this
    // second review is the whole document done.
    review(*dbo("SELECT pk FROM blobs.doc_obj WHERE fk_doc = $1 AND seq_idx = 1", {two_parts}), doc);
    EXPECT_TRUE(virtual_of(doc).empty());
}

TEST_F(Inbox, TheDatabaseShowsAMemberHerOwnMessagesAndThoseToEveryoneOnly)
{
    const auto mine = add_staff(me(), "me");
    const auto theirs = add_staff("qz-inbox-b", "bb");
    add_message(mine, "to me", 0, "1 minute");
    const auto to_them = std::to_string(add_message(theirs, "to them", 0, "1 minute"));
    add_message(std::nullopt, "to all", 0, "1 minute");
    // Reads the table itself as the test account, past the inbox functions, to show that the
    // database does the hiding and not a filter in the program.
    auto read_table = [] {
        const auto read = qzPG2::run_ro_queries({"SELECT comment FROM dem.message_inbox ORDER BY comment"});
        std::vector<std::string> out;
        for (const auto& r : *read.rows) out.push_back(r[0].as_text());
        return out;
    };
    const std::vector<std::string> mine_and_all{"to all", "to me"};
    EXPECT_EQ(subjects(get_inbox_messages({.order_by = "comment"})), mine_and_all);
    EXPECT_EQ(read_table(), mine_and_all);

    // Another member's message can be neither changed nor deleted.
    auto changed = qzPG2::run_rw_queries(
        {qzPG2::cQuery("UPDATE dem.message_inbox SET comment = 'mine now' WHERE pk = %s::integer RETURNING pk",
                       qzPG2::cArgs{to_them})},
        {.return_data = true});
    // The hidden row is simply not matched: the UPDATE raises no error and returns no row.
    EXPECT_TRUE(changed.rows->empty());
    // True means only that there was no error; the message is still there, as the owner's query
    // below shows.
    EXPECT_TRUE(delete_inbox_message(std::stoll(to_them)));
    // Without a WHERE this reaches each row the account may delete: "to me" and "to all" go, "to
    // them" stays.
    qzPG2::run_rw_queries({"DELETE FROM dem.message_inbox"});
    EXPECT_EQ(*dbo("SELECT string_agg(comment, ',') FROM dem.message_inbox"), "to them");

    // A message to another member: the sender writes it to the end, then
    // it is the addressee's.
    auto sent = create_inbox_message(std::string("memo"), "for bb", std::nullopt, std::stoll(theirs));
    // The message is addressed to the colleague, yet its sender can still change and save it at
    // this point.
    sent.set_data("the whole text");
    sent.set_importance(1);
    ASSERT_TRUE(sent.save().ok());
    EXPECT_EQ(*dbo("SELECT data || ' ' || importance FROM dem.message_inbox WHERE pk = $1", {std::to_string(*sent.pk())}),
              "the whole text 1");
    dbo("UPDATE dem.message_inbox SET comment = 'read by bb' WHERE pk = $1", {std::to_string(*sent.pk())});
    // After the change made in another session the sender no longer sees the message. The
    // account's other messages were deleted above, so nothing is left to read.
    EXPECT_EQ(read_table(), std::vector<std::string>{});
}

TEST_F(Inbox, EveryChangeOfAMessageNotifiesTheInboxPages)
{
    // What the inbox page listens for, whichever patient a message concerns.
    auto listener = _scratch.connect();
    // Has to come before the first change, because PostgreSQL delivers only what is sent after the
    // LISTEN. The colon in the channel name makes the quotes necessary.
    qzTestDb::exec(listener.get(), "LISTEN \"message_inbox_generic_mod_db:\"");
    // Waits up to five seconds for the inbox channel. PQconsumeInput only takes in what has
    // arrived, so the loop asks again every 20 ms.
    auto notified = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            PQconsumeInput(listener.get());
            bool got = false;
            // Empties the queue even after a match, so that what has already arrived for one
            // change is not taken for the next. Each notification belongs to the caller and is
            // released with PQfreemem.
            while (PGnotify* n = PQnotifies(listener.get())) {
                got = got || std::string(n->relname) == "message_inbox_generic_mod_db:";
                PQfreemem(n);
            }
            if (got) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    auto message = create_inbox_message(std::string("memo"), "new", add_person("Anna", "Weber"));
    // Asked after each change and before the next one, so every kind of change has to send its own
    // notification.
    EXPECT_TRUE(notified()) << "insert";
    message.set_data("changed");
    ASSERT_TRUE(message.save().ok());
    EXPECT_TRUE(notified()) << "update";
    delete_inbox_message(*message.pk());
    EXPECT_TRUE(notified()) << "delete";
}

TEST_F(Inbox, WithoutKeyTheInboxOfTheLoggedInProvider)
{
    // Nothing else in this program logs a provider in; once set, the
    // holder keeps him for the rest of the process.
    ASSERT_FALSE(qzPerson::qzCurrentProvider().is_set());
    // Without a key the inbox takes the logged-in provider; with nobody logged in there is no
    // inbox to show, and the constructor throws.
    EXPECT_THROW(cProviderInbox(), std::logic_error);

    const auto mine = add_staff(me(), "me");
    const auto other = add_staff("qz-inbox-b", "bb");
    add_message(mine, "for me", 0, "1 minute");
    add_message(other, "for bb", 0, "1 minute");
    // Constructing the holder with a staff member logs him in, and the default constructor below
    // then takes its key from there.
    qzPerson::qzCurrentProvider login{qzPerson::cStaff::load_existing(std::stoll(mine))};
    cProviderInbox inbox;
    EXPECT_EQ(inbox.pk_staff(), std::stoll(mine));
    EXPECT_EQ(subjects(inbox.messages()), std::vector<std::string>{"for me"});
}

}  // namespace
