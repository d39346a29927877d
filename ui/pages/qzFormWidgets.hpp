#pragma once
// Form templates in the window: the list that manages them and picks one,
// the editor of one template's details (importing and exporting its file),
// and printing a form for the active patient from a template, with the
// office-suite letter path for templates of engine "O".
//
// Templates are code every workstation runs: the editor and the list store
// and delete them on the database owner's connection, asked for each time.
// Reads, the form engines and the print script run on task workers; the
// placeholders that need the user ask on the GUI thread meanwhile. The
// letter is opened, filled and stored by the office on the GUI thread (its
// patient lock is the window's), under the busy cursor.

#include "wxgFormTemplateEditAreaPnl.hpp"

#include "qzDocumentWidgets.hpp"
#include "qzEMRStructItems.hpp"
#include "qzForms.hpp"
#include "qzFormsLetters.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTasks.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzFormWidgets {

// The file types of the template dialogs for an engine: its own pattern
// (none for "I"), then all files, then all files (Windows).
std::string template_file_wildcard(std::string_view engine);

// The name a filled letter is stored under: the exported template's name
// with a final ".ott" replaced by ".odt"; any other name as it is.
std::filesystem::path letter_file_name(const std::filesystem::path& exported);

// The template dialogs' files; tests answer in their place (an empty
// answerer restores the dialogs).
using cTemplateFileAnswerer = std::function<std::optional<std::filesystem::path>(bool for_saving)>;
void set_template_file_answerer(cTemplateFileAnswerer answerer);

class cFormTemplateEditAreaPnl
    : public wxGladeWidgets::wxgFormTemplateEditAreaPnl<qzPhraseWheel::cPhraseWheel, qzPhraseWheel::cPhraseWheel,
                                                        qzDocumentWidgets::cDocumentTypeSelectionPhraseWheel> {
public:
    explicit cFormTemplateEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    // A given template replaces the held one; without one the fields are
    // emptied for a new template.
    void refresh(std::optional<qzForms::cFormTemplate> form_template = std::nullopt);
    // Colours the fields; false when one fails (a new template also needs
    // its file).
    bool valid_for_save();
    // The work of a save, for a worker, with the owner's connection; false
    // from valid_for_save() gives none.
    std::optional<std::function<qzForms::cFormTemplate(const qzPG2::cConnectionPtr&)>> save_work();

    const std::optional<qzForms::cFormTemplate>& form_template() const { return m_template; }

protected:
    void _on_load_button_pressed(wxCommandEvent& event) override;
    void _on_export_button_pressed(wxCommandEvent& event) override;

private:
    std::string engine_code() const;
    std::optional<qzForms::cFormTemplate> m_template;
    std::optional<std::filesystem::path> m_template_file;
    qzTasks::cLatest m_export;
};

class cFormTemplateEditAreaDlg : public wxGladeWidgets::wxgFormTemplateEditAreaDlg<cFormTemplateEditAreaPnl> {
public:
    cFormTemplateEditAreaDlg(wxWindow* parent, wxWindowID id = wxID_ANY,
                             std::optional<qzForms::cFormTemplate> form_template = std::nullopt);
    cFormTemplateEditAreaPnl& edit_area() { return *m_PNL_edit_area; }
    bool storing() const { return m_store.pending(); }

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;

private:
    qzTasks::cLatest m_store;
};

struct cManageTemplatesOptions {
    std::vector<std::string> template_types{};  // base names; empty: all
    bool active_only = false;
    std::vector<std::string> excluded_types{};
};
// The list of templates to manage and to choose from; the chosen one, or
// none. Parent none: the application's top window.
std::optional<qzForms::cFormTemplate> manage_form_templates(wxWindow* parent = nullptr,
                                                            const cManageTemplatesOptions& options = {});

struct cPrintOptions {
    std::string jobtype = "generic_document";
    bool keep_a_copy = true;
    std::optional<qzEMRStructItems::cEpisode> episode{};
    // None: no template chosen; else whether the form was printed (or the
    // letter opened).
    std::function<void(std::optional<bool>)> on_done{};
    // The letter now open in the office, for a caller that follows it.
    std::function<void(const qzForms::cOOoLetter&)> on_letter_opened{};
};
// Lets the user choose a template and prints it filled for the active
// patient, noting it in the record and keeping a copy among the patient's
// documents when asked; a letter template opens in the office suite.
void print_doc_from_template(wxWindow* parent = nullptr, cPrintOptions options = {});

}  // namespace qzFormWidgets
