#pragma once
// Edit areas that store on a worker: the GUI thread turns the fields into
// a job (the write, with copies of what it needs), the task runner runs it,
// and its answer comes back to the edit area on the GUI thread. Until then
// the host dialog disables its buttons and the edit area and refuses to
// close, so nothing is typed into a form that is being stored and no second
// save starts.
//
//   class cVaccineEAPnl : public wxgVaccineEAPnl, public qzEditArea::cGenericEditAreaMixin,
//                         public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<cVaccine>> {
//       std::optional<cJob> save_job() override;                     // none: the fields are not valid
//       bool saved(qzResult::cResult<cVaccine> answer) override;     // take the stored object
//       void save_failed(std::exception_ptr) override;
//   };
//   qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, new cVaccineEAPnl(parent), {.single_entry = true});
//
// An edit area whose store is more than one job (a question between two
// reads, a second store) derives cTaskSaving and starts its tasks itself.
// There is no save on the GUI thread: a panel's own Save button or a page's
// save starts the task through a cSaveRunner and goes on in its answer.
// GUI thread only; the jobs run on a worker and must not touch wx.

#include "qzEditArea.hpp"
#include "qzTasks.hpp"

#include <wx/weakref.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class wxCloseEvent;
class wxWindow;

namespace qzEditAreaTasks {

// An edit area that starts its own store: the check and the reading of the
// fields on the GUI thread, the store on a worker, `done` on the GUI thread
// with its answer. What the task dialogs below drive.
class cTaskSaving {
public:
    virtual ~cTaskSaving() = default;
    // Checks the fields and starts their store; false when nothing was
    // started (the check failed and said so). `done` runs on the GUI
    // thread with whether the store succeeded, unless the edit area has
    // gone by then.
    virtual bool start_save(std::function<void(bool stored)> done) = 0;
    // The left extra button's work, the same way; false: nothing started.
    virtual bool start_left_extra(std::function<void(bool end_dialog)> /*done*/) { return false; }
};

// A cTaskSaving whose store is one job: the edit area turns its fields into
// the job, the task runner runs it, and saved() or save_failed() take its
// answer, an `Answer`.
template <class Answer>
class cTaskEditAreaOf : public cTaskSaving {
public:
    // The write of the fields; its value is handed to saved().
    using cJob = std::function<Answer()>;

    // The write of the fields as they are, for a worker; none when they are
    // not valid for saving (the edit area says why).
    virtual std::optional<cJob> save_job() = 0;
    // The job's answer, on the GUI thread: true when it was stored (the
    // edit area now holds the stored object), false when the store was
    // refused and the dialog stays open.
    virtual bool saved(Answer answer) = 0;
    // The job threw; the dialog stays open.
    virtual void save_failed(std::exception_ptr error) = 0;

    // Runs save_job()'s job on the task runner.
    bool start_save(std::function<void(bool stored)> done) final
    {
        auto job = save_job();
        if (!job) return false;
        m_store.submit([job = std::move(*job)] { return job(); },
                       [this, done](Answer answer) {
                           const bool stored = saved(std::move(answer));
                           if (done) done(stored);
                       },
                       [this, done](std::exception_ptr e) {
                           save_failed(e);
                           if (done) done(false);
                       });
        return true;
    }

private:
    qzTasks::cLatest m_store;  // its end (with the edit area) drops the answer
};

// A store whose job answers nothing but that it ran: saved() takes no value.
template <>
class cTaskEditAreaOf<void> : public cTaskSaving {
public:
    using cJob = std::function<void()>;

    virtual std::optional<cJob> save_job() = 0;
    virtual bool saved() = 0;
    virtual void save_failed(std::exception_ptr error) = 0;

    bool start_save(std::function<void(bool stored)> done) final
    {
        auto job = save_job();
        if (!job) return false;
        m_store.submit([job = std::move(*job)] { job(); },
                       [this, done] {
                           const bool stored = saved();
                           if (done) done(stored);
                       },
                       [this, done](std::exception_ptr e) {
                           save_failed(e);
                           if (done) done(false);
                       });
        return true;
    }

private:
    qzTasks::cLatest m_store;
};

// For save_failed(): says under `caption` that the store failed, with the
// error's message, and that the form keeps what was entered.
void show_store_error(std::exception_ptr error, const std::string& caption);

// Saves one task at a time for its window: the window and the controls
// given are disabled while the store runs and enabled as they were after.
// A type-ahead field among the controls that is still binding its data
// holds the save, the controls disabled, until its data is there; fields
// found invalid then end it with then(false).
class cSaveRunner {
public:
    // Starts the area's store unless one runs or the fields are not valid;
    // `then(stored)` runs on the GUI thread after the area has taken the
    // answer, unless the runner has gone by then. `refused` runs when the
    // fields are found not valid, at once or once a binding field's data
    // is there.
    bool start(cTaskSaving& area, std::vector<wxWindow*> controls, std::function<void(bool stored)> then,
               std::function<void()> refused = {});
    // The same for the area's left extra work; `then(end_dialog)`.
    bool start_left_extra(cTaskSaving& area, std::vector<wxWindow*> controls, std::function<void(bool end)> then);
    bool running() const { return m_running; }

private:
    bool run(const std::function<bool(std::function<void(bool)>)>& starter, std::vector<wxWindow*> controls,
             std::function<void(bool)> then, std::function<void()> refused = {});
    void lock(const std::vector<wxWindow*>& controls);
    void unlock();

    std::vector<std::pair<wxWindow*, bool>> m_was_enabled;
    bool m_running = false;
    qzTasks::cLifetime m_lifetime;  // the answer of a store finds no runner once it is gone
};

// cGenericEditAreaDlg2 for a cTaskSaving: Save, "Add another" and the left
// extra button (set_left_extra_task) start the work and keep every button
// and the edit area disabled until its answer; the dialog cannot be closed
// meanwhile.
class cTaskEditAreaDlg2 : public qzEditArea::cGenericEditAreaDlg2 {
public:
    // `edit_area` must derive from cGenericEditAreaMixin and cTaskSaving
    // (else std::invalid_argument).
    cTaskEditAreaDlg2(wxWindow* parent, wxWindow* edit_area, qzEditArea::cDlg2Options options = {});
    ~cTaskEditAreaDlg2() override;

    bool saving() const { return m_runner.running(); }
    // The left extra button runs the edit area's start_left_extra().
    void set_left_extra_task(const std::string& label, const std::string& tooltip);

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;
    void _on_forward_button_pressed(wxCommandEvent& event) override;
    void _on_left_extra_button_pressed(wxCommandEvent& event) override;

private:
    void start_save(bool then_next);
    std::vector<wxWindow*> locked_controls();
    void on_owner_closing(wxCloseEvent& event);

    cTaskSaving* m_task_area;
    wxWeakRef<wxWindow> m_owner;  // the top-level window it belongs to
    bool m_extra_task = false;
    cSaveRunner m_runner;  // last: its end drops a pending answer
};

// cGenericEditAreaDlg (Save, Clear, Cancel) for a cTaskSaving.
class cTaskEditAreaDlg : public qzEditArea::cGenericEditAreaDlg {
public:
    // `edit_area` must derive from qzEditArea::cRefreshable and cTaskSaving
    // (else std::invalid_argument).
    cTaskEditAreaDlg(wxWindow* parent, wxWindow* edit_area, qzEditArea::cDlgOptions options = {});

    bool saving() const { return m_runner.running(); }

protected:
    void _on_save_button_pressed(wxCommandEvent& event) override;

private:
    wxWindow* m_window;
    cTaskSaving* m_task_area;
    cSaveRunner m_runner;  // last: its end drops a pending answer
};

}  // namespace qzEditAreaTasks
