// The toolkit's widgets one at a time, to look at and to drive by hand.
// Not part of the client: built with the tests.
//
//   qz_widget_demo phrasewheel [--type=fe] [--close-after=MS]
//   qz_widget_demo --list
//
// --type puts the text into the first field as if typed (so the pick list
// opens after the typing pause); --close-after ends the demo on its own
// (dialogs with Cancel), for smoke tests and screenshots.
#include "qzDateTime.hpp"
#include "qzDateTimeInput.hpp"
#include "qzEditArea.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzMatchProvider.hpp"
#include "qzPhraseWheel.hpp"
#include "qzDispatcherEvents.hpp"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzMatchProvider::cMatch;

// Shows one toolkit widget per run, picked by its name on the command line. main() answers --list
// by itself, before the toolkit starts; otherwise wxEntry() runs cDemoApp, whose OnInit() finds
// the name in demos() and queues that show function for the main loop. A function that builds a
// frame returns at once and leaves the frame open, while one that builds a dialog blocks until the
// dialog ends. The queued call then ends the main loop if no top-level window is shown. Failed
// toolkit assertions are counted on the way and turn the exit status into 3.
std::string strip(const wxString& s)
{
    // Trim() changes the string it is called on, so it works on a copy: the right end first, then
    // the left, "  Anna " giving "Anna".
    wxString t = s;
    return from_wx(t.Trim(true).Trim(false));
}

// The data of a match is the first two letters of its label, "Austria" giving "Au"; it is not a
// country code.
std::vector<cMatch> countries()
{
    std::vector<cMatch> out;
    for (const char* c : {"Austria", "Belgium", "Denmark", "Finland", "France", "Germany", "Greece", "Ireland",
                          "Italy", "Luxembourg", "Netherlands", "Norway", "Poland", "Portugal", "Spain", "Sweden",
                          "Switzerland", "United Kingdom"})
        out.push_back({.data = std::string(c).substr(0, 2), .label = c, .weight = 0});
    return out;
}

// The data codes are what cDemoPersonEAPnl stores in cPerson::gender and looks up again on
// refresh, so a demo person's gender has to be one of them.
std::vector<cMatch> genders()
{
    return {{.data = "m", .label = "male"},
            {.data = "f", .label = "female"},
            {.data = "h", .label = "hermaphrodite"},
            {.data = "tf", .label = "transgender female"},
            {.data = "tm", .label = "transgender male"}};
}

// Handed to whichever show function runs. An empty type_text means that nothing is typed.
struct cDemoOptions {
    std::string type_text;
};

// A frame with labelled fields and a status bar that shows the fields'
// status texts.
class cFieldsFrame : public wxFrame {
public:
    // The grid has two columns, and add() fills them in pairs of label and field. The panel
    // belongs to the frame and the sizers to the panel, so nothing here is deleted by hand.
    explicit cFieldsFrame(const std::string& title) : wxFrame(nullptr, wxID_ANY, to_wx(title), wxDefaultPosition, wxSize(520, 420))
    {
        m_panel = new wxPanel(this);
        m_grid = new wxFlexGridSizer(2, 8, 8);
        // Only the field column takes up extra width; the labels keep theirs.
        m_grid->AddGrowableCol(1);
        auto* outer = new wxBoxSizer(wxVERTICAL);
        outer->Add(m_grid, wxSizerFlags().Expand().Border(wxALL, 12));
        m_panel->SetSizer(outer);
        CreateStatusBar();
        m_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
            [this](const qzDispatcher::cStatusText& m) {
                                                 // A status message without a text empties the bar
                                                 // instead of leaving the previous notice there.
                                                 SetStatusText(to_wx(m.msg.value_or("")));
                                             });
    }
    // The parent for fields given to add(): they must be children of the panel, because its sizer
    // lays them out.
    wxPanel* panel() { return m_panel; }
    template <class W>
    W* add(const std::string& label, W* field)
    {
        // Label before field: the order of the two Add() calls decides which column each lands in.
        // The field comes back with its own type, so the caller can go on configuring it.
        m_grid->Add(new wxStaticText(m_panel, wxID_ANY, to_wx(label)), wxSizerFlags().CentreVertical());
        m_grid->Add(field, wxSizerFlags().Expand());
        return field;
    }

private:
    wxPanel* m_panel;
    wxFlexGridSizer* m_grid;
    qzDispatcher::cConnection m_status;
};

// Puts `text` into the field with the reactions of typing, once the field
// has the focus.
void type_into(qzPhraseWheel::cPhraseWheel* field, const std::string& text)
{
    // Without a text the field does not even get the focus.
    if (text.empty()) return;
    field->SetFocus();
    // The queued call may run after the window is gone. The weak reference is then null, where a
    // plain pointer would dangle.
    wxWeakRef<qzPhraseWheel::cPhraseWheel> target(field);
    wxTheApp->CallAfter([target, text] {
        if (!target) return;
        target->SetValue(to_wx(text));
        // Leaves the caret behind the last character, as typing would; the wheel matches the
        // phrase around the caret.
        target->SetInsertionPointEnd();
    });
}

// The frame is made with new and not deleted here, because a wxWidgets frame destroys itself when
// it is closed. Three wheels differ in one setting each, so their reactions can be compared side
// by side.
void show_phrasewheel(const cDemoOptions& o)
{
    auto* f = new cFieldsFrame("phrase wheel");
    auto* country = f->add("Country", new qzPhraseWheel::cPhraseWheel(f->panel()));
    country->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(countries()));
    country->SetToolTip("a plain phrase wheel over a fixed list");
    auto* gender = f->add("Gender (pick only)", new qzPhraseWheel::cPhraseWheel(f->panel()));
    gender->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(genders()));
    // Free text is refused when the field is left: only a pick or an exactly typed label counts.
    gender->selection_only = true;
    auto* names = f->add("Names; separated", new qzPhraseWheel::cPhraseWheel(f->panel()));
    names->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(countries()));
    names->capitalisation_mode = qzTools::CAPS_NAMES;
    // A plain neighbour gives the focus somewhere to go, so that what the wheels do on being left
    // can be seen.
    f->add("Other field", new wxTextCtrl(f->panel(), wxID_ANY));
    f->Show();
    // Comes after Show(), since a window that is not shown cannot take the focus.
    type_into(country, o.type_text);
}

void show_dates(const cDemoOptions& o)
{
    auto* f = new cFieldsFrame("date and timestamp inputs");
    auto* date = f->add("Date (Alt-C: calendar)", new qzDateTimeInput::cDateInputPhraseWheel(f->panel()));
    auto* stamp = f->add("Timestamp", new qzDateTimeInput::cFuzzyTimestampInput(f->panel()));
    // This field starts with a default-built timestamp bound to it, while the date field above
    // starts blank.
    stamp->SetData(qzDateTimeInput::fuzzy_to_value(qzDateTime::cFuzzyTimestamp()));
    f->add("Other field", new wxTextCtrl(f->panel(), wxID_ANY));
    f->Show();
    type_into(date, o.type_text);
}

// A small edit area: a name that must not be blank, a date of birth and a
// gender.
struct cPerson {
    std::string name;
    std::optional<qzDateTime::cDateTime> dob;
    std::string gender;
};

// The mixin holds the person, reached through set_data() and data_as(), and the overrides carry it
// to and from the fields: read() collects the fields for saving, the _refresh functions fill them.
// Without a person the area starts as a new entry.
class cDemoPersonEAPnl : public wxPanel, public qzEditArea::cSavingEditAreaMixin {
public:
    explicit cDemoPersonEAPnl(wxWindow* parent, std::optional<cPerson> person) : wxPanel(parent)
    {
        auto* grid = new wxFlexGridSizer(2, 6, 8);
        grid->AddGrowableCol(1);
        // Adds one labelled row. The widget must already be a child of this panel.
        auto add = [&](const char* label, wxWindow* w) {
            grid->Add(new wxStaticText(this, wxID_ANY, label), wxSizerFlags().CentreVertical());
            grid->Add(w, wxSizerFlags().Expand());
        };
        m_name = new wxTextCtrl(this, wxID_ANY, {}, wxDefaultPosition, wxSize(260, -1));
        m_dob = new qzDateTimeInput::cDateInputPhraseWheel(this);
        m_gender = new qzPhraseWheel::cPhraseWheel(this);
        m_gender->set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(genders()));
        m_gender->selection_only = true;
        add("Name", m_name);
        add("Date of birth", m_dob);
        add("Gender", m_gender);
        auto* s = new wxBoxSizer(wxVERTICAL);
        s->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 8));
        SetSizerAndFit(s);
        successful_save_msg = "Saved the demo person.";
        // Kept last: the refresh overrides use the three field pointers without checking them, so
        // these must be set before anything can call those overrides.
        init_edit_area(person);
    }

    void type_gender(const std::string& text) { type_into(m_gender, text); }

protected:
    // A name of blanks only does not pass, because it is stripped before the test. The gender is
    // not checked, so a person may be saved without one.
    bool _valid_for_save() override
    {
        const bool name_ok = !strip(m_name->GetValue()).empty();
        display_tctrl_as_valid(m_name, name_ok);
        // Evaluated on its own line rather than behind the &&, so a bad name does not keep the
        // date from being checked.
        const bool dob_ok = m_dob->is_valid_timestamp(true);
        return name_ok && dob_ok;
    }
    bool _save_as_new() override
    {
        // The person read from the fields becomes the edit area's record, which later updates then
        // overwrite.
        set_data(read());
        return true;
    }
    bool _save_as_update() override
    {
        *data_as<cPerson>() = read();
        // Replaces the whole person in place. A person must already be set, since the pointer is
        // used unchecked.
        return true;
    }
    bool _refresh_as_new() override
    {
        m_name->SetValue({});
        // An empty optional is how the date field is told to be blank.
        m_dob->SetValue(std::optional<qzDateTime::cDateTime>());
        m_gender->SetText();
        return true;
    }
    bool _refresh_from_existing() override
    {
        // Needs a person to be set already, like the update above.
        const cPerson& p = *data_as<cPerson>();
        m_name->SetValue(to_wx(p.name));
        display_tctrl_as_valid(m_name, true);  // coloured while the new entry was blank
        m_dob->SetValue(p.dob);
        // The wheel gets the code and finds the label itself, "f" showing as "female".
        m_gender->SetData(qzValue::cValue(p.gender));
        return true;
    }
    // For entering a similar person: the date of birth and the gender are carried over, and the
    // emptied name must be typed before _valid_for_save() accepts the entry.
    bool _refresh_as_new_from_existing() override
    {
        _refresh_from_existing();
        m_name->SetValue({});
        return true;
    }

private:
    cPerson read()
    {
        // Strips the name just as the validity check does, so what was checked is what is stored.
        // A blank date stays an empty optional.
        cPerson p{.name = strip(m_name->GetValue()), .dob = m_dob->date(), .gender = {}};
        const qzValue::cValue gender = m_gender->GetData();
        // With nothing picked the data holds no string, and the gender stays empty.
        if (const auto* g = gender.get_if<std::string>()) p.gender = *g;
        return p;
    }
    wxTextCtrl* m_name;
    qzDateTimeInput::cDateInputPhraseWheel* m_dob;
    qzPhraseWheel::cPhraseWheel* m_gender;
};

// An edit area needs a parent before its dialog adopts it.
class cHolder {
public:
    // The frame is never shown; it only serves as the first parent.
    cHolder() : m_frame(new wxFrame(nullptr, wxID_ANY, "holder")) {}
    // A frame is ended with Destroy() and not with delete, so the toolkit can remove it once its
    // pending events are dealt with.
    ~cHolder() { m_frame->Destroy(); }
    // A copy would call Destroy() on the same frame a second time.
    cHolder(const cHolder&) = delete;
    cHolder& operator=(const cHolder&) = delete;
    wxWindow* get() const { return m_frame; }

private:
    wxFrame* m_frame;
};

void show_editarea(const cDemoOptions& o)
{
    // Declared before the dialog and therefore destroyed after it, so the holder outlives the
    // dialog that takes the panel over.
    cHolder holder;
    auto* pnl = new cDemoPersonEAPnl(holder.get(),
                                     cPerson{.name = "Anna Meier", .dob = qzDateTime::pydt_now_here(), .gender = "f"});
    qzEditArea::cGenericEditAreaDlg2 dlg(nullptr, pnl, {.title = "Edit person (demo)"});
    if (!o.type_text.empty()) {
        // the dialog may be closed before the queued call runs
        wxWeakRef<cDemoPersonEAPnl> target(pnl);
        // Queued before ShowModal(), which returns only when the dialog has ended; the dialog's
        // own event loop runs the call. The options are copied into it.
        wxTheApp->CallAfter([target, o] {
            if (target) target->type_gender(o.type_text);
        });
    }
    dlg.ShowModal();
}

// The older edit area: a panel that saves and refreshes itself.
class cDemoNotePnl : public wxPanel, public qzEditArea::cSimpleEditArea {
public:
    explicit cDemoNotePnl(wxWindow* parent) : wxPanel(parent)
    {
        m_text = new wxTextCtrl(this, wxID_ANY, "a note", wxDefaultPosition, wxSize(300, 120), wxTE_MULTILINE);
        auto* s = new wxBoxSizer(wxVERTICAL);
        s->Add(m_text, wxSizerFlags(1).Expand());
        SetSizerAndFit(s);
    }
    // Accepts any text, an empty one too.
    bool save() override
    {
        m_saved = from_wx(m_text->GetValue());
        return true;
    }
    // Goes back to the last saved text: after saving "b" and typing "c", a refresh shows "b"
    // again.
    bool refresh() override
    {
        m_text->SetValue(to_wx(m_saved));
        return true;
    }

private:
    wxTextCtrl* m_text;
    // Equal to the text the control starts with, so a refresh before the first save restores that
    // text.
    std::string m_saved = "a note";
};

void show_editarea_simple(const cDemoOptions&)
{
    cHolder holder;
    qzEditArea::cGenericEditAreaDlg dlg(nullptr, new cDemoNotePnl(holder.get()), {.title = "Edit note (demo)"});
    dlg.ShowModal();
}

void show_selector(const cDemoOptions&)
{
    auto picked = qzListWidgets::get_choices_from_list<qzListWidgets::cRow>(
        {.msg = "Pick some countries", .caption = "List selector (demo)",
         .choices = {{"Austria", "AT"}, {"Belgium", "BE"}, {"Germany", "DE"}, {"France", "FR"}},
         .columns = std::vector<std::string>{"Country", "Code"},
         .can_return_empty = true});
    // Cancelling gives an empty optional, which is different from an accepted but empty choice:
    // that one prints "0 picked".
    std::printf("%s\n", picked ? std::to_string(picked->size()).append(" picked").c_str() : "cancelled");
}

void show_manager(const cDemoOptions&)
{
    auto* f = new wxFrame(nullptr, wxID_ANY, "List manager (demo)", wxDefaultPosition, wxSize(520, 360));
    auto* mgr = new qzListWidgets::cGenericListManagerPnl(f, {.msg = "Addresses of the demo person"});
    // The callbacks run long after this function has returned, so they share ownership of the rows
    // instead of referring to a local.
    auto rows = std::make_shared<std::vector<qzListWidgets::cRow>>(
        std::vector<qzListWidgets::cRow>{{"home", "Main Street 1"}, {"work", "Harbour Road 7"}});
    mgr->set_columns(std::vector<std::string>{"Type", "Address"});
    mgr->set_refresh_callback([mgr, rows](qzListWidgets::cReportListCtrl&) { mgr->set_string_items(*rows); });
    mgr->set_new_callback([rows] {
        // The size is read before the row is added: with the two starting rows the first new
        // address is "New Lane 3".
        rows->push_back({"other", "New Lane " + std::to_string(rows->size() + 1)});
        return true;
    });
    // Deletes nothing itself but returns the job that will. The job holds its own copy of the row,
    // so it does not depend on the list item still being there.
    mgr->set_delete_task([rows](const qzListWidgets::cItemData& d) -> std::optional<qzListWidgets::cDeleteJob> {
        // the rows are read again only after the job's answer
        return [rows, row = d.as<qzListWidgets::cRow>()] {
            // Finds the row by its cells and not by its position, which may have shifted by the
            // time the job runs. Rows with equal cells all go.
            std::erase_if(*rows, [&row](const qzListWidgets::cRow& r) { return r.cells == row.cells; });
            return qzListWidgets::cDeleteAnswer{.deleted = true};
        };
    });
    // Fills the list for the first time, from the same rows the refresh callback reads.
    mgr->set_string_items(*rows);
    f->Show();
}

void show_picker(const cDemoOptions&)
{
    qzListWidgets::cItemPickerDlg dlg(nullptr, {.title = "Item picker (demo)", .msg = "Move the plugins to load"});
    dlg.set_columns({"Plugin"});
    dlg.set_choices({"Patient details", "Progress notes", "Documents", "Measurements", "Medication"});
    dlg.set_picks({"Progress notes"});
    dlg.ShowModal();
}

void show_reportlist(const cDemoOptions&)
{
    auto* f = new wxFrame(nullptr, wxID_ANY, "Report list (demo)", wxDefaultPosition, wxSize(520, 300));
    auto* list = new qzListWidgets::cReportListCtrl(f);
    list->set_columns(std::vector<std::string>{"Date", "Test", "Result"});
    list->set_string_items(std::vector<qzListWidgets::cRow>{
        {"2026-05-14", "HbA1c", "6.1 %"}, {"2026-05-14", "Creatinine", "0.9 mg/dl"}, {"2026-04-02", "TSH", "2.3 mU/l"}});
    list->set_column_widths();
    f->Show();
}

void show_question2(const cDemoOptions&)
{
    qzGuiHelpers::c2ButtonQuestionDlg dlg(nullptr, "Question (demo)", "Continue the recent encounter?",
                                          {{"&Continue", "use the encounter", true}, {"&New", "start a new one"}},
                                          {.show_checkbox = true});
    dlg.ShowModal();
}

void show_question3(const cDemoOptions&)
{
    qzGuiHelpers::c3ButtonQuestionDlg dlg(nullptr, "Question (demo)", "Save the changed note?",
                                          {{"&Save", "save it", true}, {"&Discard", "drop the changes"}});
    dlg.ShowModal();
}

void show_multiline(const cDemoOptions&)
{
    qzGuiHelpers::cMultilineTextEntryDlg dlg(
        nullptr, {.title = "Text entry (demo)", .msg = "Describe the finding", .data = "a read-only context", .text = "initial text"});
    dlg.ShowModal();
}

void show_greeting(const cDemoOptions&)
{
    // kept in memory here: the real dialog edits the database's banner
    auto banner = std::make_shared<std::string>("Welcome to the demo practice.");
    // Both callbacks own the same string, so a banner that was set is what the next get returns.
    qzGuiHelpers::cGreetingEditorDlg dlg(nullptr, {.get = [banner] { return *banner; },
                                                   .set = [banner](const std::string& b) { *banner = b; }});
    dlg.ShowModal();
}

void show_calendar(const cDemoOptions&)
{
    qzDateTimeInput::cCalendarDatePickerDlg dlg(nullptr);
    // There is no parent window to be placed over, so the dialog is centred on the screen.
    dlg.CentreOnScreen();
    dlg.ShowModal();
}

void show_messages(const cDemoOptions&) { qzGuiHelpers::qz_show_info("An information for the user.", "Message (demo)"); }

// A toolkit assertion fails the demo (the smoke test sees it).
int g_failed_asserts = 0;
// Installed by main() in place of the toolkit's own handling. It prints and counts, then lets the
// program go on, so one run can report several failures.
void count_assert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ++g_failed_asserts;
    // The casts are needed because a variadic function cannot convert the utf8_str() buffers
    // itself. These temporaries live until fprintf() has returned.
    std::fprintf(stderr, "wx assert %s:%d in %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
}

using cShow = std::function<void(const cDemoOptions&)>;
// Built on the first call, so main() can use it before the toolkit is up. The map sorts by name,
// which makes the printed list alphabetical, from "calendar" to "selector".
const std::map<std::string, cShow>& demos()
{
    static const std::map<std::string, cShow> d{
        {"phrasewheel", show_phrasewheel}, {"dates", show_dates},         {"editarea", show_editarea},
        {"editarea-simple", show_editarea_simple}, {"selector", show_selector}, {"manager", show_manager},
        {"picker", show_picker},           {"reportlist", show_reportlist}, {"question2", show_question2},
        {"question3", show_question3},     {"multiline", show_multiline},   {"greeting", show_greeting},
        {"calendar", show_calendar},       {"message", show_messages}};
    return d;
}

class cDemoApp : public wxApp {
public:
    // Returning false ends the program without a main loop and without OnExit(). All such returns
    // therefore come before the set-up that OnExit() undoes.
    bool OnInit() override
    {
        // wxApp::OnInit() is not called: it would parse the same arguments by its own options and
        // reject --type.
        wxCmdLineParser cmd(argc, argv);
        // main() has already answered --list when this parser runs; declaring it here puts it into
        // the usage text.
        cmd.AddSwitch({}, "list", "list the widgets (also without a display)");
        cmd.AddOption({}, "type", "text typed into the first field");
        cmd.AddOption({}, "close-after", "end after this many milliseconds", wxCMD_LINE_VAL_NUMBER);
        cmd.AddParam("widget", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL);
        // Only 0 means that the arguments were read: a request for help and a wrong argument both
        // end the program here.
        if (cmd.Parse() != 0) return false;
        if (cmd.GetParamCount() == 0) {
            for (const auto& [name, show] : demos()) std::printf("%s\n", name.c_str());
            return false;
        }
        const std::string widget = from_wx(cmd.GetParam(0));
        auto it = demos().find(widget);
        if (it == demos().end()) {
            std::fprintf(stderr, "unknown widget [%s]; --list lists them\n", widget.c_str());
            return false;
        }
        // Done before any widget is built, since the date fields and the demo person's date of
        // birth rely on it.
        qzDateTime::init();
        // Lets code that knows only the broker queue work for the main loop. OnExit() takes the
        // function back.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        cDemoOptions options;
        wxString typed;
        if (cmd.Found("type", &typed)) options.type_text = from_wx(typed);
        long close_after = 0;
        // Zero and negative times count as not given, and the demo then stays open.
        if (cmd.Found("close-after", &close_after) && close_after > 0) {
            m_closer.Bind(wxEVT_TIMER, [](wxTimerEvent&) { close_everything(); });
            // The timer repeats, so a window that survived or appeared after the first round is
            // closed in the next one.
            m_closer.Start(static_cast<int>(close_after));
        }
        // Shown once the main loop runs. A modal dialog returns when it ends;
        // with no window left then, the demo is over (frames end it when the
        // last one closes).
        wxTheApp->CallAfter([show = it->second, options] {
            show(options);
            bool shown = false;
            // A window that merely exists does not count: the holder's frame may still be listed,
            // hidden, while it waits to be destroyed.
            for (auto* w : wxTopLevelWindows) shown = shown || w->IsShown();
            if (!shown) wxTheApp->ExitMainLoop();
        });
        return true;
    }

    int OnExit() override
    {
        // Stops the wheels' pending look-ups while the application object still exists.
        qzPhraseWheel::shutdown();
        // The installed function calls through wxTheApp, so it must not stay behind when the
        // application goes.
        qzGuiBroker::set_call_after({});
        return wxApp::OnExit();
    }

private:
    // Dialogs first (Cancel), then the frames. The message boxes are the
    // platform's own dialogs, which the toolkit does not list: GTK ends them.
    static void close_everything()
    {
#ifdef __WXGTK__
        // The list belongs to the caller but the windows in it do not, so only the list is freed
        // below.
        GList* gtk_windows = gtk_window_list_toplevels();
        for (GList* w = gtk_windows; w != nullptr; w = w->next) {
            // Acts as if Cancel had been chosen, which ends the box's own waiting loop.
            if (GTK_IS_MESSAGE_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
        }
        g_list_free(gtk_windows);
#endif
        for (auto* w : wxTopLevelWindows) {
            // EndModal() is only valid for a dialog that is running modally; on another one it
            // would raise an assertion and make the demo fail.
            if (auto* dlg = dynamic_cast<wxDialog*>(w); dlg && dlg->IsModal()) dlg->EndModal(wxID_CANCEL);
        }
        // The true means that a window cannot refuse to close.
        for (auto* w : wxTopLevelWindows) w->Close(true);
    }

    // A member, because a timer stops when it is destroyed, and one local to OnInit() would never
    // fire.
    wxTimer m_closer;
};

}  // namespace

// Makes cDemoApp known to wxEntry() without generating a main(), since this program has its own
// below.
wxIMPLEMENT_APP_NO_MAIN(cDemoApp);

int main(int argc, char** argv)
{
    // The list needs no display.
    for (int i = 1; i < argc; ++i) {
        // The whole command line is searched, so --list wins wherever it stands, even next to a
        // widget's name.
        if (std::strcmp(argv[i], "--list") == 0) {
            for (const auto& entry : demos()) std::printf("%s\n", entry.first.c_str());
            return 0;
        }
    }
    // Set before wxEntry(), so that assertions during start-up are counted as well.
    wxSetAssertHandler(count_assert);
    const int rc = wxEntry(argc, argv);
    // A failed assertion outweighs the toolkit's own result: even a run that ended with 0 exits
    // with 3.
    return g_failed_asserts > 0 ? 3 : rc;
}
