#include "qzRegetMixin.hpp"

#include "qzExceptionText.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzLog2.hpp"

#include <wx/event.h>
#include <wx/thread.h>
#include <wx/window.h>

#include <iostream>
#include <stdexcept>
#include <typeinfo>

namespace qzRegetMixin {

namespace {

const qzLog2::cLogger _log("qz.ui");

// Pushed onto the window's handler chain, so it sees paint events before the
// handlers the view binds on the window itself.
class cPaintHandler : public wxEvtHandler {
public:
    explicit cPaintHandler(std::function<void()> on_paint) : m_on_paint(std::move(on_paint))
    {
        Bind(wxEVT_PAINT, &cPaintHandler::on_paint, this);
    }

private:
    void on_paint(wxPaintEvent& event)
    {
        m_on_paint();
        event.Skip();  // the window's own painting follows
    }
    std::function<void()> m_on_paint;
};

}  // namespace

cRegetOnPaintMixin::cRegetOnPaintMixin(wxWindow* window)
    : m_window(window)
{
    if (window == nullptr || window->GetHandle() == nullptr) {
        // The dynamic type is not known yet inside this constructor; the
        // window's own class info is.
        std::string cls = window != nullptr ? std::string(wxString(window->GetClassInfo()->GetClassName()).utf8_str())
                                            : qzGuiHelpers::class_name(typeid(*this));
        std::cout << "cRegetOnPaintMixin: in class [" << cls
                  << "] the window does not exist yet: initialise the mixin later in the class's constructor, "
                     "after the window has been created"
                  << std::endl;
        throw std::logic_error("cRegetOnPaintMixin: cannot bind the paint event of [" + cls + "]: window not created");
    }
    m_paint_handler = std::make_unique<cPaintHandler>([this] { refetch_if_stale(); });
    m_window->PushEventHandler(m_paint_handler.get());
}

cRegetOnPaintMixin::~cRegetOnPaintMixin()
{
    m_fetch.cancel();
    // The window's destructor runs after ours and insists that pushed
    // handlers are gone.
    m_window->RemoveEventHandler(m_paint_handler.get());
}

void cRegetOnPaintMixin::refetch_if_stale()
{
    if (!_data_stale) return;
    _data_stale = !_populate_with_data();
}

void cRegetOnPaintMixin::repopulate_ui() { refetch_if_stale(); }

void cRegetOnPaintMixin::on_fetch_failed(std::exception_ptr error)
{
    _log.error("[{}]: fetching the data failed: {}", qzGuiHelpers::class_name(typeid(*this)),
               qzExceptionText::error_text(error));
    // No repaint asked for: a query that keeps failing must not loop.
    _data_stale = true;
}

void cRegetOnPaintMixin::mark_stale_and_repaint()
{
    _data_stale = true;
    m_window->Refresh();
}

bool cRegetOnPaintMixin::_schedule_data_reget()
{
    if (wxThread::IsMain()) {
        mark_stale_and_repaint();
        return true;
    }
    // The window may be gone by the time the GUI thread gets to it.
    qzTasks::run_on_gui_thread_later(m_lifetime, [this] { mark_stale_and_repaint(); });
    return true;
}

}  // namespace qzRegetMixin
