#pragma once
// The provider inbox: messages to staff members, each of a type within a
// category, optionally about a patient and about one item of the record
// (the type tells which kind of item).
//
// dem.v_message_inbox holds the stored messages and the virtual ones that
// the database computes from work waiting for review (unreviewed results
// and documents); a virtual message has no key, and it cannot be changed
// or deleted here: it goes away when its work is done.
//
// Types and categories are made on demand: a description that names none
// creates it. Nothing is cached; calls run in the caller's thread.
// Database errors reach the caller.

#include "qzDateTime.hpp"
#include "qzMatchProvider.hpp"
#include "qzRecord.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace qzProviderInbox {

// One row of dem.v_message_inbox. Updatable: pk_staff, pk_type, comment
// (the subject), data (the text), importance, pk_patient; empty texts are
// stored as none.
class cInboxMessage : public qzRecord::cRecord<cInboxMessage> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cInboxMessage", .view = "dem.v_message_inbox", .table = "dem.message_inbox"};
    static constexpr auto fields = std::tuple{
        // None for a virtual message.
        qzRecord::key<"pk_inbox_message", std::optional<std::int64_t>>({.column = "pk"}),
        qzRecord::read_only<"is_virtual", bool>(),
        qzRecord::read_only<"received_when", qzDateTime::cDateTime>(),
        qzRecord::updatable<"importance", std::int64_t>({.value = "{}::smallint"}),
        qzRecord::read_only<"category", std::string>(),
        qzRecord::read_only<"l10n_category", std::string>(),
        qzRecord::read_only<"type", std::string>(),
        qzRecord::read_only<"l10n_type", std::string>(),
        qzRecord::updatable<"comment", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"data", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"pk_patient", std::optional<std::int64_t>>(
            {.column = "fk_patient", .value = "{}::integer"}),
        qzRecord::stored<"pk_context", std::optional<std::int64_t>>({.column = "ufk_context", .value = "{}::integer"}),
        qzRecord::updatable<"pk_staff", std::optional<std::int64_t>>({.column = "fk_staff", .value = "{}::integer"}),
        qzRecord::read_only<"provider", std::optional<std::string>>(),
        qzRecord::updatable<"pk_type", std::int64_t>({.column = "fk_inbox_item_type", .value = "{}::integer"}),
        qzRecord::read_only<"pk_category", std::int64_t>(),
        qzRecord::read_only<"is_user_type", bool>(),
        qzRecord::read_only<"modified_by", std::optional<std::string>>(),
        qzRecord::read_only<"modified_when", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::version<"xmin_message_inbox">()};
    QZ_FIELD(pk_inbox_message)
    QZ_FIELD(is_virtual)
    QZ_FIELD(received_when)
    QZ_FIELD(importance)
    QZ_FIELD(category)
    QZ_FIELD(l10n_category)
    QZ_FIELD(type)
    QZ_FIELD(l10n_type)
    QZ_FIELD(comment)
    QZ_FIELD(data)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_context)
    QZ_FIELD(pk_staff)
    QZ_FIELD(provider)
    QZ_FIELD(pk_type)
    QZ_FIELD(pk_category)
    QZ_FIELD(is_user_type)
    QZ_FIELD(modified_by)
    QZ_FIELD(modified_when)

    explicit cInboxMessage(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}

    // A virtual message refuses every change
    // (qzExceptions::BusinessObjectAttributeNotSettableError); importance
    // outside -1, 0, 1 is std::invalid_argument "invalid message importance
    // [%s]" and changes nothing. The typed setters go through it too.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    // None for a virtual message.
    std::optional<std::int64_t> pk() const { return pk_inbox_message(); }
    std::optional<qzValue::cValue> get_patient() const override;
};

struct cInboxFilter {
    std::optional<std::int64_t> pk_staff{};    // only this addressee's messages
    std::optional<std::int64_t> pk_patient{};  // only those about this patient
    // Columns of dem.v_message_inbox ("importance desc, received_when");
    // empty: importance descending, then newest first.
    std::string order_by{};
};

// The messages of dem.v_message_inbox that pass the filter (all of them for
// an empty one). An order naming an unknown column: std::invalid_argument.
std::vector<cInboxMessage> get_inbox_messages(const cInboxFilter& filter = {});

// A key, or a description (a text that reads as a whole number, "12" or
// " 12,0 ", is taken as the key).
using cKeyOrDescription = std::variant<std::int64_t, std::string>;

// The key of the message type of that description within the category
// (key or description, "clinical" by default): the type whose translated
// description matches, else the one whose description does, else a new
// one marked as made by a user. A category that does not exist is created
// the same way. Two workstations asking for the same new type at once get
// the same row. A blank description: std::invalid_argument.
std::int64_t create_inbox_item_type(const std::string& description,
                                    const cKeyOrDescription& category = std::string("clinical"));
// The same in the caller's unit: a type made there goes with the unit. A
// type made at once on another workstation is then a conflict of the unit
// (qzUnitOfWork::cFailedError), not waited for and taken as above.
std::int64_t create_inbox_item_type(qzUnitOfWork::cUnitOfWork& unit, const std::string& description,
                                    const cKeyOrDescription& category = std::string("clinical"));

// Stores a new message of the type (a key, or a description handed to
// create_inbox_item_type in the category "clinical") with the subject (an
// empty one stored as none), about the patient and to the staff member
// given; the caller then sets text and importance and saves. In the
// caller's unit (type and message go with it, the message read back inside
// it), or at once.
cInboxMessage create_inbox_message(qzUnitOfWork::cUnitOfWork& unit, const cKeyOrDescription& message_type,
                                   const std::string& subject, std::optional<std::int64_t> pk_patient = std::nullopt,
                                   std::optional<std::int64_t> pk_staff = std::nullopt);
cInboxMessage create_inbox_message(const cKeyOrDescription& message_type, const std::string& subject,
                                   std::optional<std::int64_t> pk_patient = std::nullopt,
                                   std::optional<std::int64_t> pk_staff = std::nullopt);

// What the message editor stores: a new message or one changed.
struct cMessageDraft {
    std::optional<cInboxMessage> existing{};  // none: a new message
    std::optional<std::int64_t> pk_type{};    // the chosen type, else:
    std::string type_text{};                  // a type of that text in "clinical"
    std::string subject{};
    std::optional<std::int64_t> pk_patient{};
    std::optional<std::int64_t> pk_staff{};
    std::string text{};
    std::int64_t importance = 0;
};
// Stores the draft in one unit of work (a new type, the message, its text
// and importance together) and gives the message as stored. A change of
// another workstation in between is qzUnitOfWork::cFailedError and stores
// nothing; database errors are thrown. Any thread.
cInboxMessage store_message(const cMessageDraft& draft);

// Deletes the stored message; true (also when there was none).
bool delete_inbox_message(std::int64_t pk_inbox_message);

// The inbox of one staff member: the messages addressed to him, virtual
// ones included; messages to no one in particular are in no one's inbox.
class cProviderInbox {
public:
    // The inbox of the logged-in provider (qzPerson::qzCurrentProvider);
    // std::logic_error when no provider is logged in.
    cProviderInbox();
    explicit cProviderInbox(std::int64_t pk_staff);

    std::int64_t pk_staff() const { return m_pk_staff; }
    // Highest importance first, newest first within each.
    std::vector<cInboxMessage> messages() const;
    // delete_inbox_message; true.
    bool delete_message(std::int64_t pk_inbox_message) const;

private:
    std::int64_t m_pk_staff;
};

// Type-ahead over the message types: data pk_type, label "<type>
// (<category>)" (translated), matched on either name, translated or not;
// at most 50, ordered by label.
class cMatchProvider_MessageTypes : public qzMatchProvider::cMatchProvider_SQL2 {
public:
    cMatchProvider_MessageTypes();
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override;
};

}  // namespace qzProviderInbox
