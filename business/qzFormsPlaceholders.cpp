// The placeholders of form templates, filled from one patient's data; those
// that need the user ask the dialogs the caller gave.

#include "qzForms.hpp"
#include "qzFormTables.hpp"

#include "qzAllergy.hpp"
#include "qzClinNarrative.hpp"
#include "qzDateTime.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMedication.hpp"
#include "qzPerson.hpp"
#include "qzTools.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace qzForms {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

// Turns placeholder strings into values for one patient, read from the database by the patient's
// key or asked of the user through the dialogs. Control enters at value_of, which strips the "$<"
// and ">$", recognises one of three layouts (a plain name, name::::length, name::data::length) and
// passes on to simple() or variant(). Both return a text with a flag saying whether it is LaTeX
// already, or nothing when there is no value. Exceptions become invalid() in the two layouts with
// parts, while those of a plain name leave value_of.
const qzLog2::cLogger _log("qz.forms");

bool contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The whole text must be a decimal integer: "12a", " 5", "+5" and an empty text give no value, as
// does a number too large for 64 bits. "-3" is accepted, since cut_text gives negative lengths a
// meaning.
std::optional<std::int64_t> parse_length(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Empty parts are kept and there is at least one part even for an empty text, so callers may read
// parts[0] unchecked. "a////b" split at "//" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, const std::string& sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0, pos;
    while ((pos = text.find(sep, start)) != std::string::npos) {
        parts.push_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

std::string format_date(const std::optional<qzDateTime::cDateTime>& date, const std::string& format)
{
    // A missing date is a failure rather than an empty text, so a form does not silently show a
    // blank where a date belongs.
    if (!date) throw std::runtime_error("no date");
    return qzDateTime::pydt_strftime(*date, {.format = format});
}

cPlaceholderValue text(std::string t)
{
    return {.text = std::move(t), .is_latex = false};
}

// The categories of a category part: each character one category, a blank
// the administrative one; empty: all of them.
std::vector<std::optional<std::string>> categories_of(const std::string& part)
{
    const std::string letters = part.empty() ? std::string("soap ") : part;
    std::vector<std::optional<std::string>> out;
    for (char c : letters) {
        std::optional<std::string> cat = c == ' ' ? std::nullopt : std::optional<std::string>(std::string(1, c));
        // A repeated letter counts once, at its first place: "sos " gives s, o and the
        // administrative category, which is an entry without a value.
        if (std::find(out.begin(), out.end(), cat) == out.end()) out.push_back(cat);
    }
    return out;
}

// A template with exactly one "%s" and no named fields, filled literally.
std::string fill_single(const std::string& tmpl, const std::string& value)
{
    const auto at = tmpl.find("%s");
    // "%(" is refused because this function knows no field names; such a template belongs to
    // format_template.
    if (at == std::string::npos || tmpl.find("%s", at + 2) != std::string::npos || tmpl.find("%(") != std::string::npos)
        throw std::invalid_argument("the template needs exactly one %s and no named fields");
    // The value is put in by concatenation, so percent signs inside a note are not read as
    // template text.
    return tmpl.substr(0, at) + value + tmpl.substr(at + 2);
}

// A table's LaTeX for the patient; a table nobody installed fails its
// placeholder.
std::string table_of(const cFormTables::cTable& table, const std::string& name, std::int64_t pk_patient)
{
    if (!table) throw std::logic_error(subst("no table installed for the placeholder [%s]", {name}));
    return table(pk_patient);
}

// A text form of a journal entry as a whole.
std::string journal_row_text(const qzClinNarrative::cJournalEntry& e)
{
    const std::string cat = e.soap_cat();
    return e.date() + " " + (cat.empty() ? std::string("-") : cat) + ": " + e.narrative().value_or("");
}


}  // namespace

std::string cut_text(std::string_view text, std::int64_t n)
{
    // Code points, so that a cut never splits a character.
    std::vector<std::size_t> starts;
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx. Skipping them
    // leaves in starts the byte offset of each character, so its size is the number of characters.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    const auto count = static_cast<std::int64_t>(starts.size());
    // A negative length drops characters from the end: of 5 characters, 3 keeps 3, -2 keeps 5 - 2
    // = 3, and -9 keeps none rather than a negative number.
    std::int64_t keep = n >= 0 ? std::min(n, count) : std::max<std::int64_t>(0, count + n);
    // This return also guards the index below: starts[keep], the offset of the first character
    // dropped, exists only while keep is less than count.
    if (keep >= count) return std::string(text);
    return std::string(text.substr(0, starts[static_cast<std::size_t>(keep)]));
}

// One pass from left to right: "%%" becomes "%", "%(key)s" becomes the record's value, and
// everything else is copied. Values go straight to the output and are not scanned again, so a "%("
// inside the patient's data stays as it is. An unknown key throws out_of_range, which journal()
// catches to list the valid keys.
std::string format_template(std::string_view tmpl, const qzPG2::cRow& record)
{
    std::string out;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '(') {
            // A key runs up to the next ")s". When none follows, the "%(" falls through and is
            // copied literally.
            auto close = tmpl.find(")s", i + 2);
            if (close != std::string_view::npos) {
                std::string key(tmpl.substr(i + 2, close - i - 2));
                if (!record.has_column(key)) throw std::out_of_range("invalid key in template: " + key);
                out += record[key].text_or_empty();
                // Left on the closing "s", so that the loop's own step moves to the character
                // after the field.
                i = close + 1;
                continue;
            }
        }
        out.push_back(tmpl[i]);
    }
    return out;
}

// The dialogs may be null, as for filling without a user: picked_notes then gives no value, and
// other placeholders that need the user fail through the exception of dialogs().
cPatientPlaceholders::cPatientPlaceholders(std::int64_t pk_patient, cPlaceholderDialogs* dialogs)
    : m_pk_patient(pk_patient), m_dialogs(dialogs)
{
}

// These names work without data, alone or with "::::" and a length. value_of hands on only what is
// listed, so a new name needs both an entry here and a branch in simple(). "soap_admin" is absent
// on purpose of the layout: value_of accepts it only together with a length.
const std::vector<std::string>& cPatientPlaceholders::known_placeholders()
{
    static const std::vector<std::string> names{
        "lastname", "firstname", "title",  "date_of_birth",  "progress_notes",   "soap",         "soap_s",
        "soap_o",   "soap_a",    "soap_p", "client_version", "current_provider", "allergy_state"};
    return names;
}

// These names take data after "::". value_of refuses others before it calls variant(), so a new
// branch there also needs its name here. Names such as "soap" and "date_of_birth" stand in both
// lists, and the layout decides which meaning applies.
const std::vector<std::string>& cPatientPlaceholders::known_variant_placeholders()
{
    static const std::vector<std::string> names{
        "soap",         "progress_notes", "soap_for_encounters", "emr_journal",  "date_of_birth",
        "today",        "name",           "gender_mapper",       "adr_street",   "adr_number",
        "adr_location", "adr_postcode",   "allergies",           "allergy_list", "current_meds",
        "current_meds_table", "current_meds_notes", "lab_table", "latest_vaccs_table", "problems",
        "tex_escape",   "free_text"};
    return names;
}

cPlaceholderDialogs& cPatientPlaceholders::dialogs()
{
    // An exception rather than an empty value: it unwinds out of variant(), and value_of turns it
    // into an invalid placeholder.
    if (m_dialogs == nullptr) throw std::logic_error("this placeholder needs the user, and nobody asks");
    return *m_dialogs;
}

std::optional<cPlaceholderValue> cPatientPlaceholders::picked_notes(const std::string& categories,
                                                                    const std::string& tmpl, bool admin_only)
{
    if (m_dialogs == nullptr) {
        _log.warning("nobody picks the notes for a placeholder of patient [{}]", m_pk_patient);
        return std::nullopt;
    }
    // Checked before the user is asked: a template that cannot take a note
    // fails at once.
    (void)fill_single(tmpl, {});
    // For administrative notes the categories argument is ignored, and the dialog gets the single
    // category without a value.
    const auto cats = admin_only ? std::vector<std::optional<std::string>>{std::nullopt} : categories_of(categories);
    std::vector<std::string> lines;
    // Each picked note is put through the template on its own and becomes one entry of the list.
    // Picking nothing gives an empty text, which is a value, not a failure.
    for (const auto& note : dialogs().pick_notes(cats)) lines.push_back(fill_single(tmpl, note));
    return text(join(lines, "\n"));
}

std::optional<cPlaceholderValue> cPatientPlaceholders::journal(const std::string& data)
{
    // The data reads categories//template//line length//weeks//tex. With
    // "so//%(narrative)s//80//4//tex" the journal holds categories s and o, one narrative per
    // entry cut to 80 characters, a time range of 4 * 7 = 28, and escaped fields.
    auto parts = split(data, "//");
    // Parts left out at the end become empty ones, so the fixed indexes below are valid even for
    // empty data.
    parts.resize(std::max<std::size_t>(parts.size(), 5));
    const std::string tmpl = parts[1].empty() ? std::string("%s") : parts[1];
    // A length that is missing or not a number falls back to 9999, while such a weeks part leaves
    // the time range unset.
    const std::int64_t line_length = parse_length(parts[2]).value_or(9999);
    const auto weeks = parse_length(parts[3]);
    const bool tex = parts[4] == "tex";

    std::vector<qzClinNarrative::cSoapCat> cats;
    for (const auto& c : categories_of(parts[0])) cats.push_back(c);
    qzClinNarrative::cJournalFilter filter{.patient = m_pk_patient, .soap_cats = cats};
    if (weeks) filter.time_range = *weeks * 7;
    const auto entries = qzClinNarrative::get_as_journal(filter);

    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        qzPG2::cRow r = entry.row();
        if (tex) {
            // The fields escaped, the template (the form's own text) as it is.
            std::vector<cValue> values;
            for (std::size_t i = 0; i < r.size(); ++i) {
                const cValue& v = r[i];
                // Only string values are escaped; numbers, dates and nulls keep their type. The
                // rebuilt row reuses the old column index, so values must stay in their order for
                // the names to match.
                values.push_back(v.get_if<std::string>() ? cValue(qzTools::tex_escape_string(v.as_text())) : v);
            }
            r = qzPG2::cRow(std::move(values), r.index());
        }
        std::string line;
        // "%s" alone, also the default, stands for the whole entry in a fixed form.
        // format_template could not fill it, as it knows named fields only.
        if (tmpl == "%s") {
            line = journal_row_text(qzClinNarrative::cJournalEntry(r));
        } else {
            try {
                // The template names the entry's fields.
                line = format_template(tmpl, r);
            } catch (const std::out_of_range&) {
                std::vector<std::string> keys;
                for (const auto& key : r.index().names_by_position()) keys.push_back(key);
                // The message replaces the whole journal, including lines already built, and
                // counts as a normal value that appears in the form. The template is checked only
                // while an entry is formatted, so an empty journal reports no wrong key.
                return text(subst("invalid key in template [%s], valid keys: %s]", {tmpl, join(keys, ", ")}));
            }
        }
        // This limit applies to each entry; a length at the end of the placeholder is applied
        // later by value_of to the joined text.
        lines.push_back(cut_text(line, line_length));
    }
    return cPlaceholderValue{.text = join(lines, "\n"), .is_latex = tex};
}

qzPerson::cIdentity cPatientPlaceholders::person()
{
    // The identity is loaded afresh on each call, and a key without a patient throws, so callers
    // can use the result without a check.
    auto found = qzPerson::cIdentity::load(m_pk_patient);
    if (!found) throw std::runtime_error(subst("no patient [%s]", {std::to_string(m_pk_patient)}));
    return std::move(*found);
}

std::optional<cPlaceholderValue> cPatientPlaceholders::invalid(const std::string& placeholder) const
{
    // Normally an unusable placeholder has no value, and the caller decides what that means. With
    // debug set, a visible message takes its place in the form.
    if (!debug) return std::nullopt;
    return text(subst(tr("invalid placeholder [%s]"), {placeholder}));
}

std::optional<cPlaceholderValue> cPatientPlaceholders::value_of(const std::string& placeholder)
{
    _log.debug("replacing [{}]", placeholder);
    std::string body = placeholder;
    // The delimiters are optional, so a bare "lastname" works as well as "$<lastname>$". An
    // opening one without its closing one is invalid.
    if (body.starts_with("$<")) {
        body.erase(0, 2);
        if (!body.ends_with(">$")) return invalid(placeholder);
        body.erase(body.size() - 2);
    }

    if (contains(known_placeholders(), body)) return simple(body);

    // Tested before the split at "::", because "::::" contains that separator twice: "soap::::20"
    // would otherwise arrive as the variant "soap" with empty data. "lastname::::3" gives the
    // first three characters of the last name.
    if (auto cut = body.find("::::"); cut != std::string::npos) {
        const std::string name = body.substr(0, cut);
        auto n = parse_length(std::string_view(body).substr(cut + 4));
        // A bad length makes the placeholder invalid here, while the "::" layout below drops the
        // length and keeps the full value.
        if ((!contains(known_placeholders(), name) && name != "soap_admin") || !n) {
            _log.error("placeholder handling error: {}", placeholder);
            return invalid(placeholder);
        }
        try {
            auto v = name == "soap_admin" ? picked_notes({}, "%s", true) : simple(name);
            if (!v) return invalid(placeholder);
            v->text = cut_text(v->text, *n);
            return v;
        } catch (const std::exception& e) {
            _log.error("placeholder handling error: {}: {}", placeholder, e.what());
            return invalid(placeholder);
        }
    }

    auto parts = split(body, "::");
    if (parts.size() == 1) return invalid(placeholder);
    // At most name, data and length: data containing "::" would give more parts and is refused,
    // which is why its own parts are separated by "//".
    if (parts.size() > 3) {
        _log.warning("invalid placeholder layout: {}", placeholder);
        return invalid(placeholder);
    }
    std::optional<std::int64_t> n;
    if (parts.size() == 3) {
        // With "today::%Y::abc" the length is logged and dropped, and the year appears uncut.
        n = parse_length(parts[2]);
        if (!n) _log.warning("placeholder length definition error: {}, discarding length: >{}<", placeholder, parts[2]);
    }
    if (!contains(known_variant_placeholders(), parts[0])) {
        _log.warning("no handler <_get_variant_{}> for placeholder {}", parts[0], placeholder);
        return invalid(placeholder);
    }
    try {
        auto v = variant(parts[0], parts[1]);
        if (!v) return invalid(placeholder);
        // The cut comes last and works on the finished text, LaTeX included, so a length on a
        // table or escaped value counts its markup too.
        if (n) v->text = cut_text(v->text, *n);
        return v;
    } catch (const std::exception& e) {
        _log.error("placeholder handling error: {}: {}", placeholder, e.what());
        return invalid(placeholder);
    }
}

// Failures here reach the caller (the engine puts its error text in).
std::optional<cPlaceholderValue> cPatientPlaceholders::simple(const std::string& name)
{
    if (name == "client_version") return text(client_version.empty() ? "qzPlaceholderHandler" : client_version);
    if (name == "soap" || name == "progress_notes") return picked_notes({}, "%s");
    // Six characters means "soap_" plus one category letter, so "soap_a" asks for category a.
    if (name.starts_with("soap_") && name.size() == 6) return picked_notes(name.substr(5), "%s");
    if (name == "current_provider") {
        // The provider is found by the database account of the connection, not by anything in the
        // patient's record. An account without a staff row throws below.
        auto result = qzPG2::run_ro_queries(
            {cQuery("SELECT title, firstnames, lastnames, gender FROM dem.v_staff WHERE db_user = CURRENT_USER")});
        if (result.rows->empty()) throw std::runtime_error("no staff member for the database account");
        const auto& r = result.rows->front();
        std::string first = r[1].text_or_empty();
        // With title "Dr.", first name "Jane" and last name "Doe" the result is "Dr. J. Doe".
        // Without a title the salutation for the gender takes its place; without a first name the
        // initial and its blank are left out. cut_text takes a whole character, so an accented
        // first letter stays intact.
        std::string initial = first.empty() ? std::string() : cut_text(first, 1) + ".";
        std::string out = r[0].text_or_empty();
        if (out.empty()) out = qzPerson::map_gender2salutation(r[3].text_or_empty());
        if (!out.empty()) out += " ";
        return text(out + initial + (initial.empty() ? "" : " ") + r[2].text_or_empty());
    }
    if (name == "allergy_state") {
        const auto state = qzAllergy::get_allergy_state(m_pk_patient);
        // An unrecorded state is a value of its own, so the form says that it is unknown instead
        // of staying blank.
        if (!state) return text(tr("unknown allergy state"));
        std::string out = state->state_string();
        if (const auto confirmed = state->last_confirmed())
            out += " (" + format_date(*confirmed, "%Y %B %d") + ")";
        return text(out);
    }
    // Loaded only now, so that the branches above need no identity. The fields below print nothing
    // when unset, except the date of birth, which throws.
    const auto p = person();
    if (name == "lastname") return text(p.lastnames().value_or(""));
    if (name == "firstname") return text(p.firstnames().value_or(""));
    if (name == "title") return text(p.title().value_or(""));
    if (name == "date_of_birth") return text(format_date(p.dob(), "%x"));
    return std::nullopt;
}

std::optional<cPlaceholderValue> cPatientPlaceholders::variant(const std::string& name, const std::string& data)
{
    // The data itself is the text to escape. Setting is_latex marks the result as LaTeX already,
    // so that it need not be escaped a second time.
    if (name == "tex_escape") return cPlaceholderValue{.text = qzTools::tex_escape_string(data), .is_latex = true};
    if (name == "soap" || name == "progress_notes") {
        auto parts = split(data, "//");
        // The data is categories//template: "sap//- %s" offers categories s, a and p and puts "- "
        // before each note. A missing or empty template means the bare note.
        return picked_notes(parts[0], parts.size() > 1 && !parts[1].empty() ? parts[1] : std::string("%s"));
    }
    if (name == "soap_for_encounters") {
        auto parts = split(data, "//");
        qzEMRStructItems::cLatexFormatOptions options;
        // An empty category part: no restriction.
        options.soap_cats = parts[0].empty() ? std::string("soap ") : parts[0];
        if (parts.size() > 1 && !parts[1].empty()) options.date_format = parts[1];
        options.soap_order = "soap_rank, date";
        std::string out;
        // The encounters' LaTeX is strung together in the order the dialog returns them, with no
        // separator added. Without dialogs this throws before anything is loaded.
        for (auto pk : dialogs().pick_encounters()) out += qzEMRStructItems::cEncounter::load_existing(pk).format_latex(options);
        return cPlaceholderValue{.text = std::move(out), .is_latex = true};
    }
    if (name == "emr_journal") return journal(data);
    if (name == "free_text") {
        auto parts = split(data, "//");
        // Exactly two parts, so the message shown to the user cannot itself contain "//".
        if (parts.size() != 2) throw std::invalid_argument("free_text needs format//message");
        auto typed = dialogs().free_text(parts[1]);
        // Cancelling is not a failure: this sentence becomes the value.
        if (!typed) return text(tr("Text input cancelled by user."));
        std::string t(qzTools::trim(typed->text));
        // Checked before the format, because escaping text that the user wrote as LaTeX would turn
        // its commands into printed characters.
        if (typed->user_formatted) return cPlaceholderValue{.text = std::move(t), .is_latex = true};
        if (parts[0] == "tex") return cPlaceholderValue{.text = qzTools::tex_escape_string(t), .is_latex = true};
        return text(std::move(t));
    }
    // The lists of the record are read by the patient's key: the values are
    // filled on a worker, which never looks at who is active meanwhile.
    if (name == "current_meds" || name == "problems") {
        // The data is the template for one line, filled from each row's columns. A wrong key
        // throws and makes the whole placeholder invalid, unlike in journal(), which names the
        // valid keys. Without rows the result is an empty text.
        std::vector<std::string> lines;
        if (name == "current_meds") {
            for (const auto& intake : qzMedication::get_patient_intakes(
                     m_pk_patient,
                     {.include_inactive = false, .include_unapproved = false, .order_by = "brand, substance"}))
                lines.push_back(format_template(data, intake.payload()));
        } else {
            for (const auto& problem : qzEMRStructItems::get_problems_of_patient({.pk_patient = m_pk_patient}))
                lines.push_back(format_template(data, problem.row()));
        }
        return text(join(lines, "\n"));
    }
    if (name == "lab_table") {
        // The grid is LaTeX of its own (its values escaped by the grid).
        auto options = split(data, "//");
        // "latex" must be one of the "//" parts. Any other style gives this message as an ordinary
        // value, so it shows up in the form.
        if (!contains(options, "latex")) return text(subst("unknown test results table formatting style [%s]", {data}));
        return cPlaceholderValue{.text = table_of(form_tables().test_results, name, m_pk_patient), .is_latex = true};
    }
    if (name == "current_meds_table" || name == "current_meds_notes" || name == "latest_vaccs_table") {
        static const std::map<std::string, std::string> unknown{
            {"current_meds_table", "unknown current medication table formatting style"},
            {"current_meds_notes", "unknown current medication notes formatting style"},
            {"latest_vaccs_table", "unknown vaccinations table formatting style [%s]"}};
        if (!contains(split(data, "//"), "latex")) return text(subst(unknown.at(name), {data}));
        // Kept in a local variable because table below is a reference into it, which must stay
        // valid until table_of has run.
        const auto tables = form_tables();
        const auto& table = name == "current_meds_table"   ? tables.medication_list
                            : name == "current_meds_notes" ? tables.medication_notes
                                                           : tables.latest_vaccinations;
        return cPlaceholderValue{.text = table_of(table, name, m_pk_patient), .is_latex = true};
    }
    if (name == "today") {
        // Before the date module is initialised the time is taken in UTC with offset 0, so around
        // midnight the day can differ from the local one.
        auto now = qzDateTime::is_initialised() ? qzDateTime::pydt_now_here()
                                                : qzDateTime::cDateTime{qzDateTime::utc_now(), std::chrono::seconds(0)};
        return text(qzDateTime::pydt_strftime(now, {.format = data}));
    }
    if (name == "gender_mapper") {
        // The data is male//female//other: "Mr//Ms//Mx" gives "Mr" for m, "Ms" for f and "Mx" for
        // any other or missing gender.
        auto parts = split(data, "//");
        if (parts.size() < 2) return text(subst("invalid gender mapping layout: [%s]", {data}));
        // Only the first two separators count, so the third text may contain "//": "a//b//c//d"
        // leaves "c//d" for the last case.
        if (parts.size() > 3) parts = {parts[0], parts[1], join({parts.begin() + 2, parts.end()}, "//")};
        if (parts.size() == 2) parts.push_back("<unkown gender>");
        const std::string g = person().gender().value_or("");
        return text(g == "m" ? parts[0] : g == "f" ? parts[1] : parts[2]);
    }
    if (name.starts_with("adr_")) {
        static const std::map<std::string, std::pair<std::string, std::string>> fields{
            {"adr_street", {"street", "no street for address type [%s]"}},
            {"adr_number", {"number", "no number for address type [%s]"}},
            {"adr_location", {"urb", "no location for address type [%s]"}},
            {"adr_postcode", {"postcode", "no postcode for address type [%s]"}}};
        // at() throws for a name outside the map; value_of lets only the four listed "adr_" names
        // come this far.
        const auto& [column, missing] = fields.at(name);
        // The data is the address type. When the patient has several addresses of that type, the
        // order by link key makes the choice stable, so street, number, location and postcode come
        // from the same address.
        auto result = qzPG2::run_ro_queries(
            {cQuery("SELECT * FROM dem.v_pat_addresses WHERE pk_identity = %(pat)s AND address_type = %(type)s "
                    "ORDER BY pk_lnk_person_org_address LIMIT 1",
                    cArgs{{"pat", m_pk_patient}, {"type", data}})},
            {.get_col_idx = true});
        // A missing address and an empty column are treated alike: the message naming the type
        // becomes the value.
        if (result.rows->empty() || (*result.rows)[0][column].is_null()) return text(subst(missing, {data}));
        return text((*result.rows)[0][column].to_text());
    }
    // The allergy branches below also pass through here, so they fail for a patient that cannot be
    // loaded before their query is run.
    const auto p = person();
    if (name == "date_of_birth") return text(format_date(p.dob(), data));
    if (name == "name") {
        const std::string nick = p.preferred().value_or("");
        std::vector<cValue> values{cValue(p.title().value_or("")), cValue(p.firstnames().value_or("")),
                                   cValue(p.lastnames().value_or("")),
                                   cValue(nick.empty() ? std::string(" ") : " \"" + nick + "\" ")};
        // The names must stand in the order of the values above, since the index ties them
        // together by position.
        auto idx = qzPG2::cColIndex::from_column_names({"title", "firstnames", "lastnames", "preferred"});
        return text(format_template(data, qzPG2::cRow(std::move(values), std::move(idx))));
    }
    if (name == "allergies" || name == "allergy_list") {
        // "allergies" takes the whole data as its line template and joins with line breaks.
        // "allergy_list" brings its separator: "%(descriptor)s//, " gives a list on one line.
        std::string tmpl = data, sep = "\n";
        if (name == "allergy_list") {
            auto parts = split(data, "//");
            if (parts.size() != 2) throw std::invalid_argument("allergy_list needs template//separator");
            tmpl = parts[0];
            sep = parts[1];
        }
        auto result = qzPG2::run_ro_queries(
            {cQuery("SELECT * FROM clin.v_pat_allergies WHERE pk_patient = %(pat)s ORDER BY descriptor",
                    cArgs{{"pat", m_pk_patient}})},
            {.get_col_idx = true});
        std::vector<std::string> lines;
        for (const auto& r : *result.rows) lines.push_back(format_template(tmpl, r));
        return text(join(lines, sep));
    }
    return std::nullopt;
}

}  // namespace qzForms
