// Encounters and encounter types (module qzEMRStructItems).

#include "qzEMRStructItems.hpp"

#include "qzClinNarrative.hpp"
#include "qzEMRStructItemsText.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Once.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"
#include "qzUtf8.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace qzEMRStructItems {

using qzBusinessDBObject::cClassInfo;
using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cNamedArgs;
using qzPG2::cQueries;
using qzPG2::cQuery;
using qzValue::cValue;
using namespace detail;

namespace {

const qzLog2::cLogger _log("qz.emr");

// Wraps the query in SELECT EXISTS, so exactly one row with one boolean comes back even when
// nothing matches, and the first cell can be read without a check. The text passed in must be a
// complete SELECT that can stand inside parentheses.
bool exists_query(const std::string& sql, const cArgs& args)
{
    auto r = qzPG2::run_ro_queries({cQuery("SELECT EXISTS (" + sql + ")", args)});
    return (*r.rows)[0][0].as_bool();
}

// Cuts a time to the minute. same_payload() relies on this to ignore seconds, and format_soap()
// uses it to stamp notes.
std::string minute_text(const cValue& v)
{
    return format_time(v, "%Y-%m-%d %H:%M");
}

std::string time_text(const qzDateTime::cDateTime& t, const std::string& format)
{
    return format_time(cValue(t), format);
}

// For times without a zone, such as started_original_tz, which the database has already shifted to
// the zone of the encounter. time_text() is the counterpart for real points in time.
std::string wall_text(const qzValue::cNaiveDateTime& t, const std::string& format)
{
    return format_wall_time(cValue(t), format);
}

}  // namespace

// ---- cEncounter ------------------------------------------------------------------

std::optional<cValue> cEncounter::get_patient() const
{
    return cValue(pk_patient());
}

std::vector<cEncounter> get_encounters_of_patient(std::int64_t pk_patient)
{
    // The key as second sort column keeps encounters with the same start in a stable order.
    return cEncounter::from_result(qzPG2::run_ro_queries(
        {cQuery(cEncounter::statements().select + " WHERE pk_patient = %(pat)s ORDER BY started, pk_encounter",
                cArgs{{"pat", pk_patient}})}));
}

bool cEncounter::has_narrative() const
{
    // Looks at items of any kind, not just notes; has_soap_narrative() is the narrower question.
    return exists_query("SELECT 1 FROM clin.v_pat_items WHERE pk_patient = %(pat)s AND pk_encounter = %(enc)s",
                        cArgs{{"pat", pk_patient()}, {"enc", pk()}});
}

bool cEncounter::has_documents() const
{
    // Documents come with their own schema file.
    if (!relation_exists("blobs.v_doc_med")) return false;
    return exists_query("SELECT 1 FROM blobs.v_doc_med WHERE pk_patient = %(pat)s AND pk_encounter = %(enc)s",
                        cArgs{{"pat", pk_patient()}, {"enc", pk()}});
}

bool cEncounter::has_clinical_data() const
{
    // The document query runs only when no clinical item was found.
    return has_narrative() || has_documents();
}

// Splits the letters into a list of categories and a flag for notes without category, then builds
// one condition from both. "Sx " gives the list ('s') plus the flag: the case is folded, the
// unknown "x" is dropped and the blank sets the flag.
bool cEncounter::has_soap_narrative(const std::string& soap_cats) const
{
    qzValue::cTuple cats;
    bool administrative = false;
    for (char c : soap_cats) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which bytes of non-ASCII text can have where char is signed.
        const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (l == 's' || l == 'o' || l == 'a' || l == 'p')
            cats.items.emplace_back(std::string(1, l));
        else if (l == ' ')
            administrative = true;
    }
    // Without a usable letter or blank the answer is no, and no query is run. This also guarantees
    // that `parts` below holds one or two conditions, which the indexing there depends on.
    if (cats.items.empty() && !administrative) return false;
    cNamedArgs args{{"enc", pk()}};
    std::vector<std::string> parts;
    if (!cats.items.empty()) {
        parts.emplace_back("soap_cat IN %(cats)s");
        args["cats"] = cValue(std::move(cats));
    }
    if (administrative) parts.emplace_back("soap_cat IS NULL");
    // The parentheses matter because AND binds tighter than OR in SQL. Without them, "soap_cat IS
    // NULL" would match notes of other encounters too.
    std::string cond = parts.size() == 1 ? parts[0] : "(" + parts[0] + " OR " + parts[1] + ")";
    return exists_query("SELECT 1 FROM clin.clin_narrative WHERE fk_encounter = %(enc)s AND " + cond, cArgs(args));
}

std::optional<std::string> cEncounter::get_latest_soap(const std::optional<std::string>& soap_cat,
                                                       std::int64_t episode) const
{
    // IS NOT DISTINCT FROM lets a none category find the notes without category, where "=" would
    // match nothing. Only the argument is lowercased, not the stored category. Of notes with the
    // same clinical time, the one with the higher key counts as the newest.
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT narrative FROM clin.clin_narrative WHERE fk_encounter = %(enc)s AND fk_episode = %(epi)s "
                "AND soap_cat IS NOT DISTINCT FROM lower(%(cat)s::text) ORDER BY clin_when DESC, pk DESC LIMIT 1",
                cArgs{{"enc", pk()}, {"epi", episode}, {"cat", soap_cat ? cValue(*soap_cat) : cValue()}})});
    if (!r.rows || r.rows->empty() || (*r.rows)[0][0].is_null()) return std::nullopt;
    return (*r.rows)[0][0].as_text();
}

std::vector<cEpisode> cEncounter::get_episodes(const std::vector<std::int64_t>& exclude) const
{
    // Collects episode keys first from the clinical items and, where the table exists, from
    // documents. UNION and the IN test make an episode appear once, however many items it has
    // here.
    std::string sources = "SELECT fk_episode FROM clin.clin_root_item WHERE fk_encounter = %(enc)s";
    if (relation_exists("blobs.doc_med"))
        sources += " UNION SELECT fk_episode FROM blobs.doc_med WHERE fk_encounter = %(enc)s";
    cNamedArgs args{{"enc", pk()}};
    std::string sql = cEpisode::statements().select + " WHERE pk_episode IN (" + sources + ")";
    // The condition is added only for a non-empty list, since an empty IN list is a syntax error
    // in PostgreSQL.
    if (!exclude.empty()) {
        sql += " AND pk_episode NOT IN %(exclude)s";
        args["exclude"] = keys_tuple(exclude);
    }
    return cEpisode::from_result(qzPG2::run_ro_queries({cQuery(sql + " ORDER BY pk_episode", cArgs(args))}));
}

bool cEncounter::transfer_clinical_data(std::int64_t source_episode, std::int64_t target_episode)
{
    // Moving items onto the same episode would change nothing, so it counts as done without a
    // write.
    if (source_episode == target_episode) return true;
    qzPG2::run_rw_queries({cQuery("UPDATE clin.clin_root_item SET fk_episode = %(target)s "
                                  "WHERE fk_encounter = %(enc)s AND fk_episode = %(source)s",
                                  cArgs{{"target", target_episode}, {"enc", pk()}, {"source", source_episode}})});
    // The update did not go through the record's own save, so the row is read again afterwards.
    refetch_payload();
    return true;
}

// Compares five fields by value and the two times by minute, stopping at the first difference and
// logging it. Fields are looked up by name in the other payload, so `other` must have these
// encounter columns. Modification data, row version and the original-zone times are left out.
bool cEncounter::same_payload(const qzBusinessDBObject::cBusinessDBObject& other) const
{
    const auto& mine = payload();
    const auto& theirs = other.payload();
    for (const char* field : {"pk_location", "pk_type", "pk_patient", "reason_for_encounter",
                              "assessment_of_encounter"}) {
        if (!(mine[field] == theirs[field])) {
            _log.debug("{} mismatch: [{}] vs [{}]", field, mine[field].to_text(), theirs[field].to_text());
            return false;
        }
    }
    for (const char* field : {"started", "last_affirmed"}) {
        const cValue& a = mine[field];
        const cValue& b = theirs[field];
        if (a.is_null() && b.is_null()) continue;
        // The null test comes first, so a single missing time is a mismatch before any text is
        // compared. 10:15:05 and 10:15:50 count as equal, while 10:15:59 and 10:16:00 differ
        // although they are only a second apart.
        if (a.is_null() != b.is_null() || minute_text(a) != minute_text(b)) {
            _log.debug("{} mismatch: [{}] vs [{}]", field, a.to_text(), b.to_text());
            return false;
        }
    }
    return true;
}

// Fetches the notes of all categories with one query, then walks them once per letter, so sections
// follow the order of `soap_cats` and notes keep the query's order within a section. Letters are
// compared as given, without the case folding that has_soap_narrative() does.
std::vector<std::string> cEncounter::format_soap(const std::optional<std::vector<std::int64_t>>& episodes,
                                                 std::size_t left_margin, const std::string& soap_cats,
                                                 const std::optional<std::vector<std::int64_t>>& issues) const
{
    std::vector<qzClinNarrative::cSoapCat> cats;
    for (char c : soap_cats) cats.emplace_back(std::string(1, c));
    auto notes = qzClinNarrative::get_narrative(
        {.encounters = std::vector<std::int64_t>{pk()}, .episodes = episodes, .issues = issues, .soap_cats = cats});
    std::vector<std::string> lines;
    const std::string margin(left_margin, ' ');
    for (char c : soap_cats) {
        const std::string cat(1, c);
        // The heading waits for the first matching note, so a category without notes leaves no
        // empty section. A category without a translated word is headed by its letter.
        bool header = false;
        for (const auto& note : notes) {
            if (note.soap_cat() != cat) continue;
            if (!header) {
                auto word = qzClinNarrative::soap_cat2l10n_str().find(cat);
                lines.push_back(subst("-- %s ----------", {word != qzClinNarrative::soap_cat2l10n_str().end()
                                                               ? word->second
                                                               : cat}));
                header = true;
            }
            std::string text = subst("%s\n (%s %s)", {note.narrative(), qzUtf8::first_chars(note.provider(), 8),
                                                      minute_text(cValue(note.date()))});
            // Only continuation lines are indented here. The first line of each note gets its
            // margin from format(), which puts the margin before every entry it joins after the
            // first.
            lines.push_back(qzTools::wrap(text, {.width = 75, .initial_indent = {}, .subsequent_indent = margin}));
            lines.emplace_back();
        }
    }
    return lines;
}

std::string cEncounter::format_latex(const cLatexFormatOptions& options) const
{
    const auto rfe = reason_for_encounter();
    const auto aoe = assessment_of_encounter();
    // Without RFE, AOE or any categorised note the encounter yields no table rows at all. This
    // test asks for all four categories; options.soap_cats only narrows which notes are printed
    // further down.
    if (!rfe && !aoe && !has_soap_narrative("soap")) return {};
    using qzTools::tex_escape_string;
    const std::string date_format = options.date_format.empty() ? "%A, %B %d %Y" : options.date_format;
    std::string out;
    // Values are escaped one by one before they go into the row templates. Escaping a finished row
    // instead would destroy its LaTeX commands and the column separator.
    out += subst("\\multicolumn{2}{l}{%s: %s ({\\footnotesize %s - %s})} \\tabularnewline\n",
                 {tex_escape_string(l10n_type()), tex_escape_string(time_text(started(), date_format)),
                  tex_escape_string(time_text(started(), "%H:%M")),
                  tex_escape_string(time_text(last_affirmed(), "%H:%M"))});
    out += "\\hline \\tabularnewline\n";

    std::vector<qzClinNarrative::cSoapCat> cats;
    for (char c : options.soap_cats) cats.emplace_back(std::string(1, c));
    for (const auto& ep : get_episodes()) {
        auto notes = ep.get_narrative(cats, std::vector<std::int64_t>{pk()}, options.soap_order);
        // An episode may be listed because of documents or other items only. Skipping it before
        // the problem rows are written avoids a heading with nothing under it.
        if (notes.empty()) continue;
        auto problem_row = [](const std::string& label, const std::string& name, const std::string& cert) {
            return subst("\\multicolumn{2}{l}{\\emph{%s: %s%s}} \\tabularnewline\n",
                         {tex_escape_string(label), tex_escape_string(name),
                          cert.empty() ? std::string() : subst(" {\\footnotesize [%s]}", {tex_escape_string(cert)})});
        };
        out += problem_row(tr("Problem"), ep.description(), ep.diagnostic_certainty_description());
        if (ep.pk_health_issue())
            out += problem_row(tr("Health issue"), ep.health_issue().value_or(""),
                               diagnostic_certainty_classification2str(ep.diagnostic_certainty_classification_issue()));
        for (const auto& note : notes) {
            // A note whose category is not in the table still gets its row, with an empty left
            // cell, so the two columns stay aligned.
            auto letter = qzClinNarrative::soap_cat2l10n().find(note.soap_cat());
            out += subst("{\\small %s} & {\\small %s} \\tabularnewline\n",
                         {tex_escape_string(letter != qzClinNarrative::soap_cat2l10n().end() ? letter->second : ""),
                          tex_escape_string(qzTools::strip_line_ends(note.narrative()))});
        }
        out += " & \\tabularnewline\n";
    }
    if (rfe)
        out += subst("%s & %s \\tabularnewline\n",
                     {tex_escape_string(tr("RFE")), tex_escape_string(*rfe)});
    if (aoe)
        out += subst("%s & %s \\tabularnewline\n",
                     {tex_escape_string(tr("AOE")), tex_escape_string(*aoe)});
    out += "\\hline \\tabularnewline\n";
    out += " & \\tabularnewline\n";
    return out;
}

// Collects entries in `lines` (header, then notes, then other episodes, as the options ask) and
// joins them at the end. Both header forms put the margin into the first entry themselves; later
// entries must not, as the join adds it.
std::string cEncounter::format(const cEncounterFormatOptions& options) const
{
    const std::string margin(options.left_margin, ' ');
    const auto rfe = reason_for_encounter();
    const auto aoe = assessment_of_encounter();
    const std::string aoe_tail = aoe ? " " + k_open_quote + *aoe + k_close_quote : std::string();
    std::vector<std::string> lines;
    // Shared by both header forms: the fancy one always prints these lines, the short one only
    // with with_rfe_aoe. The assessment also stands in the header line itself through `aoe_tail`.
    auto rfe_aoe_lines = [&] {
        if (rfe) lines.push_back(subst("%s: %s", {tr("RFE"), *rfe}));
        if (aoe) lines.push_back(subst("%s: %s", {tr("AOE"), *aoe}));
    };
    // The fancy header shows the times twice: first as seen where the encounter was recorded, then
    // in the reader's own time zone.
    if (options.fancy_header) {
        std::string head = subst("%s%s: %s - %s (@%s)%s [#%s]",
                                 {margin, l10n_type(), wall_text(started_original_tz(), "%Y-%m-%d %H:%M"),
                                  wall_text(last_affirmed_original_tz(), "%H:%M"), source_time_zone(), aoe_tail,
                                  std::to_string(pk())});
        lines.push_back(head);
        // These texts stay empty while the date module is not initialised; the line is then
        // printed without zone details instead of failing.
        std::string zone_text, offset_text, dst_text;
        if (qzDateTime::is_initialised()) {
            auto facts = qzDateTime::local_timezone_facts();
            offset_text = facts->current_local_iso_numeric_timezone_string;
            zone_text = facts->dst_currently_in_effect ? facts->py_dst_timezone_name : facts->py_timezone_name;
            if (facts->dst_currently_in_effect) dst_text = " - " + tr("daylight savings time in effect");
        }
        lines.push_back(subst(tr("  your time: %s - %s  (@%s = %s%s)"),
                              {time_text(started(), "%Y-%m-%d %H:%M"), time_text(last_affirmed(), "%H:%M"), offset_text,
                               zone_text, dst_text}) +
                        "\n");
        rfe_aoe_lines();
    } else {
        lines.push_back(subst("%s%s: %s - %s%s", {margin, l10n_type(),
                                                  wall_text(started_original_tz(), "%Y-%m-%d %H:%M"),
                                                  wall_text(last_affirmed_original_tz(), "%H:%M"),
                                                  aoe_tail}));
        if (options.with_rfe_aoe) rfe_aoe_lines();
    }

    if (options.with_soap) {
        lines.emplace_back();
        // Notes are printed only for the stated owner. A missing patient is refused like a wrong
        // one and shows up as "None" in the message; the header built so far is discarded by the
        // throw.
        if (!options.patient || *options.patient != pk_patient())
            throw std::invalid_argument(subst("<patient>.ID = %s but encounter %s belongs to patient %s",
                                              {options.patient ? std::to_string(*options.patient) : "None",
                                               std::to_string(pk()), std::to_string(pk_patient())}));
        for (auto& l : format_soap(options.episodes, options.left_margin, "soap", options.issues))
            lines.push_back(l);
    }

    // "Other" episodes only make sense against a given list, so the hint needs one. An empty list
    // excludes nothing, and then all episodes of the encounter are named.
    if (options.with_co_encountlet_hints && options.episodes) {
        auto others = get_episodes(*options.episodes);
        if (!others.empty()) {
            lines.emplace_back();
            lines.push_back(subst(tr("%s other episodes touched upon during this encounter:"),
                                  {std::to_string(others.size())}));
            for (const auto& ep : others) {
                std::string line = " " + k_open_quote + ep.description() + k_close_quote;
                if (const auto issue = ep.health_issue()) line += " (" + *issue + ")";
                lines.push_back(line);
            }
        }
    }
    // The first line carries the margin itself.
    std::string out;
    // With a margin of 2, the entries "  A" and "B" become "  A", a line break, "  B" and a final
    // line break.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n" + margin;
        out += lines[i];
    }
    return out + "\n";
}

namespace {

// A stored setting names the type: an unknown key or description (or a
// key too long for any type) gets the fall-back type 0, so that opening a
// record never fails over it. Resolved inside the insert, so a type
// deleted meanwhile cannot break it either.
struct cTypeChoice {
    // Records how the type was asked for, apart from the values: with `digits` set, `key` can
    // still be null when the number does not fit.
    bool digits = false;
    cValue key, description;
};

// Fills either the key or the description and leaves the other null. "12" gives key 12 and "in
// surgery" a description. "99999999999999999999" is all digits but overflows 64 bits, so both stay
// null and the insert picks type 0.
cTypeChoice type_choice(const std::string& type)
{
    cTypeChoice c;
    // std::all_of is true for an empty range, so the test for empty text is needed to keep "" from
    // counting as a number. A sign is not a digit, so "-1" is treated as a description.
    c.digits = !type.empty() &&
               std::all_of(type.begin(), type.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; });
    if (c.digits) {
        std::int64_t k = 0;
        const auto [end, ec] = std::from_chars(type.data(), type.data() + type.size(), k);
        if (ec == std::errc() && end == type.data() + type.size()) c.key = cValue(k);
    } else {
        c.description = cValue(type);
    }
    return c;
}

// coalesce takes the first lookup that finds a type. A null parameter equals nothing, so the
// lookup not asked for yields null and the next one decides; if both fail, 0 is stored. The bigint
// cast lets a key such as 5000000000 simply find no row. The location is always set to -1 here.
cQuery insert_encounter(std::int64_t fk_patient, const cTypeChoice& c)
{
    return cQuery("INSERT INTO clin.encounter (fk_patient, fk_location, fk_type) VALUES (%(pat)s, -1, coalesce("
                  "(SELECT pk FROM clin.encounter_type WHERE pk = %(key)s::bigint), "
                  "(SELECT pk FROM clin.encounter_type WHERE description = %(desc)s), 0)) RETURNING pk",
                  cArgs{{"pat", fk_patient}, {"key", c.key}, {"desc", c.description}});
}

// Compares the stored type with the one asked for, as the insert itself does not tell whether it
// fell back. Asking for "0" outright matches and gives no warning. The untranslated description is
// compared, as in the insert.
void check_type(const cEncounter& encounter, const cTypeChoice& c, const std::string& type)
{
    const bool as_asked = c.digits ? cValue(encounter.pk_type()) == c.key : cValue(encounter.type()) == c.description;
    if (!as_asked) _log.warning("no encounter type [{}], encounter [{}] has the fall-back type", type, encounter.pk());
}

}  // namespace

cEncounter create_encounter(qzUnitOfWork::cUnitOfWork& unit, std::int64_t fk_patient,
                            const std::optional<std::string>& enc_type)
{
    const std::string type = enc_type.value_or("in surgery");
    const auto choice = type_choice(type);
    // The new key comes back through RETURNING, hence return_data.
    auto made = unit.run_or_throw({qzPG2::prepared_once(insert_encounter(fk_patient, choice))}, {.return_data = true});
    // Has to read through the same unit: other connections cannot see the new row before the
    // commit.
    auto encounter = cEncounter::load_existing(unit, made.rows->front()[0].as_int());
    check_type(encounter, choice, type);
    return encounter;
}

cEncounter create_encounter(std::int64_t fk_patient, const std::optional<std::string>& enc_type)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto encounter = create_encounter(unit, fk_patient, enc_type);
    // The encounter is returned only after the commit went through; a failing commit throws, so no
    // caller gets a record of a row that was not stored.
    unit.commit_or_throw();
    return encounter;
}

// ---- encounter types ----------------------------------------------------------------

std::vector<cEncounterTypeText> get_encounter_types()
{
    // No order is requested, so callers that show a list must sort it themselves. The translation
    // is the first column, the description the second.
    auto r = qzPG2::run_ro_queries({cQuery("SELECT i18n._(description), description FROM clin.encounter_type")});
    std::vector<cEncounterTypeText> out;
    if (r.rows)
        for (const auto& row : *r.rows)
            out.push_back({.description = row[1].as_text(), .l10n_description = row[0].as_text()});
    return out;
}

std::vector<cEncounterType> get_encounter_type(const std::string& description)
{
    return cEncounterType::from_result(qzPG2::run_ro_queries(
        {cQuery(cEncounterType::statements().select + " WHERE description = %(d)s", cArgs{{"d", description}})},
        {.get_col_idx = true}));
}

// A new type is inserted with its translation, an existing one with the same translation is
// returned untouched, and an existing one not yet translated into the current language only gets
// the translation added. Without a description the translation serves as both, so "phone call"
// becomes the description too.
std::optional<cEncounterTypeText> create_encounter_type(const std::optional<std::string>& description,
                                                        const std::string& l10n_description)
{
    const std::string desc = description.value_or(l10n_description);
    const cEncounterTypeText record{.description = desc, .l10n_description = l10n_description};
    // The second column tells whether a translation is really stored for the current language. The
    // first alone cannot show that when it differs from the text asked for.
    auto r = qzPG2::run_ro_queries({cQuery(
        "SELECT i18n._(description), EXISTS (SELECT 1 FROM i18n.translations "
        "WHERE orig = %(d)s AND lang = i18n.get_curr_lang()) FROM clin.encounter_type WHERE description = %(d)s",
        cArgs{{"d", desc}})});
    if (r.rows && !r.rows->empty()) {
        const auto& row = r.rows->front();
        if (row[0].as_text() == l10n_description) return record;
        // A stored translation is not overwritten here; update_encounter_type() is the way to
        // change one.
        if (row[1].as_bool()) {
            _log.error("encounter type [{}] exists with translation [{}], not [{}]", desc, row[0].as_text(),
                       l10n_description);
            return std::nullopt;
        }
        qzPG2::run_rw_queries({cQuery("SELECT i18n.upd_tx(%(d)s, %(l)s)", cArgs{{"d", desc}, {"l", l10n_description}})});
        return record;
    }
    // Both statements share one unit, so a failing translation does not leave a new type behind
    // without it.
    qzUnitOfWork::cUnitOfWork unit;
    unit.run_or_throw({cQuery("INSERT INTO clin.encounter_type (description) VALUES (%(d)s)", cArgs{{"d", desc}}),
                       cQuery("SELECT i18n.upd_tx(%(d)s, %(l)s)", cArgs{{"d", desc}, {"l", l10n_description}})});
    unit.commit_or_throw();
    return record;
}

// Changes only the translation; the description identifies the type and stays as it is. The
// returned pair repeats the arguments and is not read back, so a failure that the database
// function reports as false shows only in the log.
cEncounterTypeText update_encounter_type(const std::string& description, const std::string& l10n_description)
{
    auto r = qzPG2::run_rw_queries(
        {cQuery("SELECT i18n.upd_tx(%(d)s, %(l)s)", cArgs{{"d", description}, {"l", l10n_description}})},
        {.return_data = true});
    if (!r.rows || r.rows->empty() || !(*r.rows)[0][0].as_bool())
        _log.warning("updating encounter type [{}] to [{}] failed", description, l10n_description);
    return {.description = description, .l10n_description = l10n_description};
}

// True means that no such type is left, so a description matching no row also gives true.
bool delete_encounter_type(const std::string& description)
{
    try {
        qzPG2::run_rw_queries(
            {cQuery("DELETE FROM clin.encounter_type WHERE description = %(d)s", cArgs{{"d", description}})});
    } catch (const qzPG2::cIntegrityError& e) {
        // Only a foreign key violation means "still in use". Other integrity errors are passed on,
        // so they are not mistaken for that case.
        if (e.sqlstate() == qzPG2::sql_error_codes::FOREIGN_KEY_VIOLATION) return false;
        throw;
    }
    return true;
}

}  // namespace qzEMRStructItems
