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

#include "qzBusinessDBObject.hpp"
#include "qzDocuments.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2.hpp"
#include "qzResult.hpp"
#include "qzValue.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The placeholders that need no user interaction, filled from one patient's
// data (and the logged-on staff member's):
//   simple: lastname, firstname, title, date_of_birth, client_version,
//           current_provider, allergy_state; each also as name::::N (cut to
//           N characters, a negative N drops the last -N);
//   variants name::data[::N]: date_of_birth, today (a strftime format),
//           name (a template over title, firstnames, lastnames, preferred),
//           gender_mapper (male//female//other), adr_street, adr_number,
//           adr_location, adr_postcode (an address type), allergies (a
//           template over an allergy's fields), allergy_list (template//
//           separator), tex_escape (a text, escaped: LaTeX), lab_table
//           (option "latex": the grid of the patient's test results, LaTeX).
// The placeholders that pick progress notes or encounters, or ask for
// free text, need the user and are not filled here (none, logged).
// "%(field)s" in a template stands for that field of each record.
class cPatientPlaceholders : public cPlaceholderSource {
public:
    explicit cPatientPlaceholders(std::int64_t pk_patient);

    // On: invalid placeholders give "invalid placeholder [%s]" instead of none.
    bool debug = false;
    // The value of client_version; empty: the class name.
    std::string client_version;

    std::optional<cPlaceholderValue> value_of(const std::string& placeholder) override;

    static const std::vector<std::string>& known_placeholders();
    static const std::vector<std::string>& known_variant_placeholders();

private:
    std::optional<cPlaceholderValue> simple(const std::string& name);
    std::optional<cPlaceholderValue> variant(const std::string& name, const std::string& data);
    std::optional<cPlaceholderValue> invalid(const std::string& placeholder) const;
    qzPG2::cRow person();

    std::int64_t m_pk_patient;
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

    // Nothing to fill in or edit: the script is used as stored.
    void substitute_placeholders(cPlaceholderSource& data_source) override;
    bool edit() override;
    // Writes the configuration file naming the data file and runs
    // "gnuplot -p <conf> <template>". The configuration file when gnuplot
    // ended with 0; none after a status text when it could not run or
    // failed.
    std::optional<std::filesystem::path> generate_output(const cOutputOptions& options = {}) override;

private:
    std::filesystem::path m_conf_filename;
};

// ---- templates -----------------------------------------------------------------

// One row of ref.v_paperwork_templates; the template file is the column
// data of ref.paperwork_templates, never part of the payload.
class cFormTemplate : public qzBusinessDBObject::cBusinessDBObject {
public:
    explicit cFormTemplate(std::int64_t pk_paperwork_template);
    explicit cFormTemplate(cRowBundle row);

    std::int64_t pk() const;
    std::string engine() const;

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

    static const qzBusinessDBObject::cClassInfo& info();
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

// ---- printing a form for a patient ---------------------------------------------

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
