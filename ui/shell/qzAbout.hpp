#pragma once
// The help menu's about window (product, version, a ticker of the
// contributors' names) and the contributors dialog.
//
// GUI thread only.

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <chrono>
#include <string>
#include <vector>

class wxStaticText;

namespace qzAbout {

// The names the ticker shows, in order, ending with "et alii".
const std::vector<std::string>& ticker_names();

// The ticker's motion without a window: each name enters at the right
// edge, moves left one pixel per tick, rests for `pause_ticks` once its
// left edge is a few pixels past the window's, and leaves on the left.
class cTicker {
public:
    static constexpr int width = 230;
    static constexpr int pause_ticks = 150;

    explicit cTicker(std::size_t names) : m_names(names) {}
    // One step; true when the shown name changed (it is `index()` now).
    bool tick();
    int position() const { return m_position; }
    std::size_t index() const { return m_index; }

private:
    std::size_t m_names;
    int m_position = width;
    std::size_t m_index = 0;
    std::size_t m_next = 1;
    int m_pause = 1;
};

// A tick every 30 ms: slow enough to read, yet a name crosses in seconds.
inline constexpr std::chrono::milliseconds k_ticker_interval{30};

class ScrollTxtWin : public wxWindow {
public:
    explicit ScrollTxtWin(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~ScrollTxtWin() override;
    void stop() { m_timer.Stop(); }
    wxTimer& timer() { return m_timer; }
    wxStaticText* text() const { return m_text; }
    const cTicker& ticker() const { return m_ticker; }

private:
    void on_timer(wxTimerEvent& event);

    wxStaticText* m_text = nullptr;
    wxTimer m_timer;
    cTicker m_ticker;
};

class AboutFrame : public wxFrame {
public:
    AboutFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = wxDEFAULT_FRAME_STYLE,
               const std::string& version = "???");
    ScrollTxtWin* ticker() const { return m_ticker; }

private:
    void on_close(wxCommandEvent& event);
    ScrollTxtWin* m_ticker = nullptr;
};

class cContributorsDlg : public wxDialog {
public:
    cContributorsDlg(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
                     const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE);
};

// The help menu's commands.
void show_about(wxWindow* parent);
void show_contributors(wxWindow* parent);
// The text of "About database": the practice's logon banner, then the
// workplace and the session's account, database and server.
std::string database_info_text(const std::string& banner, const std::string& workplace);
// Reads the banner on a worker, then shows the text in an information box.
void show_database_info();

}  // namespace qzAbout
