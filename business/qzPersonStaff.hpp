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
#include "qzDateTime.hpp"
#include "qzMatchProvider.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

namespace qzPerson {

// One row of dem.v_staff. Updatable: pk_role, short_alias, comment (an
// empty text stored as none), is_active, db_user.
class cStaff : public qzRecord::cRecord<cStaff> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cStaff", .view = "dem.v_staff", .table = "dem.staff"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_staff", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_identity", std::int64_t>(),
        qzRecord::updatable<"pk_role", std::optional<std::int64_t>>({.column = "fk_role", .value = "{}::integer"}),
        qzRecord::read_only<"role", std::optional<std::string>>(),
        qzRecord::read_only<"l10n_role", std::optional<std::string>>(),
        qzRecord::updatable<"db_user", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"short_alias", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"comment", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"is_active", bool>({.value = "{}::boolean"}),
        qzRecord::read_only<"can_login", bool>(),
        qzRecord::read_only<"title", std::optional<std::string>>(),
        qzRecord::read_only<"firstnames", std::optional<std::string>>(),
        qzRecord::read_only<"lastnames", std::optional<std::string>>(),
        qzRecord::read_only<"preferred", std::optional<std::string>>(),
        qzRecord::read_only<"gender", std::optional<std::string>>(),
        qzRecord::read_only<"dob", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::version<"xmin_staff">()};
    QZ_FIELD(pk_staff)
    QZ_FIELD(pk_identity)
    QZ_FIELD(pk_role)
    QZ_FIELD(role)
    QZ_FIELD(l10n_role)
    QZ_FIELD(db_user)
    QZ_FIELD(short_alias)
    QZ_FIELD(comment)
    QZ_FIELD(is_active)
    QZ_FIELD(can_login)
    QZ_FIELD(title)
    QZ_FIELD(firstnames)
    QZ_FIELD(lastnames)
    QZ_FIELD(preferred)
    QZ_FIELD(gender)
    QZ_FIELD(dob)

    explicit cStaff(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}

    // The staff member of the database's CURRENT_USER; std::invalid_argument
    // "no staff record for database account CURRENT_USER" when the account
    // has none, "cannot instantiate staff instance for database account
    // CURRENT_USER" when the query fails (logged).
    static cStaff of_current_account();

    // db_user of the logged-in account's own staff member is not changed
    // (logged at debug level); everything else as the base writes. The
    // typed setters go through it.
    void write_field(const std::string& name, const qzValue::cValue& value) override;

    std::int64_t pk() const { return pk_staff(); }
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
    // The held member's key; none before login.
    std::optional<std::int64_t> pk_staff() const;
    // The held member's field; NULL before login.
    qzValue::cValue read_field(const std::string& name) const;
    qzValue::cValue operator[](const std::string& name) const { return read_field(name); }
};

// Sets qzCurrentProvider to the staff member of the database's current user.
void set_current_provider_to_logged_on_user();

// Members who can log in first, within them the active ones first, then by
// alias; only_active: the active ones, those who can log in first.
std::vector<cStaff> get_staff_list(bool only_active = false);

// ---- staff and their database accounts (the owner's work) ---------------------
//
// Each runs in the caller's unit of work, which must run on a connection
// of the database owner (qzUnitOfWork::cOptions::conn): the staff row and
// the account change are stored together or not at all. The password
// becomes a SCRAM verifier here, computed by the client library without a
// round trip; only the verifier goes to the server, as a bound parameter,
// and neither is logged. Account names and aliases are trimmed.

// The alias and account proposed for a new user of those names: the first
// two characters of the first names and of the last names ("JoLi"), and
// that in lower case ("joli"); shorter parts give shorter proposals.
struct cAccountProposal {
    std::string alias;
    std::string account;
};
cAccountProposal propose_account(const std::string& firstnames, const std::string& lastnames);

// Makes the account (or gives an existing one that has no more rights than
// a practice account a new password and the login back), a member of the
// practice groups.
void create_db_account(qzUnitOfWork::cUnitOfWork& unit, qzPG2::cConnection& owner, const std::string& account,
                       const std::string& password);
// Stops the account from logging in; false when there is no such account.
bool disable_db_account(qzUnitOfWork::cUnitOfWork& unit, const std::string& account);

// The person as a new active staff member of the role "doctor" with a new
// account (create_db_account), read back inside the unit. An account that
// is already some member's: qzPG2::cIntegrityError (unique violation),
// nothing stored once the unit has rolled back.
cStaff enlist_as_staff(qzUnitOfWork::cUnitOfWork& unit, qzPG2::cConnection& owner, std::int64_t pk_identity,
                       const std::string& account, const std::string& alias, const std::string& password);
// Which of a member's unique keys a refused write hit (a
// qzPG2::cIntegrityError): the account (one member per account), the alias
// (one member per alias), or none of them (any other refusal).
enum class eStaffKey { none, account, alias };
eStaffKey staff_key_hit(const qzPG2::cError& refusal);

// Marks the member active and makes its account usable with the password.
void activate_staff(qzUnitOfWork::cUnitOfWork& unit, qzPG2::cConnection& owner, cStaff& staff,
                    const std::string& password);
// Marks the member inactive and switches its account off.
void deactivate_staff(qzUnitOfWork::cUnitOfWork& unit, cStaff& staff);
// Removes the staff row and switches its account off; a row that records
// of the practice still refer to is qzPG2::cIntegrityError (foreign key).
void delete_staff(qzUnitOfWork::cUnitOfWork& unit, const cStaff& staff);

// ---- the staff list's writes, each one unit on the owner's connection ----
// What the staff list and the enlisting of a person store. A conflict (the
// row changed elsewhere meanwhile) is the failure given back, nothing
// stored; a refusal of the server (a unique or foreign key, an account
// refused) is thrown as its qzPG2 error after the rollback.

// The member's alias, account and comment (the own account's association
// is kept: the staff object ignores it).
struct cStaffChange {
    cStaff staff;
    std::string alias{};
    std::string account{};
    std::string comment{};
};
qzResult::cResult<void> store_staff_change(const qzPG2::cConnectionPtr& owner, const cStaffChange& change);
struct cStaffActivation {
    cStaff staff;
    std::string password{};
};
qzResult::cResult<void> activate_staff(const qzPG2::cConnectionPtr& owner, const cStaffActivation& activation);
qzResult::cResult<void> deactivate_staff(const qzPG2::cConnectionPtr& owner, const cStaff& staff);
qzResult::cResult<void> delete_staff(const qzPG2::cConnectionPtr& owner, const cStaff& staff);
struct cEnlistment {
    std::int64_t pk_identity = 0;
    std::string account{};
    std::string alias{};
    std::string password{};
};
cStaff enlist_as_staff(const qzPG2::cConnectionPtr& owner, const cEnlistment& enlistment);

// Type-ahead over the active staff, matched on alias, first and last names
// and account; data pk_staff, label "alias (<title>first last)", weight 1.
class cMatchProvider_Provider : public qzMatchProvider::cMatchProvider_SQL2 {
public:
    cMatchProvider_Provider();
    qzMatchProvider::cMatchResult getMatchesByPhrase(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesByWord(std::string_view fragment) override;
    qzMatchProvider::cMatchResult getMatchesBySubstr(std::string_view fragment) override;
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override;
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
