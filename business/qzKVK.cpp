/*
 * Turns spool files of two card kinds into person records, both kinds sharing one path that a
 * small per-kind table steers. The constructor reads the file, remembers its device and inode, has
 * the text parsed into attribute values, and fills names, date of birth and gender from them.
 * Later calls work on that stored data: the candidate search looks up the same type, value and
 * issuer that the import step writes, so a person imported once is found again by number. Deletion
 * comes last and compares the remembered inode first. The directory scans log and skip a file
 * whose record cannot be built.
 */
#include "qzKVK.hpp"

#include "qzDateTimeParse.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace qzKVK {

namespace fs = std::filesystem;
using qzPersonFiles::cFormatError;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.kvk");

// What differs between the two card kinds; the rest of the code asks info() for it instead of
// branching on its own.
struct cKindInfo {
    const char* card_id_string;
    const char* dto_type;
    const char* external_id_type;
    const char* comment;
    const char* pattern;
};

// Any kind other than kvk gets the eGK row, so a third enumerator would need its own case here.
// The rows are static, which keeps the returned reference valid.
const cKindInfo& info(eCardKind kind)
{
    static const cKindInfo kvk{"Krankenversichertenkarte", "KVK", insurance_number_external_id_type,
                               "Nummer des Versicherten bei der Krankenkasse", "KVK-*.dat"};
    static const cKindInfo egk{"Elektronische Gesundheitskarte", "eGK", insurance_number_external_id_type_egk,
                               "Nummer (eGK) des Versicherten bei der Krankenkasse", "eGK-*.dat"};
    return kind == eCardKind::kvk ? kvk : egk;
}

// Compares characters directly, so the locale has no say and signs or blanks fail. It is the guard
// that number_at() relies on.
bool digits(std::string_view s, std::size_t n)
{
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Does no checking of its own: callers must have passed the text through digits() first, with pos
// and len inside it. "0912" at position 2, length 2, gives 12.
int number_at(std::string_view s, std::size_t pos, std::size_t len)
{
    int v = 0;
    for (char c : s.substr(pos, len)) v = v * 10 + (c - '0');
    return v;
}

// The card's validity field, checked only: the KVK's "gueltig-bis" as MMYY
// (the 28th of that month), the eGK's "gueltig-seit" as DDMMYY.
void check_validity(const cCardData& data, eCardKind kind, const std::string& filename)
{
    using namespace std::chrono;
    // A missing line is treated like an empty value, which fails the digit check below and so
    // raises the same error.
    const char* attr = kind == eCardKind::kvk ? "valid_until" : "valid_since";
    auto it = data.values.find(attr);
    const std::string value = it == data.values.end() ? std::string() : it->second;
    bool ok = false;
    if (kind == eCardKind::kvk && digits(value, 4)) {
        // "0912" becomes 28 September 2012. Day 28 exists in every month, so after the digit check
        // just a month such as 00 or 13 can fail. The date is not compared with today: an expired
        // card still parses.
        ok = year_month_day(year(2000 + number_at(value, 2, 2)), month(number_at(value, 0, 2)), day(28)).ok();
    } else if (kind == eCardKind::egk && digits(value, 6)) {
        // Here the day counts too: "310409" is rejected because April has no 31st.
        ok = year_month_day(year(2000 + number_at(value, 4, 2)), month(number_at(value, 2, 2)),
                            day(number_at(value, 0, 2)))
                 .ok();
    }
    if (!ok)
        throw cFormatError(fmt::format("card file [{}]: {} [{}] is missing or not a valid date",
                                       filename, kind == eCardKind::kvk ? "gueltig-bis" : "gueltig-seit", value));
}

// T is the concrete record type and has to match `kind`, since `kind` picks the file pattern while
// T's constructor picks how the file is parsed.
template <class T>
std::vector<T> available(const fs::path& spool_dir, eCardKind kind)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable directory from throwing. On an error the
    // loop ends, and files gathered up to then are still processed.
    for (fs::directory_iterator it(spool_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (::fnmatch(info(kind).pattern, name.c_str(), 0) == 0) files.push_back(it->path());
    }
    if (ec) _log.warning("cannot list the card spool directory [{}]: {}", spool_dir.string(), ec.message());
    // Directory order is unspecified; sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::vector<T> out;
    for (const auto& file : files) {
        // One try per file, so a bad file costs its own record and no other. T is built with its
        // default strict = true, hence a wrong card type also lands here.
        try {
            out.emplace_back(file);
        } catch (const std::exception& e) {
            _log.warning("probably not a KVKd {} file: [{}]: {}", info(kind).dto_type, file.string(), e.what());
        }
    }
    return out;
}

}  // namespace

// Two tags, "KVK-Nummer" and "VKNR", share one attribute; if a file holds both, the later line
// wins. Attribute names used as literals elsewhere here, such as "insuree_number" or
// "valid_until", must stay in step with this table.
const std::map<std::string, std::string, std::less<>>& map_kvkd_tags2dto()
{
    static const std::map<std::string, std::string, std::less<>> m{
        {"Version", "libchipcard_version"},
        {"Datum", "last_read_date"},
        {"Zeit", "last_read_time"},
        {"Lesertyp", "reader_type"},
        {"Kartentyp", "card_type"},
        {"KK-Name", "insurance_company"},
        {"KK-Nummer", "insurance_number"},
        {"KVK-Nummer", "insurance_number_vknr"},
        {"VKNR", "insurance_number_vknr"},
        {"V-Nummer", "insuree_number"},
        {"V-Status", "insuree_status"},
        {"V-Statusergaenzung", "insuree_status_detail"},
        {"V-Status-Erlaeuterung", "insuree_status_comment"},
        {"Titel", "title"},
        {"Vorname", "firstnames"},
        {"Namenszusatz", "name_affix"},
        {"Familienname", "lastnames"},
        {"Geburtsdatum", "dob"},
        {"Strasse", "street"},
        {"Laendercode", "urb_region_code"},
        {"PLZ", "zip"},
        {"Ort", "urb"},
        {"gueltig-seit", "valid_since"},
        {"gueltig-bis", "valid_until"},
        {"Pruefsumme-gueltig", "crc_valid"},
        {"Kommentar", "comment"},
    };
    return m;
}

// The parser does not consult this list; it accepts every tag of the table for either kind.
const std::vector<std::string>& true_kvk_fields()
{
    static const std::vector<std::string> f{
        "insurance_company", "insurance_number", "insurance_number_vknr", "insuree_number", "insuree_status",
        "insuree_status_detail", "insuree_status_comment", "title", "firstnames", "name_affix", "lastnames", "dob",
        "street", "urb_region_code", "zip", "urb", "valid_until"};
    return f;
}

// Compared with the KVK list it lacks insurance_number_vknr, name_affix and urb_region_code, and
// has valid_since in place of valid_until.
const std::vector<std::string>& true_egk_fields()
{
    static const std::vector<std::string> f{
        "insurance_company", "insurance_number", "insuree_number", "insuree_status", "insuree_status_detail",
        "insuree_status_comment", "title", "firstnames", "lastnames", "dob", "street", "zip", "urb", "valid_since"};
    return f;
}

// Works on the text alone, with no file or database access; `filename` serves the messages. Checks
// run line by line first, then the validity field, then the time of the read, so the first failure
// in that order is the one reported.
cCardData parse_card_text(std::string_view bytes, eCardKind kind, bool strict, const std::string& filename)
{
    const cKindInfo& k = info(kind);
    _log.debug("parsing {} data in [{}]", k.dto_type, filename);
    std::string text;
    try {
        // Caught and thrown again to put the file name in front of the message.
        text = qzPersonFiles::decode(bytes, "utf-8");
    } catch (const cFormatError& e) {
        throw cFormatError(fmt::format("card file [{}]: {}", filename, e.what()));
    }
    cCardData data;
    const auto& tags = map_kvkd_tags2dto();
    std::size_t line_no = 0;
    for (std::string_view line : qzPersonFiles::split_lines(text)) {
        ++line_no;
        // The first colon separates tag and value, so "Zeit: 14:05:11" keeps "14:05:11" whole.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            throw cFormatError(fmt::format("card file [{}], line {}: no \"tag: value\"", filename, line_no));
        const std::string tag(qzTools::trim(line.substr(0, colon)));
        const std::string value(qzTools::trim(line.substr(colon + 1)));
        if (tag == "Kartentyp") {
            data.card_type_seen = true;
            if (value != k.card_id_string) {
                _log.warning("parsing wrong card type: found [{}], expected [{}]", value, k.card_id_string);
                if (strict)
                    throw std::invalid_argument(
                        qzI18N::subst("wrong card type: %s, expected %s", {value, std::string(k.card_id_string)}));
                _log.warning("trying to parse anyway");
            }
        }
        // Unknown tags are logged and dropped rather than refused, so additional lines do not make
        // a card unreadable.
        auto it = tags.find(tag);
        if (it == tags.end()) {
            _log.info("unknown KVKd {} file key [{}]", kind == eCardKind::kvk ? "kvk" : "eGK", tag);
            continue;
        }
        // A line that is there must hold a valid date, while a file without the line is accepted
        // and leaves the date of birth empty.
        if (tag == "Geburtsdatum") {
            data.dob = qzPersonFiles::parse_dob(value, "%d%m%Y");
            if (!data.dob)
                throw cFormatError(
                    fmt::format("card file [{}], line {}: date of birth [{}] is not DDMMYYYY", filename, line_no, value));
        }
        // The raw text is kept, for the date of birth too; a repeated tag overwrites the earlier
        // value.
        data.values[it->second] = value;
    }
    check_validity(data, kind, filename);

    auto date = data.values.find("last_read_date");
    auto time = data.values.find("last_read_time");
    // Date and time come on separate lines and are joined for parsing, as in "03.12.2009
    // 14:05:11". Either one missing leaves read_at empty and ends in the error below.
    std::optional<qzDateTime::cLocalTime> read_at;
    if (date != data.values.end() && time != data.values.end())
        read_at = qzDateTime::parse_with_pattern(date->second + " " + time->second, "%d.%m.%Y %H:%M:%S");
    if (!read_at)
        throw cFormatError(fmt::format("card file [{}]: the date and time of the card read are missing or malformed",
                                       filename));
    data.last_read_timestamp =
        qzDateTime::cDateTime::from_local(*read_at, qzDateTime::qzCurrentLocalTimezone().offset);
    if (!data.card_type_seen) _log.warning("no line with card type found, unable to verify: [{}]", filename);
    return data;
}

// The whole text is compared, so "Anna Maria" does not match a row for "Anna". Ordering by pk
// makes the choice repeatable when several rows match.
std::optional<std::string> gender_of_firstnames(const std::string& firstnames)
{
    // Equality, not a pattern: a "%" or "_" on a card is a character.
    auto result = qzPG2::run_ro_queries({qzPG2::cQuery(
        "SELECT gender FROM dem.name_gender_map WHERE lower(name) = lower(%(name)s) ORDER BY pk LIMIT 1",
        qzPG2::cArgs{{"name", firstnames}})});
    if (result.rows->empty()) return std::nullopt;
    return result.rows->front()[0].as_text();
}

// ---- the record --------------------------------------------------------------------

cDTO_card::cDTO_card(const fs::path& filename, bool strict, eCardKind kind) : m_kind(kind), m_filename(filename)
{
    // Not through a symbolic link; the device and inode read are what
    // delete_from_source later insists on.
    qzPersonFiles::cFileIdentity read{};
    const std::string bytes =
        qzPersonFiles::read_file(filename, k_max_card_file_bytes, {.follow_symlinks = false, .identity = &read});
    m_dev = read.dev;
    m_ino = read.ino;
    // Has to come before the value() calls below, which read m_data. If it throws, no record comes
    // into being.
    m_data = parse_card_text(bytes, kind, strict, filename.string());
    firstnames = value("firstnames").value_or("");
    lastnames = value("lastnames").value_or("");
    set_dob(m_data.dob ? cValue(*m_data.dob) : cValue());
    // A first name the map does not know gives no gender: guessing one would
    // file men as women and make the candidate search miss them.
    set_gender(firstnames.empty() ? std::nullopt : gender_of_firstnames(firstnames));
    source = info(kind).dto_type;
}

// An attribute present with an empty value gives an empty string, not nullopt; callers that need
// content test for both.
std::optional<std::string> cDTO_card::value(const std::string& attribute) const
{
    auto it = m_data.values.find(attribute);
    if (it == m_data.values.end()) return std::nullopt;
    return it->second;
}

std::string cDTO_card::external_id_type() const
{
    return info(m_kind).external_id_type;
}

std::string cDTO_card::external_id_comment() const
{
    return info(m_kind).comment;
}

// This text is stored with the insuree number and matched exactly in the candidate search, so
// changing issuer_template would stop earlier imports from being found.
std::string cDTO_card::issuer() const
{
    return qzI18N::subst(issuer_template,
                         {value("insurance_company").value_or(""), value("insurance_number").value_or("")});
}

// Looks in three places: the record's own fields, then the card's attributes, then the base class
// for the rest.
cValue cDTO_card::read_field(const std::string& name) const
{
    if (name == "dto_type") return std::string(info(m_kind).dto_type);
    if (name == "filename") return m_filename ? cValue(m_filename->string()) : cValue();
    if (name == "last_read_timestamp") return m_data.last_read_timestamp;
    // These three live as members set by the constructor. The base class answers for them, giving
    // their current state and, for dob, a date instead of the card's raw digits.
    if (name != "firstnames" && name != "lastnames" && name != "dob") {
        // A known attribute that the file lacked gives null here and does not fall through to the
        // base class.
        for (const auto& [tag, attribute] : map_kvkd_tags2dto()) {
            if (attribute != name) continue;
            auto v = value(name);
            return v ? cValue(*v) : cValue();
        }
    }
    return cDTO_person::read_field(name);
}

// An empty list means nobody was found and creation was not asked for; nullopt means that creating
// the person failed.
std::optional<std::vector<qzPerson::cIdentity>> cDTO_card::get_candidate_identities(bool can_create)
{
    // Passes false whatever the caller wants, because the base class must not create a person
    // before the insuree number has been tried.
    auto candidates = cDTO_person::get_candidate_identities(false).value_or(std::vector<qzPerson::cIdentity>{});
    const auto insuree = value("insuree_number");
    if (insuree && !insuree->empty()) {
        qzPG2::cQuery query(
            "SELECT *, %(label)s::text AS match_type FROM dem.v_basic_person WHERE pk_identity IN ("
            "SELECT pk_identity FROM dem.v_external_ids4identity "
            "WHERE value = %(value)s AND name = %(type)s AND issuer = %(issuer)s) "
            "ORDER BY lastnames, firstnames, dob",
            qzPG2::cArgs{{"label", qzI18N::tr("external patient source (insuree number)")},
                         {"value", *insuree},
                         {"type", external_id_type()},
                         {"issuer", issuer()}});
        auto result = qzPG2::run_ro_queries({query}, {.get_col_idx = true});
        // insert().second is false for an ID already listed, so a person found by both searches
        // keeps the place from the first one.
        std::set<std::int64_t> known;
        for (const auto& c : candidates) known.insert(c.ID());
        for (auto& person : qzBusinessDBObject::objects_from_rows<qzPerson::cIdentity>(result, "pk_identity"))
            if (known.insert(person.ID()).second) candidates.push_back(std::move(person));
    }
    if (!candidates.empty() || !can_create) return candidates;
    auto created = import_into_database();
    if (!created) return std::nullopt;
    return std::vector<qzPerson::cIdentity>{std::move(*created)};
}

// The number is added before the address is looked at, so a card with an incomplete address still
// contributes its number.
void cDTO_card::import_extra_data(qzPerson::cIdentity& identity)
{
    if (const auto insuree = value("insuree_number"); insuree && !insuree->empty())
        identity.add_external_id(external_id_type(), *insuree,
                                 {.issuer = issuer(), .comment = external_id_comment()});
    const auto street_line = value("street");
    const auto zip = value("zip");
    const auto urb = value("urb");
    if (!street_line || street_line->empty() || !zip || zip->empty() || !urb || urb->empty()) {
        _log.info("card file [{}] holds no complete address", m_filename ? m_filename->string() : "");
        return;
    }
    auto [street, number] = qzPersonFiles::split_street(*street_line);
    // An address needs a house number; "?" keeps the rest of the address
    // rather than losing it, as the other person files do.
    identity.link_address({.country_code = "DE", .state_code = "??", .urb = *urb, .postcode = *zip,
                           .street = street, .number = number.value_or("?")});
}

// Callers can tell the outcome from filename(): it is empty after success and unchanged after a
// failure. A second call after success does nothing.
void cDTO_card::delete_from_source()
{
    if (!m_filename) return;
    const std::string path = m_filename->string();
    struct stat st {};
    // lstat examines the path itself; stat would follow a link and report on its target.
    if (::lstat(path.c_str(), &st) != 0) {
        _log.error("cannot delete kvkd file [{}]: {}", path, std::strerror(errno));
        return;
    }
    // Device and inode together identify a file, so another file under the same name differs here
    // even if its content is equal.
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || st.st_dev != m_dev || st.st_ino != m_ino) {
        _log.error("cannot delete kvkd file [{}]: it is no longer the file that was read", path);
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        _log.error("cannot delete kvkd file [{}]: {}", path, std::strerror(errno));
        return;
    }
    m_filename.reset();
}

// ---- the spool directory ------------------------------------------------------------------

std::vector<cDTO_KVK> get_available_kvks_as_dtos(const fs::path& spool_dir)
{
    return available<cDTO_KVK>(spool_dir, eCardKind::kvk);
}

std::vector<cDTO_eGK> get_available_egks_as_dtos(const fs::path& spool_dir)
{
    return available<cDTO_eGK>(spool_dir, eCardKind::egk);
}

// The records are moved to the heap so that both types fit one list through their common base.
std::vector<std::unique_ptr<cDTO_card>> get_available_cards_as_dtos(const fs::path& spool_dir)
{
    std::vector<std::unique_ptr<cDTO_card>> out;
    for (auto& dto : get_available_kvks_as_dtos(spool_dir)) out.push_back(std::make_unique<cDTO_KVK>(std::move(dto)));
    for (auto& dto : get_available_egks_as_dtos(spool_dir)) out.push_back(std::make_unique<cDTO_eGK>(std::move(dto)));
    return out;
}

}  // namespace qzKVK
