#include "qzGuiMain.hpp"

#include "qzCfg2.hpp"
#include "qzGuiBroker.hpp"
#include "qzLog2.hpp"

#include <wx/app.h>

#include <gtk/gtk.h>

#include <iostream>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace qzGuiMain {

namespace {

const qzLog2::cLogger _log("qz.main");

// Until the application shell stands, the client shows one frame with its
// version so that hand-over and shut-down run for real.
class qzApp : public wxApp {
public:
    bool OnInit() override
    {
        // Work that other threads hand to the GUI thread runs in the event loop.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        auto version = qzCfg2::qzCfgData().get_text("internal", "client_version").value_or("?");
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Quorel");
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxStaticText(frame, wxID_ANY, wxString::FromUTF8("Quorel " + version)),
                   wxSizerFlags().Border(wxALL, 20));
        frame->SetSizerAndFit(sizer);
        frame->Show();
        return true;
    }

    int OnExit() override
    {
        qzGuiBroker::set_call_after({});
        return wxApp::OnExit();
    }
};

}  // namespace

void main()
{
    // GTK aborts the process when it cannot open the display; say so and
    // give up instead.
    gtk_disable_setlocale();  // the program sets its locale itself, as wx expects
    if (!gtk_init_check(nullptr, nullptr)) {
        _log.error("cannot open the graphical display, cannot start the GUI");
        std::cerr << "Quorel: cannot open the graphical display, cannot start the desktop client.\n";
        return;
    }
    _log.info("starting GUI");
    wxApp::SetInstance(new qzApp);
    int argc = 1;
    char arg0[] = "quorel";
    char* argv[] = {arg0, nullptr};
    wxEntry(argc, argv);
    _log.info("GUI ended");
}

}  // namespace qzGuiMain
