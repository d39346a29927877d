// The main menu as users know it: every menu, entry, separator,
// help text and registry key; which entries this build can run; debug-only
// entries; plugin items; the master-data list dialog.

#include "qzMenuTestSupport.hpp"
#include "qzActivationTestSupport.hpp"

#include "test_qzNetworkTools_servers.hpp"
#include "test_qzPG2Support.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzCfg2.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzListWidgets.hpp"
#include "qzMainMenu.hpp"
#include "qzMenuCommands.hpp"
#include "qzPersonPatient.hpp"
#include "qzTestGermanCatalog.hpp"
#include "qzTestSourceRoot.hpp"
#include "qzTopLevelFrame.hpp"
#include "qzXdtObjects.hpp"

#include <wx/image.h>
#include <wx/menu.h>
#include <wx/statusbr.h>
#include <wx/utils.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

namespace {

using qzGuiHelpers::from_wx;
namespace fs = std::filesystem;

// Every entry of a menu as "path > label", submenus as "path >" before
// their entries, separators as "----".
void flatten(wxMenu* menu, const std::string& prefix, std::vector<std::string>& out)
{
    // Walks depth first: a submenu's own line comes out before its entries, and those entries
    // carry its label in their prefix. The prefix always arrives with a trailing " > " or empty,
    // so a menu Preferences with one entry List gives "Preferences >" and then "Preferences >
    // List".
    for (auto* item : menu->GetMenuItems()) {
        // Separators are taken out first because they have no label worth reading. They keep the
        // prefix, so one inside a submenu still shows where it stands.
        if (item->IsSeparator()) {
            out.push_back(prefix + "----");
            continue;
        }
        // GetItemLabel keeps the ampersand of the mnemonic and the tab with the accelerator,
        // unlike GetItemLabelText. That is why the expected texts spell out "E&xit\tAlt-X": a
        // changed shortcut fails the comparison as much as a changed word.
        const std::string label = from_wx(item->GetItemLabel());
        if (auto* sub = item->GetSubMenu()) {
            out.push_back(prefix + label + " >");
            flatten(sub, prefix + label + " > ", out);
            continue;
        }
        out.push_back(prefix + label);
    }
}

std::vector<std::string> flattened(wxMenu* menu)
{
    std::vector<std::string> out;
    // The empty prefix leaves out the title of the menu itself; callers compare that separately
    // with GetMenuLabel.
    flatten(menu, "", out);
    return out;
}

using qzShellTest::item_at;

// The entries of the Debugging submenu without debug mode, in menu order. Both the whole expected
// tree and the debug mode test use this list, so a new plain entry is added here once.
const std::vector<std::string> k_debugging_plain = {
    "Screenshot", "Show log file", "Backup log file", "Email log file", "Bug tracker", "Unlock mouse", "pgAdmin III"};

// The whole menu tree, written out here independently of the code's tables.
struct cExpectedMenu {
    std::string label;
    // Without a value the test demands the opposite: the menu must not be registered under any
    // name in the frame's parts.
    std::optional<std::string> part_name;  // the name plugins add to it by
    std::vector<std::string> entries;
};

std::vector<cExpectedMenu> expected_tree()
{
    // These prefixes must have exactly the form that flatten builds, including the closing " > ",
    // because the comparison is on whole strings.
    const std::string p = "Preferences ... > ";
    const std::string ui = p + "User interface ... > ";
    const std::string tools = p + "External tools ... > ";
    const std::string emr = p + "EMR ... > ";
    std::vector<std::string> help = {"Quorel wiki", "User manual (www)", "Menu reference (www)", "Debugging ... >"};
    // The Debugging submenu was announced in the line before, so its entries have to follow at
    // once, ahead of the separator and the About entries.
    for (const auto& d : k_debugging_plain) help.push_back("Debugging ... > " + d);
    for (const char* rest : {"----", "About Quorel", "Quorel contributors", "About database", "----"})
        help.emplace_back(rest);
    // The order of the menus here is the order of the bar: the test pairs them by index.
    return {
        {"&Quorel",
         std::nullopt,
         {"&Go to plugin ... >",
          "Check for updates",
          "Announce downtime",
          "----",
          "Preferences ... >",
          p + "List configuration",
          p + "Database ... >",
          p + "Database ... > Language",
          p + "Database ... > Welcome message",
          p + "Client parameters ... >",
          p + "Client parameters ... > Export chunk size",
          p + "Client parameters ... > Email address",
          p + "User interface ... >",
          ui + "Document handling ... >",
          ui + "Document handling ... > Review dialog",
          ui + "Document handling ... > UUID display",
          ui + "Document handling ... > Empty documents",
          ui + "Update handling ... >",
          ui + "Update handling ... > Auto-check",
          ui + "Update handling ... > Check scope",
          ui + "Update handling ... > URL",
          ui + "Person ... >",
          ui + "Person ... > Birthday reminder",
          ui + "Person ... > Immediate source activation",
          ui + "Person ... > Initial plugin",
          ui + "Person ... > Default region",
          ui + "Person ... > Default country",
          ui + "Progress notes handling ... >",
          ui + "Progress notes handling ... > Multiple new episodes",
          ui + "Progress notes handling ... > Auto-open editors",
          p + "External tools ... >",
          tools + "MI/stroke risk calc cmd",
          tools + "OOo startup time",
          tools + "Measurements URL",
          tools + "Drug data source",
          tools + "FreeDiams path",
          tools + "ADR URL",
          tools + "vaccADR URL",
          tools + "Vacc plans URL",
          tools + "Visual SOAP editor",
          p + "EMR ... >",
          emr + "Medication list template",
          emr + "Primary doctor",
          emr + "Encounter ... >",
          emr + "Encounter ... > Edit on patient change",
          emr + "Encounter ... > Minimum duration",
          emr + "Encounter ... > Maximum duration",
          emr + "Encounter ... > Minimum empty age",
          emr + "Encounter ... > Default type",
          emr + "Episode ... >",
          emr + "Episode ... > Dormancy",
          "&Master data ... >",
          "&Master data ... > Manage lists",
          "&Master data ... > Update ATC",
          "&Master data ... > Update LOINC",
          "&Master data ... > Create fake vaccines",
          "&Users ... >",
          "&Users ... > &Add user",
          "&Users ... > &Edit users",
          "&Users ... > &Change DB owner PWD",
          "----",
          "E&xit\tAlt-X"}},
        {"&Person",
         "patient",
         {"&Register person", "&Load external", "Add &tag", "Deactivate record", "&Merge persons", "----",
          "Enlist as user", "Export to GDT", "----"}},
        {"&EMR",
         "emr",
         {"Show as ... >", "Show as ... > Summary", "Search this EMR", "Search all EMRs", "&Add / Edit ... >",
          "&Add / Edit ... > &Past history (health issue / PMH)", "&Add / Edit ... > &Medication",
          "&Add / Edit ... > &Allergies", "&Add / Edit ... > &Occupation", "&Add / Edit ... > &Hospitalizations",
          "&Add / Edit ... > &Procedures", "&Add / Edit ... > &Measurement(s)", "&Add / Edit ... > &Vaccination(s)",
          "Start new encounter", "&Encounters list", "----", "Export as ... >", "Export as ... > Text document",
          "Export as ... > Journal", "Export as ... > MEDISTAR import format", "----"}},
        {"&Correspondence", std::nullopt, {"&Write letter"}},
        {"&Tools", "tools", {"DICOM viewer", "Snellen chart", "MI/stroke risk", "arriba", "----"}},
        {"&Knowledge",
         "knowledge",
         {"&Drug Resources >", "&Drug Resources > &Database", "&Drug Resources > www.compendium.ch",
          "Medical links (www)"}},
        {"&Office", "office", {"Audit trail", "----"}},
        {"&Help", "help", help},
    };
}

class cMainMenu : public qzShellTest::cMenuFixture {
protected:
    // Set in the constructor, so the size is in place before SetUp and before any test body calls
    // make_frame.
    cMainMenu() { frame_size = wxSize(640, 440); }
};

TEST_F(cMainMenu, EveryMenuAndEntryInOrderWithItsPartName)
{
    // The argument switches debug mode. With false the Debugging submenu has just the plain
    // entries, which is what expected_tree lists.
    make_frame(false);
    auto* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(frame->mainmenu, bar);
    const auto& parts = frame->parts();
    EXPECT_EQ(parts.menu_bar, bar);
    EXPECT_EQ(parts.frame, frame.get());

    const auto expected = expected_tree();
    // This has to stop the test on a mismatch, because the loop below uses one index for both the
    // bar and the expected menus.
    ASSERT_EQ(bar->GetMenuCount(), expected.size());
    std::set<wxMenu*> named;
    // Collects the named menus by pointer, so that an unnamed menu can be shown to be absent
    // whatever name it might have been registered under.
    for (const auto& [name, m] : parts.menus) named.insert(m);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(from_wx(bar->GetMenuLabel(i)), e.label) << "menu " << i;
        // Comparing the full vectors checks presence, order and separators in one step; an extra
        // entry fails just like a missing one.
        EXPECT_EQ(flattened(bar->GetMenu(i)), e.entries) << e.label;
        if (e.part_name)
            EXPECT_EQ(parts.menu(*e.part_name), bar->GetMenu(i)) << *e.part_name;
        else
            EXPECT_EQ(named.count(bar->GetMenu(i)), 0u) << e.label << " is not named";
    }
    // "Show as ..." is a submenu with a part name of its own, which the table cannot express since
    // it names top-level menus only. Plugins add to it by "emr_show".
    auto* show_as = item_at(menu("&EMR"), "Show as ...");
    ASSERT_NE(show_as, nullptr);
    EXPECT_EQ(parts.menu("emr_show"), show_as->GetSubMenu());
    ASSERT_NE(frame->menu_plugins, nullptr);
    EXPECT_EQ(parts.plugins_menu, frame->menu_plugins);
    EXPECT_EQ(frame->menu_plugins, item_at(menu("&Quorel"), "&Go to plugin ...")->GetSubMenu());
    // The standard identifiers matter beyond the label: the exit test further down sends wxID_EXIT
    // to the frame without looking the entry up.
    EXPECT_EQ(item_at(menu("&Quorel"), "E&xit\tAlt-X")->GetId(), wxID_EXIT);
    EXPECT_EQ(item_at(menu("&Help"), "About Quorel")->GetId(), wxID_ABOUT);
}

// The whole bar as the user meets it, one line per entry: the path of
// labels (a submenu ends in " >", a separator is "----"), then its help
// text, "disabled" and the standard identifier where they apply. Tabs of
// accelerators are written as \t.
void describe(wxMenu* menu, const std::string& prefix, std::vector<std::string>& out)
{
    for (auto* item : menu->GetMenuItems()) {
        if (item->IsSeparator()) {
            out.push_back(prefix + "----");
            continue;
        }
        std::string label;
        // A real tab would be hard to see in the written files, so it becomes a backslash followed
        // by a t. "E&xit", a tab and "Alt-X" thus come out as E&xit\tAlt-X in plain characters.
        for (char c : from_wx(item->GetItemLabel())) label += c == '\t' ? std::string("\\t") : std::string(1, c);
        auto* sub = item->GetSubMenu();
        std::string line = prefix + label + (sub ? " >" : "");
        // The additions come in a fixed order: help text, then "disabled", then the identifier.
        // The written files have to follow it, as lines are compared whole.
        if (const std::string help = from_wx(item->GetHelp()); !help.empty()) line += " | " + help;
        if (!item->IsEnabled()) line += " | disabled";
        if (item->GetId() == wxID_EXIT) line += " | wxID_EXIT";
        if (item->GetId() == wxID_ABOUT) line += " | wxID_ABOUT";
        out.push_back(line);
        // The path handed down is built from the label alone, without help text or "disabled", so
        // changing the help of a submenu alters one line and not those of its entries.
        if (sub) describe(sub, prefix + label + " > ", out);
    }
}

std::vector<std::string> described(wxMenuBar* bar)
{
    std::vector<std::string> out;
    // Unlike flattened, this starts each path with the title of the menu, so one list can hold the
    // whole bar and still tell the menus apart.
    for (std::size_t i = 0; i < bar->GetMenuCount(); ++i)
        describe(bar->GetMenu(i), from_wx(bar->GetMenuLabel(i)) + " > ", out);
    return out;
}

std::vector<std::string> lines_of(const fs::path& file)
{
    // A file that cannot be opened gives an empty list and no error. The callers therefore assert
    // a minimum number of lines before they compare.
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The first line where the two differ, and the whole bar as built for a diff.
std::string difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual)
{
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
    // One is added so that the number agrees with the line count of an editor opened on the
    // written file.
    std::string out = "first difference at line " + std::to_string(i + 1) + ":\n  expected: " +
                      (i < expected.size() ? expected[i] : "<end>") + "\n  built:    " +
                      (i < actual.size() ? actual[i] : "<end>") + "\nthe bar as built:\n";
    for (const auto& line : actual) out += line + "\n";
    return out;
}

// The bar written down from the client as users know it, in English and in
// German, with every debugging aid and no DICOM viewer on the machine. A
// menu entry that moves, changes its text, its accelerator or whether it
// can be used shows here.
class cMenuBarAsWritten : public cMainMenu {
protected:
    std::vector<std::string> built()
    {
        // The value is copied into a string at once, because the pointer getenv returns may no
        // longer be valid after setenv changes the variable.
        const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", home.c_str(), 1);
        // While the frame is built the search path holds just the test's home directory, so no
        // DICOM viewer of the machine is found and the entry looks the same everywhere. Debug mode
        // is on to include the debugging aids.
        make_frame(true);
        ::setenv("PATH", old_path.c_str(), 1);
        // The description reads the finished menu items, so it can safely come after the old
        // search path is back.
        return described(frame->GetMenuBar());
    }
    static fs::path written(const char* language)
    {
        // One text file per language code: "en" leads to main_menu/en.txt below the shell tests of
        // the source tree.
        return qz_test_source_root() / "tests" / "shell" / "main_menu" / (std::string(language) + ".txt");
    }
};

TEST_F(cMenuBarAsWritten, InEnglish)
{
    const auto expected = lines_of(written("en"));
    ASSERT_GT(expected.size(), 100u) << written("en");
    const auto actual = built();
    EXPECT_EQ(actual, expected) << difference(expected, actual);
}

TEST_F(cMenuBarAsWritten, InGerman)
{
    // The guard has to exist before built() runs, so that the labels are made in German, and it
    // stays in force until the end of the test.
    qzTestGermanCatalog::cGuard german;
    // A machine without the German locale skips the test. With the locale present, a catalog that
    // cannot be loaded is a failure instead, as the next assertion shows.
    if (!german.locale_active()) GTEST_SKIP() << qzTestGermanCatalog::skip_reason;
    ASSERT_TRUE(german.active()) << "no German catalog beside " << qzTestGermanCatalog::client_program();
    const auto expected = lines_of(written("de"));
    ASSERT_GT(expected.size(), 100u) << written("de");
    const auto actual = built();
    // The window goes away while German is still active. Destroying a top-level window is
    // deferred, hence the pumping; the comparison afterwards works on copied strings and needs no
    // frame.
    if (frame) frame->Destroy();
    qzGuiTest::pump_for(20);
    EXPECT_EQ(actual, expected) << difference(expected, actual);
}

// The entries bound to the active patient that the table above cannot show:
// without one each only says why, and only the letter rings the bell.
TEST_F(cMainMenu, PatientBoundEntriesWithoutAPatientSayWhyAsTheyAlwaysDid)
{
    make_frame(false);
    qzShellTest::cDialogPlayer player;
    // Deselects any patient first; the assertion after it makes sure the refusals below really
    // come from there being none.
    qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    ASSERT_FALSE(qzPerson::qzCurrentPatient().connected());
    const std::tuple<const char*, const char*, const char*, bool> cases[] = {
        {"&EMR", "&Add / Edit ... > &Occupation", "Cannot edit occupation. No active patient.", false},
        {"&Correspondence", "&Write letter", "Cannot write letter. No active patient.", true},
    };
    // Declared before the subscription so that it is destroyed after it: the callback writes into
    // this vector by reference.
    std::vector<qzDispatcher::cStatusText> sent;
    auto listening = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [&sent](const qzDispatcher::cStatusText& e) { sent.push_back(e); });
    for (const auto& [menu_label, path, why, beep] : cases) {
        SCOPED_TRACE(path);
        // Emptied for each case, so the count of one below speaks of this command alone.
        sent.clear();
        run(std::string(menu_label) + " > " + path);
        // The message may arrive through the event loop after the command has returned, so the
        // test pumps events until something is there.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !sent.empty(); }));
        // Exactly one message is wanted, and the assertion also protects the access to the first
        // element.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].msg.value_or(""), why);
        EXPECT_EQ(sent[0].beep, beep);
        EXPECT_TRUE(player.shown.empty()) << "no dialog without a patient";
    }
}

TEST_F(cMainMenu, HelpTexts)
{
    // No DICOM viewer on the search path while the menu is built.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", home.c_str(), 1);
    // Debug mode is needed because the table below also asks for debug-only entries such as
    // "Lock/unlock patient".
    make_frame(true);
    ::setenv("PATH", old_path.c_str(), 1);
    struct cCase {
        const char* menu;
        const char* path;
        std::string help;
    } cases[] = {
        {"&Quorel", "Check for updates", "Check for new releases of the Quorel client."},
        {"&Quorel", "Announce downtime", "Announce database maintenance downtime to all connected clients."},
        {"&Quorel", "Preferences ... > User interface ... > Update handling ... > Check scope",
         "When checking for updates, consider latest branch, too ?"},
        {"&Quorel", "Preferences ... > EMR ... > Episode ... > Dormancy",
         "Maximum length of dormancy after which an episode will be considered closed."},
        {"&Quorel", "&Users ... > &Change DB owner PWD", "Change the password of the Quorel database owner"},
        {"&Quorel", "E&xit\tAlt-X", "Close this Quorel client."},
        {"&Person", "&Load external", "Load and possibly create person from an external source."},
        {"&EMR", "Export as ... > MEDISTAR import format",
         "Quorel -> MEDISTAR. Export progress notes of active patient's active encounter into a text file."},
        {"&Correspondence", "&Write letter", "Write a letter for the current patient."},
        {"&Tools", "DICOM viewer",
         "Start DICOM viewer (no viewer installed) for CD-ROM (X-Ray, CT, MR, etc). On Windows just insert CD."},
        {"&Tools", "arriba", "arriba: cardiovascular risk assessment (https://www.arriba-hausarzt.de)."},
        {"&Office", "Audit trail", "Display database audit trail."},
        {"&Help", "Debugging ... > Lock/unlock patient",
         "Lock/unlock patient - USE ONLY IF YOU KNOW WHAT YOU ARE DOING !"},
        {"&Help", "Debugging ... > Test error handling", "Throw an exception to test error handling."},
        {"&Help", "Quorel contributors", "show Quorel contributors"},
    };
    for (const auto& c : cases) {
        auto* item = item_at(menu(c.menu), c.path);
        // A path that no longer exists ends the test with its name, before the null item could be
        // used.
        ASSERT_NE(item, nullptr) << c.path;
        EXPECT_EQ(from_wx(item->GetHelp()), c.help) << c.path;
    }
    // The same empty search path that puts "(no viewer installed)" into the help text must also
    // leave the entry disabled.
    EXPECT_FALSE(item_at(menu("&Tools"), "DICOM viewer")->IsEnabled());
}

TEST_F(cMainMenu, DebugOnlyEntriesExistOnlyInDebugMode)
{
    struct cCase {
        bool debug;
        std::vector<std::string> debugging;
    } cases[] = {
        {false, k_debugging_plain},
        {true, {"Screenshot", "Show log file", "Backup log file", "Email log file", "Bug tracker", "Unlock mouse",
                "pgAdmin III", "Lock/unlock patient", "Test error handling", "Invoke inspector"}},
    };
    for (const auto& c : cases) {
        // The frame of the previous round has to go before the next is built, since the debug
        // setting is given when a frame is made. Destroy only schedules the deletion, and the
        // pumping lets it happen.
        if (frame) frame->Destroy();
        qzGuiTest::pump_for(20);
        make_frame(c.debug);
        auto* debugging = item_at(menu("&Help"), "Debugging ...");
        ASSERT_NE(debugging, nullptr);
        // The full list is compared in both modes, so a debug-only entry that slips into the plain
        // menu fails, and so does a plain one that vanishes in debug mode.
        EXPECT_EQ(flattened(debugging->GetSubMenu()), c.debugging) << "debug " << c.debug;
    }
}

TEST_F(cMainMenu, OnlyTheCommandsOfThisBuildAreEnabled)
{
    make_frame(true);
    const auto leaves = qzShellTest::enabled_leaves(frame->GetMenuBar());
    // As a set, the comparison ignores the order of the bar, which the tree test covers. The
    // expected entries below may therefore stand in any order.
    const std::set<std::string> enabled(leaves.begin(), leaves.end());
    const std::string p = "&Quorel > Preferences ... > ";
    const std::string dbg = "&Help > Debugging ... > ";
    // Holds commands only, with the title of their menu in front; submenus and separators do not
    // belong here. A newly enabled command must be added, and one that loses its handler makes the
    // test fail.
    std::set<std::string> expected = {
        "&Quorel > Check for updates",
        "&Quorel > Announce downtime",
        p + "List configuration",
        p + "Database ... > Language",
        p + "Database ... > Welcome message",
        p + "Client parameters ... > Export chunk size",
        p + "Client parameters ... > Email address",
        p + "User interface ... > Document handling ... > Review dialog",
        p + "User interface ... > Document handling ... > UUID display",
        p + "User interface ... > Document handling ... > Empty documents",
        p + "User interface ... > Update handling ... > Auto-check",
        p + "User interface ... > Update handling ... > Check scope",
        p + "User interface ... > Update handling ... > URL",
        p + "User interface ... > Person ... > Birthday reminder",
        p + "User interface ... > Person ... > Immediate source activation",
        p + "User interface ... > Person ... > Initial plugin",
        p + "User interface ... > Person ... > Default region",
        p + "User interface ... > Person ... > Default country",
        p + "User interface ... > Progress notes handling ... > Multiple new episodes",
        p + "User interface ... > Progress notes handling ... > Auto-open editors",
        p + "External tools ... > MI/stroke risk calc cmd",
        p + "External tools ... > OOo startup time",
        p + "External tools ... > Measurements URL",
        p + "External tools ... > FreeDiams path",
        p + "External tools ... > ADR URL",
        p + "External tools ... > vaccADR URL",
        p + "External tools ... > Vacc plans URL",
        p + "External tools ... > Visual SOAP editor",
        p + "EMR ... > Encounter ... > Default type",
        p + "EMR ... > Encounter ... > Edit on patient change",
        p + "EMR ... > Encounter ... > Minimum duration",
        p + "EMR ... > Encounter ... > Maximum duration",
        p + "EMR ... > Encounter ... > Minimum empty age",
        p + "EMR ... > Episode ... > Dormancy",
        p + "External tools ... > Drug data source",
        p + "EMR ... > Medication list template",
        p + "EMR ... > Primary doctor",
        "&Quorel > &Master data ... > Manage lists",
        "&Quorel > &Master data ... > Update ATC",
        "&Quorel > &Master data ... > Update LOINC",
        "&Quorel > &Master data ... > Create fake vaccines",
        "&Quorel > &Users ... > &Add user",
        "&Quorel > &Users ... > &Edit users",
        "&Quorel > &Users ... > &Change DB owner PWD",
        "&Quorel > E&xit\tAlt-X",
        "&Person > &Register person",
        "&Person > &Load external",
        "&Person > Add &tag",
        "&Person > Deactivate record",
        "&Person > &Merge persons",
        "&Person > Enlist as user",
        "&Person > Export to GDT",
        "&EMR > Show as ... > Summary",
        "&EMR > Search this EMR",
        "&EMR > Search all EMRs",
        "&EMR > &Add / Edit ... > &Hospitalizations",
        "&EMR > &Add / Edit ... > &Procedures",
        "&EMR > &Add / Edit ... > &Measurement(s)",
        "&EMR > &Add / Edit ... > &Vaccination(s)",
        "&EMR > Start new encounter",
        "&EMR > &Encounters list",
        "&EMR > &Add / Edit ... > &Past history (health issue / PMH)",
        "&EMR > &Add / Edit ... > &Medication",
        "&EMR > &Add / Edit ... > &Allergies",
        "&EMR > &Add / Edit ... > &Occupation",
        "&Knowledge > &Drug Resources > &Database",
        "&EMR > Export as ... > Text document",
        "&EMR > Export as ... > Journal",
        "&EMR > Export as ... > MEDISTAR import format",
        "&Correspondence > &Write letter",
        "&Tools > Snellen chart",
        "&Tools > MI/stroke risk",
        "&Tools > arriba",
        "&Knowledge > &Drug Resources > www.compendium.ch",
        "&Knowledge > Medical links (www)",
        "&Help > Quorel wiki",
        "&Help > User manual (www)",
        "&Help > Menu reference (www)",
        dbg + "Bug tracker",
        dbg + "pgAdmin III",
        "&Help > About Quorel",
        "&Help > Quorel contributors",
        "&Help > About database",
        "&Office > Audit trail",
        dbg + "Screenshot",
        dbg + "Show log file",
        dbg + "Backup log file",
        dbg + "Email log file",
        dbg + "Unlock mouse",
        dbg + "Lock/unlock patient",
        dbg + "Test error handling",
        dbg + "Invoke inspector",
    };
    // The master-data lists with a manager in this build.
    std::vector<std::string> with_manager;
    // The dialog offers just the lists that have a manager, so the menu entry "Manage lists" being
    // enabled says nothing about which of them work. This collects their keys.
    for (const auto& l : qzMainMenu::available_master_data_lists(qzMenuCommands::master_data_registry()))
        with_manager.push_back(l.key);
    // These are the same keys in the same order as in the registry test further down, so at
    // present no registered list lacks a manager. A new list with a manager has to be added in
    // both places.
    EXPECT_EQ(with_manager, (std::vector<std::string>{"adr", "drugs", "codes", "substances_in_brands", "substances", "labs",
                                                      "form_templates", "doc_types", "enc_types", "text_expansions",
                                                      "meta_test_types", "patient_tags", "provinces", "db_translations", "test_types", "org_units",
                                                      "vacc_indications", "vaccines", "workplaces"}));
    EXPECT_EQ(enabled, expected);
}

TEST_F(cMainMenu, PatientBoundEmrCommandsWithoutAPatientOnlySayWhy)
{
    make_frame(false);
    qzShellTest::cDialogPlayer player;
    qzPerson::qzCurrentPatient(qzPerson::unset_patient);
    ASSERT_FALSE(qzPerson::qzCurrentPatient().connected());
    auto status = [&] { return from_wx(frame->GetStatusBar()->GetStatusText(0)); };
    // Compares the end only, because the status bar may put something in front of the message. The
    // size is checked first: with a text of 3 and a tail of 5 characters the unsigned subtraction
    // would wrap around.
    auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"&EMR", "Show as ... > Summary", "Cannot show EMR summary. No active patient."},
        {"&EMR", "Start new encounter", "Cannot start new encounter. No active patient."},
        {"&EMR", "&Encounters list", "Cannot list encounters. No active patient."},
        {"&EMR", "&Add / Edit ... > &Past history (health issue / PMH)", "Cannot add health issue. No active patient."},
        {"&EMR", "&Add / Edit ... > &Hospitalizations", "Cannot manage hospital stays. No active patient."},
        {"&EMR", "&Add / Edit ... > &Procedures", "Cannot manage performed procedures. No active patient."},
        {"&EMR", "&Add / Edit ... > &Measurement(s)", "Cannot add measurement. No active patient."},
        {"&EMR", "&Add / Edit ... > &Vaccination(s)", "Cannot add vaccinations. No active patient."},
        {"&EMR", "Export as ... > Text document", "Cannot export EMR. No active patient."},
        {"&EMR", "Export as ... > Journal", "Cannot export EMR journal. No active patient."},
        {"&EMR", "Export as ... > MEDISTAR import format", "Cannot export EMR for Medistar. No active patient."},
        {"&Person", "Export to GDT", "Cannot export patient as GDT. No active patient."},
        {"&Person", "Add &tag", "Cannot add tag to person. No active patient."},
        {"&Person", "Deactivate record", "Cannot delete patient. No patient active."},
        {"&Person", "Enlist as user", "Cannot add staff member. No active patient."},
        {"&EMR", "&Add / Edit ... > &Medication", "Cannot add medication. No active patient."},
        {"&EMR", "&Add / Edit ... > &Allergies", "Cannot add allergy. No active patient."},
    };
    // The export commands must notice the missing patient before they ask for a file. Any request
    // is reported as a failure, and the empty answer counts as a cancelled dialog so that the
    // command can still finish.
    qzGuiHelpers::set_save_file_answerer([](const qzGuiHelpers::cSaveFileRequest& r) {
        ADD_FAILURE() << "asked for a file: " << r.title;
        return std::optional<std::filesystem::path>();
    });
    // None of them rings the bell.
    std::vector<qzDispatcher::cStatusText> sent;
    auto listening = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [&sent](const qzDispatcher::cStatusText& e) { sent.push_back(e); });
    for (const auto& [menu_label, path, why] : cases) {
        SCOPED_TRACE(path);
        sent.clear();
        auto* item = item_at(menu(menu_label), path);
        ASSERT_NE(item, nullptr);
        // The entry stays enabled without a patient; it is the command that explains why it cannot
        // run. Greying it out would take that message from the user.
        ASSERT_TRUE(item->IsEnabled());
        // The event goes straight to the frame's handler, as a click on the entry would send it,
        // without opening a menu on the screen.
        wxCommandEvent ev(wxEVT_MENU, item->GetId());
        frame->GetEventHandler()->ProcessEvent(ev);
        // Waits for the text of this very case. A message left by the previous case does not
        // satisfy it, since each case has its own wording.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return ends_with(status(), why); })) << status();
        EXPECT_TRUE(player.shown.empty()) << "no dialog without a patient";
        for (const auto& e : sent) EXPECT_FALSE(e.beep) << e.msg.value_or("");
    }
    // The answerer is not tied to the fixture or this frame, so it is taken back by hand;
    // otherwise a later test would run into the failing one.
    qzGuiHelpers::set_save_file_answerer({});
}

TEST_F(cMainMenu, RecordExportsOfTheActivePatientWriteWhereTheUserChose)
{
    auto dbo = scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    // The database assigns the key, and RETURNING hands it back as text. It links the name row to
    // the person and selects the patient to activate.
    const std::string pk =
        *qzTestDb::query_value(dbo.get(), "INSERT INTO dem.identity (gender, dob) VALUES ('f', '1963-09-05') RETURNING pk");
    qzTestDb::exec(dbo.get(), "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Lotte', 'Berg')",
                   {pk});
    // Answers no to whatever the clinical record asks while the patient is activated, so that no
    // question can hold up the test. It is set before the activation and reset at the end.
    qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
    qzXdtObjects::install();
    ASSERT_TRUE(qzGuiTest::activate_key_and_wait(std::stoll(pk)));
    make_frame(false);
    qzShellTest::cDialogPlayer player;

    std::vector<qzGuiHelpers::cSaveFileRequest> asked;
    // Starts empty, which the commands take as a cancelled dialog. The answerer holds it by
    // reference, so assigning a path later changes the reply without installing a new answerer.
    std::optional<fs::path> answer;
    qzGuiHelpers::set_save_file_answerer([&](const qzGuiHelpers::cSaveFileRequest& r) {
        asked.push_back(r);
        return answer;
    });
    auto status = [&] { return from_wx(frame->GetStatusBar()->GetStatusText(0)); };
    // Takes the place of the fixture's run inside this test. It clears the status first, so that
    // what is read afterwards was said by this command. An ASSERT in here leaves the lambda only,
    // and the test body goes on.
    auto run = [&](const std::string& menu_label, const std::string& path) {
        frame->GetStatusBar()->SetStatusText("");
        auto* item = item_at(menu(menu_label), path);
        ASSERT_NE(item, nullptr) << path;
        ASSERT_TRUE(item->IsEnabled()) << path;
        wxCommandEvent ev(wxEVT_MENU, item->GetId());
        frame->GetEventHandler()->ProcessEvent(ev);
        // A fixed wait and not a condition, because the cancelled export is expected to say
        // nothing and there would be no event to wait for.
        qzGuiTest::pump_for(50);
    };
    const fs::path emr_dir = home / "quorel" / "export" / "EMR";

    // Cancelled: nothing written, nothing said.
    run("&EMR", "Export as ... > Journal");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Save patient's EMR journal as...");
    // The suggested directory lies one level below the EMR export directory. Its name is left
    // open, but it must exist by the time the user is asked, even if the answer is to cancel.
    EXPECT_EQ(asked[0].directory.parent_path(), emr_dir);
    EXPECT_TRUE(fs::is_directory(asked[0].directory));
    EXPECT_EQ(asked[0].file_name, "emr-journal-Berg_Lotte.txt");
    EXPECT_TRUE(fs::is_empty(asked[0].directory));
    EXPECT_EQ(status(), "");

    // Each row gives the menu path, the file name to choose, a piece of text the file must contain
    // and the start of the success message. The MEDISTAR row must stay last, as the checks after
    // the loop look at the last request.
    const std::tuple<const char*, const char*, const char*, const char*> chosen[] = {
        {"Export as ... > Journal", "journal.txt", "Berg", "Successfully exported EMR as chronological journal"},
        {"Export as ... > Text document", "emr.txt", "Berg", "EMR successfully exported to file: "},
        {"Export as ... > MEDISTAR import format", "medistar.txt", "*MDS*", "Successfully exported progress notes"},
    };
    for (const auto& [path, name, content, said] : chosen) {
        SCOPED_TRACE(path);
        // The chosen file lies directly in the home directory and not in the suggested one, which
        // shows that the answer is followed and not the suggestion.
        answer = home / name;
        run("&EMR", path);
        ASSERT_TRUE(fs::exists(*answer));
        EXPECT_NE(qzShellTest::slurp(*answer).find(content), std::string::npos) << qzShellTest::slurp(*answer);
        EXPECT_NE(status().find(said), std::string::npos) << status();
        EXPECT_NE(status().find(answer->string()), std::string::npos) << status();
    }
    // Searching backwards from position 0 can match at the very start only, so this is a test for
    // the prefix. What follows it in the name is left open.
    EXPECT_EQ(asked.back().file_name.rfind("Medistar-MD-", 0), 0u) << asked.back().file_name;
    EXPECT_EQ(asked.back().directory, home / "quorel" / "export");

    // The GDT file has a fixed place; a second export replaces the first.
    const fs::path gdt = home / "quorel" / "export" / "xDT" / "current-patient.gdt";
    // Each round ends by overwriting the file with "stale". The second round finds that text in
    // place and passes only if the export has replaced it, not appended to it or left it alone.
    for (int round = 0; round < 2; ++round) {
        run("&Person", "Export to GDT");
        ASSERT_TRUE(fs::exists(gdt));
        const std::string bytes = qzShellTest::slurp(gdt);
        // The last name inserted above must follow the field number directly, without a blank or
        // separator.
        EXPECT_NE(bytes.find("3101Berg"), std::string::npos) << bytes;
        EXPECT_EQ(bytes.find("stale"), std::string::npos);
        EXPECT_NE(status().find("Exported demographics to GDT file"), std::string::npos) << status();
        std::ofstream(gdt) << "stale";
    }
    // Everything went through the save file answerer and the status bar; no other dialog may have
    // come up.
    EXPECT_TRUE(player.shown.empty());
    // The answerer, the active patient and the clinical record's question handler outlive the
    // frame, so each is put back for the tests that follow.
    qzGuiHelpers::set_save_file_answerer({});
    qzPerson::set_active_patient(qzPerson::unset_patient);
    qzClinicalRecord::reset_func_ask_user();
}

TEST_F(cMainMenu, ExitClosesTheWindowThroughItsCleanExit)
{
    make_frame(false);
    bool closing = false;
    // The signal distinguishes a clean exit from a window that was merely destroyed: the window
    // vanishing would not prove that the rest of the client was told.
    qzDispatcher::cConnection on_closing([&](const qzDispatcher::cKwargs&) { closing = true; },
                                         {.signal = "application_closing"});
    wxCommandEvent exit(wxEVT_MENU, wxID_EXIT);
    frame->GetEventHandler()->ProcessEvent(exit);
    // The frame member turns null once the window has been deleted, which happens later in the
    // event loop and not during ProcessEvent.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !frame; })) << "the window is gone";
    EXPECT_TRUE(closing);
}

TEST_F(cMainMenu, PluginItemsGoAfterTheTrailingSeparatorAndEachWindowNamesItsOwnMenus)
{
    make_frame(false);
    std::vector<std::string> raised;
    // The name is required: a signal without it would dereference an empty value here. What is
    // recorded is compared with the plugin's class name below.
    qzDispatcher::cConnection on_display(
        [&](const qzDispatcher::cKwargs& kw) { raised.push_back(*qzDispatcher::kw_get<std::string>(kw, "name")); },
        {.signal = "display_widget"});
    // The signal a loaded plugin sends. Its menu_name is the part name of a menu, not the label:
    // "emr_show" means the submenu "Show as ...", and "emr" in the next one means the EMR menu
    // itself.
    qzDispatcher::send("plugin_loaded", {{"plugin_name", std::string("EMR")},
                                         {"class_name", std::string("qzEMRBrowserPlugin")},
                                         {"menu_name", std::string("emr_show")},
                                         {"menu_item_name", std::string("&Tree")},
                                         {"menu_help_string", std::string("The record as a tree")}});
    qzDispatcher::send("plugin_loaded", {{"plugin_name", std::string("Journal")},
                                         {"class_name", std::string("qzEMRJournalPlugin")},
                                         {"menu_name", std::string("emr")},
                                         {"menu_item_name", std::string("&Journal")},
                                         {"menu_help_string", std::string("The record by date")}});
    // Both plugins also appear under "Go to plugin", in loading order and by plugin_name, whereas
    // the other menus use menu_item_name: "Journal" here, "&Journal" there.
    EXPECT_EQ(flattened(frame->menu_plugins), (std::vector<std::string>{"EMR", "Journal"}));
    auto entries = flattened(menu("&EMR"));
    // Two entries are needed before the index size() - 2 can be used without wrapping around.
    ASSERT_GE(entries.size(), 2u);
    // The EMR menu is built with a separator at its end for this purpose; the plugin's item goes
    // behind it and so stays apart from the built-in entries.
    EXPECT_EQ(entries[entries.size() - 2], "----");
    EXPECT_EQ(entries.back(), "&Journal");
    // This submenu has no closing separator, so the item follows "Summary" directly.
    EXPECT_EQ(flattened(item_at(menu("&EMR"), "Show as ...")->GetSubMenu()),
              (std::vector<std::string>{"Summary", "&Tree"}));
    auto* tree = item_at(menu("&EMR"), "Show as ... > &Tree");
    EXPECT_EQ(from_wx(tree->GetHelp()), "The record as a tree");
    wxCommandEvent ev(wxEVT_MENU, tree->GetId());
    frame->GetEventHandler()->ProcessEvent(ev);
    // Choosing the item asks for the widget by class name, not by plugin name or label. The vector
    // is compared right after ProcessEvent, so the signal has to be sent before the command
    // returns.
    EXPECT_EQ(raised, std::vector<std::string>{"qzEMRBrowserPlugin"});

    // A window's parts name its own menus, whatever other windows did.
    frame->Destroy();
    // The old window may still be waiting for its deletion when the new one is made. The pumping
    // lets it finish, and the checks show that its end did not disturb the menus the new window
    // knows.
    make_frame(false);
    qzGuiTest::pump_for(50);
    EXPECT_EQ(frame->parts().menu("emr"), menu("&EMR"));
    EXPECT_EQ(frame->parts().menu_bar, frame->GetMenuBar());

    // A window without that menu refuses the plugin's item (logged) and
    // reaches no other window's menu.
    frame->Destroy();
    qzGuiTest::pump_for(50);
    // Unlike before, the old window must be completely gone here, so that no menu named "emr" is
    // left anywhere for the item to land in.
    ASSERT_FALSE(frame);
    // Empty seams give a frame without the EMR menu, as the null pointer checked below confirms.
    qzTopLevelFrame::set_frame_seams({});
    make_frame(false);
    EXPECT_EQ(frame->parts().menu("emr"), nullptr);
    qzDispatcher::send("plugin_loaded", {{"plugin_name", std::string("Journal")},
                                         {"class_name", std::string("qzEMRJournalPlugin")},
                                         {"menu_name", std::string("emr")},
                                         {"menu_item_name", std::string("&Journal")}});
    // Reaching this line with the window still shown is the point: the item without a place must
    // neither throw out of the signal nor take the window down.
    EXPECT_TRUE(frame->IsShown());
}

TEST_F(cMainMenu, PreferenceCommandsStoreTheirSettings)
{
    make_frame(false);
    auto run = [&](const std::string& path) {
        auto* item = item_at(menu("&Quorel"), "Preferences ... > " + path);
        ASSERT_NE(item, nullptr) << path;
        wxCommandEvent ev(wxEVT_MENU, item->GetId());
        frame->GetEventHandler()->ProcessEvent(ev);
    };
    // Reads a setting back as text. A missing or null value gives no value, which equals none of
    // the expected texts, so the function can be polled until the setting arrives. Booleans are
    // compared as "0" and "1".
    auto stored = [](const std::string& option) {
        auto v = qzCfg::cCfgSQL().get2(option, "Local Default", "user");
        return v && !v->is_null() ? std::optional<std::string>(v->to_text()) : std::nullopt;
    };
    struct cCase {
        const char* path;
        const char* option;
        int answer;
        const char* value;
        const char* question_start;
    } cases[] = {
        {"User interface ... > Update handling ... > Auto-check", "tarvospace.update.autocheck_at_startup", wxID_NO,
         "0", "Do you want Quorel to check for updates at startup ?"},
        {"User interface ... > Update handling ... > Check scope", "tarvospace.update.consider_latest_branch", wxID_YES,
         "1", "When checking for updates do you want Quorel to"},
        {"EMR ... > Encounter ... > Edit on patient change", "encounter.show_editor_before_patient_change", wxID_NO,
         "0", "Do you want Quorel to show the encounter"},
    };
    for (const auto& c : cases) {
        std::string question;
        {
            // The driver must be in place before the command runs, because a modal dialog blocks
            // until something ends it. The inner block removes it again before the next case sets
            // up its own.
            qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
                // The label is looked up by window name. If it is not found the question stays
                // empty, and the check after the block fails instead of the test crashing inside
                // the dialog.
                auto* text = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("_LBL_question", &d));
                if (text != nullptr) question = from_wx(text->GetLabel());
                // Ends the dialog with the identifier of the button, as pressing it would. The
                // answers are mixed, Yes once and No twice, so a command that stored a fixed value
                // would be caught.
                d.EndModal(c.answer);
            }});
            run(c.path);
        }
        // stored on a worker
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return stored(c.option) == c.value; })) << c.path;
        // Only the beginning is compared, so the rest of the question may be reworded freely.
        EXPECT_EQ(question.rfind(c.question_start, 0), 0u) << question;
    }

    // The update URL is taken only when a version list can be read from it now.
    qztest::cHttpFixture http;
    http.set("/versions.conf", "[latest branch]\nbranch = 0.9\n\n[branch 0.9]\nlatest release = 0.9.12\n");
    // Both addresses point to the same local server. One has the version list set above and the
    // other has nothing behind it, so the list alone decides which is accepted.
    const std::string good = http.url("/versions.conf");
    const std::string bad = http.url("/no-such-list.conf");
    {
        // The actions are used in order, one per dialog. The first enters the bad address; the
        // second gets its turn because that was refused and asked for again. A dialog of another
        // type makes the cast throw.
        qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
                                            dynamic_cast<wxTextEntryDialog&>(d).SetValue(qzGuiHelpers::to_wx(bad));
                                            d.EndModal(wxID_OK);
                                        },
                                        [&](wxDialog& d) {
                                            dynamic_cast<wxTextEntryDialog&>(d).SetValue(qzGuiHelpers::to_wx(good));
                                            d.EndModal(wxID_OK);
                                        }},
                                       20000);
        run("User interface ... > Update handling ... > URL");
        // read and stored on workers, the dialogs in between
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return stored("tarvospace.update.url") == good; }, 20000));
    }
    // Read once more after the driver is gone, to show that the good address is what remained.
    EXPECT_EQ(stored("tarvospace.update.url"), good);

    // Typed texts: each refused one is asked for again, the first valid one stored.
    struct cTyped {
        const char* path;
        const char* option;
        // All texts but the last must be refused, and each takes one dialog. For the dormancy that
        // is three: "sixty" is no number, "1.5" no whole one, and "90" is stored.
        std::vector<std::string> typed;
        const char* value;
    } typed[] = {
        {"EMR ... > Encounter ... > Minimum duration", "encounter.minimum_ttl", {"soon", "2 hours"}, "2 hours"},
        {"EMR ... > Encounter ... > Minimum empty age", "encounter.ttl_if_empty", {"", "10 days"}, "10 days"},
        {"User interface ... > Person ... > Birthday reminder", "patient_search.dob_warn_interval",
         {"a fortnight", "2 weeks"}, "2 weeks"},
        {"EMR ... > Episode ... > Dormancy", "episode.ttl", {"sixty", "1.5", "90"}, "90"},
    };
    for (const auto& c : typed) {
        std::deque<qzGuiTest::cModalDriver::cAction> answers;
        // One action per text, in typing order. The text is captured by copy, so the action does
        // not depend on the loop variable when it runs later.
        for (const auto& t : c.typed)
            answers.push_back([t](wxDialog& d) {
                dynamic_cast<wxTextEntryDialog&>(d).SetValue(qzGuiHelpers::to_wx(t));
                d.EndModal(wxID_OK);
            });
        {
            qzGuiTest::cModalDriver driver(std::move(answers));
            run(c.path);
            // The wait stays inside the block because the repeated dialogs may come up while
            // events are pumped, and the driver has to be there to answer them.
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return stored(c.option) == c.value; })) << c.path;
        }
        EXPECT_EQ(stored(c.option), c.value) << c.path;
    }
    // stored() turns values into text, so it cannot tell the number 90 from the text "90". The
    // value is fetched again to look at its kind.
    auto days = qzCfg::cCfgSQL().get2("episode.ttl", "Local Default", "user");
    ASSERT_TRUE(days);
    EXPECT_NE(days->kind(), qzValue::eKind::text) << "dormancy is stored as a number";
}

TEST_F(cMainMenu, DebuggingAids)
{
    make_frame(true);
    auto run = [&](const std::string& path) {
        auto* item = item_at(menu("&Help"), "Debugging ... > " + path);
        ASSERT_NE(item, nullptr) << path;
        wxCommandEvent ev(wxEVT_MENU, item->GetId());
        frame->GetEventHandler()->ProcessEvent(ev);
    };
    auto status = [&] { return from_wx(frame->GetStatusBar()->GetStatusText(0)); };
    auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };

    // Half a second after the menu closed, a PNG in ~/quorel/export.
    const auto dir = home / "quorel" / "export";
    run("Screenshot");
    // The directory does not have to exist beforehand, so its appearance is the first sign of the
    // delayed screenshot. The limit leaves ample room beyond the half second.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return std::filesystem::exists(dir); }, 3000));
    std::vector<std::filesystem::path> shots;
    for (const auto& e : std::filesystem::directory_iterator(dir)) shots.push_back(e.path());
    // Anything else than a single file would make the name checks below ambiguous, so the test
    // stops here.
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].extension(), ".png");
    EXPECT_EQ(shots[0].filename().string().rfind("quorel-screenshot-", 0), 0u);
    // The message must name the file that was really written, so the expected text is built from
    // the path found on disk.
    const std::string saved = "Saved screenshot to file [" + shots[0].string() + "].";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return ends_with(status(), saved); })) << status();

    // Puts the application into the busy state by hand; the command has to end it, or wxIsBusy
    // stays true.
    wxBeginBusyCursor();
    run("Unlock mouse");
    EXPECT_FALSE(wxIsBusy());

    ASSERT_FALSE(qzPerson::qzCurrentPatient().connected());
    run("Lock/unlock patient");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return ends_with(status(), " No active patient."); })) << status();
}

// A later screenshot of the process shows the screen as it is then, not the
// pixels of the first one.
TEST(cScreenshot, EachShowsTheScreenAsItIsThen)
{
    // This is a plain TEST without the GUI fixture, so it has to find out for itself whether there
    // is an application to open windows in.
    if (wxTheApp == nullptr) GTEST_SKIP() << "no display: GUI test skipped";
    // A unique name keeps parallel runs apart. Nothing here creates the directory, so
    // save_screenshot has to do that.
    const auto dir = std::filesystem::temp_directory_path() / qzPG2Test::unique_name("qz-shots");
    std::vector<std::string> seen;
    // Two windows of different colours are shown at the same place, one after the other. If the
    // first picture were reused, the second pixel would be red again.
    for (const wxColour& colour : {*wxRED, *wxBLUE}) {
        auto* f = new wxFrame(nullptr, wxID_ANY, "shot", wxPoint(40, 40), wxSize(200, 150));
        f->SetBackgroundColour(colour);
        f->Show();
        f->Refresh();
        // The window needs time to be mapped and painted; a picture taken at once could still show
        // what was there before.
        qzGuiTest::pump_for(300);
        // The number of colours seen so far serves as the file name, giving 0.png and 1.png, so
        // the second picture cannot be mistaken for the first.
        const auto file = dir / (std::to_string(seen.size()) + ".png");
        ASSERT_TRUE(qzMainMenu::save_screenshot(f, file));
        wxImage image(qzGuiHelpers::to_wx(file.string()), wxBITMAP_TYPE_PNG);
        ASSERT_TRUE(image.IsOk());
        // The middle of the picture is background colour, well away from the title bar and the
        // borders.
        const int x = image.GetWidth() / 2, y = image.GetHeight() / 2;
        seen.push_back(from_wx(wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)).GetAsString(wxC2S_HTML_SYNTAX)));
        // The first window must be off the screen before the next one opens at the same position.
        f->Destroy();
        qzGuiTest::pump_for(100);
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(seen, (std::vector<std::string>{"#FF0000", "#0000FF"}));
}

// ---------------------------------------------------------------- master data

TEST(cMasterData, EveryListInOrderAndOnlyThoseWithAManagerOffered)
{
    std::vector<std::string> keys;
    for (const auto& l : qzMenuCommands::master_data_registry()) keys.push_back(l.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"adr", "drugs", "codes", "substances_in_brands", "substances", "labs",
                                              "form_templates", "doc_types", "enc_types", "text_expansions",
                                              "meta_test_types", "patient_tags", "provinces", "db_translations",
                                              "test_types", "org_units", "vacc_indications", "vaccines",
                                              "workplaces"}));
    // The manager does nothing because its presence is all that counts. "codes" is given none, so
    // of the three lists "drugs" and "enc_types" are offered, in registry order.
    auto none = [](wxWindow*) {};
    std::vector<qzMenuCommands::cMasterDataList> registry = {
        {"drugs", "Branded drugs (as marketed)", none}, {"codes", "Codes"}, {"enc_types", "Encounter types", none}};
    std::vector<std::string> offered;
    for (const auto& l : qzMainMenu::available_master_data_lists(registry)) offered.push_back(l.key);
    EXPECT_EQ(offered, (std::vector<std::string>{"drugs", "enc_types"}));
}

class cMasterDataDialog : public qzGuiTest::cGuiTest {};

TEST_F(cMasterDataDialog, EditOpensTheChosenManagerAndTheListStaysOpen)
{
    std::vector<std::pair<std::string, wxWindow*>> opened;
    // Makes a manager that notes its key and the parent it was given. The vector is held by
    // reference and the key as a pointer to a literal, so both are valid whenever the manager is
    // called.
    auto manager = [&](const char* key) {
        return [&opened, key](wxWindow* parent) { opened.emplace_back(key, parent); };
    };
    std::vector<qzMenuCommands::cMasterDataList> lists = {{"doc_types", "Document types", manager("doc_types")},
                                                      {"enc_types", "Encounter types", manager("enc_types")}};
    std::vector<std::string> rows;
    std::string title, column;
    // Both start with the opposite of what is expected, so the test fails if the driver never got
    // to see the dialog.
    bool ok_offered = true, still_open_after_edit = false;
    // manage_master_data does not return while its dialog is open, so all the work happens in this
    // action. What is to be checked is copied out, as the dialog cannot be relied on afterwards.
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg&>(d);
        title = from_wx(dlg.GetTitle());
        auto& list = dlg.list();
        wxListItem col;
        // The mask tells GetColumn which parts to fill in; without it the column text would stay
        // empty.
        col.SetMask(wxLIST_MASK_TEXT);
        list.GetColumn(0, col);
        column = from_wx(col.GetText());
        for (long r = 0; r < list.GetItemCount(); ++r) rows.push_back(from_wx(list.GetItemText(r)));
        // Clears any selection the dialog made by itself. Otherwise "Edit" might act on a row that
        // was selected beforehand and not on the second one.
        for (long r = 0; r < list.GetItemCount(); ++r) list.SetItemState(r, 0, wxLIST_STATE_SELECTED);
        list.SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        qzGuiTest::click(qzGuiTest::find(&dlg, "_BTN_edit"));
        ok_offered = qzGuiTest::find(&dlg, "_BTN_ok")->IsShown();
        // Read straight after the click on "Edit": the manager has returned by then, and the list
        // must still be running as a modal dialog.
        still_open_after_edit = dlg.IsModal();
        // Closes the list, without which the call below would not come back.
        qzGuiTest::click(qzGuiTest::find(&dlg, "_BTN_cancel"));
    }});
    qzMainMenu::manage_master_data(frame(), lists);
    EXPECT_EQ(title, "Master data management");
    EXPECT_EQ(column, "Select the list you want to manage:");
    EXPECT_EQ(rows, (std::vector<std::string>{"Document types", "Encounter types"}));
    // One entry shows that the click reached exactly one manager, and it makes the access to the
    // first element valid.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, "enc_types");
    EXPECT_EQ(opened[0].second, frame()) << "the main window is the manager's parent";
    EXPECT_FALSE(ok_offered) << "OK has nothing to do here";
    EXPECT_TRUE(still_open_after_edit) << "back in the list after a manager";
}

}  // namespace

namespace {

// The msgids of the catalog template (a long one continues on the lines
// below it).
std::set<std::string> template_texts()
{
    std::ifstream in(qz_test_source_root() / "po" / "quorel.pot");
    std::set<std::string> out;
    // Returns what stands between the first and the last quote with the escapes resolved. The
    // labels in the tables hold real tabs and line breaks, so the catalog texts must hold them too
    // before the two can be compared.
    auto body = [](std::string_view quoted) {
        std::string text;
        const auto first = quoted.find('"'), last = quoted.rfind('"');
        for (std::size_t i = first + 1; i < last; ++i) {
            // A backslash takes the next character with it: t and n become tab and line break, any
            // other character stands for itself, such as an escaped quote. The limit keeps the
            // closing quote from being taken as the second half.
            if (quoted[i] == '\\' && i + 1 < last) {
                const char c = quoted[++i];
                text += c == 't' ? '\t' : c == 'n' ? '\n' : c;
            } else {
                text += quoted[i];
            }
        }
        return text;
    };
    // Holds a value only while a msgid is being read. That is how quoted lines which continue a
    // msgstr are passed over.
    std::optional<std::string> id;
    for (std::string line; std::getline(in, line);) {
        // The quote is part of the test, so msgid_plural does not match and ends the text before
        // it. For example, msgid "" followed by "one " and "two" is collected as "one two".
        if (line.starts_with("msgid \"")) {
            id = body(line);
        } else if (id && line.starts_with("\"")) {
            *id += body(line);
        } else if (id) {
            // The first line that is neither a msgid nor a continuation completes the text. The
            // catalog header goes in as an empty or short text, which does no harm because empty
            // labels are not looked up.
            out.insert(*id);
            id.reset();
        }
    }
    return out;
}


// The tables hold their texts as data: each one the window translates must
// be marked where the table writes it, or the catalog never learns it.
TEST(cMenuTexts, EveryTranslatedLabelAndHelpOfTheTablesIsInTheCatalogTemplate)
{
    const auto known = template_texts();
    // An unreadable file gives an empty set. Stopping here avoids one failure for each label of
    // the tables.
    ASSERT_GT(known.size(), 2000u) << "po/quorel.pot not read";
    std::size_t checked = 0;
    auto expect_known = [&](const std::string& text, const std::string& where) {
        // Empty texts stand for a missing help or refusal, and "----" for a separator; neither is
        // ever translated. They are not counted either.
        if (text.empty() || text == "----") return;
        ++checked;
        EXPECT_TRUE(known.count(text)) << where << ": \"" << text << "\" is not marked for translation";
    };
    for (const auto& table : qzMainMenu::menu_tables()) {
        // Titles and entries with translate switched off are shown as written and need not be in
        // the catalog.
        if (table.translate) expect_known(table.label, "menu title");
        for (const auto& e : table.entries) {
            // Covers the submenu labels, which is the path without its last element; they are
            // checked even if the entry itself is not translated. Writing i + 1 < size() also
            // copes with an empty path, where size() - 1 would wrap around.
            for (std::size_t i = 0; i + 1 < e.path.size(); ++i) expect_known(e.path[i], table.label + " submenu");
            if (e.translate && !e.path.empty()) expect_known(e.path.back(), table.label + " entry");
            // The help is looked up regardless of the translate flag, which applies to the label
            // of the entry.
            expect_known(e.help, table.label + " help");
        }
    }
    for (const auto& table : qzMenuCommands::menu_tables())
        for (const auto& c : table) {
            // The commands of the pages have no such flag, so each label along the path must be
            // known.
            for (const auto& label : c.path) expect_known(label, "page command at " + c.place);
            expect_known(c.help, "page command's help at " + c.place);
            // The text shown when no patient is active. For commands that need none it is empty
            // and is skipped like a missing help.
            expect_known(std::string(c.guard.needs_patient), "page command's refusal at " + c.place);
        }
    for (const auto& list : qzMenuCommands::master_data_registry()) expect_known(list.label, "master data list");
    // Without this the test would pass on empty tables. It counts lookups, not distinct texts, so
    // a submenu label is counted again for each entry below it.
    EXPECT_GT(checked, 250u) << "the tables were not walked";
}

}  // namespace
