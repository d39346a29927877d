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

#include "qzBusinessDBObject.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qzProviderInbox {

// One row of dem.v_message_inbox. Updatable: pk_staff, pk_type, comment
// (the subject), data (the text), importance, pk_patient; empty texts are
// stored as none.
class cInboxMessage : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cInboxMessage(std::int64_t pk_inbox_message);
    explicit cInboxMessage(qzBusinessDBObject::cRowBundle row);

    // A virtual message refuses every change
    // (qzExceptions::BusinessObjectAttributeNotSettableError); importance
    // outside -1, 0, 1 is std::invalid_argument "invalid message importance
    // [%s]" and changes nothing.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    // None for a virtual message.
    std::optional<std::int64_t> pk() const;
    bool is_virtual() const;
    std::optional<qzValue::cValue> get_patient() const override;
    static const qzBusinessDBObject::cClassInfo& info();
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

// Stores a new message of the type (a key, or a description handed to
// create_inbox_item_type in the category "clinical") with the subject (an
// empty one stored as none), about the patient and to the staff member
// given; the caller then sets text and importance and saves.
cInboxMessage create_inbox_message(const cKeyOrDescription& message_type, const std::string& subject,
                                   std::optional<std::int64_t> pk_patient = std::nullopt,
                                   std::optional<std::int64_t> pk_staff = std::nullopt);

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

}  // namespace qzProviderInbox
