#pragma once
// Re-get-on-paint: a window whose data comes from the business layer keeps a
// "stale" mark. A change only sets the mark and asks for a repaint; the data
// is fetched again when the window is actually painted (the toolkit paints
// visible windows only) or when its notebook page is raised
// (repopulate_ui()). Many changes before one paint cost one fetch.
//
// Mix in after the window base and hand the window itself to the mixin:
//
//   class cWaitingListPnl : public wxgWaitingListPnl, public qzRegetMixin::cRegetOnPaintMixin {
//   public:
//       explicit cWaitingListPnl(wxWindow* parent)
//           : wxgWaitingListPnl(parent), cRegetOnPaintMixin(this) {}
//   protected:
//       bool _populate_with_data() override;
//   };
//
// The mixin sees paint events before any handler the view binds itself, so
// the view paints data that has just been fetched.
//
// A view that reads the database does not read in _populate_with_data(): it
// hands the query to a worker and fills itself when the rows arrive.
//
//   bool _populate_with_data() override
//   {
//       return populate_async([pk = m_patient_pk] { return qzWaitingList::get_entries(pk); },  // worker
//                             [this](std::vector<cEntry> entries) { show(entries); });       // GUI thread
//   }

#include "qzTasks.hpp"

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

class wxWindow;
class wxEvtHandler;

namespace qzRegetMixin {

class cRegetOnPaintMixin {
public:
    // `window` must be created already; otherwise an advice is printed to
    // standard output and std::logic_error is thrown.
    explicit cRegetOnPaintMixin(wxWindow* window);
    virtual ~cRegetOnPaintMixin();

    cRegetOnPaintMixin(const cRegetOnPaintMixin&) = delete;
    cRegetOnPaintMixin& operator=(const cRegetOnPaintMixin&) = delete;

    // Fetches now when the data is stale; the notebook calls it when the
    // page comes to the front.
    void repopulate_ui();

    // Marks the data stale and asks for a repaint. From a thread other than
    // the GUI thread both are queued to the GUI thread through
    // qzGuiBroker::call_after (and dropped when the window is gone by then).
    // Returns true.
    bool _schedule_data_reget();

    bool data_stale() const { return _data_stale; }

protected:
    // Read the view's data and fill the window; true when the window now
    // shows current data (false: try again at the next paint).
    virtual bool _populate_with_data() = 0;

    // Runs `query` on a task worker (no wx there: it reads through the pool)
    // and `fill` with its value on the GUI thread. A newer fetch supersedes
    // one still on its way, whose answer is dropped; the window's end drops
    // it too. A failed query is logged and leaves the data stale, so that
    // the next paint or raise fetches again. Returns true, for
    // _populate_with_data() to return.
    template <class Query, class Fill>
    bool populate_async(Query query, Fill fill)
    {
        using R = std::invoke_result_t<Query&>;
        auto failed = [this](std::exception_ptr e) { on_fetch_failed(e); };
        if constexpr (std::is_void_v<R>)
            m_fetch.submit(std::move(query), std::move(fill), failed);
        else
            m_fetch.submit(std::move(query), [fill = std::move(fill)](R value) mutable { fill(std::move(value)); },
                           failed);
        return true;
    }
    // A fetch of populate_async() is on its way.
    bool fetch_running() const { return m_fetch.pending(); }

    bool _data_stale = true;

private:
    void on_fetch_failed(std::exception_ptr error);
    void refetch_if_stale();
    void mark_stale_and_repaint();

    wxWindow* m_window;
    std::unique_ptr<wxEvtHandler> m_paint_handler;
    // Calls queued from other threads run only while the mixin lives.
    qzTasks::cLifetime m_lifetime;
    qzTasks::cLatest m_fetch;
};

}  // namespace qzRegetMixin
