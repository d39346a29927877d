#pragma once
// Staff (module qzPerson): every user logs in with a database account of
// his own, and each account that may work with the client belongs to one
// staff member, a person with a short alias and a role.
//
// qzCurrentProvider holds the staff member of the logged-in account; the
// application shell sets it once right after login and everything else
// reads it as the user at the keyboard.
//
// dem.staff is changed only by the database owner: save a cStaff in a
// unit of work on an owner connection (qzUnitOfWork, {.conn = owner}).

#include "qzBorg.hpp"
#include "qzBusinessDBObject.hpp"
#include "qzMatchProvider.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qzPerson {

// One row of dem.v_staff.
class cStaff : public qzBusinessDBObject::cBusinessDBObject {
public:
    // The staff member of the database's CURRENT_USER; std::invalid_argument
    // "no staff record for database account CURRENT_USER" when the account
    // has none, "cannot instantiate staff instance for database account
    // CURRENT_USER" when the query fails (logged).
    cStaff();
    explicit cStaff(std::int64_t pk_staff);
    explicit cStaff(qzBusinessDBObject::cRowBundle row);

    // db_user of the logged-in account's own staff member is not changed
    // (logged at debug level); everything else as the base writes.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::int64_t pk_staff() const;
    // Whether db_user (as loaded) is the account the database layer reports
    // as the current user.
    bool is_current_user() const;

    // The database language of this member's account, or none.
    std::optional<std::string> database_language() const;
    // Sets (none: unsets) the database language of the logged-in account;
    // std::invalid_argument "Cannot set database language to [%s] for user
    // [%s]." when the database refuses the language (the caller may then
    // force it).
    void set_database_language(const std::optional<std::string>& language);

    // After a save the account may be another one.
    qzResult::cResult<void> save_payload() override;
    std::optional<qzValue::cValue> get_patient() const override;
    static const qzBusinessDBObject::cClassInfo& info();

private:
    mutable std::optional<bool> m_is_current_user;
};

struct cCurrentProviderState {
    mutable std::shared_mutex mutex;
    std::unique_ptr<cStaff> provider;  // none before login
};

// The logged-in staff member, one per process. Set once; read from any
// thread (the state is guarded).
class qzCurrentProvider : public qzBorg::cBorg<cCurrentProviderState> {
public:
    // Access only.
    qzCurrentProvider();
    // Sets the logged-in provider. The same member again changes nothing;
    // another one raises std::invalid_argument "provider change [%s] ->
    // [%s] not yet supported" and the first one stays.
    explicit qzCurrentProvider(const cStaff& provider);

    // A copy of the held staff member; none before login.
    std::optional<cStaff> get_staff() const;
    bool is_set() const;
    // The held member's field; NULL before login.
    qzValue::cValue read_field(const std::string& name) const;
    qzValue::cValue operator[](const std::string& name) const { return read_field(name); }
};

// Sets qzCurrentProvider to the staff member of the database's current user.
void set_current_provider_to_logged_on_user();

// Members who can log in first, within them the active ones first, then by
// alias; only_active: the active ones, those who can log in first.
std::vector<cStaff> get_staff_list(bool only_active = false);

// Type-ahead over the active staff, matched on alias, first and last names
// and account; data pk_staff, label "alias (<title>first last)", weight 1.
class cMatchProvider_Provider : public qzMatchProvider::cMatchProvider_SQL2 {
public:
    cMatchProvider_Provider();
    qzMatchProvider::cMatchResult getMatchesByPhrase(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesByWord(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesBySubstr(std::string_view fragment) override;
};

// ---- database accounts -----------------------------------------------------------

// The statement that sets a role's password to a verifier computed by
// the client library from `password` ("SCRAM-SHA-256$..." on current
// servers), the role quoted as an identifier: the password itself never
// reaches the server, nor its statement log. Exposed for tests.
std::string make_password_change_statement(qzPG2::cConnection& conn, const std::string& role,
                                           const std::string& password);
// Sets the role's password on the given connection (an owner's), in a
// unit of work of its own.
void change_account_password(const qzPG2::cConnectionPtr& conn, const std::string& role, const std::string& password);

}  // namespace qzPerson
