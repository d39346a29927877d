// The plugin notebook: loading the workplace's plugins behind the progress
// dialog, raising pages by signal, the guard on page changes, the menu items
// of loaded plugins, and the page raised after a patient activation.

#include "qzShellTestSupport.hpp"

#include "test_qzPG2Support.hpp"

#include "qzCfg.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzPlugin.hpp"
#include "qzSurgery.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTasks.hpp"
#include "qzTopLevelFrame.hpp"

#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using qzGuiHelpers::from_wx;
using qzPlugin::cMenuInfo;

// Stored in the "workbase" source during set-up and used as the scope of the stored options. The
// progress test also spells this name out in its expected dialog title, so a change here has to be
// made there too.
constexpr const char* k_workplace = "Notebook desk";

// A page that counts its refills.
class cPage : public wxPanel, public qzPlugin::cRepopulatable {
public:
    explicit cPage(wxWindow* parent) : wxPanel(parent) {}
    void repopulate_ui() override { ++repopulated; }
    int repopulated = 0;
};

// Describes one fake plugin. With the defaults left alone it gives a page that may be raised at
// any time and that brings no menu item of its own.
struct cSpec {
    std::string cls;
    std::string tab;
    std::optional<cMenuInfo> menu{};
    bool needs_patient = false;
    bool refuses = false;  // never shown
    bool inner_notebook = false;  // the page holds a notebook of its own
};

// Plays a notebook plugin from its spec. The tests tell from its answers and its refill count
// which pages were raised and which changes were refused.
class cTestPlugin : public qzPlugin::cNotebookPlugin {
public:
    explicit cTestPlugin(cSpec spec) : m_spec(std::move(spec)) {}
    std::string class_name() const override { return m_spec.cls; }
    std::string name() const override { return m_spec.tab; }
    wxWindow* GetWidget(wxWindow* parent) override
    {
        _widget = new cPage(parent);
        if (m_spec.inner_notebook) {
            inner = new wxNotebook(_widget, wxID_ANY);
            // Two pages are needed because the nested test selects inner page 1, the same number
            // as a patient-bound page of the outer notebook.
            inner->AddPage(new wxPanel(inner), "inner one");
            inner->AddPage(new wxPanel(inner), "inner two");
        }
        return _widget;
    }
    std::optional<cMenuInfo> MenuInfo() const override { return m_spec.menu; }
    bool can_receive_focus() override
    {
        // Checked before the patient, so a refusing plugin stays hidden even with a patient
        // active, and it answers without sending a status message itself.
        if (m_spec.refuses) return false;
        return m_spec.needs_patient ? _verify_patient_avail() : true;
    }
    // Valid only after GetWidget has run: the cast relies on _widget being the cPage made there.
    int repopulated() const { return static_cast<cPage*>(_widget)->repopulated; }
    // Stays null unless the spec asks for an inner notebook. The page is its wx parent and deletes
    // it.
    wxNotebook* inner = nullptr;

private:
    cSpec m_spec;
};

// The title and message of the progress dialog while it is shown.
std::string progress_shown()
{
    // Looks the dialog up among the open top-level windows, so the plugin factories can call this
    // in the middle of loading without being handed a pointer to it.
    for (auto node = wxTopLevelWindows.GetFirst(); node; node = node->GetNext())
        if (auto* bar = dynamic_cast<qzPlugin::cLoadProgressBar*>(node->GetData()))
            return from_wx(bar->GetTitle()) + "|" + from_wx(bar->GetMessage());
    return "<no progress dialog>";
}

// A mouse click on the tab of `page`, through the X server; then the event
// loop runs until `done` (a loaded machine delivers late) or for a while.
void click_tab(wxNotebook* nb, int page, const std::function<bool()>& done = {})
{
    // The tab position depends on theme and font, so the client area is probed with HitTest, from
    // the bottom row upwards in steps of 2 by 4 pixels, until a point belongs to the wanted tab.
    const wxSize size = nb->GetClientSize();
    std::optional<wxPoint> at;
    for (int y = size.y - 1; y >= 0 && !at; y -= 2)
        for (int x = 0; x < size.x && !at; x += 4) {
            long flags = 0;
            // The flags must name the label or the icon, so that the click lands on the tab itself
            // and not merely somewhere attributed to the page.
            if (nb->HitTest(wxPoint(x, y), &flags) == page && (flags & (wxBK_HITTEST_ONLABEL | wxBK_HITTEST_ONICON)))
                at = wxPoint(x, y);
        }
    // A failed assertion here leaves only this helper; the calling test goes on with its own
    // checks.
    ASSERT_TRUE(at) << "no tab " << page;
    wxUIActionSimulator sim;
    sim.MouseMove(nb->ClientToScreen(*at));
    // The event loop has to run between move and click, so that the notebook has handled the
    // pointer's new place before the button goes down.
    qzGuiTest::pump_for(30);
    sim.MouseClick();
    if (done) {
        EXPECT_TRUE(qzGuiTest::pump_until(done)) << "the click on tab " << page << " had no effect";
    }
    // Runs even after `done` holds, so that events still following from the click are handled
    // before the caller checks the page.
    qzGuiTest::pump_for(150);
}

// Gives each test a scratch database, a set of fake plugins and recorders for status texts and
// progress messages. Tests build the window themselves, because the load list must be stored
// before the layout manager exists.
class cNotebook : public qzShellTest::cShellFixture {
protected:
    void SetUp() override
    {
        cShellFixture::SetUp();
        // A skip in the base set-up does not end this function by itself; without the return the
        // lines below would run on a fixture that was not prepared.
        if (IsSkipped()) return;
        add_source("workbase", std::string("[workplace]\nname = ") + k_workplace + "\n");
        {
            qzSurgery::qzCurrentPractice practice;  // read once per process: forget the last test's
            std::lock_guard lock(practice.state().mutex);
            practice.state().active_workplace.reset();
        }
        // The code under test logs in as the plain user, while the fixture keeps its own dbo
        // connection to insert patients and to read back what was stored.
        qzLoginInfo::set_default_login(qzPG2Test::login_for(qzTestDb::eAccount::user, scratch.name()));
        owner = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
        qzLog2::open_file(home / "quorel-test.log");
        // Deferred broker calls go to the wx event queue, so their effects show only once a test
        // pumps the loop.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });

        // Wraps a spec in a registry entry whose factory first notes what the progress dialog
        // shows, then makes the plugin. The spec is captured by value because the factory runs
        // long after this call has returned.
        auto record = [this](cSpec spec) {
            return qzPlugin::cPluginEntry{spec.cls, [this, spec]() -> std::shared_ptr<qzPlugin::cNotebookPlugin> {
                                              progress.push_back(progress_shown());
                                              return std::make_shared<cTestPlugin>(spec);
                                          }};
        };
        std::vector<qzPlugin::cPluginEntry> entries{
            record({.cls = "qzTestAlpha", .tab = "Alpha", .menu = cMenuInfo{"emr", "&Alpha item"}}),
            record({.cls = "qzTestBeta", .tab = "Beta", .needs_patient = true}),
            record({.cls = "qzTestGamma", .tab = "Gamma"}),
            record({.cls = "qzTestRefusing", .tab = "Refusing", .refuses = true}),
            record({.cls = "qzTestNested", .tab = "Nested", .inner_notebook = true}),
            {"qzTestThrowing", [this]() -> std::shared_ptr<qzPlugin::cNotebookPlugin> {
                 // The dialog is noted before the throw, so the failed plugin still leaves its
                 // entry in `progress`.
                 progress.push_back(progress_shown());
                 throw std::runtime_error("konsolekalendar not found");
             }},
        };
        scope = std::make_unique<qzPlugin::cTestRegistryScope>(std::move(entries));
        // A status event without a "msg" is kept as an empty string, so it still counts in the
        // comparisons with `statuses`.
        status = qzDispatcher::cConnection(
            [this](const qzDispatcher::cKwargs& kw) { statuses.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("")); },
            {.signal = "statustext"});
    }
    void TearDown() override
    {
        if (home.empty()) return;
        // Disconnected first, so that nothing sent while the window and the patient go away is
        // added to `statuses`.
        status.disconnect();
        if (frame != nullptr) frame->Destroy();
        // wx puts off deleting a destroyed frame until the event loop is idle. Pumping here lets
        // the window go before the patient and the registry are reset.
        qzGuiTest::pump_for(20);
        {
            qzPerson::qzCurrentPatient holder;
            // The current patient is shared by the whole process. It is unlocked and unset here so
            // that the next test starts with none.
            holder.force_unlock();
            (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
        }
        qzGuiTest::pump_for(20);
        scope.reset();
        qzTasks::shutdown();
        // The fixture's own database connection is closed before the base class tears down.
        owner.reset();
        cShellFixture::TearDown();
    }

    // Stores the names as the load order of the test workplace, then has them read. It must run
    // before a layout manager is built, since that is when the plugins are loaded.
    void store_load_list(const std::vector<std::string>& names)
    {
        qzValue::cArray a;
        for (const auto& n : names) a.items.emplace_back(n);
        ASSERT_TRUE(qzCfg::cCfgSQL().set(qzSurgery::k_plugin_load_order_option, qzValue::cValue(std::move(a)),
                                         {.workplace = k_workplace}));
        // As the start-up reads it before the window.
        qzTarvoSpace::read_plugin_load_list();
    }
    // The layout manager in a plain frame.
    qzTarvoSpace::cTarvoSpaceLayoutMgr* make_layout(const std::vector<std::string>& load_list)
    {
        store_load_list(load_list);
        // Kept in the fixture so that TearDown can destroy it; its child windows, the layout
        // manager included, go with it.
        frame = new wxFrame(nullptr, wxID_ANY, "notebook", wxDefaultPosition, wxSize(700, 500));
        // The layout manager fills this shared record with the notebook, the pages and the
        // plugins; the tests then look their plugins up in it.
        parts = std::make_shared<qzMainWindowParts::cMainWindowParts>();
        // Plugins are loaded during construction, so the tabs exist when make_layout returns. The
        // frame owns the manager, and callers must not delete the pointer.
        auto* mgr = new qzTarvoSpace::cTarvoSpaceLayoutMgr(frame, wxID_ANY, parts);
        frame->Show();
        qzGuiTest::pump_for(20);
        return mgr;
    }
    std::vector<std::string> tabs(wxNotebook* nb)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < nb->GetPageCount(); ++i) out.push_back(from_wx(nb->GetPageText(i)));
        return out;
    }
    // Null for a class that was not loaded, which the tests use to prove that a plugin is absent.
    std::shared_ptr<cTestPlugin> plugin(const std::string& cls)
    {
        const auto& map = parts->plugins;
        auto it = map.find(cls);
        return it == map.end() ? nullptr : std::dynamic_pointer_cast<cTestPlugin>(it->second);
    }
    std::string logged()
    {
        // Buffered lines must reach the file before it is read, or a search for a message could
        // miss it.
        qzLog2::flush();
        return qzShellTest::slurp(qzLog2::logfile_name());
    }
    // Inserts a new person on every call and makes that person current. A second call in one test
    // is therefore a real change of patient, not a repeat of the same one.
    void activate_patient()
    {
        auto pk = qzTestDb::exec(owner.get(), "INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
        const std::string key = PQgetvalue(pk.get(), 0, 0);
        qzTestDb::exec(owner.get(), "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Anna', 'Weber')",
                       {key});
        (void)qzPerson::qzCurrentPatient(qzPerson::cPatient::load_shared(std::stoll(key)));
        // The patient is current as soon as this returns, but receivers on the GUI thread get the
        // news only when the event loop runs.
        ASSERT_TRUE(qzPerson::qzCurrentPatient().connected());
    }

    // Declared before `owner`: members are destroyed in reverse order, so the connection would be
    // gone before the database object even if TearDown had not reset it.
    qzTestDb::cScratchDatabase scratch;
    qzTestDb::cConn owner;
    std::unique_ptr<qzPlugin::cTestRegistryScope> scope;
    // One entry for each call of a fake factory, in loading order.
    std::vector<std::string> progress;
    std::vector<std::string> statuses;
    qzDispatcher::cConnection status;
    // Not an owning pointer: wx deletes the frame after Destroy. Null in tests that build no
    // window.
    wxFrame* frame = nullptr;
    qzMainWindowParts::cPartsPtr parts;
};

TEST_F(cNotebook, LoadsTheStoredListInOrderAndSkipsWhatCannotLoad)
{
    // Two of the five names cannot load: one has no registry entry and one throws in its factory.
    // The three others must still come up, in their stored order.
    auto* mgr = make_layout({"qzTestAlpha", "qzNoSuchPlugin", "qzTestBeta", "qzTestThrowing", "qzTestGamma"});
    EXPECT_EQ(from_wx(mgr->GetName()), "TarvoSpace.LayoutMgrPnl");
    EXPECT_EQ(parts->notebook, mgr->nb);
    EXPECT_EQ(tabs(mgr->nb), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    std::vector<std::string> listed;
    for (const auto& p : parts->pages)
        listed.push_back(p->class_name());
    EXPECT_EQ(listed, (std::vector<std::string>{"qzTestAlpha", "qzTestBeta", "qzTestGamma"}))
        << "list index is page number";
    EXPECT_TRUE(plugin("qzTestAlpha") && plugin("qzTestBeta") && plugin("qzTestGamma"));
    EXPECT_FALSE(plugin("qzTestThrowing"));

    // The count is that of the stored names, so the two that fail are included in the 5.
    const std::string title = "Quorel: configuring [Notebook desk] (5 plugins)|";
    // Four entries for five names: qzNoSuchPlugin has no factory to note its step, so 2/5 is
    // missing, and its failure shows up as the "previous" of 3/5. At 1/5 nothing came before,
    // which leaves the name and the result empty.
    EXPECT_EQ(progress, (std::vector<std::string>{
                            title + "previous:  ()\ncurrent (1/5): qzTestAlpha",
                            title + "previous: qzNoSuchPlugin (failed)\ncurrent (3/5): qzTestBeta",
                            title + "previous: qzTestBeta (success)\ncurrent (4/5): qzTestThrowing",
                            title + "previous: qzTestThrowing (failed)\ncurrent (5/5): qzTestGamma",
                        }));
    const auto log = logged();
    EXPECT_NE(log.find("plugin [qzNoSuchPlugin] not loaded, see errors above"), std::string::npos);
    EXPECT_NE(log.find("Cannot open module \"gui.qzTestThrowing\"."), std::string::npos);
    EXPECT_NE(log.find("plugin [qzTestThrowing] not loaded, see errors above"), std::string::npos);
    EXPECT_EQ(progress_shown(), "<no progress dialog>") << "closed after loading";
}

TEST_F(cNotebook, WithoutAStoredListTheDefaultsAreStoredForUserAndWorkplace)
{
    auto stored = [&](const std::string& workplace) {
        auto r = qzTestDb::exec(owner.get(),
                                "SELECT value::text FROM cfg.v_cfg_opts_str_array WHERE option = $1 AND workplace = $2 "
                                "AND owner = $3",
                                {qzSurgery::k_plugin_load_order_option, workplace, qzTestDb::params().user});
        return PQntuples(r.get()) == 1 ? std::string(PQgetvalue(r.get(), 0, 0)) : std::string("<none>");
    };
    ASSERT_EQ(stored(k_workplace), "<none>");
    // No workplace is passed, so the current one applies: the next check finds the row under the
    // test workplace.
    EXPECT_EQ(qzPlugin::GetPluginLoadList(qzSurgery::k_plugin_load_order_option, "gui", {"qzProviderInboxPlugin"}),
              std::vector<std::string>{"qzProviderInboxPlugin"});
    EXPECT_EQ(stored(k_workplace), "{qzProviderInboxPlugin}");

    // Without defaults either: every installed plugin, stored.
    const auto installed = qzPlugin::get_installed_plugins("gui");
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(qzPlugin::GetPluginLoadList(qzSurgery::k_plugin_load_order_option, "gui", {}, "Other desk"), installed);
    EXPECT_NE(stored("Other desk"), "<none>");
    // The stored list holds a fake plugin, so the installed plugins are taken from the registry
    // the fixture put in place.
    EXPECT_NE(stored("Other desk").find("qzTestGamma"), std::string::npos);

    EXPECT_TRUE(qzPlugin::get_installed_plugins("nosuch").empty());
    // An unknown set and an unknown class both give null instead of an exception.
    EXPECT_FALSE(qzPlugin::instantiate_plugin("nosuch", "qzTestAlpha"));
    EXPECT_FALSE(qzPlugin::instantiate_plugin("gui", "qzNoSuchPlugin"));
    EXPECT_TRUE(qzPlugin::instantiate_plugin("gui", "qzTestAlpha"));
}

TEST_F(cNotebook, DisplayWidgetByClassOrTabNameRaisesThePage)
{
    auto* mgr = make_layout({"qzTestAlpha", "qzTestGamma"});
    ASSERT_EQ(mgr->nb->GetSelection(), 0);
    auto gamma = plugin("qzTestGamma");
    // Page 1 comes up by tab name and by class name, and so does page 0. The last case is an
    // unknown name, which must leave the page where the case before put it.
    struct cCase {
        std::string name;
        int page;
    } cases[] = {{"Gamma", 1}, {"qzTestAlpha", 0}, {"qzTestGamma", 1}, {"Alpha", 0}, {"qzNoSuchPlugin", 0}};
    int gamma_shown = 0;
    // Delivered on the GUI thread, as typed events are: the page changes
    // once the queued call has run.
    auto delivered = [] { return qzGuiTest::pump_until([] { return qzDispatcher::pending_gui_calls() == 0; }); };
    for (const auto& c : cases) {
        qzDispatcher::send(qzDispatcher::cDisplayWidget{.name = c.name});
        EXPECT_TRUE(delivered());
        EXPECT_EQ(mgr->nb->GetSelection(), c.page) << c.name;
        // Adds 1 when page 1 is expected, so over the five cases the count runs 1, 1, 2, 2, 2. A
        // refill of Gamma while Alpha is raised, or for the unknown name, would break the
        // comparison.
        gamma_shown += c.page == 1;
        EXPECT_EQ(gamma->repopulated(), gamma_shown) << c.name << ": the page shown is refilled";
    }
    qzDispatcher::send("display_widget", {});  // no name: each subscriber fails, the dispatcher logs it
    EXPECT_TRUE(delivered());
    EXPECT_EQ(mgr->nb->GetSelection(), 0);

    // From another thread: queued to the GUI thread.
    std::thread([] { qzDispatcher::send("display_widget", {{"name", std::string("Gamma")}}); }).join();
    // The join ends the sending thread but not the delivery; the page changes only when this loop
    // runs the queued call.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return mgr->nb->GetSelection() == 1; }));
}

// Tries page 1 by signal, by program and by mouse without a patient, then once more with one, so
// the veto is shown to depend on the patient and not on the way the change was asked for.
TEST_F(cNotebook, APatientBoundPageIsNotShownWithoutAPatient)
{
    auto* mgr = make_layout({"qzTestAlpha", "qzTestBeta", "qzTestRefusing"});
    auto beta = plugin("qzTestBeta");
    qzDispatcher::send(qzDispatcher::cDisplayWidget{.name = "Beta"});
    EXPECT_TRUE(qzGuiTest::pump_until([] { return qzDispatcher::pending_gui_calls() == 0; }));
    EXPECT_EQ(mgr->nb->GetSelection(), 0);
    EXPECT_EQ(statuses, std::vector<std::string>{"Cannot switch to [Beta]: no patient selected"});

    // A click on the tab, and the same change made by a program: vetoed.
    statuses.clear();
    // SetSelection sends the page-changing event, unlike ChangeSelection, so it passes through the
    // same guard as a click.
    mgr->nb->SetSelection(1);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return mgr->nb->GetSelection() == 0; }));
    EXPECT_EQ(statuses, std::vector<std::string>{"Cannot switch to [Beta]: no patient selected"});
    // One message is left from the change made by program, so the vetoed click is known to have
    // been handled when the second arrives.
    click_tab(mgr->nb, 1, [&] { return statuses.size() == 2; });
    EXPECT_EQ(mgr->nb->GetSelection(), 0);
    // The refusing plugin gives no message to wait for, so this click gets the fixed time only.
    click_tab(mgr->nb, 2);
    EXPECT_EQ(mgr->nb->GetSelection(), 0) << "a refusing plugin vetoes the change";
    // None of the vetoed attempts may have refilled the page.
    EXPECT_EQ(beta->repopulated(), 0);

    activate_patient();
    click_tab(mgr->nb, 1, [&] { return mgr->nb->GetSelection() == 1; });
    EXPECT_EQ(mgr->nb->GetSelection(), 1);
    EXPECT_EQ(beta->repopulated(), 1);
}

// Book events travel up to parent windows, so a change in the inner notebook can reach the outer
// one's handlers. Inner page 1 has the number of the outer Beta page; taken for it, the change
// would be vetoed for want of a patient.
TEST_F(cNotebook, TheNotebookOfAPageChangesItsPagesFreely)
{
    auto* mgr = make_layout({"qzTestNested", "qzTestBeta"});
    auto* inner = plugin("qzTestNested")->inner;
    ASSERT_NE(inner, nullptr);
    inner->SetSelection(1);
    qzGuiTest::pump_for(50);
    EXPECT_EQ(inner->GetSelection(), 1) << "not taken for a change to the patient-bound page";
    EXPECT_EQ(mgr->nb->GetSelection(), 0);
    EXPECT_TRUE(statuses.empty());
}

// Some platforms report the old page as the new one in the page-changing
// event; the handlers are fed such events directly.
TEST_F(cNotebook, APlatformThatCannotNameTheTarget)
{
    auto* mgr = make_layout({"qzTestAlpha", "qzTestRefusing", "qzTestGamma"});
    auto changing = [&](int old_page, int new_page) {
        // The event takes the new page before the old one, the reverse of this lambda's own
        // parameters.
        wxBookCtrlEvent ev(wxEVT_NOTEBOOK_PAGE_CHANGING, mgr->nb->GetId(), new_page, old_page);
        ev.SetEventObject(mgr->nb);
        mgr->_on_notebook_page_changing(ev);
        return ev.IsAllowed();
    };
    auto changed = [&](int old_page, int new_page) {
        wxBookCtrlEvent ev(wxEVT_NOTEBOOK_PAGE_CHANGED, mgr->nb->GetId(), new_page, old_page);
        ev.SetEventObject(mgr->nb);
        mgr->_on_notebook_page_changed(ev);
    };
    // Old and new page are both 0, so the target is unknown and no plugin can be asked. Without a
    // patient the change is refused outright.
    EXPECT_FALSE(changing(0, 0));
    EXPECT_EQ(statuses, std::vector<std::string>{"Cannot change notebook tabs. No active patient."});

    activate_patient();
    statuses.clear();
    EXPECT_TRUE(changing(0, 0)) << "with a patient every change is allowed";
    // Page 1 is the refusing plugin. The change was let through unchecked and has already
    // happened, so its refusal can only be logged.
    changed(0, 1);
    EXPECT_NE(logged().find("new page cannot receive focus but too late for veto"), std::string::npos);
    EXPECT_TRUE(changing(1, 1));
    changed(1, 2);
    EXPECT_EQ(plugin("qzTestGamma")->repopulated(), 1) << "an unchecked page that may be shown gets the focus";
    EXPECT_TRUE(statuses.empty());
}

// Builds the real top-level frame with a small menu bar, and checks where the items of loaded
// plugins land and that they raise their pages.
TEST_F(cNotebook, LoadedPluginsGetTheirMenuItemsInTheMainWindow)
{
    // Stored before the frame is made, because the frame builds its layout manager, and with it
    // the plugins, while it is constructed.
    store_load_list({"qzTestAlpha", "qzTestGamma"});
    wxMenu* emr = nullptr;
    qzTopLevelFrame::set_frame_seams({
        .build_menu_bar =
            [&emr](qzTopLevelFrame::qzTopLevelFrame& f) {
                auto* bar = new wxMenuBar;
                auto* first = new wxMenu;
                f.menu_plugins = new wxMenu;
                first->AppendSubMenu(f.menu_plugins, "&Go to plugin ...");
                bar->Append(first, "&Quorel");
                emr = new wxMenu;
                bar->Append(emr, "&EMR");
                // The key must match the "emr" in Alpha's menu information; that is how its item
                // finds this menu.
                f.parts().menus["emr"] = emr;
                f.SetMenuBar(bar);
                f.mainmenu = bar;
            },
        .create_layout_manager = [](wxWindow* parent, const qzMainWindowParts::cPartsPtr& p) -> wxWindow* {
            return new qzTarvoSpace::cTarvoSpaceLayoutMgr(parent, wxID_ANY, p);
        },
    });
    auto* main = new qzTopLevelFrame::qzTopLevelFrame(nullptr, wxID_ANY, "Quorel client", wxSize(640, 440));
    frame = main;
    // The seams are global and were used up by the constructor above. They are cleared at once, so
    // that frames made by later tests do not call a lambda holding a reference to this test's
    // `emr`.
    qzTopLevelFrame::set_frame_seams({});
    main->Show();
    auto* mgr = dynamic_cast<qzTarvoSpace::cTarvoSpaceLayoutMgr*>(main->LayoutMgr);
    ASSERT_NE(mgr, nullptr);
    ASSERT_EQ(tabs(mgr->nb), (std::vector<std::string>{"Alpha", "Gamma"}));

    ASSERT_EQ(main->menu_plugins->GetMenuItemCount(), 2u);
    auto* go_alpha = main->menu_plugins->FindItemByPosition(0);
    auto* go_gamma = main->menu_plugins->FindItemByPosition(1);
    EXPECT_EQ(from_wx(go_alpha->GetItemLabel()), "&Alpha item") << "with menu information: the item label";
    EXPECT_EQ(from_wx(go_alpha->GetHelp()), "Raise plugin [&Alpha item].");
    EXPECT_EQ(from_wx(go_gamma->GetItemLabel()), "Gamma") << "without: the tab name";
    // Gamma has no menu information, so it appears in the plugin menu alone.
    ASSERT_EQ(emr->GetMenuItemCount(), 1u);
    auto* in_emr = emr->FindItemByPosition(0);
    EXPECT_EQ(from_wx(in_emr->GetItemLabel()), "&Alpha item");
    EXPECT_EQ(from_wx(in_emr->GetHelp()), "Alpha");

    // The plugins raise themselves on the GUI thread once the event is delivered.
    wxCommandEvent to_gamma(wxEVT_MENU, go_gamma->GetId());
    // Gamma goes first because Alpha is the page shown at the start; each of the two events then
    // has to cause a visible change.
    main->GetEventHandler()->ProcessEvent(to_gamma);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return mgr->nb->GetSelection() == 1; }));
    wxCommandEvent to_alpha(wxEVT_MENU, in_emr->GetId());
    main->GetEventHandler()->ProcessEvent(to_alpha);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return mgr->nb->GetSelection() == 0; }));
}

TEST_F(cNotebook, APatientActivationRaisesTheConfiguredPluginAfterTheOtherReceivers)
{
    auto* mgr = make_layout({"qzTestAlpha", "qzTestGamma"});
    ASSERT_TRUE(qzCfg::cCfgSQL().set("patient_search.plugin_to_raise_after_search", qzValue::cValue(std::string("Gamma")),
                                     {.workplace = k_workplace}));
    // Connected after the layout manager, like the header and the title.
    std::vector<int> seen_by_later_receiver;
    // Notes which page is up when this receiver gets its turn. A 0 proves that the configured page
    // was not raised before the later receivers had run.
    qzDispatcher::cConnection later([&](const qzDispatcher::cKwargs&) { seen_by_later_receiver.push_back(mgr->nb->GetSelection()); },
                                    {.signal = "post_patient_selection", .gui_thread = true});
    activate_patient();
    EXPECT_EQ(mgr->nb->GetSelection(), 0) << "queued, not raised on the sender's stack";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return mgr->nb->GetSelection() == 1; }));
    EXPECT_EQ(seen_by_later_receiver, std::vector<int>{0});

    // Unsetting the patient raises nothing.
    mgr->nb->SetSelection(0);
    (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    // Nothing is expected to happen, so there is no condition to wait for; the loop runs for a
    // fixed time, long enough for a wrong raise to show.
    qzGuiTest::pump_for(300);
    EXPECT_EQ(mgr->nb->GetSelection(), 0);
}

TEST_F(cNotebook, APageAskedForAfterAPatientChangeIsNotReplacedByThePageRaisedAfterASearch)
{
    auto* mgr = make_layout({"qzTestAlpha", "qzTestGamma"});
    ASSERT_TRUE(qzCfg::cCfgSQL().set("patient_search.plugin_to_raise_after_search", qzValue::cValue(std::string("Gamma")),
                                     {.workplace = k_workplace}));
    // As the new-person editor does: activate, then ask for its own page.
    mgr->nb->SetSelection(1);
    // Gamma is already up and is also the configured page. Ending on page 0 therefore shows that
    // the explicit request was carried out and that the raise after the search did not undo it.
    activate_patient();
    qzDispatcher::send(qzDispatcher::cDisplayWidget{.name = "Alpha"});
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return mgr->nb->GetSelection() == 0; }));
    // Waits on after the page has come up, so that a late raise of Gamma would be caught.
    qzGuiTest::pump_for(1000);
    EXPECT_EQ(mgr->nb->GetSelection(), 0) << "the page asked for stays";

    // The next activation without a request raises the chosen page again.
    activate_patient();
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return mgr->nb->GetSelection() == 1; }));
}

TEST_F(cNotebook, WithoutAStoredChoiceTheNotesPageIsAskedFor)
{
    auto* mgr = make_layout({"qzTestAlpha", "qzTestGamma"});
    // Starts away from page 0, so that falling back to the first page would be noticed.
    mgr->nb->SetSelection(1);
    std::vector<std::string> asked;
    qzDispatcher::cConnection on_display(
        [&](const qzDispatcher::cKwargs& kw) { asked.push_back(qzDispatcher::kw_get<std::string>(kw, "name").value_or("")); },
        {.signal = "display_widget"});
    activate_patient();
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !asked.empty(); }));
    // Exactly one request is expected for one activation, sent although no such plugin is loaded
    // here.
    EXPECT_EQ(asked, std::vector<std::string>{"qzSoapPlugin"});
    EXPECT_EQ(mgr->nb->GetSelection(), 1) << "a plugin that is not loaded changes nothing";
    auto r = qzTestDb::exec(owner.get(),
                            "SELECT value FROM cfg.v_cfg_opts_string WHERE option = "
                            "'patient_search.plugin_to_raise_after_search' AND owner = $1",
                            {qzTestDb::params().user});
    ASSERT_EQ(PQntuples(r.get()), 1) << "the default is stored for the user";
    EXPECT_EQ(std::string(PQgetvalue(r.get(), 0, 0)), "qzSoapPlugin");
}

TEST_F(cNotebook, TheDemoWorkplaceLoadsPluginsThisBuildHas)
{
    // Found relative to this source file, two levels up from tests/notebook, so the directory the
    // test is started from does not matter.
    const auto file = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "server" / "demo" / "30_workplace.sql";
    const std::string sql = "SET search_path = pg_catalog, pg_temp;\n" + qzShellTest::slurp(file);
    // PQexec runs the whole script in one call, stops at the first error and returns the last
    // result, so the one status check below covers all statements.
    qzTestDb::cResult r(PQexec(owner.get(), sql.c_str()));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(owner.get());

    scope.reset();  // only the compiled-in plugins
    // The default holds a single name, so getting the fourteen below proves that the script's
    // stored list was found for this workplace.
    const auto names = qzPlugin::GetPluginLoadList(qzSurgery::k_plugin_load_order_option, "gui",
                                                   {qzTarvoSpace::k_default_plugin}, "Local Default");
    EXPECT_EQ(names, (std::vector<std::string>{"qzWaitingListPlugin", "qzProviderInboxPlugin", "qzKOrganizerPlugin",
                                               "qzNotebookedPatientEditionPlugin", "qzSoapPlugin", "qzCurrentSubstancesPlugin",
                                               "qzShowMedDocs", "qzScanIdxMedDocsPlugin", "qzMeasurementsGridPlugin",
                                               "qzDataMiningPlugin", "qzXdtViewer", "qzEMRBrowserPlugin",
                                               "qzEMRJournalPlugin", "qzNotebookedProgressNoteInputPlugin"}));
    for (const auto& n : names) EXPECT_TRUE(qzPlugin::instantiate_plugin("gui", n)) << n << " is not in this build";
    // A search ends on a page that is there.
    EXPECT_NE(std::find(names.begin(), names.end(), qzTarvoSpace::k_default_raise_after_search), names.end());
}

// A page widget that follows patient changes sees the old patient before
// the change and the new one after it, on the GUI thread.
class cFollower : public qzPlugin::cPatientChange_PluginMixin {
public:
    // One entry for each notice, in order of arrival, with whether a patient was current at that
    // moment.
    std::vector<std::string> journal;

protected:
    void _pre_patient_selection(const qzDispatcher::cPatientChanging&) override { journal.push_back("pre:" + who()); }
    void _post_patient_selection(const qzDispatcher::cPatientSelected&) override { journal.push_back("post:" + who()); }

private:
    // Asks for the current patient at delivery and not from the event, which is what shows that
    // "pre" comes before the switch and "post" after it.
    static std::string who() { return qzPerson::qzCurrentPatient().connected() ? "patient" : "none"; }
};

TEST_F(cNotebook, PatientChangeMixinSeesTheOldPatientBeforeAndTheNewAfter)
{
    cFollower follower;
    activate_patient();
    // The first notice is there without pumping, so it was delivered during the activation itself,
    // while the old state still held.
    EXPECT_EQ(follower.journal, std::vector<std::string>{"pre:none"}) << "post is queued";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return follower.journal.size() == 2; }));
    (void)qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return follower.journal.size() == 4; }));
    // Unsetting the patient is announced like any other change: two notices for each of the two
    // changes, four in all.
    EXPECT_EQ(follower.journal, (std::vector<std::string>{"pre:none", "post:patient", "pre:patient", "post:none"}));
}

}  // namespace
