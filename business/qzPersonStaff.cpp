/*
 * Loads and edits staff rows, keeps the process-wide record of who is logged in, and ties each
 * staff row to a database account. The functions taking a unit of work run inside the caller's
 * transaction and leave the commit to it; those taking a connection pointer open their own unit,
 * call the former and commit. In both, a staff row and its account change together or not at all.
 * Passwords are turned into verifiers by libpq here before any statement is sent. The rest builds
 * labels and type-ahead matches for choosing a member.
 */
#include "qzPersonStaff.hpp"

#include "qzPersonStaffLabel.hpp"

#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Translations.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"
#include "qzUtf8.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qzPerson {

using qzBusinessDBObject::cRowBundle;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.person");

}  // namespace

// ---- cStaff ---------------------------------------------------------------------

cStaff cStaff::of_current_account()
{
    qzPG2::cQueryResult result;
    try {
        result = qzPG2::run_ro_queries({cQuery(statements().select + " WHERE db_user = CURRENT_USER")},
                                       {.get_col_idx = true});
    } catch (const std::exception&) {
        _log.exception("cannot retrieve staff record for database account CURRENT_USER");
        throw std::invalid_argument("cannot instantiate staff instance for database account CURRENT_USER");
    }
    if (!result.rows || result.rows->empty())
        throw std::invalid_argument("no staff record for database account CURRENT_USER");
    const auto& row = result.rows->front();
    cStaff staff(cRowBundle{.data = row, .idx = row.index(), .pk_field = "pk_staff"});
    // The WHERE clause has already proved the match, so the answer is preset and is_current_user()
    // need not compare again.
    staff.m_is_current_user = true;
    return staff;
}

// Compares the account as loaded, not as edited: an unsaved change of db_user does not alter the
// answer. The result is kept until a successful save_payload() clears it. A NULL account belongs
// to nobody and gives false.
bool cStaff::is_current_user() const
{
    if (!m_is_current_user) {
        auto loaded = original_payload().at("db_user");
        m_is_current_user = !loaded.is_null() && loaded.as_text() == qzPG2::get_current_user();
    }
    return *m_is_current_user;
}

void cStaff::write_field(const std::string& name, const cValue& value)
{
    // The name is tested first, so writes to other fields never cause the account lookup. The
    // write is dropped without an error, which lets store_staff_change() set alias, account and
    // comment alike on the user's own member and still store the other two.
    if (name == "db_user" && is_current_user()) {
        _log.debug("will not modify database account association of CURRENT_USER staff member");
        return;
    }
    cBusinessDBObject::write_field(name, value);
}

std::optional<std::string> cStaff::database_language() const
{
    // Asks for the account currently in the object, so an unsaved db_user is the one looked up.
    auto result = qzPG2::run_ro_queries({cQuery("SELECT i18n.get_curr_lang(%(user)s)",
                                                cArgs{{"user", db_user()}})});
    const cValue& lang = result.rows->front()[0];
    // NULL means that no language is set for the account, which is not an error.
    if (lang.is_null()) return std::nullopt;
    return lang.as_text();
}

void cStaff::set_database_language(const std::optional<std::string>& language)
{
    if (qzPG2::set_user_language({.language = language})) return;
    throw std::invalid_argument(qzI18N::subst("Cannot set database language to [%s] for user [%s].",
                                              {language.value_or("None"), db_user()}));
}

// The cached answer is dropped only after the base has saved, since the row may now carry another
// account. After a failed save the loaded account still stands, and so does the answer.
qzResult::cResult<void> cStaff::save_payload()
{
    auto result = cBusinessDBObject::save_payload();
    if (result.ok()) m_is_current_user.reset();
    return result;
}

std::optional<cValue> cStaff::get_patient() const
{
    // A staff member is a person too, so the member's own identity key is given and the result is
    // never empty.
    return cValue(pk_identity());
}

// ---- qzCurrentProvider --------------------------------------------------------------

qzCurrentProvider::qzCurrentProvider() : cBorg(instance_for<qzCurrentProvider>()) {}

// Delegating to the default constructor attaches this object to the shared state before the body
// uses it.
qzCurrentProvider::qzCurrentProvider(const cStaff& provider) : qzCurrentProvider()
{
    auto& s = state();
    // One exclusive lock covers both the test and the assignment; with separate locks two threads
    // could each find the state empty and the second would replace the first one's provider.
    std::unique_lock lock(s.mutex);
    if (s.provider) {
        // Members are compared by key alone: a newer copy of the same row is accepted but does not
        // replace the one held.
        if (s.provider->pk_staff() == provider.pk_staff()) return;
        throw std::invalid_argument(qzI18N::subst("provider change [%s] -> [%s] not yet supported",
                                                  {std::to_string(s.provider->pk_staff()),
                                                   std::to_string(provider.pk_staff())}));
    }
    s.provider = std::make_unique<cStaff>(provider);
}

// The copy is made while the shared lock is held, so the caller can go on using it without a lock;
// changes to it do not reach the held member.
std::optional<cStaff> qzCurrentProvider::get_staff() const
{
    std::shared_lock lock(state().mutex);
    if (!state().provider) return std::nullopt;
    return *state().provider;
}

bool qzCurrentProvider::is_set() const
{
    std::shared_lock lock(state().mutex);
    return static_cast<bool>(state().provider);
}

std::optional<std::int64_t> qzCurrentProvider::pk_staff() const
{
    std::shared_lock lock(state().mutex);
    if (!state().provider) return std::nullopt;
    return state().provider->pk_staff();
}

cValue qzCurrentProvider::read_field(const std::string& name) const
{
    // Several readers can hold the shared lock at once, so it does not protect against a change
    // made by a reader; that is why the field is read from a local copy.
    std::shared_lock lock(state().mutex);
    if (!state().provider) return {};
    // Reading may call a getter, which changes the object's cache: read a copy.
    cStaff copy = *state().provider;
    return copy.read_field(name);
}

void set_current_provider_to_logged_on_user()
{
    // The holder itself may go out of scope at once: the provider lives in the shared state.
    // Exceptions from the lookup or from a provider change pass through to the caller.
    qzCurrentProvider holder{cStaff::of_current_account()};
}

std::vector<cStaff> get_staff_list(bool only_active)
{
    // PostgreSQL sorts true after false, hence DESC to bring those who can log in to the top. The
    // active list needs no is_active key, as the filter makes it the same for each row.
    const std::string sql =
        cStaff::statements().select + (only_active ? " WHERE is_active ORDER BY can_login DESC, short_alias ASC"
                                                   : " ORDER BY can_login DESC, is_active DESC, short_alias ASC");
    return cStaff::from_result(qzPG2::run_ro_queries({cQuery(sql)}, {.get_col_idx = true}));
}

// ---- staff and accounts ----------------------------------------------------------------

namespace {

// The smart pointer frees libpq's buffer with PQfreemem on each way out; the returned string is a
// copy made before that. Unlike make_password_change_statement(), this passes a fixed algorithm.
std::string verifier_for(qzPG2::cConnection& owner, const std::string& account, const std::string& password)
{
    // The algorithm is named, so that libpq computes it here without asking
    // the server, and the server's function accepts only this kind.
    std::unique_ptr<char, decltype(&PQfreemem)> verifier(
        PQencryptPasswordConn(owner.native(), password.c_str(), account.c_str(), "scram-sha-256"), PQfreemem);
    if (!verifier) throw qzPG2::cInterfaceError("cannot compute the password verifier of a new account");
    return verifier.get();
}

}  // namespace

// Traced for "Änne" and "Lind": the alias is "ÄnLi" and the account "änli". Characters are cut as
// UTF-8, but lower-casing goes byte by byte, so a two-byte letter must be handled as a pair.
// Letters outside ASCII and Latin-1 stay as they are.
cAccountProposal propose_account(const std::string& firstnames, const std::string& lastnames)
{
    cAccountProposal p;
    p.alias = qzUtf8::first_chars(qzTools::trim(firstnames), 2) + qzUtf8::first_chars(qzTools::trim(lastnames), 2);
    p.account = p.alias;
    for (std::size_t i = 0; i < p.account.size(); ++i) {
        auto& c = p.account[i];
        // std::tolower is undefined for negative values, which a plain char can have for bytes
        // from 0x80 on.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            c = static_cast<char>(std::tolower(u));
        } else if (u == 0xC3 && i + 1 < p.account.size()) {
            // Latin-1 capitals (À..Þ but ×) lie 0x20 below their small letters.
            auto& next = p.account[++i];
            const auto n = static_cast<unsigned char>(next);
            // Ä is C3 84 and becomes C3 A4, which is ä. The range stops at 9E, so ß (C3 9F) is
            // left alone, and 97 is the multiplication sign, which has no small form. The
            // increment of i above keeps the second byte from being looked at again.
            if (n >= 0x80 && n <= 0x9E && n != 0x97) next = static_cast<char>(n + 0x20);
        }
    }
    return p;
}

void create_db_account(qzUnitOfWork::cUnitOfWork& unit, qzPG2::cConnection& owner, const std::string& account,
                       const std::string& password)
{
    // The trimmed name is used for the account and the verifier alike, so both speak of the same
    // role. A name of blanks only is refused before anything is computed or sent.
    const std::string name(qzTools::trim(account));
    if (name.empty()) throw std::invalid_argument("a database account needs a name");
    unit.run_or_throw({cQuery("SELECT qz.create_user(%(account)s::text, %(verifier)s::text)",
                              cArgs{{"account", name}, {"verifier", verifier_for(owner, name, password)}})});
    _log.info("database account [{}] made usable", name);
}

bool disable_db_account(qzUnitOfWork::cUnitOfWork& unit, const std::string& account)
{
    auto r = unit.run_or_throw(
        {cQuery("SELECT qz.disable_user(%(account)s::text)", cArgs{{"account", qzTools::trim(account)}})},
        {.return_data = true});
    // Without a returned row the account counts as not found; the front row is read only after
    // both checks.
    const bool done = r.rows && !r.rows->empty() && r.rows->front()[0].as_bool();
    _log.info("database account [{}] {}", qzTools::trim(account), done ? "switched off" : "not found");
    return done;
}

// The account is made first and the row inserted after it, in the same unit, so a refused insert
// takes the account back with it on rollback. The name is trimmed here as well because the row's
// db_user must equal the account created. If no role is called 'doctor', the subquery yields NULL
// for fk_role.
cStaff enlist_as_staff(qzUnitOfWork::cUnitOfWork& unit, qzPG2::cConnection& owner, std::int64_t pk_identity,
                       const std::string& account, const std::string& alias, const std::string& password)
{
    const std::string name(qzTools::trim(account));
    create_db_account(unit, owner, name, password);
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO dem.staff (fk_identity, fk_role, db_user, short_alias) VALUES (%(person)s::integer, "
                "(SELECT pk FROM dem.staff_role WHERE name = 'doctor'), %(account)s::text, %(alias)s::text) RETURNING pk",
                cArgs{{"person", pk_identity}, {"account", name}, {"alias", qzTools::trim(alias)}})},
        {.return_data = true});
    // The row is not committed yet and thus visible only in this transaction, so it must be loaded
    // through the unit.
    return cStaff::load_existing(unit, made.rows->front()[0].as_int());
}

// The error kind is checked before the constraint name, so other refusals give none. A duplicate
// alias, for example, arrives as a unique violation of staff_short_alias_key and gives alias.
// Renaming either constraint in the schema would turn its hits into none.
eStaffKey staff_key_hit(const qzPG2::cError& refusal)
{
    if (refusal.sqlstate() != qzPG2::sql_error_codes::UNIQUE_VIOLATION) return eStaffKey::none;
    // The names the server gave the two unique keys of dem.staff.
    if (refusal.constraint_name() == "staff_db_user_key") return eStaffKey::account;
    if (refusal.constraint_name() == "staff_short_alias_key") return eStaffKey::alias;
    return eStaffKey::none;
}

// The row is saved before the account is touched, so a conflict on the row throws before the
// account statement is sent. The caller's object is changed in place and keeps is_active set even
// if the unit later rolls back.
void activate_staff(qzUnitOfWork::cUnitOfWork& unit, qzPG2::cConnection& owner, cStaff& staff,
                    const std::string& password)
{
    staff.set_is_active(true);
    unit.save_or_throw(staff);
    create_db_account(unit, owner, staff.db_user(), password);
}

void deactivate_staff(qzUnitOfWork::cUnitOfWork& unit, cStaff& staff)
{
    staff.set_is_active(false);
    unit.save_or_throw(staff);
    // The result is not used: a member whose account no longer exists can still be made inactive.
    disable_db_account(unit, staff.db_user());
}

// The row goes first, so a refused delete throws before the account is switched off. The account
// name comes from the object in memory and is still at hand once the row is gone.
void delete_staff(qzUnitOfWork::cUnitOfWork& unit, const cStaff& staff)
{
    unit.run_or_throw({cQuery("DELETE FROM dem.staff WHERE pk = %(pk)s::integer", cArgs{{"pk", staff.pk_staff()}})});
    disable_db_account(unit, staff.db_user());
}

namespace {

// The work in one unit on the owner's connection; its conflict the failure.
template <class Work>
qzResult::cResult<void> in_owner_unit(const qzPG2::cConnectionPtr& owner, Work work)
{
    qzUnitOfWork::cUnitOfWork unit({.conn = owner});
    try {
        work(unit);
    } catch (const qzUnitOfWork::cFailedError& e) {
        // Only the unit's own conflict becomes a failure value; server errors pass through as
        // exceptions. Returning here skips the commit, so nothing the work did is stored.
        return qzResult::cResult<void>::failure(e.what());
    }
    return unit.commit();
}

}  // namespace

qzResult::cResult<void> store_staff_change(const qzPG2::cConnectionPtr& owner, const cStaffChange& change)
{
    return in_owner_unit(owner, [&](qzUnitOfWork::cUnitOfWork& unit) {
        // The setters need an object they may change, and the request is const; the caller's copy
        // stays as it was, whatever the outcome.
        cStaff staff = change.staff;
        staff.set_short_alias(change.alias);
        staff.set_db_user(change.account);
        staff.set_comment(change.comment);
        auto saved = unit.save(staff);
        // Throwing is the way out of the work function: in_owner_unit() catches this type and
        // turns it into the failure result. The unit's failure is dereferenced, which relies on a
        // failed save having recorded one.
        if (!saved.ok()) throw qzUnitOfWork::cFailedError(*unit.failure(), saved.message());
    });
}

qzResult::cResult<void> activate_staff(const qzPG2::cConnectionPtr& owner, const cStaffActivation& activation)
{
    return in_owner_unit(owner, [&](qzUnitOfWork::cUnitOfWork& unit) {
        cStaff staff = activation.staff;
        activate_staff(unit, *owner, staff, activation.password);
    });
}

qzResult::cResult<void> deactivate_staff(const qzPG2::cConnectionPtr& owner, const cStaff& staff)
{
    return in_owner_unit(owner, [&](qzUnitOfWork::cUnitOfWork& unit) {
        cStaff changed = staff;
        deactivate_staff(unit, changed);
    });
}

qzResult::cResult<void> delete_staff(const qzPG2::cConnectionPtr& owner, const cStaff& staff)
{
    // The type of the first argument picks the overload: a unit selects the one that does the
    // work, a connection pointer this one.
    return in_owner_unit(owner, [&](qzUnitOfWork::cUnitOfWork& unit) { delete_staff(unit, staff); });
}

cStaff enlist_as_staff(const qzPG2::cConnectionPtr& owner, const cEnlistment& enlistment)
{
    qzUnitOfWork::cUnitOfWork unit({.conn = owner});
    auto staff = enlist_as_staff(unit, *owner, enlistment.pk_identity, enlistment.account, enlistment.alias,
                                 enlistment.password);
    // The member was read before the commit and is handed out only if the commit succeeds.
    // Conflicts are thrown here, not returned as a result as in the functions above.
    unit.commit_or_throw();
    return staff;
}

// ---- cMatchProvider_Provider ---------------------------------------------------------

std::string staff_label(const std::string& short_alias, const std::optional<std::string>& title,
                        const std::optional<std::string>& firstnames, const std::optional<std::string>& lastnames)
{
    // Alias "JoLi", title " Dr. ", names "Jo" and "Li" give "JoLi (Dr. Jo Li)". A missing or blank
    // title also drops its space, while the space between the names stays even when both are
    // missing.
    std::string out = short_alias + " (";
    if (title) {
        const auto t = qzTools::trim(*title);
        if (!t.empty()) out += std::string(t) + " ";
    }
    return out + firstnames.value_or("") + " " + lastnames.value_or("") + ")";
}

namespace {
// The label has the same form as that of staff_label(); change both together. In SQL, joining NULL
// with a blank gives NULL, so the outer coalesce removes an empty title along with its space. The
// parentheses around the OR terms keep is_active binding for all four columns.
const std::string k_provider_query =
    "SELECT pk_staff, short_alias || ' (' || coalesce(nullif(btrim(title), '') || ' ', '') "
    "|| coalesce(firstnames, '') || ' ' "
    "|| coalesce(lastnames, '') || ')' AS label "
    "FROM dem.v_staff "
    "WHERE is_active AND (short_alias %(fragment_condition)s OR firstnames %(fragment_condition)s "
    "OR lastnames %(fragment_condition)s OR db_user %(fragment_condition)s) "
    "ORDER BY label";

// The query delivers no weight, so each match gets the same one here; an empty result stays empty.
qzMatchProvider::cMatchResult weighted(qzMatchProvider::cMatchResult result)
{
    auto matches = std::move(result).matches();
    for (auto& m : matches) m.weight = 1;
    return qzMatchProvider::cMatchResult(std::move(matches));
}
}  // namespace

cMatchProvider_Provider::cMatchProvider_Provider() : cMatchProvider_SQL2(k_provider_query)
{
    setThresholds(1, 2, 3);
}

qzMatchProvider::cMatchResult cMatchProvider_Provider::getMatchesByPhrase(std::string_view fragment)
{
    // The base class must be named in the call, otherwise this override would call itself without
    // end; the two below do the same.
    return weighted(cMatchProvider_SQL2::getMatchesByPhrase(fragment));
}

qzMatchProvider::cMatchResult cMatchProvider_Provider::getMatchesByWord(std::string_view fragment)
{
    return weighted(cMatchProvider_SQL2::getMatchesByWord(fragment));
}

qzMatchProvider::cMatchResult cMatchProvider_Provider::getMatchesBySubstr(std::string_view fragment)
{
    return weighted(cMatchProvider_SQL2::getMatchesBySubstr(fragment));
}

std::unique_ptr<qzMatchProvider::cMatchProvider> cMatchProvider_Provider::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

// ---- database accounts -----------------------------------------------------------

std::string make_password_change_statement(qzPG2::cConnection& conn, const std::string& role,
                                           const std::string& password)
{
    // The server's own method (password_encryption) decides the verifier's kind.
    std::unique_ptr<char, decltype(&PQfreemem)> verifier(
        PQencryptPasswordConn(conn.native(), password.c_str(), role.c_str(), nullptr), PQfreemem);
    // With no algorithm given, libpq asks the server for its setting, so this can also fail for
    // reasons of the connection; its message is therefore included.
    if (!verifier) throw qzPG2::cInterfaceError("cannot compute password verifier: " +
                                                std::string(PQerrorMessage(conn.native())));
    // ALTER ROLE takes no bound parameters, so the verifier has to be written into the text.
    // PQescapeLiteral returns it with the surrounding quotes, and its buffer too is released by
    // PQfreemem.
    std::unique_ptr<char, decltype(&PQfreemem)> literal(
        PQescapeLiteral(conn.native(), verifier.get(), std::strlen(verifier.get())), PQfreemem);
    if (!literal) throw qzPG2::cInterfaceError("cannot quote password verifier");
    return "ALTER ROLE " + conn.quote_identifier(role) + " ENCRYPTED PASSWORD " + literal.get();
}

void change_account_password(const qzPG2::cConnectionPtr& conn, const std::string& role, const std::string& password)
{
    qzUnitOfWork::cUnitOfWork unit({.conn = conn});
    // The statement is built on the connection that runs it, since the server asked for the
    // password method must be the one that stores the verifier. An exception before the commit
    // leaves the old password in place.
    unit.run_or_throw({qzPG2::cQuery(make_password_change_statement(*conn, role, password))});
    unit.commit_or_throw();
}

}  // namespace qzPerson
