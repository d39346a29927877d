/*
 * Reads and edits persons in the dem schema: identities with their names, tags, external ids,
 * occupations, channels and addresses, up to merging two identities into one. Field edits pass
 * through write_field and are saved by the xmin-guarded UPDATEs set in add_accessors, while link
 * tables are changed at once by direct SQL. Methods given a cUnitOfWork work inside the caller's
 * transaction and leave the commit to the caller. Two mutexes guard the shared state: one the
 * cached gender list and the salutations derived from it, the other the GDT writer and the active
 * patient source, which are installed from outside.
 */
#include "qzPerson.hpp"

#include "qzDateTimeInterval.hpp"
#include "qzExceptions.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Params.hpp"
#include "qzSqlOrder.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace qzPerson {

using qzBusinessDBObject::cBusinessDBObject;
using qzBusinessDBObject::cClassInfo;
using qzDemographicRecord::cAddress;
using qzDemographicRecord::cCommChannel;
using qzDemographicRecord::cIdentityTag;
using qzDemographicRecord::cPatientAddress;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.person");

// An absent text and an empty one both count as not set.
bool is_set(const std::optional<std::string>& v)
{
    return v && !v->empty();
}

// Only an absent text becomes NULL. An empty one goes to the database as an empty string, so the
// SQL has to use qz.nullify_empty_string where it is to be stored as none.
cValue optional_text(const std::optional<std::string>& s)
{
    return s ? cValue(*s) : cValue();
}

// Works on its own copy and swaps one character for one, so the length stays: "a b/c" with the set
// " /\\" and '_' gives "a_b_c".
std::string replaced(std::string s, std::string_view chars, char by)
{
    std::replace_if(s.begin(), s.end(), [&](char c) { return chars.find(c) != std::string_view::npos; }, by);
    return s;
}

// Guards the two callables below. Both start empty: without a writer export_as_gdt throws, without
// a key source no patient counts as active.
std::mutex g_seam_mutex;
cGdtWriter g_gdt_writer;
cActivePatientKeySource g_active_patient_key;

std::optional<std::int64_t> active_patient_key()
{
    // The source is copied under the lock and called after its release. Called with the lock held,
    // a source that itself reached one of the setters would deadlock, as std::mutex is not
    // recursive.
    cActivePatientKeySource source;
    {
        std::lock_guard lock(g_seam_mutex);
        source = g_active_patient_key;
    }
    // With no source installed the result is empty, which equals no key, so assimilate_identity
    // then refuses no merge on this ground.
    return source ? source() : std::nullopt;
}

}  // namespace

// ---- genders ----------------------------------------------------------------------

const std::map<std::string, std::string>& map_gender2mf()
{
    // Built once on first use and never changed, so the returned reference stays valid and can be
    // read from several threads. Tags other than these five have no entry; callers have to handle
    // a failed lookup.
    static const std::map<std::string, std::string> m{{"m", "m"}, {"f", "f"}, {"tf", "f"}, {"tm", "m"}, {"h", "mf"}};
    return m;
}

const std::map<std::string, std::string>& map_gender2symbol()
{
    static const std::map<std::string, std::string> m{
        {"m", "\u2642"}, {"f", "\u2640"}, {"tf", "\u26A5\u2640"}, {"tm", "\u26A5\u2642"}, {"h", "\u26A5"}};
    return m;
}

namespace {
// Guards both caches below, which are filled on first use and emptied together. It is not
// recursive, so code already holding it must call gender_list_locked() and not get_gender_list().
std::mutex g_gender_mutex;
std::optional<cGenderList> g_gender_list;
std::optional<std::map<std::string, std::string>> g_salutations;

// The caller must hold g_gender_mutex, and may use the returned reference only while holding it,
// since reset_gender_list() destroys the list it points into.
const cGenderList& gender_list_locked()
{
    if (!g_gender_list) {
        // The cache is assigned only after the query has returned. If the query throws, the cache
        // stays empty and the next call tries again.
        auto result = qzPG2::run_ro_queries(
            {cQuery("SELECT tag, l10n_tag, label, l10n_label, sort_weight FROM dem.v_gender_labels "
                    "ORDER BY sort_weight DESC")},
            {.get_col_idx = true});
        g_gender_list = cGenderList{.rows = *result.rows, .idx = *result.idx};
    }
    return *g_gender_list;
}
}  // namespace

// Returns a copy, made before the lock is released, so a later reset does not touch what the
// caller holds.
cGenderList get_gender_list()
{
    std::lock_guard lock(g_gender_mutex);
    return gender_list_locked();
}

// Both caches must go together: the salutations are keyed by labels taken from the list and would
// otherwise go on answering for the old labels. The next call of a reader fills them again.
void reset_gender_list()
{
    std::lock_guard lock(g_gender_mutex);
    g_gender_list.reset();
    g_salutations.reset();
}

// Accepts a tag or any of its labels, translated or not. The map is built on first use, which may
// query the database, and is kept until reset_gender_list(); the translations from tr() are
// therefore those of the moment of building.
std::string map_gender2salutation(const std::string& gender)
{
    std::lock_guard lock(g_gender_mutex);
    if (!g_salutations) {
        std::map<std::string, std::string> m{
            {"m", qzI18N::tr("Mr")}, {"f", qzI18N::tr("Mrs")}, {"tf", ""}, {"tm", ""}, {"h", ""}};
        // Each label gets the salutation of its row's tag: if the row for "f" has the label
        // "female", then "female" answers what "f" does. A tag not among the five above gives its
        // labels an empty salutation.
        for (const auto& row : gender_list_locked().rows) {
            const std::string tag = row["tag"].as_text();
            auto own = m.find(tag);
            const std::string salutation = own == m.end() ? std::string() : own->second;
            // emplace keeps an entry that is already there. A label that equals one of the tags
            // cannot change that tag's salutation, and of two rows sharing a label the one earlier
            // in the list's sort order wins.
            for (const char* col : {"l10n_tag", "label", "l10n_label"})
                if (!row[col].is_null()) m.emplace(row[col].as_text(), salutation);
        }
        g_salutations = std::move(m);
    }
    // An unknown gender yields an empty text, which the description methods treat as no
    // salutation.
    auto it = g_salutations->find(gender);
    return it == g_salutations->end() ? std::string() : it->second;
}

// The escaping makes % and _ in the input ordinary characters, so ILIKE serves as a comparison of
// the whole text without regard to case. Several first names in one string match only a row
// holding that same string. Of several matching rows the lowest pk decides; no match gives no
// gender.
std::optional<std::string> map_firstnames2gender(const std::optional<std::string>& firstnames)
{
    if (!firstnames) return std::nullopt;
    auto result = qzPG2::run_ro_queries({cQuery(
        "SELECT gender FROM dem.name_gender_map WHERE name ILIKE %(name)s ORDER BY pk LIMIT 1",
        cArgs{{"name", qzPG2::escape_like(*firstnames)}})});
    if (result.rows->empty()) return std::nullopt;
    return result.rows->front()[0].as_text();
}

// ---- cPersonName ---------------------------------------------------------------------

void cPersonName::add_accessors(cClassInfo& i)
{
    // When this name is to be active, the person's other names are deactivated first, so the
    // second statement does not leave two active side by side. The second one matches only while
    // xmin is as loaded: if someone else changed the row meanwhile, no row is returned and their
    // change is not overwritten. It hands back the new xmin and the texts as stored, with empty
    // ones turned into NULL.
    i.cmds_store_payload = {
        "UPDATE dem.names SET active = false "
        "WHERE id_identity = %(pk_identity)s AND active AND id <> %(pk_name)s AND %(active_name)s::boolean",
        // A name is never deactivated here: only another one becoming
        // active does that.
        "UPDATE dem.names SET "
        "active = (%(active_name)s::boolean OR active), "
        "preferred = qz.nullify_empty_string(%(preferred)s), "
        "comment = qz.nullify_empty_string(%(comment)s) "
        "WHERE id = %(pk_name)s AND id_identity = %(pk_identity)s AND xmin = %(xmin_name)s "
        "RETURNING xmin AS xmin_name, active AS active_name, preferred, comment"};
    i.getters = {{"description", [](cBusinessDBObject& o) {
                      return cValue(static_cast<cPersonName&>(o).get_description());
                  }}};
}

// Taking the active flag off a name that is active in the original payload is ignored without an
// error, in line with the UPDATE, which would keep it active anyway. The test looks at the
// original payload and not at pending edits, so a name that was inactive there can be set active
// and back again before saving.
void cPersonName::write_field(const std::string& name, const cValue& value)
{
    if (name == "active_name" && original_payload().at("active_name") == cValue(true) && !(value == cValue(true)))
        return;
    cBusinessDBObject::write_field(name, value);
}

// A title takes the place of the salutation. Last name Doe, first name John, gender "m" and
// nickname Jack give: Doe, Mr John "Jack" (with "Mr" as translated); with the title Dr. it is:
// Doe, Dr. John "Jack". With neither title nor salutation the first names follow the comma
// directly.
std::string cPersonName::get_description() const
{
    const auto t = title();
    std::string address = is_set(t) ? *t : map_gender2salutation(gender().value_or(""));
    std::string out = lastnames() + ", ";
    if (!address.empty()) out += address + " ";
    out += firstnames();
    if (const auto nick = preferred(); is_set(nick)) out += " \"" + *nick + "\"";
    return out;
}

std::optional<cValue> cPersonName::get_patient() const
{
    return cValue(pk_identity());
}

// Runs the overload below in a transaction of its own. The name is loaded before the commit, but a
// failed commit throws, so no caller receives a name that was not stored.
cPersonName create_name(std::int64_t pk_identity, const std::string& firstnames, const std::string& lastnames,
                        bool active)
{
    qzUnitOfWork::cUnitOfWork unit;
    cPersonName name = create_name(unit, pk_identity, firstnames, lastnames, active);
    unit.commit_or_throw();
    return name;
}

// Leaves the commit to the caller: until then the returned name stands for a row that may still be
// rolled back.
cPersonName create_name(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_identity, const std::string& firstnames,
                        const std::string& lastnames, bool active)
{
    auto result = unit.run_or_throw(
        {cQuery("SELECT dem.add_name(%(pk)s, %(first)s, %(last)s, %(active)s)",
                cArgs{{"pk", pk_identity}, {"first", firstnames}, {"last", lastnames}, {"active", active}})},
        {.return_data = true});
    // Loaded through the same unit, since the new row is invisible to other connections before the
    // commit.
    return cPersonName::load_existing(unit, result.rows->front()[0].as_int());
}

// ---- cIdentity: class -------------------------------------------------------------------

void set_gdt_writer(cGdtWriter writer)
{
    // Replaces the writer for later exports; an empty one uninstalls it. An export already under
    // way goes on with the copy it took.
    std::lock_guard lock(g_seam_mutex);
    g_gdt_writer = std::move(writer);
}

// The source is not asked here but at each merge, on the merging thread and without g_seam_mutex
// held, so it has to do its own locking if it reads shared data.
void set_active_patient_key_source(cActivePatientKeySource source)
{
    std::lock_guard lock(g_seam_mutex);
    g_active_patient_key = std::move(source);
}

// A save writes all these columns together, edited or not. The xmin condition lets it match only
// while the row is as it was loaded, so a change made by someone else in between is not
// overwritten: the UPDATE then returns no row. A new editable text column that goes through
// nullify_empty_string belongs in the RETURNING list too.
void cIdentity::add_accessors(cClassInfo& i)
{
    // Empty texts are stored as none and read back, so that the object
    // holds what the next read gives.
    i.cmds_store_payload = {"UPDATE dem.identity SET "
                            "gender = %(gender)s, "
                            "dob = %(dob)s, "
                            "tob = %(tob)s, "
                            "cob = qz.nullify_empty_string(%(cob)s), "
                            "title = qz.nullify_empty_string(%(title)s), "
                            "fk_marital_status = %(pk_marital_status)s, "
                            "karyotype = qz.nullify_empty_string(%(karyotype)s), "
                            "pupic = qz.nullify_empty_string(%(pupic)s), "
                            "deceased = %(deceased)s, "
                            "emergency_contact = qz.nullify_empty_string(%(emergency_contact)s), "
                            "fk_emergency_contact = %(pk_emergency_contact)s, "
                            "fk_primary_provider = %(pk_primary_provider)s, "
                            "comment = qz.nullify_empty_string(%(comment)s) "
                            "WHERE pk = %(pk_identity)s AND xmin = %(xmin_identity)s "
                            "RETURNING xmin AS xmin_identity, cob, title, karyotype, pupic, "
                            "emergency_contact, comment"};
    // Turns a member function without arguments into a getter on the base class. The downcast
    // holds because these getters are registered for cIdentity alone.
    auto text_getter = [](std::string (cIdentity::*fn)()) {
        return [fn](cBusinessDBObject& o) { return cValue((static_cast<cIdentity&>(o).*fn)()); };
    };
    // get_formatted_dob has its own lambda because its default argument is not part of a member
    // pointer, and is_patient because it returns a bool. Reading "is_patient" runs a database
    // query, unlike a plain field.
    i.getters = {{"description", text_getter(&cIdentity::get_description)},
                 {"description_gender", text_getter(&cIdentity::get_description_gender)},
                 {"medical_age", text_getter(&cIdentity::get_medical_age)},
                 {"dirname", text_getter(&cIdentity::get_dirname)},
                 {"formatted_dob",
                  [](cBusinessDBObject& o) { return cValue(static_cast<cIdentity&>(o).get_formatted_dob()); }},
                 {"is_patient", [](cBusinessDBObject& o) { return cValue(static_cast<cIdentity&>(o).is_patient()); }}};
}

std::optional<cValue> cIdentity::get_patient() const
{
    return cValue(pk_identity());
}

// Asks the database at each call, so the answer can change from false to true during the life of
// this object.
bool cIdentity::is_patient()
{
    // A person becomes a patient with the first clinical entry, not with an
    // encounter opened and left empty.
    auto r = qzPG2::run_ro_queries({cQuery(
        "SELECT EXISTS (SELECT 1 FROM clin.v_emr_journal WHERE pk_patient = %(pat)s AND soap_cat IS NOT NULL)",
        cArgs{{"pat", ID()}})});
    return (*r.rows)[0][0].as_bool();
}

std::optional<cMostRecentEncounter> cIdentity::get_last_encounter()
{
    // No order is asked for and the first row is taken, so this relies on the view holding one row
    // per patient. A person without encounters yields an empty result.
    auto found = cMostRecentEncounter::from_result(qzPG2::run_ro_queries(
        {cQuery(cMostRecentEncounter::statements().select + " WHERE pk_patient = %(pat)s", cArgs{{"pat", ID()}})},
        {.get_col_idx = true}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// Adds rules for two fields and passes the rest to the base class: "is_patient" is derived and
// cannot be set, and "dob" accepts NULL or a timestamp with a time zone.
void cIdentity::write_field(const std::string& name, const cValue& value)
{
    if (name == "is_patient")
        throw qzExceptions::BusinessObjectAttributeNotSettableError(
            "setting is_patient status of identity is not allowed");
    if (name == "dob") {
        // Tested before the general type check, so that a timestamp lacking only its zone gets a
        // message saying just that.
        if (value.get_if<qzValue::cNaiveDateTime>())
            throw std::invalid_argument("dob must carry a time zone: [" + value.to_text() + "]");
        const auto* dob = value.get_if<qzDateTime::cDateTime>();
        if (!dob && !value.is_null())
            throw std::invalid_argument("dob must be a timestamp with time zone or NULL, not " +
                                        std::string(qzValue::kind_name(value.kind())) + ": [" + value.to_text() +
                                        "]");
        // A date of birth is the day and hour as written: equal wall clocks
        // down to the second are the same date, whatever their zones.
        const auto stored = this->dob();
        // An equal wall clock makes the write a no-op: with 1980-05-01 08:00 +02:00 held, writing
        // 1980-05-01 08:00 +00:00 changes nothing and the held zone stays. Fractions of a second
        // are dropped before comparing. If either side is NULL the test does not apply and the
        // value is written.
        if (dob && stored &&
            std::chrono::floor<std::chrono::seconds>(dob->local()) ==
                std::chrono::floor<std::chrono::seconds>(stored->local()))
            return;
    }
    cBusinessDBObject::write_field(name, value);
}

// ---- cIdentity: names and descriptions --------------------------------------------------

std::optional<cPersonName> cIdentity::get_active_name()
{
    // Reads the stored names and not this object's payload, so a name activated elsewhere since
    // loading is found.
    auto names = cPersonName::from_result(qzPG2::run_ro_queries(
        {cQuery(cPersonName::statements().select + " WHERE pk_identity = %s AND active_name", cArgs{ID()})},
        {.get_col_idx = true}));
    // A person without an active name is logged as an error but not thrown; callers have to handle
    // the empty result.
    if (names.empty()) {
        _log.error("cannot retrieve active name for patient [{}]", ID());
        return std::nullopt;
    }
    return std::move(names.front());
}

// Returns inactive names as well as the active one.
std::vector<cPersonName> cIdentity::get_names()
{
    // In the order of their making: the first name stays first.
    return cPersonName::from_result(qzPG2::run_ro_queries(
        {cQuery(cPersonName::statements().select + " WHERE pk_identity = %s ORDER BY pk_name", cArgs{ID()})},
        {.get_col_idx = true}));
}

cPersonName cIdentity::add_name(const std::string& firstnames, const std::string& lastnames, bool active)
{
    cPersonName name = create_name(ID(), firstnames, lastnames, active);
    // A new active name changes what lastnames(), firstnames() and preferred() should show, so the
    // payload is read again. An inactive one leaves them as they are.
    if (active) refetch_payload();
    return name;
}

// Does not refetch, since the caller has yet to commit. After committing an active name the caller
// has to refetch this identity, or it goes on showing the former name.
cPersonName cIdentity::add_name(qzUnitOfWork::cUnitOfWork& unit, const std::string& firstnames,
                                const std::string& lastnames, bool active)
{
    return create_name(unit, ID(), firstnames, lastnames, active);
}

// The person's key in the condition means that a name belonging to someone else is left alone:
// nothing is deleted and no error is raised. The same holds for remove_tag and delete_external_id.
void cIdentity::delete_name(const cPersonName& name)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM dem.names WHERE id = %(pk)s AND id_identity = %(person)s",
                                  cArgs{{"pk", name.pk_name()}, {"person", ID()}})});
}

// An absent nickname is passed as NULL. The database function writes behind the payload's back,
// hence the refetch, without which preferred() and the descriptions would show the old one. The
// result is true whenever the call returns.
bool cIdentity::set_nickname(const std::optional<std::string>& nickname)
{
    qzPG2::run_rw_queries({cQuery("SELECT dem.set_nickname(%(pk)s, %(nick)s)",
                                  cArgs{{"pk", ID()}, {"nick", optional_text(nickname)}})});
    refetch_payload();
    return true;
}

std::string cIdentity::get_formatted_dob(const qzDateTime::cFormatDobOptions& options)
{
    return qzDateTime::format_dob(dob(), options);
}

// Doe, John with the title Dr. and the nickname Jack gives "Doe, Dr. John (Jack)". A missing last
// name leaves the comma in front: ", John". Unlike cPersonName::get_description() it uses no
// salutation.
std::string cIdentity::get_description()
{
    std::string out = lastnames().value_or("") + ",";
    if (const auto t = title(); is_set(t)) out += " " + *t;
    out += " " + firstnames().value_or("");
    if (const auto nick = preferred(); is_set(nick)) out += " (" + *nick + ")";
    return out;
}

// Salutation and title both appear here, where cPersonName::get_description() lets the title
// replace the salutation: gender "f" with the title Dr. gives "Mrs Dr. Doe, Anna".
std::string cIdentity::get_description_gender()
{
    std::string out = map_gender2salutation(gender().value_or(""));
    if (const auto t = title(); is_set(t)) out += " " + *t;
    out += " " + lastnames().value_or("") + ", " + firstnames().value_or("");
    if (const auto nick = preferred(); is_set(nick)) out += " (" + *nick + ")";
    // Without a salutation the text begins with the separating space of the next part; that one
    // space is cut, so " Doe, Anna" becomes "Doe, Anna".
    return out.starts_with(' ') ? out.substr(1) : out;
}

// Last name "van Dyke", first names "Anna Maria", nickname "Ann" and a birth date of 1 May 1980
// give "van_Dyke-Anna_Maria-(Ann)-1980-05-01". The result follows the current payload, so after a
// change of name or birth date the same person gets another directory name.
std::string cIdentity::get_dirname()
{
    // The parts come from what users typed: no path separators may reach
    // the directory name.
    std::string out = replaced(lastnames().value_or(""), " /\\", '_') + "-" +
                      replaced(firstnames().value_or(""), " /\\", '_');
    // Spaces inside a nickname are kept, unlike those in the names; only path separators are
    // replaced.
    if (const auto nick = preferred(); is_set(nick)) out += "-(" + replaced(*nick, "/\\", '_') + ")";
    out += "-" + replaced(get_formatted_dob({.format = "%Y-%m-%d", .encoding = qzDateTime::process_encoding()}),
                          "/\\", '_');
    return out;
}

std::string cIdentity::get_medical_age()
{
    const auto dob = this->dob();
    if (!dob) return "??";
    if (*dob > qzDateTime::pydt_now_here()) return qzI18N::tr("problem: DOB in the future");
    const auto deceased = this->deceased();
    if (!deceased) return qzDateTime::format_apparent_age_medically(qzDateTime::calculate_apparent_age(*dob));
    if (*dob > *deceased) return qzI18N::tr("problem: DOB after death");
    return "\u271D" + qzDateTime::format_apparent_age_medically(qzDateTime::calculate_apparent_age(*dob, *deceased));
}

// Both arguments are PostgreSQL interval texts such as "3 days", cast by the server; a text that
// is no interval makes the query fail.
bool cIdentity::dob_in_range(const std::string& before, const std::string& after)
{
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT dem.dob_is_in_range(%(dob)s, %(before)s::interval, %(after)s::interval)",
                cArgs{{"dob", cValue(dob())}, {"before", before}, {"after", after}})});
    return result.rows->front()[0].as_bool();
}

// ---- cIdentity: tags and external identifiers ---------------------------------------------

std::vector<cIdentityTag> get_identity_tags(std::int64_t pk_identity, std::string_view order)
{
    const auto& s = cIdentityTag::statements();
    std::string sql = s.select + " WHERE pk_identity = %s";
    // An ORDER BY column cannot be bound as a parameter, so the clause is joined in as text, built
    // from the request and the orderable columns of the class. An empty clause leaves the row
    // order to the database.
    if (auto clause = qzSqlOrder::order_by_clause(order, s.orderable); !clause.empty()) sql += " " + clause;
    return cIdentityTag::from_result(qzPG2::run_ro_queries({cQuery(sql, cArgs{pk_identity})}, {.get_col_idx = true}));
}

std::vector<cIdentityTag> cIdentity::get_tags(std::string_view order) { return get_identity_tags(ID(), order); }

// Adding a tag the person already has inserts nothing and returns the existing link: the second
// query finds the row whether or not the first made it. If several links exist, the one with the
// lowest pk is returned.
cIdentityTag cIdentity::add_tag(std::int64_t pk_tag_image)
{
    cArgs args{{"person", ID()}, {"tag", pk_tag_image}};
    auto result = qzUnitOfWork::run_committed(
        {cQuery("INSERT INTO dem.identity_tag (fk_identity, fk_tag) SELECT %(person)s, %(tag)s "
                "WHERE NOT EXISTS (SELECT 1 FROM dem.identity_tag WHERE fk_identity = %(person)s AND fk_tag = %(tag)s)",
                args),
         cQuery("SELECT pk FROM dem.identity_tag WHERE fk_identity = %(person)s AND fk_tag = %(tag)s "
                "ORDER BY pk LIMIT 1",
                args)},
        {}, {.return_data = true});
    return cIdentityTag::load_existing(result.rows->front()[0].as_int());
}

void cIdentity::remove_tag(std::int64_t pk_identity_tag)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM dem.identity_tag WHERE pk = %(pk)s AND fk_identity = %(person)s",
                                  cArgs{{"pk", pk_identity_tag}, {"person", ID()}})});
}

// Looks for the same value and type on this person first. If there is none it inserts one; if
// there is, the id stays as it is and at most its comment grows, so repeated calls add no second
// row.
void cIdentity::add_external_id(const std::string& type_name, const std::string& value, const cExternalIdOptions& o)
{
    qzPG2::cNamedArgs args{{"person", ID()}, {"value", value}, {"name", type_name},
                           {"issuer", optional_text(o.issuer)}, {"comment", optional_text(o.comment)}};
    std::string find = "SELECT pk_id, comment FROM dem.v_external_ids4identity "
                       "WHERE pk_identity = %(person)s AND value = %(value)s";
    // A given pk_type decides alone, and name and issuer are then not used. Otherwise the name has
    // to match, and the issuer only if one was given: without it an id of that name from any
    // issuer counts as found.
    if (o.pk_type) {
        args["pk_type"] = *o.pk_type;
        find += " AND pk_type = %(pk_type)s";
    } else {
        find += " AND name = %(name)s";
        if (o.issuer) find += " AND issuer = %(issuer)s";
    }
    find += " ORDER BY pk_id LIMIT 1";
    // With a unit the search must run inside it too, or it would miss rows changed earlier in that
    // transaction, as happens during a merge.
    auto read = [&](const cQuery& q) {
        return o.unit ? o.unit->run_or_throw({q}, {.return_data = true}) : qzPG2::run_ro_queries({q});
    };
    auto write = [&](const cQuery& q) {
        if (o.unit)
            o.unit->run_or_throw({q});
        else
            qzPG2::run_rw_queries({q});
    };

    auto found = read(cQuery(find, cArgs(args)));
    if (found.rows->empty()) {
        // Only one of two fixed pieces of SQL is joined in here; the values themselves stay bound
        // parameters.
        std::string origin = o.pk_type ? "%(pk_type)s" : "dem.add_external_id_type(%(name)s, %(issuer)s)";
        write(cQuery("INSERT INTO dem.lnk_identity2ext_id (external_id, comment, id_identity, fk_origin) "
                     "VALUES (%(value)s, %(comment)s, %(person)s, " + origin + ")",
                     cArgs(args)));
        return;
    }
    // An absent or blank comment leaves the stored one untouched; this method cannot clear a
    // comment, while update_external_id can.
    if (!o.comment) return;
    const std::string addition(qzTools::trim(*o.comment));
    if (addition.empty()) return;
    const cValue& stored = found.rows->front()["comment"];
    std::string comment;
    // A new row keeps its comment as given, possibly empty, so NULL and the empty text both have
    // to count as no comment here.
    if (stored.is_null() || stored.as_text().empty()) {
        comment = addition;
    } else {
        // A text already contained in the comment is not added again. With "from card" stored,
        // "card" changes nothing, while "seen twice" gives "from card // seen twice".
        if (stored.as_text().find(addition) != std::string::npos) return;
        comment = stored.as_text() + " // " + addition;
    }
    write(cQuery("UPDATE dem.lnk_identity2ext_id SET comment = %(comment)s WHERE id = %(pk)s",
                 cArgs{{"comment", comment}, {"pk", found.rows->front()["pk_id"]}}));
}

// Replaces type, value and comment outright: an absent or empty comment clears the stored one,
// where add_external_id would keep or extend it. An id of another person is not matched and stays
// unchanged, without an error.
void cIdentity::update_external_id(std::int64_t pk_id, const std::string& type_name, const std::string& value,
                                   const std::optional<std::string>& issuer, const std::optional<std::string>& comment)
{
    qzPG2::run_rw_queries(
        {cQuery("UPDATE dem.lnk_identity2ext_id SET "
                "fk_origin = dem.add_external_id_type(%(name)s, %(issuer)s), "
                "external_id = %(value)s, "
                "comment = qz.nullify_empty_string(%(comment)s) "
                "WHERE id = %(pk)s AND id_identity = %(person)s",
                cArgs{{"name", type_name},
                      {"issuer", optional_text(issuer)},
                      {"value", value},
                      {"comment", optional_text(comment)},
                      {"pk", pk_id},
                      {"person", ID()}})});
}

// An absent filter does not restrict, and two filters must both match. They are trimmed and then
// compared exactly, case included.
std::vector<cExternalId> cIdentity::get_external_ids(const std::optional<std::string>& type_name,
                                                     const std::optional<std::string>& issuer)
{
    qzPG2::cNamedArgs args{{"person", ID()}};
    std::string sql = cExternalId::statements().select + " WHERE pk_identity = %(person)s";
    if (type_name) {
        sql += " AND name = %(name)s";
        args["name"] = qzTools::trim(*type_name);
    }
    if (issuer) {
        sql += " AND issuer = %(issuer)s";
        args["issuer"] = qzTools::trim(*issuer);
    }
    return cExternalId::from_result(qzPG2::run_ro_queries({cQuery(sql + " ORDER BY pk_id", cArgs(args))}));
}

void cIdentity::delete_external_id(std::int64_t pk_id)
{
    qzPG2::run_rw_queries({cQuery("DELETE FROM dem.lnk_identity2ext_id WHERE id = %(pk)s AND id_identity = %(person)s",
                                  cArgs{{"pk", pk_id}, {"person", ID()}})});
}

// ---- cIdentity: merge ----------------------------------------------------------------------

qzResult::cResult<void> cIdentity::assimilate_identity(qzUnitOfWork::cUnitOfWork& unit, cIdentity& other)
{
    // The merge points all references from the other person to this one and then deletes the
    // other, inside the caller's transaction. Refusing the active patient comes back as a failure
    // result, while a failing query throws. Once committed, the object passed as other stands for
    // a row that no longer exists.
    const std::int64_t this_pk = ID();
    const std::int64_t other_pk = other.ID();
    // Without this early return, merging a person into itself would end in deleting it.
    if (other_pk == this_pk) return qzResult::cResult<void>::success();
    // Only the person about to vanish is checked; merging into the active patient is allowed.
    if (active_patient_key() == other_pk)
        return qzResult::cResult<void>::failure(qzI18N::tr("Cannot merge active patient into another patient."));

    const cArgs keys{{"this", this_pk}, {"other", other_pk}};
    // The allergy state is one per patient: the other's goes rather than
    // becoming a second one here.
    qzPG2::cQueries queries;
    // to_regclass yields NULL for a view that does not exist, where naming it directly would raise
    // an error and abort the whole transaction. A database without that view just skips the step.
    auto allergy = unit.run_or_throw({cQuery("SELECT to_regclass('clin.v_pat_allergy_state') IS NOT NULL")},
                                     {.return_data = true});
    if (allergy.rows->front()[0].as_bool())
        queries.emplace_back("DELETE FROM clin.allergy_state WHERE pk IN "
                             "(SELECT pk_allergy_state FROM clin.v_pat_allergy_state WHERE pk_patient = %(other)s)",
                             keys);
    // Has to come before the references are moved: afterwards these names belong to this person
    // and the condition would find none of them. They arrive as inactive names, and this person
    // keeps its own active one.
    queries.emplace_back("UPDATE dem.names SET active = false WHERE id_identity = %(other)s", keys);

    // Every single-column reference to a person, as the catalogue lists
    // it; partitions are reached through their parent.
    auto refs = unit.run_or_throw(
        {cQuery("SELECT n.nspname::text, c.relname::text, a.attname::text "
                "FROM pg_catalog.pg_constraint k "
                "JOIN pg_catalog.pg_class c ON c.oid = k.conrelid "
                "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                "JOIN pg_catalog.pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1] "
                "WHERE k.contype = 'f' AND k.conparentid = 0 "
                "AND k.confrelid = 'dem.identity'::regclass "
                "AND pg_catalog.array_length(k.conkey, 1) = 1 "
                "AND k.confkey[1] = (SELECT attnum FROM pg_catalog.pg_attribute "
                "WHERE attrelid = 'dem.identity'::regclass AND attname = 'pk') "
                "ORDER BY 1, 2, 3")},
        {.return_data = true});
    for (const auto& ref : *refs.rows) {
        // Table and column names cannot be bound as parameters, so they are quoted and joined in.
        // For this 1 and other 2, a column id_identity in dem.names gets the effect of: UPDATE
        // dem.names SET id_identity = 1 WHERE id_identity = 2. A new table with a foreign key on
        // dem.identity is covered without a change here.
        const std::string table = qzPG2::quote_ident(ref[0].as_text()) + "." + qzPG2::quote_ident(ref[1].as_text());
        const std::string column = qzPG2::quote_ident(ref[2].as_text());
        queries.emplace_back("UPDATE " + table + " SET " + column + " = %(this)s WHERE " + column + " = %(other)s",
                             keys);
    }
    // Must stay last: by now nothing should refer to the other person. Its RETURNING supplies the
    // rows tested below, which tell whether the person was still there.
    queries.emplace_back("DELETE FROM dem.identity WHERE pk = %(other)s RETURNING pk", keys);

    // Written before the queries run, so an attempt that fails leaves a trace as well.
    _log.warning("identity [{}] is about to assimilate identity [{}]", this_pk, other_pk);
    auto deleted = unit.run_or_throw(queries, {.return_data = true});
    // Deleted meanwhile by someone else: there is nothing to merge, and no
    // merge may be recorded.
    if (deleted.rows->empty())
        throw qzExceptions::NoSuchBusinessObjectError(
            qzI18N::subst("identity [%s] to be assimilated does not exist", {std::to_string(other_pk)}));
    // Keeps the vanished key findable on the surviving person: other 42 is recorded with a value
    // ending in "::42". Passing the unit ties the record to the merge, so both are committed or
    // neither is.
    add_external_id("merged Quorel identity primary key", "Quorel::pk::" + std::to_string(other_pk),
                    {.issuer = "Quorel", .unit = &unit});
    return qzResult::cResult<void>::success();
}

// Runs the merge in a unit of its own on the given connection. A refused merge returns before the
// commit, and a failing commit is reported in the result, not thrown as commit_or_throw() would.
qzResult::cResult<void> cIdentity::assimilate_identity(cIdentity& other, const qzPG2::cConnectionPtr& conn)
{
    qzUnitOfWork::cUnitOfWork unit({.conn = conn});
    auto merged = assimilate_identity(unit, other);
    if (!merged.ok()) return merged;
    return unit.commit();
}

// ---- cIdentity: waiting list, GDT, occupations ----------------------------------------------

void cIdentity::put_on_waiting_list(const cWaitingListOptions& o)
{
    // The practice's list settles two workstations adding at once.
    qzSurgery::qzCurrentPractice().add_to_waiting_list(ID(),
                                                       {.urgency = o.urgency, .comment = o.comment, .zone = o.zone});
}

void cIdentity::export_as_gdt(const std::filesystem::path& filename, const cGdtExportOptions& options)
{
    // Copied under the lock and called outside it, so a long export does not hold up the setters
    // or a merge. set_gdt_writer() must have been called before, or this throws.
    cGdtWriter writer;
    {
        std::lock_guard lock(g_seam_mutex);
        writer = g_gdt_writer;
    }
    if (!writer) throw std::logic_error("no GDT writer installed");
    writer(*this, filename, options);
}

qzPG2::cRows cIdentity::get_occupations()
{
    return *qzPG2::run_ro_queries(
                {cQuery("SELECT * FROM dem.v_person_jobs WHERE pk_identity = %s ORDER BY l10n_occupation", cArgs{ID()})})
                .rows;
}

bool cIdentity::link_occupation(const std::optional<std::string>& occupation,
                                const std::optional<std::string>& activities)
{
    // An absent or blank occupation is no error: nothing is written and the result is true.
    if (!occupation) return true;
    const std::string job(qzTools::trim(*occupation));
    if (job.empty()) return true;
    // Absent activities become NULL and are then compared with the stored ones like any other
    // value. A call without activities therefore clears those of an existing link.
    const cValue acts = activities ? cValue(qzTools::trim(*activities)) : cValue();
    cArgs args{{"person", ID()}, {"job", job}, {"activities", acts}};

    // Occupations are matched by their translation, so the job may be given in its original or its
    // translated form where i18n._ leaves the latter as it is. The same comparison is used when
    // updating, unlinking and replacing.
    auto found = qzPG2::run_ro_queries(
        {cQuery("SELECT activities FROM dem.v_person_jobs WHERE pk_identity = %(person)s "
                "AND l10n_occupation = i18n._(%(job)s)",
                args)});
    if (found.rows->empty()) {
        qzPG2::run_rw_queries(
            {cQuery("INSERT INTO dem.lnk_job2person (fk_identity, fk_occupation, activities) "
                    "VALUES (%(person)s, dem.create_occupation(%(job)s), %(activities)s)",
                    args)});
    } else if (!(found.rows->front()[0] == acts)) {
        qzPG2::run_rw_queries(
            {cQuery("UPDATE dem.lnk_job2person SET activities = %(activities)s WHERE fk_identity = %(person)s "
                    "AND fk_occupation IN (SELECT id FROM dem.occupation WHERE i18n._(name) = i18n._(%(job)s))",
                    args)});
    }
    return true;
}

// Unlinking an occupation the person does not have deletes nothing and still returns true.
bool cIdentity::unlink_occupation(const std::optional<std::string>& occupation)
{
    if (!occupation) return true;
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM dem.lnk_job2person WHERE fk_identity = %(person)s "
                "AND fk_occupation IN (SELECT id FROM dem.occupation WHERE i18n._(name) = i18n._(%(job)s))",
                cArgs{{"person", ID()}, {"job", qzTools::trim(*occupation)}})});
    return true;
}

// Leaves the person with this one occupation. A blank text changes nothing; in particular it does
// not remove the existing links.
void cIdentity::replace_occupations(const std::string& occupation)
{
    const std::string job(qzTools::trim(occupation));
    if (job.empty()) return;
    const cArgs args{{"person", ID()}, {"job", job}};
    // Only the others go: a link that stays keeps its activities.
    qzUnitOfWork::run_committed(
        {cQuery("DELETE FROM dem.lnk_job2person WHERE fk_identity = %(person)s "
                "AND fk_occupation NOT IN (SELECT id FROM dem.occupation WHERE i18n._(name) = i18n._(%(job)s))",
                args),
         cQuery("INSERT INTO dem.lnk_job2person (fk_identity, fk_occupation) "
                "SELECT %(person)s, dem.create_occupation(%(job)s) "
                "WHERE NOT EXISTS (SELECT 1 FROM dem.v_person_jobs WHERE pk_identity = %(person)s "
                "AND l10n_occupation = i18n._(%(job)s))",
                args)});
}

// ---- cIdentity: channels and addresses ------------------------------------------------------

std::vector<cCommChannel> cIdentity::get_comm_channels(const std::optional<std::string>& medium)
{
    // Without a medium all channels are returned; a given one has to match comm_type exactly.
    // Ordering by the link's key keeps the sequence the same from call to call.
    std::string sql = cCommChannel::statements().select + " WHERE pk_identity = %(person)s";
    qzPG2::cNamedArgs args{{"person", ID()}};
    if (medium) {
        sql += " AND comm_type = %(medium)s";
        args["medium"] = *medium;
    }
    return cCommChannel::from_result(
        qzPG2::run_ro_queries({cQuery(sql + " ORDER BY pk_lnk_identity2comm", cArgs(args))}, {.get_col_idx = true}));
}

std::optional<cCommChannel> cIdentity::link_comm_channel(const std::optional<std::string>& url,
                                                         const qzDemographicRecord::cCommChannelOptions& options)
{
    return qzDemographicRecord::create_comm_channel(ID(), url, options);
}

// Passes the key of the link together with this person's, so the deletion is tied to both.
void cIdentity::unlink_comm_channel(const cCommChannel& channel)
{
    qzDemographicRecord::delete_comm_channel(channel.pk_lnk_identity2comm(), ID());
}

std::vector<cPatientAddress> cIdentity::get_addresses(const std::optional<std::string>& address_type)
{
    std::string sql = cPatientAddress::statements().select + " WHERE pk_identity = %(person)s";
    qzPG2::cNamedArgs args{{"person", ID()}};
    if (address_type) {
        sql += " AND address_type = %(type)s";
        args["type"] = *address_type;
    }
    return cPatientAddress::from_result(
        qzPG2::run_ro_queries({cQuery(sql + " ORDER BY pk_lnk_person_org_address", cArgs(args))}, {.get_col_idx = true}));
}

// Wraps the overload below in its own transaction, so that a new address is not left behind
// without its link if linking fails.
cAddress cIdentity::link_address(const qzDemographicRecord::cAddressParts& parts,
                                 std::optional<std::int64_t> pk_address_type)
{
    qzUnitOfWork::cUnitOfWork unit;
    cAddress address = link_address(unit, parts, pk_address_type);
    unit.commit_or_throw();
    return address;
}

// Gets the address from create_address and makes sure this person has a link to it, reusing the
// first existing link. The caller commits.
cAddress cIdentity::link_address(qzUnitOfWork::cUnitOfWork& unit, const qzDemographicRecord::cAddressParts& parts,
                                 std::optional<std::int64_t> pk_address_type)
{
    cAddress address = qzDemographicRecord::create_address(unit, parts);
    const cValue pk_address(address.pk_address());
    auto link = unit.run_or_throw(
        {cQuery("SELECT id, id_type FROM dem.lnk_person_org_address "
                "WHERE id_identity = %(person)s AND id_address = %(address)s ORDER BY id LIMIT 1",
                cArgs{{"person", ID()}, {"address", pk_address}})},
        {.return_data = true});
    // A missing type means unspecified: a new link gets NULL, but an existing one keeps its type.
    // With type 1 stored, passing 2 updates the link, while passing 1 or nothing writes nothing.
    const cValue type = pk_address_type ? cValue(*pk_address_type) : cValue();
    if (link.rows->empty()) {
        unit.run_or_throw(
            {cQuery("INSERT INTO dem.lnk_person_org_address (id_identity, id_address, id_type) "
                    "VALUES (%(person)s, %(address)s, %(type)s)",
                    cArgs{{"person", ID()}, {"address", pk_address}, {"type", type}})});
    } else if (pk_address_type && !(link.rows->front()["id_type"] == type)) {
        unit.run_or_throw({cQuery("UPDATE dem.lnk_person_org_address SET id_type = %(type)s WHERE id = %(pk)s",
                                      cArgs{{"type", type}, {"pk", link.rows->front()["id"]}})});
    }
    return address;
}

// Removes the link and leaves the address row, which other persons may share. All links of this
// person to the address go, whatever their type.
void cIdentity::unlink_address(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_address)
{
    unit.run_or_throw(
        {cQuery("DELETE FROM dem.lnk_person_org_address WHERE id_identity = %(person)s AND id_address = %(address)s",
                cArgs{{"person", ID()}, {"address", pk_address}})});
}

// Same deletion as above, but run on its own without a caller's transaction.
void cIdentity::unlink_address(std::int64_t pk_address)
{
    qzPG2::run_rw_queries(
        {cQuery("DELETE FROM dem.lnk_person_org_address WHERE id_identity = %(person)s AND id_address = %(address)s",
                cArgs{{"person", ID()}, {"address", pk_address}})});
}

// ---- cIdentity: other persons ----------------------------------------------------------------

std::optional<cIdentity> cIdentity::emergency_contact_in_database()
{
    // Concerns only a contact who is a person in the database; one noted just as text in the
    // emergency_contact field has no key and gives an empty result.
    const auto pk = pk_emergency_contact();
    if (!pk) return std::nullopt;
    return cIdentity::load(*pk);
}

std::optional<cStaff> cIdentity::primary_provider()
{
    // The key is that of a staff entry, not of an identity, hence the load through cStaff.
    const auto pk = pk_primary_provider();
    if (!pk) return std::nullopt;
    return cStaff::load_existing(*pk);
}

// ---- module operations ---------------------------------------------------------------------

cIdentity create_identity(const cNewIdentity& p)
{
    // Person and first name are inserted in one transaction, so a failure of the second insert
    // leaves no nameless identity behind.
    qzUnitOfWork::cUnitOfWork unit;
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO dem.identity (gender, dob) VALUES (%(gender)s, %(dob)s) RETURNING pk",
                cArgs{{"gender", optional_text(p.gender)}, {"dob", p.dob ? cValue(*p.dob) : cValue()}})},
        {.return_data = true});
    const cValue pk = made.rows->front()[0];
    // An absent name is stored as a fixed marker text, while an empty one is passed on as it is.
    // The active flag is not named here and so comes from the table.
    unit.run_or_throw({cQuery("INSERT INTO dem.names (id_identity, lastnames, firstnames) "
                              "VALUES (%(pk)s, %(last)s, %(first)s)",
                              cArgs{{"pk", pk},
                                    {"last", p.lastnames.value_or("xxxDEFAULTxxx")},
                                    {"first", p.firstnames.value_or("xxxDEFAULTxxx")}})});
    unit.commit_or_throw();
    // Loaded without the unit, and therefore only after the commit, when the rows are visible to
    // other connections.
    cIdentity person = cIdentity::load_existing(pk.as_int());
    // Runs last, so that a script looking up the new person finds it already stored.
    qzHooks::run_hook_script("post_person_creation");
    return person;
}

// Loads all persons with one query and returns them in the order of the keys, repeats included:
// keys 7, 3, 7 give three objects, the first and last both for person 7. An empty list returns at
// once without a query.
std::vector<cIdentity> get_persons_from_pks(const std::vector<std::int64_t>& pks)
{
    std::vector<cIdentity> out;
    if (pks.empty()) return out;
    qzValue::cArray keys;
    for (auto pk : pks) keys.items.emplace_back(pk);
    auto result = qzPG2::run_ro_queries(
        {cQuery(cIdentity::statements().select + " WHERE pk_identity = ANY(%s)", cArgs{cValue(keys)})},
        {.get_col_idx = true});
    // ANY gives the rows in no particular order, so they are indexed by key first. The map holds
    // pointers into result.rows, which must not be changed or released while it is in use.
    std::unordered_map<std::int64_t, const qzPG2::cRow*> by_pk;
    for (const auto& row : *result.rows) by_pk.emplace(row["pk_identity"].as_int(), &row);
    out.reserve(pks.size());
    for (auto pk : pks) {
        auto it = by_pk.find(pk);
        // One key without a row fails the whole call and is named in the error; the caller never
        // gets a shorter list than asked for.
        if (it == by_pk.end())
            throw qzExceptions::ConstructorError(
                qzI18N::subst("[%s:%s]: error loading instance", {std::string("cIdentity"), std::to_string(pk)}));
        // The row is read through a const pointer and stays intact, which lets a repeated key use
        // it again.
        out.emplace_back(cRowBundle{.data = *it->second, .idx = it->second->index(), .pk_field = "pk_identity"});
    }
    return out;
}

}  // namespace qzPerson
