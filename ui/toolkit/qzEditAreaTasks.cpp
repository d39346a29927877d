#include "qzEditAreaTasks.hpp"

#include "qzDispatcher.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <stdexcept>

namespace qzEditAreaTasks {

namespace {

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

bool cTaskEditArea::save_here()
{
    auto job = save_job();
    if (!job) return false;
    std::any answer;
    try {
        answer = (*job)();
    } catch (...) {
        save_failed(std::current_exception());
        return false;
    }
    return saved(std::move(answer));
}

// ---------------------------------------------------------------------------

bool cSaveRunner::start(cTaskEditArea& area, std::vector<wxWindow*> controls, std::function<void(bool)> then)
{
    if (running()) return false;
    auto job = area.save_job();
    if (!job) return false;
    lock(controls);
    m_task.submit([job = std::move(*job)] { return job(); },
                  [this, &area, then](std::any answer) {
                      unlock();
                      const bool stored = area.saved(std::move(answer));
                      if (then) then(stored);
                  },
                  [this, &area, then](std::exception_ptr e) {
                      unlock();
                      area.save_failed(e);
                      if (then) then(false);
                  });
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
    : cGenericEditAreaDlg2(parent, edit_area, options),
      m_task_area(required<cTaskEditArea>(edit_area, "cTaskEditAreaDlg2", "a cTaskEditArea"))
{
    refuse_close_while_saving(this);
}

void cTaskEditAreaDlg2::_on_save_button_pressed(wxCommandEvent&) { start_save(false); }

void cTaskEditAreaDlg2::_on_forward_button_pressed(wxCommandEvent&) { start_save(true); }

void cTaskEditAreaDlg2::start_save(bool then_next)
{
    m_runner.start(*m_task_area,
                   {m_BTN_save, m_BTN_extra_left, m_BTN_forward, m_BTN_revert, m_BTN_clear, m_BTN_cancel,
                    edit_area_window()},
                   [this, then_next](bool stored) {
                       if (!stored) return;
                       if (!then_next) {
                           qzGuiHelpers::end_dialog(this, wxID_OK);
                           return;
                       }
                       auto& area = edit_area();
                       if (area.successful_save_msg)
                           qzDispatcher::send("statustext", {{"msg", *area.successful_save_msg}});
                       // The next entry starts from the stored one, which is
                       // bound now: Revert in place of Clear.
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
    : cGenericEditAreaDlg(parent, edit_area, options),
      m_window(edit_area),
      m_task_area(required<cTaskEditArea>(edit_area, "cTaskEditAreaDlg", "a cTaskEditArea"))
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
