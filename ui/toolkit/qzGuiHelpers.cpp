/*
 * Puts up the toolkit's message boxes, question, text entry and save-file dialogs, and adds
 * helpers for trees, dropped files and scaled images. Callers pass UTF-8 std::string; it becomes
 * wxString only where it meets a widget, and comes back the same way. The message boxes share one
 * display routine, and the custom dialogs' button handlers here finish through end_dialog(), so
 * their outcome is a wxID_* code. A replaceable answerer, shared by the whole process, can stand
 * in for the save-file dialog. Tree expansion takes two calls in order: a snapshot before the tree
 * is rebuilt, a restore afterwards.
 */
#include "qzGuiHelpers.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzScreenFit.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qzGuiHelpers {

namespace {

const qzLog2::cLogger _log("qz.main");

int show_message_box(const std::string& message, const std::string& title, long style)
{
    // A box grows with its text, past the screen and its OK button with it;
    // a long text scrolls in a dialog of its own. (Questions are short.)
    const bool just_ok = (style & (wxYES_NO | wxCANCEL)) == 0;
    // Only boxes without Yes/No or Cancel may take the scrolling route, because it reports wxID_OK
    // however that dialog was closed. A question sent there would lose its answer. The icon in
    // `style` is not shown on this route.
    if (just_ok && !qzScreenFit::fits_message_box(message, qzScreenFit::work_area_of(wxTheApp->GetTopWindow()))) {
        qzScreenFit::cTextDlg dlg(nullptr, title, message);
        dlg.ShowModal();
        return wxID_OK;
    }
    // There is no parent window to stay above, so wxSTAY_ON_TOP keeps the box from vanishing
    // behind the application.
    wxMessageDialog dlg(nullptr, to_wx(message), to_wx(title), style | wxSTAY_ON_TOP);
    return dlg.ShowModal();
}

}  // namespace

std::string trimmed(const wxString& text) { return qzTools::trim(from_wx(text)); }

std::string class_name(const std::type_info& type)
{
    // __cxa_demangle() returns a malloc()ed buffer, hence std::free as the deleter. A status other
    // than 0 means the name could not be demangled, and the raw type.name() is used instead.
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string full = status == 0 && name ? std::string(name.get()) : std::string(type.name());
    // "qzEditArea::cGenericEditAreaDlg2" reads as "cGenericEditAreaDlg2".
    if (auto pos = full.rfind("::"); pos != std::string::npos && full.find('<') == std::string::npos)
        return full.substr(pos + 2);
    // Names without a namespace and template names come back whole. Cutting a template at its last
    // "::" would turn "a::cBox<b::cItem>" into "cItem>".
    return full;
}

void end_dialog(wxDialog* dialog, int id)
{
    // EndModal() is only valid while a modal loop runs. For a modeless dialog the code is set
    // before Close(), because close handlers run inside that call.
    if (dialog->IsModal()) {
        dialog->EndModal(id);
        return;
    }
    dialog->SetReturnCode(id);
    dialog->Close();
}

// ---------------------------------------------------------------------------

namespace {
cSaveFileAnswerer& save_file_answerer()
{
    // Built on first use, so it does not depend on the order in which static objects are
    // initialised. It starts empty, which means the real dialog is shown.
    static cSaveFileAnswerer answerer;
    return answerer;
}
}  // namespace

void set_save_file_answerer(cSaveFileAnswerer answerer) { save_file_answerer() = std::move(answerer); }

std::optional<std::filesystem::path> choose_save_file(wxWindow* parent, const cSaveFileRequest& request)
{
    // With an answerer set, `parent` is unused and no overwrite question appears; its result, none
    // included, is returned as it is.
    if (save_file_answerer()) return save_file_answerer()(request);
    wxFileDialog dlg(parent, to_wx(request.title), to_wx(request.directory.string()), to_wx(request.file_name),
                     to_wx(request.wildcard), wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    return std::filesystem::path(from_wx(dlg.GetPath()));
}

// ---------------------------------------------------------------------------

bool qz_show_error(std::optional<std::string> aMessage, std::optional<std::string> aTitle)
{
    std::string message = aMessage.value_or(qzI18N::tr("programmer forgot to specify error message"));
    message += qzI18N::tr("\n\nPlease consult the error log for all the gory details !");
    show_message_box(message, aTitle.value_or(qzI18N::tr("generic error message")), wxOK | wxICON_ERROR);
    // The result is true however the box was closed, so it carries no answer from the user.
    return true;
}

bool qz_show_info(std::optional<std::string> aMessage, std::optional<std::string> aTitle)
{
    show_message_box(aMessage.value_or(qzI18N::tr("programmer forgot to specify info message")),
                     aTitle.value_or(qzI18N::tr("generic info message")), wxOK | wxICON_INFORMATION);
    return true;
}

bool qz_show_warning(std::optional<std::string> aMessage, std::optional<std::string> aTitle)
{
    show_message_box(aMessage.value_or(qzI18N::tr("programmer forgot to specify warning")),
                     aTitle.value_or(qzI18N::tr("generic warning message")), wxOK | wxICON_EXCLAMATION);
    return true;
}

std::optional<bool> qz_show_question(std::optional<std::string> aMessage, std::optional<std::string> aTitle,
                                     bool cancel_button)
{
    // wxYES_NO is set in both cases, so show_message_box() always uses the real message dialog
    // here and can return wxID_YES or wxID_NO.
    long style = wxYES_NO | wxICON_QUESTION;
    if (cancel_button) style |= wxCANCEL;
    int answer = show_message_box(aMessage.value_or("programmer forgot to specify question"),
                                  aTitle.value_or("generic user question dialog"), style);
    if (answer == wxID_YES) return true;
    if (answer == wxID_NO) return false;
    // Any other code, such as wxID_CANCEL, ends up as none. Callers must test for a value before
    // reading the bool, or they confuse "no answer" with "No".
    return std::nullopt;
}

// ---------------------------------------------------------------------------

namespace {

void apply_button_def(wxButton* button, const cButtonDef& def)
{
    button->SetLabel(to_wx(def.label));
    button->SetToolTip(to_wx(def.tooltip));
    // The definitions are applied in button order, so if several are marked as default, the last
    // one keeps both the default role and the focus.
    if (def.is_default) {
        button->SetDefault();
        button->SetFocus();
    }
}

}  // namespace

c2ButtonQuestionDlg::c2ButtonQuestionDlg(wxWindow* parent, const std::string& caption, const std::string& question,
                                         const std::vector<cButtonDef>& button_defs, cQuestionDlgOptions options)
    : wxg2ButtonQuestionDlg(parent, options.id, to_wx(caption))
{
    // Checked before the definitions are indexed below; with fewer than two, the constructor
    // throws and no dialog comes into being.
    if (button_defs.size() < 2) throw std::invalid_argument("c2ButtonQuestionDlg: needs two button definitions");
    m_LBL_question->SetLabel(to_wx(question));
    m_CHBOX_dont_ask_again->Show(options.show_checkbox);
    if (options.show_checkbox) {
        if (options.checkbox_msg) m_CHBOX_dont_ask_again->SetLabel(to_wx(*options.checkbox_msg));
        if (options.checkbox_tooltip) m_CHBOX_dont_ask_again->SetToolTip(to_wx(*options.checkbox_tooltip));
    }
    apply_button_def(m_BTN_1, button_defs[0]);
    apply_button_def(m_BTN_2, button_defs[1]);
    // Must follow the label and checkbox changes: they alter the space needed, and a hidden
    // checkbox takes none in the sizer.
    GetSizer()->Fit(this);
    Layout();
}

bool c2ButtonQuestionDlg::checkbox_is_checked() const { return m_CHBOX_dont_ask_again->IsChecked(); }

void c2ButtonQuestionDlg::_on_BTN_1_pressed(wxCommandEvent&) { end_dialog(this, wxID_YES); }
void c2ButtonQuestionDlg::_on_BTN_2_pressed(wxCommandEvent&) { end_dialog(this, wxID_NO); }

c3ButtonQuestionDlg::c3ButtonQuestionDlg(wxWindow* parent, const std::string& caption, const std::string& question,
                                         const std::vector<cButtonDef>& button_defs, wxWindowID id)
    : wxg3ButtonQuestionDlg(parent, id, to_wx(caption))
{
    if (button_defs.empty()) throw std::invalid_argument("c3ButtonQuestionDlg: needs button definitions");
    m_LBL_question->SetLabel(to_wx(question));
    // Buttons and definitions are paired by position, and the loop stops at the shorter of the
    // two. Two definitions leave m_BTN_3 untouched; of five, the last two are ignored.
    wxButton* buttons[] = {m_BTN_1, m_BTN_2, m_BTN_3};
    for (std::size_t i = 0; i < std::min<std::size_t>(3, button_defs.size()); ++i)
        apply_button_def(buttons[i], button_defs[i]);
    GetSizer()->Fit(this);
    Layout();
}

void c3ButtonQuestionDlg::_on_BTN_1_pressed(wxCommandEvent&) { end_dialog(this, wxID_YES); }
void c3ButtonQuestionDlg::_on_BTN_2_pressed(wxCommandEvent&) { end_dialog(this, wxID_NO); }

// ---------------------------------------------------------------------------

cMultilineTextEntryDlg::cMultilineTextEntryDlg(wxWindow* parent, cTextEntryOptions options)
    : wxgMultilineTextEntryDlg(parent, options.id, options.title ? to_wx(*options.title) : wxString()),
      m_original_text(options.text)
{
    m_LBL_msg->Show(options.msg.has_value());
    if (options.msg) m_LBL_msg->SetLabel(to_wx(*options.msg));
    m_TCTRL_data->Show(options.data.has_value());
    if (options.data) m_TCTRL_data->SetValue(to_wx(*options.data));
    if (m_original_text) m_TCTRL_text->SetValue(to_wx(*m_original_text));
    // What counts is whether a text was given, not whether it has content: an empty initial text
    // still enables Restore, which then empties the box.
    m_BTN_restore->Enable(m_original_text.has_value());
    Layout();
}

// Returns the current content untrimmed, whichever button ended the dialog, so callers should
// check for wxID_SAVE first.
std::string cMultilineTextEntryDlg::value() const { return from_wx(m_TCTRL_text->GetValue()); }

bool cMultilineTextEntryDlg::is_user_formatted() const { return m_CHBOX_is_already_formatted->IsChecked(); }

void cMultilineTextEntryDlg::enable_user_formatting(bool enable) { m_CHBOX_is_already_formatted->Enable(enable); }

void cMultilineTextEntryDlg::_on_save_button_pressed(wxCommandEvent&) { end_dialog(this, wxID_SAVE); }

// Empties only the edit box. m_original_text stays, so Restore can still bring the initial text
// back.
void cMultilineTextEntryDlg::_on_clear_button_pressed(wxCommandEvent&) { m_TCTRL_text->SetValue(wxString()); }

void cMultilineTextEntryDlg::_on_restore_button_pressed(wxCommandEvent&)
{
    if (m_original_text) m_TCTRL_text->SetValue(to_wx(*m_original_text));
}

// ---------------------------------------------------------------------------

cLogonBannerAccess current_practice_logon_banner()
{
    // Neither function holds on to a practice: each call asks qzCurrentPractice() again.
    return {.get = [] { return qzSurgery::qzCurrentPractice().db_logon_banner(); },
            .set = [](const std::string& banner) { qzSurgery::qzCurrentPractice().set_db_logon_banner(banner); }};
}

cGreetingEditorDlg::cGreetingEditorDlg(wxWindow* parent, wxWindowID id)
    : cGreetingEditorDlg(parent, current_practice_logon_banner(), id)
{
}

cGreetingEditorDlg::cGreetingEditorDlg(wxWindow* parent, cLogonBannerAccess banner, wxWindowID id)
    : wxgGreetingEditorDlg(parent, id), m_banner(std::move(banner))
{
    // Checked before get() is called below, since calling an empty std::function throws
    // std::bad_function_call.
    if (!m_banner.get || !m_banner.set)
        throw std::invalid_argument("cGreetingEditorDlg: needs access to the welcome message");
    m_TCTRL_message->SetValue(to_wx(m_banner.get()));
}

void cGreetingEditorDlg::_on_save_button_pressed(wxCommandEvent&)
{
    // Stores before ending the dialog: if set() throws, end_dialog() is not reached and wxID_SAVE
    // is not reported. A text of white space only is stored as an empty one.
    m_banner.set(qzTools::trim(from_wx(m_TCTRL_message->GetValue())));
    end_dialog(this, wxID_SAVE);
}

// ---------------------------------------------------------------------------

cTreeExpansionHistoryMixin::cTreeExpansionHistoryMixin(wxTreeCtrl* tree) : m_tree(tree)
{
    if (tree == nullptr) throw std::invalid_argument("cTreeExpansionHistoryMixin: needs a tree control");
}

void cTreeExpansionHistoryMixin::snapshot_expansion()
{
    wxTreeItemId root = m_tree->GetRootItem();
    if (root.IsOk()) snapshot_node(root);
}

void cTreeExpansionHistoryMixin::snapshot_node(const wxTreeItemId& node)
{
    // A collapsed node ends the walk, so nothing below it is recorded. Each recorded node
    // therefore has recorded ancestors, which restore_node() relies on to reach it from the root.
    if (!node.IsOk() || !m_tree->IsExpanded(node)) return;
    // Parents are visited before their children and siblings in order; among nodes with the same
    // label, the one visited last decides the selected flag.
    m_expansion[from_wx(m_tree->GetItemText(node))] = m_tree->IsSelected(node);
    // The cookie holds the position among this node's children, so each level of the recursion
    // needs its own.
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(node, cookie); child.IsOk();
         child = m_tree->GetNextChild(node, cookie))
        snapshot_node(child);
}

void cTreeExpansionHistoryMixin::restore_expansion()
{
    if (m_expansion.empty()) return;
    wxTreeItemId root = m_tree->GetRootItem();
    if (root.IsOk()) restore_node(root);
}

void cTreeExpansionHistoryMixin::restore_node(const wxTreeItemId& node)
{
    if (!node.IsOk()) return;
    auto it = m_expansion.find(from_wx(m_tree->GetItemText(node)));
    // A label without an entry ends this branch. If "Root" and "A" were recorded but "B" below "A"
    // was collapsed, the walk expands "Root" and "A" and stops at "B".
    if (it == m_expansion.end()) return;
    // Expanded before its children are listed, so a tree that fills a branch in its expanding
    // handler has them ready for the loop below.
    m_tree->Expand(node);
    if (it->second) m_tree->SelectItem(node);
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_tree->GetFirstChild(node, cookie); child.IsOk();
         child = m_tree->GetNextChild(node, cookie))
        restore_node(child);
}

// ---------------------------------------------------------------------------

bool cFileDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& filenames)
{
    std::vector<std::string> names;
    names.reserve(filenames.size());
    for (const auto& f : filenames) names.push_back(from_wx(f));
    // The receiver gets all files of one drop in a single call. Returning true then tells wx that
    // the drop was accepted.
    m_target.add_filenames(names);
    return true;
}

// ---------------------------------------------------------------------------

std::optional<wxBitmap> file2scaled_image(const std::string& filename, int height)
{
    // The toolkit's own log would pop up a dialog of its own.
    wxLogNull no_popups;
    wxImage img;
    std::string failure;
    // LoadFile() only reads formats whose wx image handlers have been registered. Each failure
    // from here on just sets `failure` and falls through to the one log call at the end.
    if (!img.LoadFile(to_wx(filename)) || !img.IsOk()) {
        failure = "image could not be loaded";
    } else if (height <= 0 || img.GetHeight() <= 0) {
        failure = "cannot scale to height " + std::to_string(height);
    } else {
        // The cast avoids integer division: 400x300 scaled to height 100 gives 133.3, rounded to
        // 133, where 400 / 300 in integers would give 100. The branch above has already ruled out
        // a division by zero.
        auto width = std::lround(static_cast<double>(img.GetWidth()) / img.GetHeight() * height);
        // Very narrow images can round to nothing: 1x300 at height 100 gives 0.33, so 0, and
        // Rescale() needs a positive width.
        if (width <= 0) {
            failure = "scaled width would be zero";
        } else {
            img.Rescale(static_cast<int>(width), height, wxIMAGE_QUALITY_HIGH);
            if (img.IsOk()) return wxBitmap(img);
            failure = "scaling failed";
        }
    }
    _log.error("cannot load image from [{}]: {}", filename, failure);
    return std::nullopt;
}

}  // namespace qzGuiHelpers
