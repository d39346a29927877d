/*
 * Reads, stores and deletes inbox messages, and makes the types and categories they need. A
 * description that reads as a number is taken as a key; other text goes to a find-or-create
 * statement, for the category first and then for the type, whose key the message row needs.
 * Functions that take a unit leave the commit to the caller, while their counterparts without one
 * open and commit their own. Units opened here in which a type may be made are read committed,
 * because the second try of find-or-create depends on it.
 */
#include "qzProviderInbox.hpp"

#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPersonStaff.hpp"
#include "qzSqlOrder.hpp"
#include "qzTools.hpp"

#include <cmath>
#include <stdexcept>

namespace qzProviderInbox {

using qzI18N::subst;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.inbox");

constexpr const char* k_default_order = "ORDER BY importance DESC, received_when DESC";

// A text that reads as a whole number (blanks around ignored, a comma
// taken as the decimal point): its value.
std::optional<std::int64_t> as_key(const std::string& text)
{
    // Plain integers are settled first; the decimal reading is for texts such as "12,0", which
    // gives 12, while "12,5" has a fraction and gives none, so it is treated as a description.
    auto whole = qzTools::input2int(text);
    if (whole.ok && whole.value) return static_cast<std::int64_t>(*whole.value);
    auto number = qzTools::input2decimal(std::string_view(text));
    if (!number.ok || !number.value) return std::nullopt;
    const double d = number.value->to_double();
    // The limit lies just below 2^53, up to which a double holds every whole number exactly, so
    // the cast neither rounds the key nor overflows.
    if (std::trunc(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// Runs a find-or-create statement in the unit. In a read-committed unit a
// row that another workstation has just committed is seen by the second
// try instead of failing the insert; in a serializable one that insert is
// the unit's conflict.
std::int64_t find_or_create(qzUnitOfWork::cUnitOfWork& unit, const std::string& sql, const cArgs& args)
{
    // No row comes back when the insert met a row that was committed after the statement took its
    // snapshot: the look-up missed it and ON CONFLICT skipped the insert. Running the same
    // statement again takes a new snapshot in a read-committed unit and finds it. A second empty
    // result is an error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto result = unit.run_or_throw({cQuery(sql, args)}, {.return_data = true});
        if (result.rows && !result.rows->empty()) return result.rows->front()[0].as_int();
        _log.debug("row made by another session meanwhile, reading it");
    }
    throw std::runtime_error("cannot find or create row: " + sql);
}

// A key, or a text that reads as one, is returned as given, without looking it up. Only a real
// description reaches the statement, and a blank one is refused before it could become a category.
std::int64_t category_key(qzUnitOfWork::cUnitOfWork& unit, const cKeyOrDescription& category)
{
    if (auto* key = std::get_if<std::int64_t>(&category)) return *key;
    const auto& description = std::get<std::string>(category);
    if (auto key = as_key(description)) return *key;
    if (qzTools::is_blank(description)) throw std::invalid_argument("inbox item category must not be blank");
    // The rank settles which row wins: 1 for a translated match, 2 for the untranslated
    // description, 3 for a new row, and the lowest key within a rank. If key 7 matches by
    // translation and key 3 by description, the result is 7. A row matching both ways is listed
    // twice, which LIMIT 1 makes harmless.
    return find_or_create(
        unit,
        "WITH found AS ("
        " SELECT pk, 1 AS rank FROM dem.inbox_item_category WHERE i18n._(description) = %(desc)s::text"
        " UNION ALL"
        " SELECT pk, 2 FROM dem.inbox_item_category WHERE description = %(desc)s::text"
        "), made AS ("
        " INSERT INTO dem.inbox_item_category (description, is_user)"
        " SELECT %(desc)s::text, true WHERE NOT EXISTS (SELECT 1 FROM found)"
        " ON CONFLICT (description) DO NOTHING RETURNING pk"
        ") SELECT pk FROM (SELECT pk, rank FROM found UNION ALL SELECT pk, 3 FROM made) AS candidates"
        " ORDER BY rank, pk LIMIT 1",
        cArgs{{"desc", description}});
}

// A type given by key, or by a text that reads as one.
std::optional<std::int64_t> type_key(const cKeyOrDescription& message_type)
{
    if (auto* key = std::get_if<std::int64_t>(&message_type)) return *key;
    return as_key(std::get<std::string>(message_type));
}

}  // namespace

// ---- messages ---------------------------------------------------------------------

std::optional<qzValue::cValue> cInboxMessage::get_patient() const
{
    // The returned optional is filled even for a message about no patient; the missing key then
    // shows in the value inside it.
    return cValue(pk_patient());
}

void cInboxMessage::write_field(const std::string& name, const cValue& value)
{
    if (is_virtual())
        throw qzExceptions::BusinessObjectAttributeNotSettableError(
            subst("[%s]: virtual message cannot be changed", {class_name()}));
    if (name == "importance") {
        // The value must hold an integer: an empty value or a text such as "1" is refused like a
        // number out of range. The checks come before the base class is called, so a refused write
        // changes nothing.
        const auto* i = value.get_if<std::int64_t>();
        if (!i || *i < -1 || *i > 1)
            throw std::invalid_argument(subst("invalid message importance [%s]", {value.to_text()}));
    }
    cRecord::write_field(name, value);
}

std::vector<cInboxMessage> get_inbox_messages(const cInboxFilter& filter)
{
    const auto& statements = cInboxMessage::statements();
    // The order becomes part of the SQL text, so it is built against the view's orderable columns,
    // whereas the two keys travel as named arguments.
    std::string order = qzSqlOrder::order_by_clause(filter.order_by, statements.orderable);
    if (order.empty()) order = k_default_order;
    std::string sql = statements.select;
    qzPG2::cNamedArgs args;
    std::vector<std::string> where;
    if (filter.pk_staff) {
        where.emplace_back("pk_staff = %(staff)s");
        args["staff"] = *filter.pk_staff;
    }
    if (filter.pk_patient) {
        where.emplace_back("pk_patient = %(patient)s");
        args["patient"] = *filter.pk_patient;
    }
    // The first condition gets WHERE and the next one AND; with both keys set the text ends in
    // "WHERE pk_staff = %(staff)s AND pk_patient = %(patient)s" before the order is added.
    for (std::size_t n = 0; n < where.size(); ++n) sql += (n == 0 ? " WHERE " : " AND ") + where[n];
    sql += " " + order;
    return cInboxMessage::from_result(qzPG2::run_ro_queries({cQuery(sql, cArgs(std::move(args)))}));
}

// ---- types ------------------------------------------------------------------------

std::int64_t create_inbox_item_type(qzUnitOfWork::cUnitOfWork& unit, const std::string& description,
                                    const cKeyOrDescription& category)
{
    // Checked before the category is resolved, so a refused type does not leave a new category in
    // the caller's unit.
    if (qzTools::is_blank(description)) throw std::invalid_argument("inbox item type must not be blank");
    const std::int64_t pk_category = category_key(unit, category);
    // Ranks its candidates as the category statement does, but within one category: the same
    // description in two categories makes two types.
    return find_or_create(
        unit,
        "WITH found AS ("
        " SELECT pk, 1 AS rank FROM dem.inbox_item_type"
        "  WHERE fk_inbox_item_category = %(cat)s AND i18n._(description) = %(desc)s::text"
        " UNION ALL"
        " SELECT pk, 2 FROM dem.inbox_item_type"
        "  WHERE fk_inbox_item_category = %(cat)s AND description = %(desc)s::text"
        "), made AS ("
        " INSERT INTO dem.inbox_item_type (fk_inbox_item_category, description, is_user)"
        " SELECT %(cat)s, %(desc)s::text, true WHERE NOT EXISTS (SELECT 1 FROM found)"
        " ON CONFLICT (fk_inbox_item_category, description) DO NOTHING RETURNING pk"
        ") SELECT pk FROM (SELECT pk, rank FROM found UNION ALL SELECT pk, 3 FROM made) AS candidates"
        " ORDER BY rank, pk LIMIT 1",
        cArgs{{"cat", pk_category}, {"desc", description}});
}

std::int64_t create_inbox_item_type(const std::string& description, const cKeyOrDescription& category)
{
    // The second try in find_or_create needs read committed to see a type that another session has
    // just committed.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    const std::int64_t pk = create_inbox_item_type(unit, description, category);
    unit.commit_or_throw();
    return pk;
}

cInboxMessage create_inbox_message(qzUnitOfWork::cUnitOfWork& unit, const cKeyOrDescription& message_type,
                                   const std::string& subject, std::optional<std::int64_t> pk_patient,
                                   std::optional<std::int64_t> pk_staff)
{
    const auto key = type_key(message_type);
    // Without a key the variant must hold the text, since type_key returns a key for every
    // integer, so std::get cannot fail here.
    const std::int64_t pk_type = key ? *key : create_inbox_item_type(unit, std::get<std::string>(message_type));
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO dem.message_inbox (fk_staff, fk_patient, fk_inbox_item_type, comment) "
                "VALUES (%(staff)s::integer, %(patient)s::integer, %(type)s, "
                "qz.nullify_empty_string(%(subject)s::text)) "
                "RETURNING pk",
                cArgs{{"staff", cValue(pk_staff)},
                      {"patient", cValue(pk_patient)},
                      {"type", pk_type},
                      {"subject", subject}})},
        {.return_data = true});
    // The new row is not committed yet and other connections cannot see it, so it has to be read
    // through the same unit.
    return cInboxMessage::load_existing(unit, made.rows->front()[0].as_int());
}

cInboxMessage store_message(const cMessageDraft& d)
{
    // Read committed: a new type may be one another workstation has just made.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    const std::int64_t pk_type = d.pk_type ? *d.pk_type : create_inbox_item_type(unit, d.type_text);
    cInboxMessage message =
        d.existing ? *d.existing : create_inbox_message(unit, pk_type, d.subject, d.pk_patient, d.pk_staff);
    // A new message got these four values from its insert; only an existing one still needs them
    // set. Text and importance are not part of the insert and are set below in both cases.
    if (d.existing) {
        message.set_comment(d.subject);
        message.set_pk_type(pk_type);
        message.set_pk_staff(d.pk_staff);
        message.set_pk_patient(d.pk_patient);
    }
    message.set_data(d.text);
    message.set_importance(d.importance);
    (void)unit.save(message);
    // The first failure of the unit, its save's included.
    unit.commit_or_throw();
    return message;
}

cInboxMessage create_inbox_message(const cKeyOrDescription& message_type, const std::string& subject,
                                   std::optional<std::int64_t> pk_patient, std::optional<std::int64_t> pk_staff)
{
    // A new type first, on its own: it waits for and takes one that another
    // workstation is making at the same moment.
    const auto key = type_key(message_type);
    const std::int64_t pk_type = key ? *key : create_inbox_item_type(std::get<std::string>(message_type));
    // The type was committed in its own unit above, so it stays even if storing the message fails
    // from here on.
    qzUnitOfWork::cUnitOfWork unit;
    auto message = create_inbox_message(unit, pk_type, subject, pk_patient, pk_staff);
    unit.commit_or_throw();
    return message;
}

bool delete_inbox_message(std::int64_t pk_inbox_message)
{
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM dem.message_inbox WHERE pk = %(pk)s", cArgs{{"pk", pk_inbox_message}})});
    return true;
}

// ---- one provider's inbox ---------------------------------------------------------

namespace {

std::int64_t logged_in_provider()
{
    const auto staff = qzPerson::qzCurrentProvider().get_staff();
    if (!staff) throw std::logic_error("cProviderInbox: no provider logged in");
    return staff->pk_staff();
}

}  // namespace

// The staff key is taken once, at construction: a later change of provider does not redirect this
// inbox, and without a provider the exception means no object comes into being.
cProviderInbox::cProviderInbox() : m_pk_staff(logged_in_provider()) {}
cProviderInbox::cProviderInbox(std::int64_t pk_staff) : m_pk_staff(pk_staff) {}

std::vector<cInboxMessage> cProviderInbox::messages() const
{
    return get_inbox_messages({.pk_staff = m_pk_staff});
}

bool cProviderInbox::delete_message(std::int64_t pk_inbox_message) const
{
    return delete_inbox_message(pk_inbox_message);
}

// DISTINCT ON keeps one row per label, so types whose translated type and category read the same
// show up once; PostgreSQL requires the ORDER BY to start with that same label.
cMatchProvider_MessageTypes::cMatchProvider_MessageTypes()
    : cMatchProvider_SQL2(
          "SELECT DISTINCT ON (label) pk_type, label FROM (SELECT pk_type, l10n_type || ' (' || l10n_category || ')' "
          "AS label FROM dem.v_inbox_item_type WHERE l10n_type %(fragment_condition)s OR type %(fragment_condition)s "
          "OR l10n_category %(fragment_condition)s OR category %(fragment_condition)s) AS found ORDER BY label LIMIT 50")
{
    setThresholds(1, 2, 4);
}

std::unique_ptr<qzMatchProvider::cMatchProvider> cMatchProvider_MessageTypes::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

}  // namespace qzProviderInbox
