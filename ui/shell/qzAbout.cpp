/*
 * Builds the help menu's windows: a modeless about frame with moving names, a modal contributors
 * dialog and an information box about the database session. The names move by a timer that asks
 * cTicker for one step per event and then places a text child at the position it reports. cTicker
 * holds the motion without touching a window, so the timing rules can be followed on their own.
 * The database box is filled in two stages, a submitted job that fetches the banner and callbacks
 * that format and show it. The frame deletes itself when closed, while the contributors dialog
 * lives on the stack.
 */
#include "qzAbout.hpp"

#include "qzCfg2.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzLoginInfo.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzScreenFit.hpp"
#include "qzTools.hpp"

#include <wx/button.h>
#include <wx/font.h>
#include <wx/icon.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace qzAbout {

namespace {

const qzLog2::cLogger _log("qz.about");

using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

wxStaticText* line(wxWindow* parent, const std::string& text, int points = 10)
{
    // The parent window owns the control and deletes it, so callers keep the pointer only for as
    // long as layout needs it.
    auto* t = new wxStaticText(parent, wxID_ANY, to_wx(text), wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    t->SetFont(wxFont(wxFontInfo(points).Family(wxFONTFAMILY_SWISS)));
    return t;
}

}  // namespace

const std::vector<std::string>& ticker_names()
{
    // Built once and alive until the program ends, so the returned reference stays valid. The
    // ticker is sized from this list and its index is looked up in it.
    static const std::vector<std::string> names = {
        "Ada Brenner", "Jonas Falk", "Mira Hoffmann", "Tomasz Nowicki", "Ingrid Sand", "Paul Wegener", "et alii"};
    return names;
}

// One name takes 610 ticks: 461 steps from 230 down to -231, plus 149 ticks at rest. At 30 ms each
// that is about 18 seconds. The list needs at least two names, because the second index starts at
// 1.
bool cTicker::tick()
{
    // The rest begins at -3, the first position below -2. The counter starts at 1, so it reaches
    // 150 after 149 ticks and the motion resumes.
    if (m_position < -2 && m_pause < pause_ticks) {
        ++m_pause;
        return false;
    }
    --m_position;
    if (m_position >= -width) return false;
    // Reached at -231, when the text has left on the left. The next name starts from the right
    // edge with a fresh pause count.
    m_position = width;
    m_pause = 1;
    m_index = m_next;
    // Wraps to the first name: with seven names, 6 is followed by 0.
    m_next = (m_next + 1) % m_names;
    return true;
}

ScrollTxtWin::ScrollTxtWin(wxWindow* parent, wxWindowID id)
    : wxWindow(parent, id, wxDefaultPosition, wxSize(cTicker::width, 20), wxSUNKEN_BORDER),
      m_ticker(ticker_names().size())
{
    SetBackgroundColour(*wxWHITE);
    SetMinSize(wxSize(cTicker::width, 20));
    // Without wxST_NO_AUTORESIZE each new label would resize the control to its text, and the
    // centring within the 230 pixels would be lost.
    m_text = new wxStaticText(this, wxID_ANY, to_wx(ticker_names().front()), wxPoint(cTicker::width, 0),
                              wxSize(cTicker::width, 20), wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    m_text->SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS)));
    m_timer.Bind(wxEVT_TIMER, &ScrollTxtWin::on_timer, this);
    m_timer.Start(static_cast<int>(k_ticker_interval.count()));
}

// Stopped first, so that no tick reaches the window while its members are being destroyed.
ScrollTxtWin::~ScrollTxtWin() { m_timer.Stop(); }

void ScrollTxtWin::on_timer(wxTimerEvent&)
{
    // The label changes while the old text is still outside the window on the left, so the swap is
    // not seen. The move below then puts it at the right edge.
    if (m_ticker.tick()) m_text->SetLabel(to_wx(ticker_names().at(m_ticker.index())));
    m_text->Move(m_ticker.position(), 0);
}

AboutFrame::AboutFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                       long style, const std::string& version)
    : wxFrame(parent, id, title, pos, size, style)
{
    if (auto icon = qzTools::get_icon_file()) {
        wxIcon ico;
        // An icon file that cannot be loaded leaves the frame with its default icon.
        if (ico.LoadFile(to_wx(icon->string()), wxBITMAP_TYPE_ANY)) SetIcon(ico);
    }
    auto* panel = new wxPanel(this);
    auto* box = new wxBoxSizer(wxVERTICAL);
    auto centred = wxSizerFlags().Center();
    // The stretch spacers share the spare height by weight. The weights 2, 3, 4, 1, 1 and 1 add up
    // to 12, so this one takes a sixth.
    box->AddStretchSpacer(2);
    box->Add(line(panel, tr("A client of the Quorel medical record")), centred);
    box->AddStretchSpacer(3);
    box->Add(line(panel, "Quorel", 30), centred);
    box->Add(line(panel, tr("Free eMedicine")), centred);
    box->AddStretchSpacer(4);
    box->Add(line(panel, subst(tr("Version %s brought to you by"), {version})), centred);
    box->Add(line(panel, tr("the Quorel maintainers: Ada Brenner and Jonas Falk")), centred);
    m_ticker = new ScrollTxtWin(panel);
    box->Add(m_ticker, centred);
    box->AddStretchSpacer(1);
    box->Add(line(panel, tr("Please visit https://www.quorel.example")), centred);
    box->AddStretchSpacer(1);
    auto* close = new wxButton(panel, wxID_CLOSE, to_wx(tr("Close")));
    close->SetName("_BTN_close");
    box->Add(close, centred);
    box->AddStretchSpacer(1);
    panel->SetSizer(box);
    close->Bind(wxEVT_BUTTON, &AboutFrame::on_close, this);
}

void AboutFrame::on_close(wxCommandEvent&)
{
    m_ticker->stop();
    // Destroy lets wx delete the frame once pending events are handled; a plain delete here would
    // free it inside its own button's handler.
    Destroy();
}

cContributorsDlg::cContributorsDlg(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                   const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    auto* text = new wxTextCtrl(this, wxID_ANY,
                                to_wx(tr("Quorel is built by many people. To be added to this list, or removed "
                                         "from it, write to the maintainers.\n\n"
                                         "B\n  Ada Brenner\n\nF\n  Jonas Falk\n\nH\n  Mira Hoffmann\n\n"
                                         "N\n  Tomasz Nowicki\n\nS\n  Ingrid Sand\n\nW\n  Paul Wegener\n")),
                                wxDefaultPosition, wxSize(500, 300), wxTE_MULTILINE | wxTE_READONLY);
    text->SetName("_TCTRL_contributors");
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->Add(text, wxSizerFlags(1).Expand());
    SetSizer(box);
    // Within the screen, whatever the size asked for.
    qzScreenFit::fit_to_display(this);
}

void show_about(wxWindow* parent)
{
    const auto version = qzCfg2::qzCfgData().get_text("internal", "client_version").value_or("???");
    // Not a leak: the frame is modeless and outlives this call, and wx frees it when it is closed.
    auto* about = new AboutFrame(parent, wxID_ANY, to_wx(tr("About Quorel")), wxDefaultPosition, wxSize(350, 300),
                                 wxMAXIMIZE_BOX | wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU, version);
    about->Centre();
    about->Show();
}

void show_contributors(wxWindow* parent)
{
    cContributorsDlg dlg(parent, wxID_ANY, to_wx(tr("Quorel contributors")), wxDefaultPosition, wxSize(400, 600),
                         wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    dlg.ShowModal();
}

std::string database_info_text(const std::string& banner, const std::string& workplace)
{
    const auto login = qzLoginInfo::get_default_login();
    // A login without a host, or with an empty one, is shown as the local machine.
    const std::string host = login.host && !login.host->empty() ? *login.host : "<localhost>";
    return banner + subst(tr("\n\n workplace: %s\n account: %s\n database: %s\n server:\t%s\n"),
                          {workplace, login.user, login.database, host});
}

void show_database_info()
{
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    // The workplace is captured by value, because the callback may run after this function has
    // returned.
    qzTasks::submit([] { return qzSurgery::qzCurrentPractice().db_logon_banner(); },
                    [workplace](std::string banner) {
                        qzGuiHelpers::qz_show_info(database_info_text(banner, workplace),
                                                   tr("About database and server"));
                    },
                    [](std::exception_ptr e) {
                        _log.error("cannot read the logon banner: {}", qzLog2::describe_exception(e));
                        // Without a banner the box still opens and shows the workplace and login
                        // details.
                        qzGuiHelpers::qz_show_info(database_info_text("", qzSurgery::qzCurrentPractice().active_workplace()),
                                                   tr("About database and server"));
                    });
}

}  // namespace qzAbout
