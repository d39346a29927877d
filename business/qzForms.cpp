/*
 * Answers questions about form engines by their one-letter code and keeps the form templates in
 * ref.paperwork_templates: finding, creating, changing, exporting and deleting them. A template's
 * bytes are read and written by statements of their own, apart from the fields set on the object.
 * To fill a form, instantiate() exports the bytes to a file and builds the engine for the
 * template's code on that copy. Writes either run through run_committed or join a unit of work,
 * where nothing counts until commit_or_throw(). The match providers at the end search template
 * names and types for input fields.
 */
#include "qzForms.hpp"

#include "qzClinNarrative.hpp"
#include "qzEMRStructItems.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

namespace qzForms {

namespace fs = std::filesystem;
using qzI18N::subst;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.forms");

// A missing wildcard means there is no file pattern for the engine. has_engine has to agree with
// the codes instantiate() can build, at present L and G.
struct cEngineRow {
    std::string name;
    std::optional<std::string> wildcard;
    bool has_engine;
};

// Built on the first call, so it does not depend on the order in which static objects are
// initialised. std::less<> lets find() take a string_view without making a string first.
const std::map<std::string, cEngineRow, std::less<>>& engine_table()
{
    static const std::map<std::string, cEngineRow, std::less<>> t{
        {"O", {"OpenOffice", "*.o?t", false}},
        {"L", {"LaTeX", "*.tex", true}},
        {"I", {"Image editor", std::nullopt, false}},
        {"G", {"Gnuplot script", "*.gpl", true}},
    };
    return t;
}

}  // namespace

// ---- the engine table ----------------------------------------------------------

const std::vector<std::string>& form_engine_abbrevs()
{
    // Listed by hand because the map would give the codes sorted, as G, I, L, O. A code added to
    // engine_table() has to be added here as well to be offered.
    static const std::vector<std::string> codes{"O", "L", "I", "G"};
    return codes;
}

// An unknown code throws here, whereas the wildcard and suffix lookups answer none. The reference
// points into the static table and so stays valid.
const std::string& form_engine_name(std::string_view code)
{
    auto it = engine_table().find(code);
    if (it == engine_table().end()) throw std::out_of_range(subst("unknown form engine [%s]", {std::string(code)}));
    return it->second.name;
}

// None has two meanings: the code is unknown, or it is known but has no pattern, as with "I".
std::optional<std::string> form_engine_template_wildcard(std::string_view code)
{
    auto it = engine_table().find(code);
    if (it == engine_table().end()) return std::nullopt;
    return it->second.wildcard;
}

std::optional<std::string> default_template_suffix(std::string_view code)
{
    // Separate from engine_table() and with other keys: T and X have a suffix here but no row
    // there.
    static const std::map<std::string, std::string, std::less<>> suffix4engine{
        {"O", ".ott"}, {"L", ".tex"}, {"I", ".img"}, {"T", ".txt"}, {"X", ".xslt"}};
    auto it = suffix4engine.find(code);
    if (it == suffix4engine.end()) return std::nullopt;
    return it->second;
}

bool has_engine(std::string_view code)
{
    auto it = engine_table().find(code);
    return it != engine_table().end() && it->second.has_engine;
}

// ---- templates -----------------------------------------------------------------

fs::path cFormTemplate::export_to_file(const std::optional<fs::path>& filename, std::size_t chunk_size)
{
    // A filename from the caller is used as it stands; the search for a suffix below only serves
    // the generated name.
    fs::path target;
    if (filename) {
        target = *filename;
    } else {
        std::string suffix;
        // The parameter hides the method of the same name, hence this->. A stored name of blanks
        // only counts as none.
        const std::string stored(qzTools::trim(this->filename().value_or("")));
        if (!stored.empty()) {
            // Only the extension of the name counts, whatever path it held.
            auto cut = stored.find_last_of("/\\");
            // Both separators are cut at because fs::path does not split at backslashes on every
            // platform. "C:\my.forms\letter.tex" becomes "letter.tex" and gives ".tex"; uncut,
            // "C:\my.forms\letter" could give ".forms\letter" as its extension.
            suffix = fs::path(cut == std::string::npos ? stored : stored.substr(cut + 1)).extension().string();
            // A name ending in a dot, such as "letter.", has the extension ".", which is treated
            // as no extension.
            if (suffix == ".") suffix.clear();
        }
        if (suffix.empty()) suffix = default_template_suffix(engine()).value_or(".tmp");
        target = qzTools::get_unique_filename({.prefix = subst("qz-%s-Template-", {engine()}), .suffix = suffix});
    }
    const cArgs key{{"pk", pk()}};
    // The data is fetched in pieces of chunk_size, so a large template need not come in one
    // result. Only pk is bound here; start and size are left to bytea2file, which learns the total
    // length from the second query.
    qzPG2::bytea2file(cQuery("SELECT substring(data from %(start)s for %(size)s) FROM ref.paperwork_templates "
                             "WHERE pk = %(pk)s",
                             key),
                      target,
                      {.chunk_size = chunk_size,
                       .data_size_query = cQuery("SELECT octet_length(data) FROM ref.paperwork_templates WHERE pk = %(pk)s",
                                                 key)});
    return target;
}

qzResult::cResult<void> cFormTemplate::update_template_from_file(const fs::path& filename,
                                                                 const qzPG2::cConnectionPtr& conn)
{
    // Checked before anything is read or written, because the object is refetched after the data
    // is stored and must not hold unsaved edits then.
    if (is_modified())
        return qzResult::cResult<void>::failure(qzI18N::tr("Save the changes to the template first."),
                                                qzResult::eFailure::refused);
    std::ifstream in(filename, std::ios::binary);
    if (!in)
        return qzResult::cResult<void>::failure(subst(qzI18N::tr("[%s] is not a readable file"), {filename.string()}));
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qzValue::cBytes bytes(raw.size());
    std::transform(raw.begin(), raw.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });

    // PostgreSQL gives a row a new xmin with each update, so the condition on it matches only
    // while the row is still the version this object loaded. RETURNING makes the match visible: no
    // row back means it was changed or deleted meanwhile.
    auto result = qzUnitOfWork::run_committed(
        {cQuery("UPDATE ref.paperwork_templates SET data = %(data)s::bytea "
                "WHERE pk = %(pk)s AND xmin = %(xmin)s RETURNING xmin",
                cArgs{{"data", cValue(std::move(bytes))}, {"pk", pk()}, {"xmin", xmin_paperwork_template()}})},
        {.conn = conn}, {.return_data = true});
    if (!result.rows || result.rows->empty()) {
        _log.warning("template [{}] was changed elsewhere, its data not stored", pk());
        return qzResult::cResult<void>::failure(
            qzI18N::tr("The template was changed on another workstation meanwhile. Reload it and try again."),
            qzResult::eFailure::conflict);
    }
    // The update has itself changed xmin. Without fetching the new one, the next update from this
    // object would be taken for a conflict.
    refetch_payload();
    return qzResult::cResult<void>::success();
}

// Throws when the row is gone. An empty result means that the row exists but its data is NULL or
// has no bytes.
qzValue::cBytes cFormTemplate::template_data()
{
    auto result = qzPG2::run_ro_queries(
        {cQuery("SELECT data FROM ref.paperwork_templates WHERE pk = %(pk)s", cArgs{{"pk", pk()}})});
    if (!result.rows || result.rows->empty())
        throw qzExceptions::NoSuchBusinessObjectError(
            subst("cannot retrieve data for template pk = %s", {std::to_string(pk())}));
    const cValue& v = result.rows->front()[0];
    if (v.is_null()) return {};
    if (auto* b = v.get_if<qzValue::cBytes>()) return *b;
    // A value that did not arrive as bytes is taken by its text, one byte for each char, without
    // any conversion.
    const std::string t = v.to_text();
    qzValue::cBytes out(t.size());
    std::transform(t.begin(), t.end(), out.begin(), [](char c) { return static_cast<std::byte>(c); });
    return out;
}

// The export comes first because the engines are built on a file path. For a code without an
// engine the copy stays on disk and its path is logged before the exception.
std::unique_ptr<cFormEngine> cFormTemplate::instantiate()
{
    fs::path copy = export_to_file();
    const std::string code = engine();
    if (code == "L") return std::make_unique<cLaTeXForm>(copy);
    if (code == "G") return std::make_unique<cGnuplotForm>(copy);
    _log.warning("no engine for template [{}] of engine type [{}], copy left in [{}]", pk(), code, copy.string());
    throw std::out_of_range(subst("no form engine for template type [%s]", {code}));
}

std::optional<cFormTemplate> get_form_template(const std::string& name_long, const std::string& external_version)
{
    auto result = qzPG2::run_ro_queries(
        {cQuery(cFormTemplate::statements().select + " WHERE name_long = %(long)s AND external_version = %(ver)s",
                cArgs{{"long", name_long}, {"ver", external_version}})},
        {.get_col_idx = true});
    auto found = cFormTemplate::from_result(result);
    if (found.empty()) {
        _log.error("cannot load form template [{} - {}]", name_long, external_version);
        return std::nullopt;
    }
    // Moved out of the local vector, since front() gives a reference and returning it plainly
    // would copy the template.
    return std::move(found.front());
}

std::vector<cFormTemplate> get_form_templates(const cTemplateFilter& filter)
{
    // "WHERE true" lets each filter add its own " AND ..." without knowing whether it is the
    // first. Engine "L" with active_only gives "WHERE true AND engine = %(engine)s AND in_use IS
    // TRUE".
    std::string cmd = cFormTemplate::statements().select + " WHERE true";
    qzPG2::cNamedArgs args;
    if (filter.engine) {
        cmd += " AND engine = %(engine)s";
        args["engine"] = *filter.engine;
    }
    if (filter.active_only) cmd += " AND in_use IS TRUE";
    // The types are bound as one array parameter, so their text never becomes part of the SQL,
    // however many there are.
    auto array_of = [](const std::vector<std::string>& v) {
        qzValue::cArray a;
        for (const auto& s : v) a.items.push_back(cValue(s));
        return cValue(std::move(a));
    };
    if (!filter.template_types.empty()) {
        cmd += " AND template_type = ANY(%(incl)s::text[])";
        args["incl"] = array_of(filter.template_types);
    }
    // An empty list adds no condition. With a list, a row whose template_type is NULL is dropped
    // too, because NOT of NULL is not true in SQL.
    if (!filter.excluded_types.empty()) {
        cmd += " AND NOT (template_type = ANY(%(excl)s::text[]))";
        args["excl"] = array_of(filter.excluded_types);
    }
    cmd += " ORDER BY in_use DESC, name_long";
    return cFormTemplate::from_result(qzPG2::run_ro_queries({cQuery(cmd, cArgs(args))}, {.get_col_idx = true}));
}

// Only the type, the names and the external version 'new' are given; other columns start with the
// defaults of the table. The row is then loaded by the pk the insert returned.
cFormTemplate create_form_template(std::int64_t template_type, const std::string& name_short,
                                   const std::string& name_long, const qzPG2::cConnectionPtr& conn)
{
    auto result = qzUnitOfWork::run_committed(
        {cQuery("INSERT INTO ref.paperwork_templates (fk_template_type, name_short, name_long, external_version) "
                "VALUES (%(type)s, %(short)s, %(long)s, 'new') RETURNING pk",
                cArgs{{"type", template_type}, {"short", name_short}, {"long", name_long}})},
        {.conn = conn}, {.return_data = true});
    return cFormTemplate::load_existing(result.rows->front()[0].as_int());
}

bool delete_form_template(const cFormTemplate& form_template, const qzPG2::cConnectionPtr& conn)
{
    qzUnitOfWork::run_committed(
        {cQuery("DELETE FROM ref.paperwork_templates WHERE pk = %(pk)s", cArgs{{"pk", form_template.pk()}})},
        {.conn = conn});
    return true;
}

void record_printed_form(const cPrintedNote& note)
{
    // Read committed: an episode another workstation has just made is found.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    // The episode is found or made in the same unit as the note, so a failure while writing the
    // note does not leave a new episode committed without it.
    const std::int64_t pk_episode =
        note.episode ? *note.episode
                     : qzEMRStructItems::find_or_create_episode(unit, "administration", note.encounter).pk();
    qzClinNarrative::create_clin_narrative(unit, note.text, std::nullopt, pk_episode, note.encounter);
    unit.commit_or_throw();
}

cFormTemplate store_form_template(const qzPG2::cConnectionPtr& conn, const cFormTemplateInput& in)
{
    qzUnitOfWork::cUnitOfWork unit({.conn = conn});
    // The existing template is copied, so the caller's object keeps its old values. A new one is
    // inserted through the unit, which ties the insert to the same commit as the steps below.
    cFormTemplate t =
        in.existing ? *in.existing : create_form_template(unit, in.template_type, in.name_short, in.name_long);
    t.set_pk_template_type(in.template_type);
    t.set_name_short(in.name_short);
    t.set_name_long(in.name_long);
    t.set_external_version(in.external_version);
    // The input may be the stored text or its translation. With "letter" stored and "Brief" as its
    // translation, either input leaves the field alone; only a third text is set, so a translation
    // never replaces the original.
    if (in.instance_type != t.instance_type().value_or("") && in.instance_type != t.l10n_instance_type().value_or(""))
        t.set_instance_type(in.instance_type);
    t.set_filename(in.filename);
    t.set_in_use(in.in_use);
    t.set_engine(in.engine);
    // save() reports failure as a result; throwing turns it into an exit before the commit is
    // reached.
    if (auto saved = unit.save(t); !saved) throw std::runtime_error(saved.message());
    // The data of a template that already has instances is left as it is, even when a file is
    // given. The save has to come first, since store_template_data() relies on the unit holding
    // the row.
    if (!t.has_instances() && in.data_file) store_template_data(unit, t, *in.data_file);
    unit.commit_or_throw();
    // Read after the commit because this load does not go through the unit and would not see
    // uncommitted changes.
    return cFormTemplate::load_existing(t.pk());
}

// Same insert as the overload above, but inside the caller's transaction. The load must go through
// the unit too, as other connections cannot see the row before the commit.
cFormTemplate create_form_template(qzUnitOfWork::cUnitOfWork& unit, std::int64_t template_type,
                                   const std::string& name_short, const std::string& name_long)
{
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO ref.paperwork_templates (fk_template_type, name_short, name_long, external_version) "
                "VALUES (%(type)s, %(short)s, %(long)s, 'new') RETURNING pk",
                cArgs{{"type", template_type}, {"short", name_short}, {"long", name_long}})},
        {.return_data = true});
    return cFormTemplate::load_existing(unit, made.rows->front()[0].as_int());
}

// Errors are thrown rather than returned, so that a caller's unit does not go on to commit a
// template without its data.
void store_template_data(qzUnitOfWork::cUnitOfWork& unit, const cFormTemplate& form_template, const fs::path& filename)
{
    std::ifstream in(filename, std::ios::binary);
    if (!in) throw std::runtime_error(subst(qzI18N::tr("[%s] is not a readable file"), {filename.string()}));
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qzValue::cBytes bytes(raw.size());
    std::transform(raw.begin(), raw.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    // The unit holds the row from its save: no row version to check here.
    unit.run_or_throw({cQuery("UPDATE ref.paperwork_templates SET data = %(data)s::bytea WHERE pk = %(pk)s",
                              cArgs{{"data", cValue(std::move(bytes))}, {"pk", form_template.pk()}})});
}

// ---- match providers -----------------------------------------------------------

cFormTemplateNameLong_MatchProvider::cFormTemplateNameLong_MatchProvider()
    : cMatchProvider_SQL2("SELECT name_long, name_long FROM ref.v_paperwork_templates "
                          "WHERE name_long %(fragment_condition)s ORDER BY name_long")
{
}
std::unique_ptr<qzMatchProvider::cMatchProvider> cFormTemplateNameLong_MatchProvider::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

// The name fills both columns, where the type provider has pk and label. Templates sharing a short
// name each give a row.
cFormTemplateNameShort_MatchProvider::cFormTemplateNameShort_MatchProvider()
    : cMatchProvider_SQL2("SELECT name_short, name_short FROM ref.v_paperwork_templates "
                          "WHERE name_short %(fragment_condition)s ORDER BY name_short")
{
}
std::unique_ptr<qzMatchProvider::cMatchProvider> cFormTemplateNameShort_MatchProvider::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

// Matches the translated and the untranslated name but shows the translation in both cases. With
// "letter" translated as "Brief", a fragment of either finds "Brief", and UNION drops the double
// row when both match.
cFormTemplateType_MatchProvider::cFormTemplateType_MatchProvider()
    : cMatchProvider_SQL2("SELECT pk, label FROM ("
                          "SELECT pk, i18n._(name) AS label FROM ref.form_types WHERE i18n._(name) %(fragment_condition)s "
                          "UNION "
                          "SELECT pk, i18n._(name) AS label FROM ref.form_types WHERE name %(fragment_condition)s"
                          ") AS matches ORDER BY label")
{
}
std::unique_ptr<qzMatchProvider::cMatchProvider> cFormTemplateType_MatchProvider::clone_for_worker() const
{
    return copy_of_exactly(*this);
}

}  // namespace qzForms
