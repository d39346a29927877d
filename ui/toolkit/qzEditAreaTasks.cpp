#include "qzEditAreaTasks.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPhraseWheel.hpp"

#include <wx/button.h>
#include <wx/toplevel.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <memory>
#include <stdexcept>

namespace qzEditAreaTasks {

namespace {

const qzLog2::cLogger _log("qz.ui");

template <class T>
T* required(wxWindow* edit_area, const char* dialog, const char* what)
{
    auto* p = dynamic_cast<T*>(edit_area);
    if (p == nullptr) throw std::invalid_argument(qzI18N::subst("[%s]: edit area instance must be %s", {dialog, what}));
    return p;
}

// The dialog stays while a save runs: its close box asks here, and Escape
// presses the Cancel button, which is disabled then.
template <class Dlg>
void refuse_close_while_saving(Dlg* dlg)
{
    dlg->Bind(wxEVT_CLOSE_WINDOW, [dlg](wxCloseEvent& e) {
        if (dlg->saving() && e.CanVeto()) {
            e.Veto();
            return;
        }
        e.Skip();
    });
}

}  // namespace

void show_store_error(std::exception_ptr error, const std::string& caption)
{
    const std::string what = qzExceptionText::error_text(error);
    _log.error("{}: the store failed: {}", caption, what);
    qzGuiHelpers::qz_show_error(
        qzI18N::subst(qzI18N::tr("Cannot save:\n\n%s\n\nThe form keeps what you entered."), {what}), caption);
}

// ---------------------------------------------------------------------------

bool cSaveRunner::start(cTaskSaving& area, std::vector<wxWindow*> controls, std::function<void(bool)> then,
                        std::function<void()> refused)
{
    return run([&area](std::function<void(bool)> done) { return area.start_save(std::move(done)); },
               std::move(controls), std::move(then), std::move(refused));
}

bool cSaveRunner::start_left_extra(cTaskSaving& area, std::vector<wxWindow*> controls,
                                   std::function<void(bool)> then)
{
    return run([&area](std::function<void(bool)> done) { return area.start_left_extra(std::move(done)); },
               std::move(controls), std::move(then));
}

namespace {

void collect_binding_wheels(wxWindow* w, std::vector<wxWeakRef<qzPhraseWheel::cPhraseWheel>>& out)
{
    if (auto* wheel = dynamic_cast<qzPhraseWheel::cPhraseWheel*>(w); wheel != nullptr && wheel->binding())
        out.emplace_back(wheel);
    for (wxWindow* child : w->GetChildren()) collect_binding_wheels(child, out);
}

}  // namespace

bool cSaveRunner::run(const std::function<bool(std::function<void(bool)>)>& starter, std::vector<wxWindow*> controls,
                      std::function<void(bool)> then, std::function<void()> refused)
{
    if (m_running) return false;
    std::vector<wxWeakRef<qzPhraseWheel::cPhraseWheel>> binding;
    for (wxWindow* w : controls)
        if (w != nullptr) collect_binding_wheels(w, binding);
    if (!binding.empty()) {
        // A field's data is still on its way: the save reads the fields once
        // it is there, the form held meanwhile.
        m_running = true;
        lock(controls);
        auto left = std::make_shared<std::size_t>(binding.size());
        for (auto& wheel : binding)
            wheel->when_bound([this, alive = m_lifetime.token(), left, starter, controls, then, refused] {
                if (alive.expired() || --*left > 0) return;
                unlock();
                m_running = false;
                // the caller was told it started: fields found invalid now end it
                if (!run(starter, controls, then, refused) && then) then(false);
            });
        return true;
    }
    m_running = true;
    // The fields are checked and read before anything is disabled: a field
    // that loses the focus to the lock may change what it holds.
    enum class eStep { starting, locked, answered };
    auto step = std::make_shared<eStep>(eStep::starting);
    const bool started = starter([this, alive = m_lifetime.token(), then, step](bool outcome) {
        if (alive.expired()) return;
        m_running = false;
        if (*step == eStep::locked) unlock();
        *step = eStep::answered;
        if (then) then(outcome);
    });
    if (!started) {
        m_running = false;
        if (refused) refused();
        return false;
    }
    if (*step == eStep::starting) {
        lock(controls);
        *step = eStep::locked;
    }
    return true;
}

void cSaveRunner::lock(const std::vector<wxWindow*>& controls)
{
    m_was_enabled.clear();
    for (wxWindow* w : controls) {
        if (w == nullptr) continue;
        m_was_enabled.emplace_back(w, w->IsEnabled());
        w->Disable();
    }
    wxBeginBusyCursor();
}

void cSaveRunner::unlock()
{
    for (auto& [w, enabled] : m_was_enabled) w->Enable(enabled);
    m_was_enabled.clear();
    wxEndBusyCursor();
}

// ---------------------------------------------------------------------------

cTaskEditAreaDlg2::cTaskEditAreaDlg2(wxWindow* parent, wxWindow* edit_area, qzEditArea::cDlg2Options options)
    : cGenericEditAreaDlg2(parent, edit_area, options, cStoredByHost{}),
      m_task_area(required<cTaskSaving>(edit_area, "cTaskEditAreaDlg2", "a cTaskSaving"))
{
    refuse_close_while_saving(this);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (saving() && event.GetKeyCode() == WXK_ESCAPE) return;
        event.Skip();
    });
    // The dialog lives on its caller's stack, but the main window owns it as
    // a child: closed while the dialog runs (the error dialog's "Close
    // Quorel"), the window's destruction would delete the dialog a second
    // time, in the same idle round as the close. So the dialog leaves the
    // window's children and ends its modal loop; its caller destroys it.
    m_owner = wxGetTopLevelParent(parent);
    if (m_owner != nullptr && m_owner != this)
        m_owner->Bind(wxEVT_CLOSE_WINDOW, &cTaskEditAreaDlg2::on_owner_closing, this);
}

cTaskEditAreaDlg2::~cTaskEditAreaDlg2()
{
    if (m_owner) m_owner->Unbind(wxEVT_CLOSE_WINDOW, &cTaskEditAreaDlg2::on_owner_closing, this);
}

void cTaskEditAreaDlg2::on_owner_closing(wxCloseEvent& event)
{
    event.Skip();
    if (IsModal()) EndModal(wxID_CANCEL);
    if (wxWindow* parent = GetParent()) {
        parent->RemoveChild(this);
        SetParent(nullptr);
    }
}

void cTaskEditAreaDlg2::set_left_extra_task(const std::string& label, const std::string& tooltip)
{
    set_left_extra_button(cExtraButton{.label = label, .tooltip = tooltip, .callback = [](const auto&) {
                                           return false;
                                       }});
    m_extra_task = true;
}

std::vector<wxWindow*> cTaskEditAreaDlg2::locked_controls()
{
    return {m_BTN_save, m_BTN_extra_left, m_BTN_forward, m_BTN_revert, m_BTN_clear, m_BTN_cancel, edit_area_window()};
}

void cTaskEditAreaDlg2::_on_save_button_pressed(wxCommandEvent&) { start_save(false); }

void cTaskEditAreaDlg2::_on_forward_button_pressed(wxCommandEvent&) { start_save(true); }

void cTaskEditAreaDlg2::_on_left_extra_button_pressed(wxCommandEvent& event)
{
    if (!m_extra_task) {
        cGenericEditAreaDlg2::_on_left_extra_button_pressed(event);
        return;
    }
    m_runner.start_left_extra(*m_task_area, locked_controls(), [this](bool end) {
        if (end) {
            qzGuiHelpers::end_dialog(this, wxID_OK);
            return;
        }
        // The work may have bound an object: Revert in place of Clear.
        const bool bound = edit_area().has_data();
        m_BTN_clear->Show(!bound);
        m_BTN_clear->Enable(!bound);
        m_BTN_revert->Show(bound);
        m_BTN_revert->Enable(bound);
        Layout();
    });
}

void cTaskEditAreaDlg2::start_save(bool then_next)
{
    m_runner.start(*m_task_area, locked_controls(), [this, then_next](bool stored) {
        if (!stored) return;
        if (!then_next) {
            qzGuiHelpers::end_dialog(this, wxID_OK);
            return;
        }
        auto& area = edit_area();
        if (area.successful_save_msg) qzDispatcher::send_statustext(*area.successful_save_msg, true);
        // The next entry starts from the stored one, which is bound now:
        // Revert in place of Clear.
        area.set_mode(qzEditArea::eMode::new_from_existing);
        m_BTN_clear->Disable();
        m_BTN_clear->Hide();
        m_BTN_revert->Enable();
        m_BTN_revert->Show();
        Layout();
        _szr_main->Fit(this);
        Refresh();
        area.refresh();
    });
}

// ---------------------------------------------------------------------------

cTaskEditAreaDlg::cTaskEditAreaDlg(wxWindow* parent, wxWindow* edit_area, qzEditArea::cDlgOptions options)
    : cGenericEditAreaDlg(parent, edit_area, options, cStoredByHost{}),
      m_window(edit_area),
      m_task_area(required<cTaskSaving>(edit_area, "cTaskEditAreaDlg", "a cTaskSaving"))
{
    refuse_close_while_saving(this);
}

void cTaskEditAreaDlg::_on_save_button_pressed(wxCommandEvent&)
{
    m_runner.start(*m_task_area, {m_BTN_save, m_BTN_clear, m_BTN_cancel, m_window}, [this](bool stored) {
        if (stored) qzGuiHelpers::end_dialog(this, wxID_OK);
    });
}

}  // namespace qzEditAreaTasks
