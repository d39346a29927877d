#pragma once
// Form templates and the engines that turn them into output.
//
// Letters, forms, medication lists and plots are made from templates kept
// in ref.paperwork_templates. A template is exported into a temporary file
// and handed to the engine of its code: the LaTeX engine fills in the
// placeholders ("$<name>$", asked of a placeholder source), lets the user
// edit the result and makes a PDF with pdflatex; the Gnuplot engine runs
// the template script against a data file. Templates are code that every
// workstation runs, so only the database owner may write them: the write
// functions take the owner's connection.
//
// pdflatex runs without shell escape, in a sandbox directory that is the
// child's working directory (the process's own never changes: other
// threads share it). Values from a placeholder source are escaped for LaTeX
// unless the source marks them as LaTeX already.
//
// Engines block their caller while the outside program runs (bounded by a
// timeout). Database errors reach the caller.

#include "qzDateTime.hpp"
#include "qzDocuments.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qzPerson {
class cIdentity;
}

namespace qzForms {

using qzBusinessDBObject::cRowBundle;

// ---- the engine table ----------------------------------------------------------

// O (OpenOffice), L (LaTeX), I (image editor), G (Gnuplot script): the
// template editor maps its choice control by position, so the order is
// part of the interface.
const std::vector<std::string>& form_engine_abbrevs();
// "OpenOffice", "LaTeX", "Image editor", "Gnuplot script"; std::out_of_range
// for another code.
const std::string& form_engine_name(std::string_view code);
// "*.o?t", "*.tex", "*.gpl"; none for I (and unknown codes).
std::optional<std::string> form_engine_template_wildcard(std::string_view code);
// The default suffix of an exported template: O ".ott", L ".tex", I ".img",
// T ".txt", X ".xslt"; none for G and unknown codes.
std::optional<std::string> default_template_suffix(std::string_view code);
// Whether instantiate() has an engine for the code (L and G).
bool has_engine(std::string_view code);

// ---- placeholders --------------------------------------------------------------

// The text "$<" body ">$": the shortest such run, so that several on one
// line are found separately. The syntax is fixed: the office suite searches
// for it with this pattern, the LaTeX engine scans for it by hand.
inline constexpr std::string_view k_placeholder_regex = R"(\$<.+?>\$)";

struct cPlaceholderValue {
    std::string text;
    bool is_latex = false;  // LaTeX already (a table, escaped text): put in as it is
};

// What the engines ask for each placeholder found in a template.
class cPlaceholderSource {
public:
    virtual ~cPlaceholderSource() = default;
    std::string placeholder_regex() const { return std::string(k_placeholder_regex); }
    // The value of one placeholder, given as found (with its delimiters);
    // none when it is invalid or cannot be filled. May throw.
    virtual std::optional<cPlaceholderValue> value_of(const std::string& placeholder) = 0;
};

// What some placeholders need of the user: picking progress notes or
// encounters, typing a text. The GUI's placeholder handler answers these
// (with its dialogs); a source without them cannot fill those
// placeholders (invalid, logged).
class cPlaceholderDialogs {
public:
    virtual ~cPlaceholderDialogs() = default;
    // The texts of the notes the user picks among the patient's notes of
    // these categories (none: the administrative ones); empty when the
    // user picks nothing or cancels.
    virtual std::vector<std::string> pick_notes(const std::vector<std::optional<std::string>>& categories) = 0;
    // The keys of the encounters the user picks; empty when none.
    virtual std::vector<std::int64_t> pick_encounters() = 0;
    struct cFreeText {
        std::string text;
        bool user_formatted = false;  // the user says it is formatted already
    };
    // The text typed after the message; none when cancelled.
    virtual std::optional<cFreeText> free_text(const std::string& message) = 0;
};

// The placeholders of forms and letters, filled from one patient's data
// (and the logged-on staff member's), all read by the patient's key given
// at construction: a worker fills them whoever is active meanwhile. The syntax is fixed (k_placeholder_regex):
//   name            a simple placeholder;
//   name::::N       the same cut to N characters (a negative N drops the
//                   last -N); also soap_admin::::N, the administrative notes
//                   the user picks;
//   name::data      a variant given data;
//   name::data::N   the same cut (a length that is no number is ignored).
// Simple (known_placeholders): lastname, firstname, title, date_of_birth,
// progress_notes, soap, soap_s, soap_o, soap_a, soap_p, client_version,
// current_provider, allergy_state. Variants (known_variant_placeholders):
// soap, progress_notes (categories//template with one "%s"),
// soap_for_encounters (categories//date format: LaTeX of the encounters
// picked), emr_journal (categories//template//line length//weeks//target
// format), date_of_birth, today (a strftime format), name, gender_mapper,
// adr_street, adr_number, adr_location, adr_postcode (an address type),
// allergies, allergy_list (template//separator), current_meds,
// current_meds_table, current_meds_notes, lab_table, latest_vaccs_table
// ("latex"), problems, tex_escape, free_text (format//message).
// "%(field)s" in a template stands for that field of each record, put in
// literally; templates are never used as format strings.
//
// Values are plain text, which the LaTeX engine escapes; only the variants
// that make LaTeX themselves (the tables, tex_escape, soap_for_encounters,
// emr_journal with target "tex", free_text the user marked as formatted
// or of format "tex") say they are LaTeX already.
class cPatientPlaceholders : public cPlaceholderSource {
public:
    explicit cPatientPlaceholders(std::int64_t pk_patient, cPlaceholderDialogs* dialogs = nullptr);

    // On: invalid placeholders give "invalid placeholder [%s]" instead of none.
    bool debug = false;
    // The value of client_version; empty: the class name.
    std::string client_version;

    std::optional<cPlaceholderValue> value_of(const std::string& placeholder) override;

    std::int64_t pk_patient() const { return m_pk_patient; }
    void set_dialogs(cPlaceholderDialogs* dialogs) { m_dialogs = dialogs; }

    static const std::vector<std::string>& known_placeholders();
    static const std::vector<std::string>& known_variant_placeholders();

private:
    std::optional<cPlaceholderValue> simple(const std::string& name);
    std::optional<cPlaceholderValue> variant(const std::string& name, const std::string& data);
    std::optional<cPlaceholderValue> invalid(const std::string& placeholder) const;
    std::optional<cPlaceholderValue> picked_notes(const std::string& categories, const std::string& tmpl,
                                                  bool admin_only = false);
    std::optional<cPlaceholderValue> journal(const std::string& data);
    cPlaceholderDialogs& dialogs();
    qzPerson::cIdentity person();

    std::int64_t m_pk_patient;
    cPlaceholderDialogs* m_dialogs;
};

// "%(name)s" replaced by the record's fields (NULL as ""); std::out_of_range
// naming a key the record lacks. "%%" is a percent sign.
std::string format_template(std::string_view tmpl, const qzPG2::cRow& record);

// The first n characters (code points) of a text; a negative n drops the
// last -n.
std::string cut_text(std::string_view text, std::int64_t n);

// ---- engines -------------------------------------------------------------------

struct cOutputOptions {
    std::optional<std::filesystem::path> instance_file{};  // LaTeX: none: the engine's instance file
    std::string format = "pdf";                              // logged; a PDF is always made
};

class cFormEngine {
public:
    explicit cFormEngine(std::filesystem::path template_file) : m_template_filename(std::move(template_file)) {}
    virtual ~cFormEngine() = default;
    cFormEngine(const cFormEngine&) = delete;
    cFormEngine& operator=(const cFormEngine&) = delete;

    const std::filesystem::path& template_filename() const { return m_template_filename; }

    // Each engine does all three its own way.
    virtual void substitute_placeholders(cPlaceholderSource& data_source) = 0;
    virtual bool edit() = 0;
    // The output file; none when nothing was made, failure() then says why.
    virtual std::optional<std::filesystem::path> generate_output(const cOutputOptions& options = {}) = 0;

    // Why the last generate_output() made nothing, for the user; empty
    // after one that made its output.
    const std::string& failure() const { return m_failure; }

    // The longest any one run of the outside program may take.
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};

protected:
    void set_failure(std::string why) { m_failure = std::move(why); }
    void clear_failure() { m_failure.clear(); }

private:
    std::filesystem::path m_template_filename;
    std::string m_failure;
};

class cLaTeXForm : public cFormEngine {
public:
    // instance_filename: the template path without its extension,
    // "-instance" and the extension (".tex" for none or a bare dot).
    explicit cLaTeXForm(std::filesystem::path template_file);

    const std::filesystem::path& instance_filename() const { return m_instance_filename; }

    // Writes the instance file from the template: each placeholder found
    // is replaced by its value, escaped for LaTeX unless the value is LaTeX
    // already; one that cannot be filled by "error with placeholder [%s]".
    // One pass over each line: inserted values are never searched again. A
    // placeholder repeated on a line is asked for again and gets the value
    // of its first occurrence. Blank lines stay as they are; lines end in LF.
    void substitute_placeholders(cPlaceholderSource& data_source) override;
    // The instance file in the user's editor (the mailcap editor for LaTeX
    // or text, else sensible-editor), waited for; the success of the run.
    bool edit() override;
    // Runs pdflatex three times in the sandbox (the template path without
    // its extension); only exit status 0 counts, and only a PDF that exists
    // and is not empty is handed on. Its path (the instance file's, ".pdf"),
    // or none after a status text saying why: after a failed run the first
    // error line of pdflatex's log, and whatever PDF it made is removed.
    std::optional<std::filesystem::path> generate_output(const cOutputOptions& options = {}) override;

    // The sandbox directory of a template file.
    static std::filesystem::path sandbox_of(const std::filesystem::path& template_file);

private:
    std::filesystem::path m_instance_filename;
};

class cGnuplotForm : public cFormEngine {
public:
    using cFormEngine::cFormEngine;

    // Set by the caller: the data file the script reads through the gnuplot
    // variable qz2gpl_datafile.
    std::filesystem::path data_filename;
    const std::filesystem::path& conf_filename() const { return m_conf_filename; }
    // Offered to the script as qz2gpl_outputfile: where it may write its
    // plot as an image (set terminal pngcairo; set output qz2gpl_outputfile).
    const std::filesystem::path& image_filename() const { return m_image_filename; }
    // Whether the last run left the plot in a window of gnuplot's own.
    bool shown_on_screen() const { return m_shown_on_screen; }

    // Nothing to fill in or edit: the script is used as stored.
    void substitute_placeholders(cPlaceholderSource& data_source) override;
    bool edit() override;
    // Writes the configuration file naming the data and the image file and
    // runs "gnuplot -p <conf> <template>" (and a few lines after it that
    // note the terminal and output the script left). The plot's file: the
    // image when the script wrote it, else the output file the script chose;
    // the configuration file when the plot is in a window of gnuplot's own
    // (shown_on_screen()). None after a status text when gnuplot could not
    // run, failed, or showed nothing at all.
    std::optional<std::filesystem::path> generate_output(const cOutputOptions& options = {}) override;

private:
    std::filesystem::path m_conf_filename;
    std::filesystem::path m_image_filename;
    bool m_shown_on_screen = false;
};

// ---- templates -----------------------------------------------------------------

// One row of ref.v_paperwork_templates; the template file is the column
// data of ref.paperwork_templates, never part of the payload. Updatable:
// the names, external_version, pk_template_type, instance_type and
// filename (empty texts stored as NULL), engine, in_use.
class cFormTemplate : public qzRecord::cRecord<cFormTemplate> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cFormTemplate", .view = "ref.v_paperwork_templates", .table = "ref.paperwork_templates"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_paperwork_template", std::int64_t>({.column = "pk"}),
        qzRecord::updatable<"name_short", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"name_long", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"external_version", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"pk_template_type", std::int64_t>({.column = "fk_template_type", .value = "{}::integer"}),
        qzRecord::read_only<"template_type", std::string>(),
        qzRecord::read_only<"l10n_template_type", std::string>(),
        qzRecord::updatable<"instance_type", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::read_only<"l10n_instance_type", std::optional<std::string>>(),
        qzRecord::updatable<"engine", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"in_use", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"filename", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::read_only<"has_instances", bool>(),
        qzRecord::read_only<"size", std::optional<std::int64_t>>(),
        qzRecord::read_only<"last_modified", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::version<"xmin_paperwork_template">()};
    QZ_FIELD(pk_paperwork_template)
    QZ_FIELD(name_short)
    QZ_FIELD(name_long)
    QZ_FIELD(external_version)
    QZ_FIELD(pk_template_type)
    QZ_FIELD(template_type)
    QZ_FIELD(l10n_template_type)
    QZ_FIELD(instance_type)
    QZ_FIELD(l10n_instance_type)
    QZ_FIELD(engine)
    QZ_FIELD(in_use)
    QZ_FIELD(filename)
    QZ_FIELD(has_instances)
    QZ_FIELD(size)
    QZ_FIELD(last_modified)
    QZ_FIELD(modified_by)
    QZ_FIELD(xmin_paperwork_template)

    explicit cFormTemplate(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_paperwork_template(); }

    // Writes the template data into the file (none: a new temporary file
    // "qz-<engine>-Template-...<suffix>", the suffix from the stored file
    // name, else the engine's default) and returns its name.
    std::filesystem::path export_to_file(const std::optional<std::filesystem::path>& filename = std::nullopt,
                                         std::size_t chunk_size = 0);
    // Stores the file's bytes as the template data, guarded by the row
    // version read: a row changed elsewhere is the conflict "cannot update
    // row" and nothing is stored. Refused while field changes are unsaved.
    // Writing needs the owner's connection (a unit of its own runs on it).
    qzResult::cResult<void> update_template_from_file(const std::filesystem::path& filename,
                                                      const qzPG2::cConnectionPtr& conn = nullptr);
    // The whole data value; NoSuchBusinessObjectError without a row.
    qzValue::cBytes template_data();
    // Exports the template and returns the engine of its code working on
    // that copy; std::out_of_range for a code without engine (O, I).
    std::unique_ptr<cFormEngine> instantiate();
};

std::optional<cFormTemplate> get_form_template(const std::string& name_long, const std::string& external_version);

struct cTemplateFilter {
    std::optional<std::string> engine{};
    bool active_only = false;
    std::vector<std::string> template_types{};  // base names; empty: all
    std::vector<std::string> excluded_types{};
};
// Active first, then by long name.
std::vector<cFormTemplate> get_form_templates(const cTemplateFilter& filter = {});

// external_version "new". Writing needs the owner's connection (a unit of its
// own runs on it).
cFormTemplate create_form_template(std::int64_t template_type, const std::string& name_short,
                                   const std::string& name_long, const qzPG2::cConnectionPtr& conn = nullptr);
bool delete_form_template(const cFormTemplate& form_template, const qzPG2::cConnectionPtr& conn = nullptr);
// The same writes in the caller's unit (on the owner's connection): a new
// template (external version "new"), read back inside the unit; the file's
// bytes as a template's data (std::runtime_error naming an unreadable
// file, before anything runs).
cFormTemplate create_form_template(qzUnitOfWork::cUnitOfWork& unit, std::int64_t template_type,
                                   const std::string& name_short, const std::string& name_long);
void store_template_data(qzUnitOfWork::cUnitOfWork& unit, const cFormTemplate& form_template,
                         const std::filesystem::path& filename);

// What the template editor stores: the template's fields and, for a
// template without filled forms yet, the file given as its data; all in one
// unit on the owner's connection `conn`. A refused save (changed elsewhere)
// is std::runtime_error with the server's words, nothing stored; the
// template as stored.
struct cFormTemplateInput {
    std::optional<cFormTemplate> existing{};  // none: a new template
    std::int64_t template_type = 0;
    std::string name_short{};
    std::string name_long{};
    std::string external_version{};
    std::string instance_type{};  // a translated type shown unchanged keeps the stored name
    std::optional<std::string> filename{};
    std::string engine{};
    bool in_use = true;
    std::optional<std::filesystem::path> data_file{};
};
cFormTemplate store_form_template(const qzPG2::cConnectionPtr& conn, const cFormTemplateInput& in);

// ---- printing a form for a patient ---------------------------------------------

// The note that a form was printed, with its episode: the one given, else
// the patient's "administration" episode as it is (never closed by a
// print), made when missing; both in one unit.
struct cPrintedNote {
    std::string text;
    std::optional<std::int64_t> episode{};
    std::int64_t encounter = 0;
};
void record_printed_form(const cPrintedNote& note);

struct cFillOptions {
    std::int64_t encounter = 0;  // where an archived copy is filed
    std::int64_t episode = 0;
    bool edit = false;           // let the user edit the filled instance first
    bool archive = true;         // file the output under the template's instance type
};
struct cFilledForm {
    std::filesystem::path output;                      // the PDF
    std::optional<qzDocuments::cDocument> archived{};  // the document holding a copy of it
};
// Fills a LaTeX template from the source, lets the user edit it when asked,
// makes the PDF and, when the template names an instance type, keeps a copy
// as a new document of that type (created when missing) with the PDF as its
// one part. A failure says why for the user; a template of another engine
// is refused.
qzResult::cResult<cFilledForm> fill_form(cFormTemplate& form_template, cPlaceholderSource& data_source,
                                         const cFillOptions& options);

// ---- match providers -----------------------------------------------------------

class cFormTemplateNameLong_MatchProvider : public qzMatchProvider::cMatchProvider_SQL2 {
public:
    cFormTemplateNameLong_MatchProvider();
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override;
};
class cFormTemplateNameShort_MatchProvider : public qzMatchProvider::cMatchProvider_SQL2 {
public:
    cFormTemplateNameShort_MatchProvider();
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override;
};
// Data: the form type key; label: its translated name.
class cFormTemplateType_MatchProvider : public qzMatchProvider::cMatchProvider_SQL2 {
public:
    cFormTemplateType_MatchProvider();
    std::unique_ptr<qzMatchProvider::cMatchProvider> clone_for_worker() const override;
};

}  // namespace qzForms
