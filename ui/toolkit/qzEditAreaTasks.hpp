#pragma once
// Edit areas that store on a worker: the GUI thread turns the fields into
// a job (the write, with copies of what it needs), the task runner runs it,
// and its answer comes back to the edit area on the GUI thread. Until then
// the host dialog disables its buttons and the edit area and refuses to
// close, so nothing is typed into a form that is being stored and no second
// save starts.
//
//   class cVaccineEAPnl : public wxgVaccineEAPnl, public qzEditArea::cGenericEditAreaMixin,
//                         public qzEditAreaTasks::cTaskEditArea {
//       std::optional<cJob> save_job() override;      // none: the fields are not valid
//       bool saved(std::any answer) override;         // take the stored object
//       void save_failed(std::exception_ptr) override;
//   };
//   qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, new cVaccineEAPnl(parent), {.single_entry = true});
//
// GUI thread only; the jobs run on a worker and must not touch wx.

#include "qzEditArea.hpp"
#include "qzTasks.hpp"

#include <any>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class wxWindow;

namespace qzEditAreaTasks {

class cTaskEditArea {
public:
    // The write of the fields; its value is handed to saved().
    using cJob = std::function<std::any()>;

    virtual ~cTaskEditArea() = default;

    // The write of the fields as they are, for a worker; none when they are
    // not valid for saving (the edit area says why).
    virtual std::optional<cJob> save_job() = 0;
    // The job's answer, on the GUI thread: true when it was stored (the
    // edit area now holds the stored object), false when the store was
    // refused and the dialog stays open.
    virtual bool saved(std::any answer) = 0;
    // The job threw; the dialog stays open.
    virtual void save_failed(std::exception_ptr error) = 0;

protected:
    // For save() without a dialog: the job on the calling thread. False
    // when not valid, refused or failed (save_failed() was told).
    bool save_here();
};

// Saves one task at a time for its window: the window and the controls
// given are disabled while the job runs and enabled as they were after.
class cSaveRunner {
public:
    // Starts the area's job unless one runs or the fields are not valid;
    // `then(stored)` runs on the GUI thread after saved() or save_failed().
    bool start(cTaskEditArea& area, std::vector<wxWindow*> controls, std::function<void(bool stored)> then);
    bool running() const { return m_task.pending(); }

private:
    void lock(const std::vector<wxWindow*>& controls);
    void unlock();

    std::vector<std::pair<wxWindow*, bool>> m_was_enabled;
    qzTasks::cLatest m_task;  // last: its end drops a pending answer
};

// cGenericEditAreaDlg2 for a cTaskEditArea: Save and "Add another" store
// on a worker.
class cTaskEditAreaDlg2 : public qzEditArea::cGenericEditAreaDlg2 {
public:
    // `edit_area` must derive from cGenericEditAreaMixin and cTaskEditArea
    // (else std::invalid_argument).
    cTaskEditAreaDlg2(wxWindow* parent, wxWindow* edit_area, qzEditArea::cDlg2Options options = {});

    bool saving() const { return m_runner.running(); }

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;
    void _on_forward_button_pressed(wxCommandEvent& event) override;

private:
    void start_save(bool then_next);

    cTaskEditArea* m_task_area;
    cSaveRunner m_runner;  // last: its end drops a pending answer
};

// cGenericEditAreaDlg (Save, Clear, Cancel) for a cTaskEditArea.
class cTaskEditAreaDlg : public qzEditArea::cGenericEditAreaDlg {
public:
    // `edit_area` must derive from cSimpleEditArea and cTaskEditArea (else
    // std::invalid_argument).
    cTaskEditAreaDlg(wxWindow* parent, wxWindow* edit_area, qzEditArea::cDlgOptions options = {});

    bool saving() const { return m_runner.running(); }

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;

private:
    wxWindow* m_window;
    cTaskEditArea* m_task_area;
    cSaveRunner m_runner;  // last: its end drops a pending answer
};

}  // namespace qzEditAreaTasks
