#pragma once
// The small dialogs and tools every view uses: message boxes, questions with
// freely labelled buttons, a multi-line text editor, the welcome-message
// editor, tree expansion history, a file drop target and scaled images.
// Also the few wx conversions the toolkit shares.
//
// Dialogs report their outcome by the toolkit's identifiers (wxID_YES,
// wxID_NO, wxID_CANCEL, wxID_SAVE).

#include "wxg2ButtonQuestionDlg.hpp"
#include "wxg3ButtonQuestionDlg.hpp"
#include "wxgGreetingEditorDlg.hpp"
#include "wxgMultilineTextEntryDlg.hpp"

#include <wx/bitmap.h>
#include <wx/dnd.h>
#include <wx/string.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

class wxDialog;
class wxTreeCtrl;
class wxTreeItemId;

namespace qzGuiHelpers {

// ---------------------------------------------------------------------------
// shared helpers

inline wxString to_wx(std::string_view utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }
inline std::string from_wx(const wxString& text) { return std::string(text.utf8_str()); }
// What the user typed, as UTF-8 without white space at either end.
std::string trimmed(const wxString& text);

// The readable (demangled) name of a type, for error messages.
std::string class_name(const std::type_info& type);

// Ends the dialog with `id`: EndModal() when it runs modally, otherwise the
// return code is set and the dialog closed.
void end_dialog(wxDialog* dialog, int id);

// ---------------------------------------------------------------------------
// the save-file dialog

struct cSaveFileRequest {
    std::string title;                // translated
    std::filesystem::path directory;  // where the dialog opens
    std::string file_name;            // proposed
    std::string wildcard;             // "text files (*.txt)|*.txt|..."
};
// Asks where to save (an existing file is only taken after the user
// confirmed overwriting it); none when cancelled.
std::optional<std::filesystem::path> choose_save_file(wxWindow* parent, const cSaveFileRequest& request);
// Tests answer in the dialog's place; an empty answerer restores the dialog.
using cSaveFileAnswerer = std::function<std::optional<std::filesystem::path>(const cSaveFileRequest&)>;
void set_save_file_answerer(cSaveFileAnswerer answerer);

// ---------------------------------------------------------------------------
// message boxes: modal, without parent, on top of other windows

bool qz_show_error(std::optional<std::string> aMessage = std::nullopt,
                   std::optional<std::string> aTitle = std::nullopt);
bool qz_show_info(std::optional<std::string> aMessage = std::nullopt, std::optional<std::string> aTitle = std::nullopt);
bool qz_show_warning(std::optional<std::string> aMessage = std::nullopt,
                     std::optional<std::string> aTitle = std::nullopt);
// true for Yes, false for No, none for Cancel or the close box.
std::optional<bool> qz_show_question(std::optional<std::string> aMessage = std::nullopt,
                                     std::optional<std::string> aTitle = std::nullopt, bool cancel_button = false);

// ---------------------------------------------------------------------------
// questions with freely labelled buttons

struct cButtonDef {
    std::string label;
    std::string tooltip;
    bool is_default = false;  // the default button, and it takes the focus
};

struct cQuestionDlgOptions {
    wxWindowID id = wxID_ANY;
    bool show_checkbox = false;                        // two-button question only
    std::optional<std::string> checkbox_msg = {};      // else the layout's label
    std::optional<std::string> checkbox_tooltip = {};  // else the layout's tooltip
};

// The first button ends the dialog with wxID_YES, the second with wxID_NO.
// `button_defs` needs at least two records; further ones are ignored.
class c2ButtonQuestionDlg : public wxGladeWidgets::wxg2ButtonQuestionDlg {
public:
    c2ButtonQuestionDlg(wxWindow* parent, const std::string& caption, const std::string& question,
                        const std::vector<cButtonDef>& button_defs, cQuestionDlgOptions options = {});
    bool checkbox_is_checked() const;

protected:
    void _on_BTN_1_pressed(wxCommandEvent& event) override;
    void _on_BTN_2_pressed(wxCommandEvent& event) override;
};

// wxID_YES, wxID_NO, and the third button is Cancel. `button_defs` needs at
// least one record; buttons without one keep their stock labels.
class c3ButtonQuestionDlg : public wxGladeWidgets::wxg3ButtonQuestionDlg {
public:
    c3ButtonQuestionDlg(wxWindow* parent, const std::string& caption, const std::string& question,
                        const std::vector<cButtonDef>& button_defs, wxWindowID id = wxID_ANY);

protected:
    void _on_BTN_1_pressed(wxCommandEvent& event) override;
    void _on_BTN_2_pressed(wxCommandEvent& event) override;
};

// ---------------------------------------------------------------------------
// multi-line text entry

struct cTextEntryOptions {
    wxWindowID id = wxID_ANY;
    std::optional<std::string> title = {};  // else the layout's title
    std::optional<std::string> msg = {};    // shown above; none hides the label
    std::optional<std::string> data = {};   // shown read-only above the edit box
    std::optional<std::string> text = {};   // the initial text, kept for Restore
};

// Save ends with wxID_SAVE, Cancel with wxID_CANCEL.
class cMultilineTextEntryDlg : public wxGladeWidgets::wxgMultilineTextEntryDlg {
public:
    explicit cMultilineTextEntryDlg(wxWindow* parent, cTextEntryOptions options = {});

    std::string value() const;
    bool is_user_formatted() const;
    void enable_user_formatting(bool enable);

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;
    void _on_clear_button_pressed(wxCommandEvent& event) override;
    void _on_restore_button_pressed(wxCommandEvent& event) override;

private:
    std::optional<std::string> m_original_text;
};

// ---------------------------------------------------------------------------
// welcome message editor

// Where the practice's welcome message is read and stored; an empty text
// stored removes the message.
struct cLogonBannerAccess {
    std::function<std::string()> get;
    std::function<void(const std::string& banner)> set;
};

// The database logon banner of the current practice (qzSurgery).
cLogonBannerAccess current_practice_logon_banner();

// Save stores the text without surrounding white space and ends with
// wxID_SAVE; Cancel changes nothing.
class cGreetingEditorDlg : public wxGladeWidgets::wxgGreetingEditorDlg {
public:
    // The banner of the current practice.
    explicit cGreetingEditorDlg(wxWindow* parent, wxWindowID id = wxID_ANY);
    cGreetingEditorDlg(wxWindow* parent, cLogonBannerAccess banner, wxWindowID id = wxID_ANY);

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;

private:
    cLogonBannerAccess m_banner;
};

// ---------------------------------------------------------------------------
// tree expansion history

// Remembers which nodes of a tree were expanded (and selected), by label, to
// restore them after the tree was rebuilt. Mix into a tree control after its
// base and hand it the tree itself. Nodes with the same label share one
// entry.
class cTreeExpansionHistoryMixin {
public:
    explicit cTreeExpansionHistoryMixin(wxTreeCtrl* tree);
    virtual ~cTreeExpansionHistoryMixin() = default;

    void snapshot_expansion();
    void restore_expansion();

private:
    void snapshot_node(const wxTreeItemId& node);
    void restore_node(const wxTreeItemId& node);

    wxTreeCtrl* m_tree;
    std::map<std::string, bool> m_expansion;  // label -> selected
};

// ---------------------------------------------------------------------------
// dropping files

// A window that wants dropped files offers this.
class cFileDropReceiver {
public:
    virtual ~cFileDropReceiver() = default;
    virtual void add_filenames(const std::vector<std::string>& filenames) = 0;
};

// Hands the names of files dropped on its window to the receiver, which
// must outlive the window (usually it is the window).
class cFileDropTarget : public wxFileDropTarget {
public:
    explicit cFileDropTarget(cFileDropReceiver& target) : m_target(target) {}
    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString& filenames) override;

private:
    cFileDropReceiver& m_target;
};

// ---------------------------------------------------------------------------

// The image in the file scaled in high quality to `height`, the width in
// proportion; none (and logged) when the file cannot be loaded or scaled.
std::optional<wxBitmap> file2scaled_image(const std::string& filename, int height = 100);

}  // namespace qzGuiHelpers
