/*
 * Holds a person record taken from an external source, finds the stored persons that match it and,
 * on request, creates one from it. The setters and the remember methods check and normalise what
 * is put in; nothing reaches the database until get_candidate_identities searches with the names,
 * gender and date of birth, or import_into_database stores the person followed by the remembered
 * extras. The free functions at the end hand file reading to readers that must be installed first
 * and that share one mutex.
 */
#include "qzPersonDTO.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

namespace qzPerson {

using qzPG2::cArgs;
using qzPG2::cQuery;
using qzDateTime::cDateTime;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.person");

std::string strip(std::string_view s)
{
    return std::string(qzTools::trim(s));
}

// The stripped text; std::invalid_argument with the (translated) message
// when nothing is left.
std::string required(std::string_view text, qzI18N::cMsgid message)
{
    // The message arrives as an untranslated id (the callers mark it with tr_noop) and is
    // translated only when the exception is built.
    std::string s = strip(text);
    if (s.empty()) throw std::invalid_argument(qzI18N::tr(message));
    return s;
}

// Guards both readers below, and is held only while one is assigned or copied, not while it runs.
std::mutex g_reader_mutex;
cXdtPersonReader g_xdt_reader;
cPracsoftReader g_pracsoft_reader;

}  // namespace

// ---- fields -----------------------------------------------------------------------

void cDTO_person::set_gender(const std::optional<std::string>& gender)
{
    if (!gender) {
        m_gender.reset();
        return;
    }
    // Accepts the tag or a label, plain or translated, but stores the tag. The comparison is
    // exact, including case, and the first matching row wins. Without a match the old gender
    // stays.
    const auto genders = get_gender_list();
    for (const auto& row : genders.rows) {
        for (const char* column : {"tag", "l10n_tag", "label", "l10n_label"}) {
            const cValue& v = row[column];
            if (!v.is_null() && v.as_text() == *gender) {
                m_gender = row["tag"].as_text();
                return;
            }
        }
    }
    throw std::invalid_argument(qzI18N::subst("invalid gender: [%s]", {*gender}));
}

void cDTO_person::set_dob(const cValue& dob)
{
    if (dob.is_null()) {
        m_dob.reset();
        return;
    }
    // Tested before the general kind check so that a timestamp without zone gets its own error:
    // without an offset, the day window in get_candidate_identities could not be placed.
    if (dob.get_if<qzValue::cNaiveDateTime>())
        throw std::invalid_argument("dob must carry a time zone: [" + dob.to_text() + "]");
    const auto* value = dob.get_if<qzDateTime::cDateTime>();
    if (!value)
        throw qzValue::cKindError("dob must be a timestamp with time zone, not " +
                                  std::string(qzValue::kind_name(dob.kind())) + ": [" + dob.to_text() + "]");
    m_dob = *value;
}

cValue cDTO_person::read_field(const std::string& name) const
{
    // An unset gender, date of birth or source reads as a null value; only an unknown name throws.
    if (name == "firstnames") return firstnames;
    if (name == "lastnames") return lastnames;
    if (name == "dob") return m_dob ? cValue(*m_dob) : cValue();
    if (name == "gender") return m_gender ? cValue(*m_gender) : cValue();
    if (name == "source") return source ? cValue(*source) : cValue();
    throw std::out_of_range("[" + class_name() + "]: no field [" + name + "]");
}

std::vector<std::string> cDTO_person::keys() const
{
    return {"firstnames", "lastnames", "dob", "gender"};
}

std::string cDTO_person::to_text() const
{
    // The object's address tells apart records with equal data; "?" stands for an unset gender or
    // date of birth.
    return fmt::format("<{} @{}>: {} {} ({}) {}", class_name(), static_cast<const void*>(this), firstnames,
                       lastnames, m_gender.value_or("?"), m_dob ? m_dob->iso_text() : std::string("?"));
}

// ---- remembering --------------------------------------------------------------------

void cDTO_person::remember_external_id(const std::string& name, const std::string& value, const std::string& issuer,
                                       const std::optional<std::string>& comment)
{
    // A blank value is dropped before name and issuer are checked, so it does not throw even when
    // those are blank too.
    std::string v = strip(value);
    if (v.empty()) return;
    std::string n = required(name, qzI18N::tr_noop("<name> cannot be empty"));
    std::string i = required(issuer, qzI18N::tr_noop("<issuer> cannot be empty"));
    // Reached only after every check has passed, so a throw leaves the list as it was. The comment
    // is kept unstripped.
    m_external_ids.push_back({.name = std::move(n), .value = std::move(v), .issuer = std::move(i), .comment = comment});
}

void cDTO_person::remember_comm_channel(const std::string& channel, const std::string& url)
{
    std::string u = strip(url);
    if (u.empty()) return;
    std::string c = required(channel, qzI18N::tr_noop("<channel> cannot be empty"));
    m_comm_channels.push_back({.channel = std::move(c), .url = std::move(u)});
}

void cDTO_person::remember_address(const std::string& number, const std::string& street, const std::string& urb,
                                   const std::string& region, const std::string& zip, const std::string& country)
{
    // Unlike the other remember methods this one skips nothing silently: a blank part throws,
    // except for the region. The address is built locally and appended last, so a failure stores
    // no partial address.
    cRememberedAddress a;
    a.number = required(number, qzI18N::tr_noop("<number> cannot be empty"));
    a.street = required(street, qzI18N::tr_noop("<street> cannot be empty"));
    a.urb = required(urb, qzI18N::tr_noop("<urb> cannot be empty"));
    a.zip = required(zip, qzI18N::tr_noop("<zip> cannot be empty"));
    a.country = required(country, qzI18N::tr_noop("<country> cannot be empty"));
    a.region = strip(region);
    // This placeholder is later passed on as the state code when the address is linked.
    if (a.region.empty()) a.region = "??";
    m_addresses.push_back(std::move(a));
}

// ---- the database ---------------------------------------------------------------------

std::optional<std::vector<cIdentity>> cDTO_person::get_candidate_identities(bool can_create)
{
    // The label comes back in each row as match_type. Values travel as named arguments; only fixed
    // text is joined into the query.
    qzPG2::cNamedArgs args{{"label", qzI18N::tr("external patient source (name, gender, date of birth)")},
                           {"first", firstnames},
                           {"last", lastnames}};
    // Applied to dem.v_person_names inside the subquery, so a person is also found by a name that
    // is not the active one, while the row returned comes from dem.v_basic_person.
    std::string where = "firstnames = %(first)s AND lastnames = %(last)s";
    if (m_dob) {
        // Any instant of the record's calendar day on its own wall clock.
        // Persons are stored with a date of birth at 11:11:11 when typed and
        // at midnight when read from a file; cutting both on the UTC clock
        // would put the midnight ones of zones east of UTC on the day before,
        // so a person imported from a file would never be found again by it.
        const auto from = cDateTime::from_local(qzDateTime::make_local(m_dob->date()), m_dob->utc_offset);
        where += " AND dob >= %(dob_from)s AND dob < %(dob_until)s";
        // For 1980-05-01 at +02:00 the window runs from 1980-04-30 22:00 UTC up to, but excluding,
        // 1980-05-01 22:00 UTC. Stored persons without a date of birth do not match once this
        // condition is added.
        args["dob_from"] = from;
        args["dob_until"] = cDateTime::from_local(from.local() + std::chrono::days(1), m_dob->utc_offset);
    }
    if (m_gender) {
        where += " AND gender = %(gender)s";
        args["gender"] = *m_gender;
    }
    cQuery query("SELECT *, %(label)s::text AS match_type FROM dem.v_basic_person "
                 "WHERE pk_identity IN (SELECT pk_identity FROM dem.v_person_names WHERE " + where + ") "
                 "ORDER BY lastnames, firstnames, dob",
                 cArgs(args));
    qzPG2::cQueryResult result;
    try {
        result = qzPG2::run_ro_queries({query}, {.get_col_idx = true});
    } catch (const std::exception&) {
        _log.exception("cannot get candidate identities for dto {}, query: {}", to_text(), query.cmd);
        throw;
    }
    auto candidates = qzBusinessDBObject::objects_from_rows<cIdentity>(result, "pk_identity");
    // Without can_create an empty list means no match. None is returned only when creating the
    // person failed; a failing search throws instead.
    if (!candidates.empty() || !can_create) return candidates;

    auto created = import_into_database();
    if (!created) return std::nullopt;
    return std::vector<cIdentity>{std::move(*created)};
}

std::optional<cIdentity> cDTO_person::import_into_database()
{
    try {
        // Does not look for an existing person first; that is left to get_candidate_identities. If
        // creation throws, m_identity keeps its former value.
        m_identity = create_identity({.gender = m_gender, .dob = m_dob, .lastnames = lastnames, .firstnames = firstnames});
    } catch (const std::exception&) {
        _log.exception("cannot create person from external data source {}", to_text());
        return std::nullopt;
    }
    cIdentity& person = *m_identity;

    // The person is already stored by now and each extra is written separately, so a failure is
    // logged and costs only that one entry, here and in the two loops below.
    for (const auto& id : m_external_ids) {
        try {
            person.add_external_id(id.name, id.value, {.issuer = id.issuer, .comment = id.comment});
        } catch (const std::exception&) {
            _log.exception("cannot import <external ID> from external data source");
        }
    }
    for (const auto& channel : m_comm_channels) {
        try {
            person.link_comm_channel(channel.url, {.comm_medium = channel.channel});
        } catch (const std::exception&) {
            _log.exception("cannot import <comm channel> from external data source");
        }
    }
    for (const auto& a : m_addresses) {
        try {
            person.link_address({.country_code = a.country, .state_code = a.region, .urb = a.urb,
                                 .postcode = a.zip, .street = a.street, .number = a.number});
        } catch (const std::exception&) {
            _log.exception("cannot import <address> from external data source");
        }
    }
    // Returns a copy; m_identity keeps its own.
    return person;
}

// Does nothing, and import_into_database does not call it.
void cDTO_person::import_extra_data(cIdentity&) {}

void cDTO_person::delete_from_source() {}

// ---- the file readers ---------------------------------------------------------------

void set_xdt_person_reader(cXdtPersonReader reader)
{
    // Replaces any earlier reader; installing an empty function makes get_person_from_xdt throw
    // again.
    std::lock_guard lock(g_reader_mutex);
    g_xdt_reader = std::move(reader);
}

void set_pracsoft_reader(cPracsoftReader reader)
{
    std::lock_guard lock(g_reader_mutex);
    g_pracsoft_reader = std::move(reader);
}

cDTO_person get_person_from_xdt(const std::filesystem::path& filename, const cXdtReadOptions& options)
{
    cXdtPersonReader reader;
    {
        std::lock_guard lock(g_reader_mutex);
        // Copied under the lock and called after its release, so a long read does not block
        // installing another reader, and a replacement leaves the running call untouched.
        reader = g_xdt_reader;
    }
    if (!reader) throw std::logic_error("no xDT person reader installed");
    return reader(filename, options);
}

std::vector<cDTO_person> get_persons_from_pracsoft_file(const std::filesystem::path& filename,
                                                        const std::string& encoding)
{
    cPracsoftReader reader;
    {
        std::lock_guard lock(g_reader_mutex);
        reader = g_pracsoft_reader;
    }
    // Checked here because calling an empty std::function would raise the less telling
    // std::bad_function_call.
    if (!reader) throw std::logic_error("no PracSoft reader installed");
    return reader(filename, encoding);
}

}  // namespace qzPerson
