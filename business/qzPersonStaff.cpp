#include "qzPersonStaff.hpp"

#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Translations.hpp"
#include "qzUnitOfWork.hpp"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qzPerson {

using qzBusinessDBObject::cClassInfo;
using qzBusinessDBObject::cRowBundle;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.person");

}  // namespace

// ---- cStaff ---------------------------------------------------------------------

const cClassInfo& cStaff::info()
{
    static const cClassInfo i{
        .class_name = "cStaff",
        .cmd_fetch_payload = "SELECT * FROM dem.v_staff WHERE pk_staff = %s",
        .cmds_store_payload = {"UPDATE dem.staff SET "
                               "fk_role = %(pk_role)s, "
                               "short_alias = %(short_alias)s, "
                               "comment = qz.nullify_empty_string(%(comment)s), "
                               "is_active = %(is_active)s, "
                               "db_user = %(db_user)s "
                               "WHERE pk = %(pk_staff)s AND xmin = %(xmin_staff)s "
                               "RETURNING xmin AS xmin_staff"},
        .updatable_fields = {"pk_role", "short_alias", "comment", "is_active", "db_user"}};
    return i;
}

cStaff::cStaff() : cBusinessDBObject(info())
{
    qzPG2::cQueryResult result;
    try {
        result = qzPG2::run_ro_queries({cQuery("SELECT * FROM dem.v_staff WHERE db_user = CURRENT_USER")});
    } catch (const std::exception&) {
        _log.exception("cannot retrieve staff record for database account CURRENT_USER");
        throw std::invalid_argument("cannot instantiate staff instance for database account CURRENT_USER");
    }
    if (!result.rows || result.rows->empty())
        throw std::invalid_argument("no staff record for database account CURRENT_USER");
    const auto& row = result.rows->front();
    load_from_row({.data = row, .idx = row.index(), .pk_field = "pk_staff"});
    m_is_current_user = true;
}

cStaff::cStaff(std::int64_t pk_staff) : cBusinessDBObject(info(), cValue(pk_staff)) {}
cStaff::cStaff(cRowBundle row) : cBusinessDBObject(info(), std::move(row)) {}

std::int64_t cStaff::pk_staff() const
{
    return payload()["pk_staff"].as_int();
}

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
    if (name == "db_user" && is_current_user()) {
        _log.debug("will not modify database account association of CURRENT_USER staff member");
        return;
    }
    cBusinessDBObject::write_field(name, value);
}

std::optional<std::string> cStaff::database_language() const
{
    auto result = qzPG2::run_ro_queries({cQuery("SELECT i18n.get_curr_lang(%(user)s)",
                                                cArgs{{"user", payload()["db_user"]}})});
    const cValue& lang = result.rows->front()[0];
    if (lang.is_null()) return std::nullopt;
    return lang.as_text();
}

void cStaff::set_database_language(const std::optional<std::string>& language)
{
    if (qzPG2::set_user_language({.language = language})) return;
    throw std::invalid_argument(qzI18N::subst("Cannot set database language to [%s] for user [%s].",
                                              {language.value_or("None"), payload()["db_user"].as_text()}));
}

qzResult::cResult<void> cStaff::save_payload()
{
    auto result = cBusinessDBObject::save_payload();
    if (result.ok()) m_is_current_user.reset();
    return result;
}

std::optional<cValue> cStaff::get_patient() const
{
    return payload()["pk_identity"];
}

// ---- qzCurrentProvider --------------------------------------------------------------

qzCurrentProvider::qzCurrentProvider() : cBorg(instance_for<qzCurrentProvider>()) {}

qzCurrentProvider::qzCurrentProvider(const cStaff& provider) : qzCurrentProvider()
{
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (s.provider) {
        if (s.provider->pk_staff() == provider.pk_staff()) return;
        throw std::invalid_argument(qzI18N::subst("provider change [%s] -> [%s] not yet supported",
                                                  {std::to_string(s.provider->pk_staff()),
                                                   std::to_string(provider.pk_staff())}));
    }
    s.provider = std::make_unique<cStaff>(provider);
}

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

cValue qzCurrentProvider::read_field(const std::string& name) const
{
    std::shared_lock lock(state().mutex);
    if (!state().provider) return {};
    // Reading may call a getter, which changes the object's cache: read a copy.
    cStaff copy = *state().provider;
    return copy.read_field(name);
}

void set_current_provider_to_logged_on_user()
{
    qzCurrentProvider holder{cStaff{}};
}

std::vector<cStaff> get_staff_list(bool only_active)
{
    const char* sql = only_active
                          ? "SELECT * FROM dem.v_staff WHERE is_active ORDER BY can_login DESC, short_alias ASC"
                          : "SELECT * FROM dem.v_staff ORDER BY can_login DESC, is_active DESC, short_alias ASC";
    auto result = qzPG2::run_ro_queries({cQuery(sql)});
    std::vector<cStaff> out;
    for (const auto& row : *result.rows) out.emplace_back(cRowBundle{.data = row, .idx = row.index(), .pk_field = "pk_staff"});
    return out;
}

// ---- cMatchProvider_Provider ---------------------------------------------------------

namespace {
const std::string k_provider_query =
    "SELECT pk_staff, short_alias || ' (' || coalesce(title, '') || coalesce(firstnames, '') || ' ' "
    "|| coalesce(lastnames, '') || ')' AS label "
    "FROM dem.v_staff "
    "WHERE is_active AND (short_alias %(fragment_condition)s OR firstnames %(fragment_condition)s "
    "OR lastnames %(fragment_condition)s OR db_user %(fragment_condition)s) "
    "ORDER BY label";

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

// ---- database accounts -----------------------------------------------------------

std::string make_password_change_statement(qzPG2::cConnection& conn, const std::string& role,
                                           const std::string& password)
{
    // The server's own method (password_encryption) decides the verifier's kind.
    std::unique_ptr<char, decltype(&PQfreemem)> verifier(
        PQencryptPasswordConn(conn.native(), password.c_str(), role.c_str(), nullptr), PQfreemem);
    if (!verifier) throw qzPG2::cInterfaceError("cannot compute password verifier: " +
                                                std::string(PQerrorMessage(conn.native())));
    std::unique_ptr<char, decltype(&PQfreemem)> literal(
        PQescapeLiteral(conn.native(), verifier.get(), std::strlen(verifier.get())), PQfreemem);
    if (!literal) throw qzPG2::cInterfaceError("cannot quote password verifier");
    return "ALTER ROLE " + conn.quote_identifier(role) + " ENCRYPTED PASSWORD " + literal.get();
}

void change_account_password(const qzPG2::cConnectionPtr& conn, const std::string& role, const std::string& password)
{
    qzUnitOfWork::cUnitOfWork unit({.conn = conn});
    unit.run_or_throw({qzPG2::cQuery(make_password_change_statement(*conn, role, password))});
    unit.commit_or_throw();
}

}  // namespace qzPerson
