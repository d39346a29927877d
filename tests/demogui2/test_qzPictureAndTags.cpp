// The patient header's picture and tags against the test database: a
// photograph imported from a file shows, gathers in one photograph
// document and is shown again by a new header; a scan stores only its
// first file; the "Add tag" command attaches a tag with its comment, the
// strip shows it and removes it; the tag image editor stores a new image
// with its data over the owner's connection, or nothing.

#include "qzGuiTestWaits.hpp"
#include "qzHeaderTestSupport.hpp"
#include "qzTestGuiThread.hpp"

#include "qzBackendListener.hpp"
#include "qzDemographicsWidgets.hpp"
#include "qzDemographicsWidgetsTags.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzPatPicWidgets.hpp"
#include "qzTools.hpp"
#include "qzTopPanel.hpp"

#include <wx/button.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/tooltip.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qzGuiHelpers::from_wx;
using qzHeaderTest::cDialogScript;

// Turns a file into hex text, two lower-case digits per byte with the high half first, so that an
// SQL parameter can carry an image and `decode($1, 'hex')` rebuilds the same bytes. A file that
// cannot be opened gives an empty string, not an error.
std::string hex_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // The empty braces stand for a default iterator, which marks the end of the stream, so the
    // whole file is read, zero bytes included. Binary mode above keeps line ends untranslated.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string hex;
    // The byte must be unsigned: 0x89 is then 137, and 137 >> 4 = 8 and 137 & 15 = 9 give "89". As
    // a signed char it would be negative and index before the digits.
    for (unsigned char ch : bytes) {
        static const char* digits = "0123456789abcdef";
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    return hex;
}

// Drives a real header in a real frame. The answerers and the connection source are set through
// free functions and so outlast the test object; each test sets the ones it needs and TearDown
// clears them all. The frame is made on first use, the listener only by a test that calls
// listen().
class cPictureAndTags : public qzHeaderTest::cHeaderFixture {
protected:
    // The test body has ended by now, and several answerers captured its locals by reference, so
    // they are replaced by empty functions before anything else happens. The listener's connection
    // goes to the scratch database, so it ends before the base class tears down.
    void TearDown() override
    {
        qzPatPicWidgets::set_image_file_answerer({});
        qzPatPicWidgets::set_scanner({});
        qzDemographicsWidgets::set_tag_owner_connection_source({});
        m_listener.reset();
        cHeaderFixture::TearDown();
    }

    // Writes a one-colour PNG of the given size under m_home. Saving needs wxWidgets' PNG handler
    // to be registered; if it fails, the expectation is reported but the path is still returned,
    // naming no usable file.
    fs::path png(const std::string& name, int width, int height)
    {
        const auto file = m_home / name;
        wxImage img(width, height);
        img.SetRGB(wxRect(0, 0, width, height), 30, 120, 200);
        EXPECT_TRUE(img.SaveFile(file.string(), wxBITMAP_TYPE_PNG));
        return file;
    }
    // The panel belongs to the frame, as any wxWidgets child window does, so nobody deletes it
    // here. The layout call gives the frame's child its size without waiting for a size event.
    qzTopPanel::cMainTopPanel* make_panel()
    {
        auto* panel = new qzTopPanel::cMainTopPanel(frame(), wxID_ANY);
        frame()->Layout();
        return panel;
    }
    // The frame is made and shown on the first call and the same one is returned afterwards. A
    // test that destroys it must set m_frame to null, or the next panel would get a dead parent.
    wxFrame* frame()
    {
        if (m_frame == nullptr) {
            m_frame = new wxFrame(nullptr, wxID_ANY, "header", wxDefaultPosition, wxSize(900, 200));
            m_frame->Show();
        }
        return m_frame;
    }
    qzPatPicWidgets::cPatientPicture* picture_of(qzTopPanel::cMainTopPanel* panel)
    {
        return qzGuiTest::find<qzPatPicWidgets::cPatientPicture>(panel, "patient_picture");
    }
    // Brings the header to rest: first the queued GUI calls run out, since one of them may start
    // further loading, then panel, strip and picture must be idle. Call it after each action whose
    // result is read from the header or the database. A timeout fails the test but does not stop
    // it.
    static void settle(qzTopPanel::cMainTopPanel* panel)
    {
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return qzDispatcher::pending_gui_calls() == 0; }, 20000));
        auto* picture = qzGuiTest::find<qzPatPicWidgets::cPatientPicture>(panel, "patient_picture");
        // The three conditions stand in one predicate so that they must hold at the same moment;
        // waiting for them one after another could miss a part that became busy again.
        EXPECT_TRUE(qzGuiTest::pump_until(
            [&] { return !panel->loading() && !panel->tag_strip().refresh_pending() && !picture->busy(); }, 20000));
        // A last short turn of the event loop lets events that the finished work left behind, such
        // as repaints, be handled before the test looks.
        qzGuiTest::pump_for(20);
    }
    // The header's strip, for its context menu's commands.
    static qzDemographicsWidgets::cImageTagPresenterPnl* strip_of(wxWindow* window)
    {
        for (auto* child : window->GetChildren()) {
            if (auto* strip = dynamic_cast<qzDemographicsWidgets::cImageTagPresenterPnl*>(child)) return strip;
            if (auto* inner = strip_of(child)) return inner;
        }
        return nullptr;
    }
    // Chooses `label` in the menu the strip gives for the tag at `index`.
    static void choose(qzDemographicsWidgets::cImageTagPresenterPnl& strip, std::size_t index, const char* label)
    {
        auto menu = strip.context_menu(index);
        ASSERT_NE(menu, nullptr);
        choose(*menu, label);
    }
    // Sends the menu event straight to the menu object, so its handler runs without a popup, which
    // would block the test in a loop of its own. The item is found by its visible label, so a
    // changed label fails here with that label in the message.
    static void choose(wxMenu& menu, const char* label)
    {
        const int id = menu.FindItem(label);
        ASSERT_NE(id, wxNOT_FOUND) << label;
        wxCommandEvent chosen(wxEVT_MENU, id);
        menu.ProcessEvent(chosen);
    }
    // For queries that yield one non-null whole number, as `count(*)` does even over no rows. A
    // null would leave nothing to dereference.
    std::int64_t count(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        return std::stoll(*dbo(sql, params));
    }
    // Changes other sessions make reach the header as the database
    // announces them.
    // Started before the window, as the client starts it.
    void listen()
    {
        // The guard lives to the end of the function and so covers the opening of the raw
        // connection, which happens on the test's own thread.
        const qzTestGuiThread::cNotTheGuiThread before_the_window;
        m_listener = std::make_unique<qzBackendListener::cListener>(
            qzPG2::get_raw_connection({.dsn = m_scratch.dsn()}),
            qzBackendListener::cOptions{.poll_interval = std::chrono::seconds(30)});
    }

    // Not an owning pointer: a wxWidgets frame is deleted through Destroy(), never by the fixture.
    wxFrame* m_frame = nullptr;
    std::unique_ptr<qzBackendListener::cListener> m_listener;
};

// Follows one patient's picture through its states: fallback, cancelled import, first photograph,
// second photograph, a rebuilt header, and then another patient. The steps build on each other, as
// the later counts include the earlier imports.
TEST_F(cPictureAndTags, AnImportedPhotographShowsGathersInOneDocumentAndShowsAgainInANewHeader)
{
    const auto pk = add_person("Paula", "Photo", "f", "1970-01-01 12:00");
    auto* panel = make_panel();
    ASSERT_TRUE(activate(pk));
    settle(panel);
    auto* picture = picture_of(panel);
    EXPECT_TRUE(picture->showing_fallback()) << "no photograph yet";
    EXPECT_EQ(from_wx(picture->GetToolTip()->GetTip()), "Patient picture.\n\nRight-click for context menu.");

    // Cancelling the browser stores nothing.
    qzPatPicWidgets::set_image_file_answerer([] { return std::nullopt; });
    picture->import_from_file();
    settle(panel);
    // Counted after settle(), so that a write started by mistake would have had time to arrive.
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj"), 0);

    const auto first = png("first.png", 80, 120);
    // `first` is captured by reference and read when the import asks for a file, so it must
    // outlive every import that uses this answerer.
    qzPatPicWidgets::set_image_file_answerer([&] { return first; });
    picture->import_from_file();
    settle(panel);
    ASSERT_FALSE(picture->showing_fallback());
    // The file is 80 by 120. In proportion, a height of 54 would give a width of 54 * 80 / 120 =
    // 36, so the expected width of 50 does not follow the file's shape.
    EXPECT_EQ(picture->GetBitmap().GetSize(), wxSize(50, 54));
    EXPECT_TRUE(from_wx(picture->GetToolTip()->GetTip()).starts_with("Patient picture (")) << "dated";
    ASSERT_TRUE(picture->shown_file());
    // Kept as a copy, because the next import replaces the shown file and this old path is needed
    // to check that it is gone.
    const fs::path shown = *picture->shown_file();
    EXPECT_EQ(shown.parent_path(), qzPatPicWidgets::photo_dir());
    struct stat st{};
    ASSERT_EQ(::stat(qzPatPicWidgets::photo_dir().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions; 0700 means full access for the
    // owner and none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the exported photographs are private";

    const std::string patient = std::to_string(pk);
    // The document is tied to the patient through its encounter. The same query runs again after
    // the second import, where a count still at 1 proves that no second document was made.
    const char* docs = "SELECT count(*) FROM blobs.doc_med d JOIN clin.encounter e ON e.pk = d.fk_encounter "
                       "WHERE e.fk_patient = $1 AND d.fk_type = 26";
    EXPECT_EQ(count(docs, {patient}), 1);
    // The test adds no episode itself, so the one found here came with the import, and it is
    // expected to be closed. The scan test covers the other case, an episode that is already open.
    EXPECT_EQ(*dbo("SELECT ep.description || ' ' || ep.is_open::text FROM blobs.doc_med d "
                   "JOIN clin.episode ep ON ep.pk = d.fk_episode WHERE d.fk_type = 26"),
              "Administration false");

    // A second photograph is a further part of the same document; the one
    // shown before goes.
    const auto second = png("second.png", 40, 40);
    qzPatPicWidgets::set_image_file_answerer([&] { return second; });
    picture->import_from_file();
    settle(panel);
    EXPECT_EQ(count(docs, {patient}), 1);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj"), 2);
    // The newest photograph is the second part of the document, which shows that the new part was
    // added behind the first and did not replace it.
    EXPECT_EQ(*dbo("SELECT seq_idx FROM blobs.v_latest_mugshot WHERE pk_patient = $1", {patient}), "2");
    EXPECT_FALSE(fs::exists(shown)) << "the replaced export is removed";
    ASSERT_TRUE(picture->shown_file());
    const fs::path second_shown = *picture->shown_file();

    // A new header (as after a restart) shows the stored photograph.
    qzPerson::set_active_patient(qzPerson::unset_patient);
    // Destroy() on a frame defers the deletion to the event loop. The pointer is cleared at once
    // so that frame() builds a new window, and the pumping below lets the old controls really go
    // before the test looks for their file.
    m_frame->Destroy();
    m_frame = nullptr;
    qzGuiTest::pump_for(50);
    EXPECT_FALSE(fs::exists(second_shown)) << "gone with its control";
    auto* again = make_panel();
    ASSERT_TRUE(activate(pk));
    settle(again);
    EXPECT_FALSE(picture_of(again)->showing_fallback());

    // Another patient without photographs: the fallback, not Paula.
    ASSERT_TRUE(activate(add_person("Otto", "Ohnebild", "m", "1960-02-02 12:00")));
    settle(again);
    EXPECT_TRUE(picture_of(again)->showing_fallback());
}

// Also covers a right click without a patient, and an import into an episode that already exists
// and is open.
TEST_F(cPictureAndTags, AScanStoresOnlyItsFirstFileAndAnEmptyScanNothing)
{
    const auto pk = add_person("Sina", "Scan", "f", "1985-03-03 12:00");
    // Her open "Administration" episode takes the photograph and stays open.
    const auto episode = add_episode(add_encounter(pk), "Administration");
    // Opened explicitly, because the last check compares both the episode's key and its open
    // state, and must not depend on how the helper creates it.
    dbo("UPDATE clin.episode SET is_open = true WHERE pk = $1", {std::to_string(episode)});
    auto* panel = make_panel();

    // Without a patient a right click only says so.
    std::vector<std::string> statuses;
    auto on_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [&](const qzDispatcher::cStatusText& e) { statuses.push_back(e.msg.value_or("")); });
    auto* picture_alone = picture_of(panel);
    // The event is handed directly to the control and handled before the call returns, so the
    // status text is checked without pumping. Comparing the whole list also rules out a second
    // message.
    wxMouseEvent right(wxEVT_RIGHT_UP);
    right.SetEventObject(picture_alone);
    picture_alone->HandleWindowEvent(right);
    EXPECT_EQ(statuses, (std::vector<std::string>{"No active patient."}));

    ASSERT_TRUE(activate(pk));
    settle(panel);
    auto* picture = picture_of(panel);

    qzPatPicWidgets::set_scanner([] { return std::vector<fs::path>{}; });
    picture->acquire_from_device();
    settle(panel);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj"), 0);

    const auto a = png("scan-1.png", 30, 30);
    const auto b = png("scan-2.png", 30, 30);
    // The order matters: `a` comes first, and the stored filename below must be its full path.
    // Both images look the same, so the name is what tells them apart.
    qzPatPicWidgets::set_scanner([&] { return std::vector<fs::path>{a, b}; });
    picture->acquire_from_device();
    settle(panel);
    EXPECT_EQ(count("SELECT count(*) FROM blobs.doc_obj"), 1);
    EXPECT_EQ(*dbo("SELECT filename FROM blobs.doc_obj"), a.string());
    EXPECT_FALSE(picture->showing_fallback());
    EXPECT_EQ(*dbo("SELECT d.fk_episode::text || ' ' || ep.is_open::text FROM blobs.doc_med d "
                   "JOIN clin.episode ep ON ep.pk = d.fk_episode"),
              std::to_string(episode) + " true");
}

// Runs with a live listener and never calls refresh() on the strip, so each change the strip shows
// after the tag is added must have come through the database's announcement.
TEST_F(cPictureAndTags, AddTagAttachesWithItsCommentTheStripShowsItAndRemovesIt)
{
    listen();
    const auto image = png("tag.png", 16, 10);
    const auto pk_image =
        dbo_key("INSERT INTO ref.tag_image (description, filename, image) VALUES ('wheelchair', 'tag.png', "
                "decode($1, 'hex')) RETURNING pk",
                {hex_of(image)});
    const auto pk = add_person("Tim", "Tagged", "m", "1990-04-04 12:00");
    auto* panel = make_panel();
    ASSERT_TRUE(activate(pk));
    settle(panel);
    auto& strip = *strip_of(panel);
    EXPECT_TRUE(strip.images().empty());

    std::string comment_question;
    bool done = false;
    {
        // The handlers answer the dialogs in the order they open: first the picker, then the
        // comment entry. The script's scope lasts until `done` is set, so both dialogs fall within
        // it.
        cDialogScript dialogs({
            // The manager as the picker: wait for its rows, take the one.
            [&](wxDialog& d) {
                auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
                EXPECT_NE(dlg, nullptr);
                EXPECT_EQ(from_wx(d.GetTitle()), "Showing tags with images.");
                // The rows arrive only while the dialog's modal loop runs. The handler therefore
                // queues this step and returns wxID_NONE to leave the dialog open; the queued step
                // waits for the row, selects it and ends the dialog itself.
                d.CallAfter([dlg] {
                    EXPECT_TRUE(qzGuiTest::pump_until([&] { return dlg->list().GetItemCount() == 1; }, 20000));
                    EXPECT_EQ(from_wx(dlg->list().GetItemText(0, 0)), "wheelchair");
                    dlg->list().set_selections({0});
                    dlg->EndModal(wxID_OK);
                });
                return wxID_NONE;
            },
            [&](wxDialog& d) {
                auto& entry = dynamic_cast<wxTextEntryDialog&>(d);
                EXPECT_EQ(from_wx(d.GetTitle()), "Editing tag comment");
                for (auto* child : entry.GetChildren())
                    if (auto* label = dynamic_cast<wxStaticText*>(child)) comment_question += from_wx(label->GetLabel());
                // The blanks at both ends are deliberate: the stored comment is expected without
                // them.
                entry.SetValue("  uses a wheelchair  ");
                return wxID_OK;
            },
        });
        qzDemographicsWidgets::add_tag_to_active_patient(frame(), [&] { done = true; });
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return done; }, 20000));
    }
    EXPECT_EQ(comment_question, "Edit the comment on tag [wheelchair]");
    const std::string person = std::to_string(pk);
    EXPECT_EQ(*dbo("SELECT comment FROM dem.identity_tag WHERE fk_identity = $1 AND fk_tag = $2",
                   {person, std::to_string(pk_image)}),
              "uses a wheelchair");

    // The strip follows the database's announcement.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return strip.images().size() == 1; }, 20000));
    settle(panel);
    ASSERT_EQ(strip.images().size(), 1u);
    EXPECT_EQ(from_wx(strip.images().front()->GetToolTip()->GetTip()), "wheelchair\n\nuses a wheelchair");

    // A comment of one blank removes the comment; an empty answer keeps it.
    for (const auto& [answer, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {" ", std::nullopt}, {"", std::nullopt}}) {
        cDialogScript dialogs({[&](wxDialog& d) {
            dynamic_cast<wxTextEntryDialog&>(d).SetValue(qzGuiHelpers::to_wx(answer));
            return wxID_OK;
        }});
        choose(strip, 0, "Edit comment");
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !strip.write_pending(); }, 20000));
        EXPECT_EQ(dbo("SELECT comment FROM dem.identity_tag WHERE fk_identity = $1", {person}), expected)
            << "answer [" << answer << "]";
        // The strip reads the tags again on the announcement of the change.
        EXPECT_TRUE(qzGuiTest::pump_until(
            [&] {
                // The order of the conditions matters: front() is reached only once exactly one
                // image is there, as the strip may be empty for a moment while it refills.
                return !strip.refresh_pending() && strip.images().size() == 1 &&
                       from_wx(strip.images().front()->GetToolTip()->GetTip()) == "wheelchair";
            },
            20000));
    }

    choose(strip, 0, "Remove tag");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !strip.write_pending(); }, 20000));
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity_tag WHERE fk_identity = $1", {person}), 0);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return strip.images().empty(); }, 20000)) << "gone on the announcement";
}

// Guards against a menu that remembers a position instead of a tag. After the refill, position 0
// holds "deaf", so a menu acting by index would change or remove the wrong one.
TEST_F(cPictureAndTags, AContextMenuActsOnItsTagAfterTheStripRefilledMeanwhile)
{
    auto add_image = [&](const std::string& name) {
        return dbo_key("INSERT INTO ref.tag_image (description, image) VALUES ($1, decode($2, 'hex')) RETURNING pk",
                       {name, hex_of(png(name + ".png", 16, 10))});
    };
    const auto wheelchair = add_image("wheelchair");
    const auto deaf = add_image("deaf");
    const auto pk = add_person("Rita", "Refill", "f", "1980-06-06 12:00");
    const std::string person = std::to_string(pk);
    dbo("INSERT INTO dem.identity_tag (fk_identity, fk_tag) VALUES ($1, $2)", {person, std::to_string(wheelchair)});
    auto* panel = make_panel();
    ASSERT_TRUE(activate(pk));
    settle(panel);
    auto& strip = *strip_of(panel);
    ASSERT_EQ(strip.images().size(), 1u);
    // With one tag the valid index is 0, so 1 is the first index past the end and must give no
    // menu.
    EXPECT_EQ(strip.context_menu(1), nullptr) << "no tag there";

    // The menu opens on "wheelchair"; while it is open the strip refills and
    // "deaf" now comes first.
    auto menu = strip.context_menu(0);
    ASSERT_NE(menu, nullptr);
    dbo("INSERT INTO dem.identity_tag (fk_identity, fk_tag) VALUES ($1, $2)", {person, std::to_string(deaf)});
    // No listener runs in this test, so the strip has to be told to read the tags again.
    strip.refresh(qzPerson::qzCurrentPatient());
    settle(panel);
    ASSERT_EQ(strip.images().size(), 2u);
    // The test proves something only if the order really changed, so this is asserted before the
    // old menu is used.
    ASSERT_EQ(from_wx(strip.images().front()->GetToolTip()->GetTip()), "deaf");

    std::string question;
    {
        cDialogScript dialogs({[&](wxDialog& d) {
            auto& entry = dynamic_cast<wxTextEntryDialog&>(d);
            for (auto* child : entry.GetChildren())
                if (auto* label = dynamic_cast<wxStaticText*>(child)) question += from_wx(label->GetLabel());
            entry.SetValue("folding");
            return wxID_OK;
        }});
        choose(*menu, "Edit comment");
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !strip.write_pending(); }, 20000));
    }
    EXPECT_EQ(question, "Edit the comment on tag [wheelchair]");
    EXPECT_EQ(dbo("SELECT comment FROM dem.identity_tag WHERE fk_tag = $1", {std::to_string(wheelchair)}), "folding");
    EXPECT_EQ(dbo("SELECT comment FROM dem.identity_tag WHERE fk_tag = $1", {std::to_string(deaf)}), std::nullopt);

    // The same old menu serves a second time, after the edit, and must still mean "wheelchair".
    // The list of remaining tags shows both that it went and that "deaf" stayed.
    choose(*menu, "Remove tag");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !strip.write_pending(); }, 20000));
    EXPECT_EQ(*dbo("SELECT string_agg(t.description, ',') FROM dem.identity_tag it "
                   "JOIN ref.tag_image t ON t.pk = it.fk_tag WHERE it.fk_identity = $1",
                   {person}),
              "deaf");
}

TEST_F(cPictureAndTags, ANewTagImageIsStoredWithItsDataOverTheOwnersConnectionOrNotAtAll)
{
    const std::string dsn = m_scratch.dsn({.account = qzTestDb::eAccount::dbo, .read_write = true});
    std::vector<std::string> procedures;
    // Records the name of each request, so the test can tell not only what was stored but whether
    // and how often the owner's connection was asked for. The connection is writable and not
    // pooled.
    qzDemographicsWidgets::set_tag_owner_connection_source([&](const std::string& procedure) {
        procedures.push_back(procedure);
        return qzPG2::get_connection({.dsn = dsn, .readonly = false, .pooled = false});
    });
    std::vector<std::string> statuses;
    auto on_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [&](const qzDispatcher::cStatusText& e) { statuses.push_back(e.msg.value_or("")); });

    auto* area = new qzDemographicsWidgets::cTagImageEAPnl(frame());
    auto* dlg = new qzEditAreaTasks::cTaskEditAreaDlg2(frame(), area, {.title = "Adding new tag"});
    // Shown without a modal loop, so the test body keeps control and can fill the fields and press
    // the buttons itself.
    dlg->Show();
    auto* name = qzGuiTest::find<wxTextCtrl>(area, "_TCTRL_description");
    // ChangeValue() sets the text without sending a text event, unlike SetValue().
    name->ChangeValue("hearing aid");

    // Without an image nothing is stored and the owner is not asked.
    qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_save"));
    // Checked without pumping: the refusal must come within the click, before any save is under
    // way.
    EXPECT_FALSE(dlg->saving());
    EXPECT_EQ(statuses.back(), "Must pick an image file for a new tag.");
    EXPECT_TRUE(procedures.empty());

    const auto image = png("ear.png", 20, 20);
    qzPatPicWidgets::set_image_file_answerer([&] { return image; });
    area->pick_image();
    // The field shows the bare file name, while the answerer gave a full path.
    EXPECT_EQ(from_wx(qzGuiTest::find<wxTextCtrl>(area, "_TCTRL_filename")->GetValue()), "ear.png");
    qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_save"));
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !dlg->saving(); }, 20000));
    EXPECT_EQ(procedures, (std::vector<std::string>{"Creating tag with image"}));
    // The server computes the checksum over the stored bytes and the test over the file, so
    // equality shows that the image arrived whole.
    EXPECT_EQ(*dbo("SELECT description || ' ' || filename || ' ' || md5(image) FROM ref.tag_image"),
              "hearing aid ear.png " + qzTools::file2md5(image));

    // A second image of the same name is refused by the server: the
    // name is in use, and no row is left behind.
    auto* again = new qzDemographicsWidgets::cTagImageEAPnl(frame());
    auto* dlg2 = new qzEditAreaTasks::cTaskEditAreaDlg2(frame(), again, {.title = "Adding new tag"});
    dlg2->Show();
    qzGuiTest::find<wxTextCtrl>(again, "_TCTRL_description")->ChangeValue("hearing aid");
    // The answerer set above is still in place, so this picks the same file again.
    again->pick_image();
    {
        cDialogScript dialogs({[](wxDialog&) { return wxID_CANCEL; }});  // the unexpected-error dialog
        qzGuiTest::click(qzGuiTest::find(dlg2, "_BTN_save"));
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !dlg2->saving(); }, 20000));
    }
    EXPECT_EQ(count("SELECT count(*) FROM ref.tag_image"), 1);
    // The failed save leaves the dialog open, so the entries are not lost.
    EXPECT_TRUE(dlg2->IsShown());
}

// Covers both ways to change a tag image: editing is refused with a message box, deleting from the
// manager with a status text.
TEST_F(cPictureAndTags, ATagImageInUseCanBeNeitherEditedNorDeleted)
{
    const auto used = dbo_key("INSERT INTO ref.tag_image (description, image) VALUES ('vip', decode('89504e47', 'hex')) "
                              "RETURNING pk");
    dbo("INSERT INTO dem.identity_tag (fk_identity, fk_tag) VALUES ($1, $2)",
        {std::to_string(add_person("Vera", "Important", "f", "1950-05-05 12:00")), std::to_string(used)});
    // The store is read directly here, and the guard is meant for this call alone. The lambda,
    // called at once, ends the guard before the GUI code below runs.
    auto rows = [] {
        qzTestGuiThread::cNotTheGuiThread check;
        return qzTagImageStore::get_tag_image_rows();
    }();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows.front().is_in_use);
    // Eight hex digits were inserted, which decode to 4 bytes.
    EXPECT_EQ(rows.front().size, 4);
    std::string box;
    {
        cDialogScript dialogs({[&](wxDialog& d) {
            box = from_wx(d.GetTitle()) + ": " + from_wx(dynamic_cast<wxMessageDialog&>(d).GetMessage());
            return wxID_OK;
        }});
        EXPECT_FALSE(qzDemographicsWidgets::edit_tag_image(frame(), rows.front(), true));
    }
    EXPECT_TRUE(box.starts_with("Editing tag: Cannot edit the image tag\n\n \"vip\"\n\nbecause it is currently in use."))
        << box;

    // Deleting from the manager: refused with a status text, the owner not asked.
    std::vector<std::string> statuses;
    auto on_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [&](const qzDispatcher::cStatusText& e) { statuses.push_back(e.msg.value_or("")); });
    int owner_asked = 0;
    qzDemographicsWidgets::set_tag_owner_connection_source([&](const std::string&) {
        ++owner_asked;
        // A null connection is enough, as the count below must stay at 0: a refused delete does
        // not get as far as asking.
        return qzPG2::cConnectionPtr();
    });
    {
        cDialogScript dialogs({[&](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            d.CallAfter([dlg] {
                EXPECT_TRUE(qzGuiTest::pump_until([&] { return dlg->list().GetItemCount() == 1; }, 20000));
                EXPECT_EQ(from_wx(dlg->list().GetItemText(0, 1)), "X");
                dlg->list().set_selections({0});
                qzGuiTest::click(qzGuiTest::find(dlg, "_BTN_delete"));
                dlg->EndModal(wxID_CANCEL);
            });
            return wxID_NONE;
        }});
        EXPECT_EQ(qzDemographicsWidgets::manage_tag_images(frame()), std::nullopt);
    }
    // Searched for in the whole list and not just at its end, since the manager may report other
    // things before or after.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Cannot delete this tag. It is in use."), statuses.end());
    EXPECT_EQ(owner_asked, 0);
    EXPECT_EQ(count("SELECT count(*) FROM ref.tag_image"), 1);
}

// The owner's delete of an unused tag image waits for a lock held
// elsewhere: the window keeps ticking, the list stays held until the
// answer, and the list is read again without the tag.
TEST_F(cPictureAndTags, AHeldTagDeleteKeepsTheWindowTickingAndTheListHeldUntilItsAnswer)
{
    dbo("INSERT INTO ref.tag_image (description, image) VALUES ('unused', decode('89504e47', 'hex'))");
    const std::string dsn = m_scratch.dsn({.account = qzTestDb::eAccount::dbo, .read_write = true});
    qzDemographicsWidgets::set_tag_owner_connection_source([dsn](const std::string&) {
        return qzPG2::get_connection({.dsn = dsn, .readonly = false, .pooled = false});
    });
    // The results are collected inside the dialog's queued step and judged after the dialog has
    // closed, so these variables must live outside the script's block.
    bool held_while_locked = false, was_released = false;
    long rows_after = -1;
    std::chrono::steady_clock::duration largest_gap{};
    {
        cDialogScript dialogs({[&](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            // `dlg` is captured by copy because it is a local of the handler, which has returned
            // by the time this step runs. The rest is taken by reference from the test body, which
            // is still waiting in manage_tag_images().
            d.CallAfter([&, dlg] {
                EXPECT_TRUE(qzGuiTest::pump_until([&] { return dlg->list().GetItemCount() == 1; }, 20000));
                dlg->list().set_selections({0});
                auto* remove = qzGuiTest::find<wxButton>(dlg, "_BTN_delete");
                {
                    // Another workstation holds the tag images for seconds.
                    qzGuiTest::cHeldTables held(
                        m_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}), "ref.tag_image",
                        std::chrono::seconds(3));
                    qzGuiTest::cTickRecorder timer;
                    qzGuiTest::click(remove);
                    qzGuiTest::pump_for(1000);
                    // Sampled about 1 second into a lock of 3 seconds, so the delete must still be
                    // waiting, with the button and the list both disabled.
                    held_while_locked = dlg->delete_running() && !remove->IsEnabled() && !dlg->list().IsEnabled();
                    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !dlg->delete_running(); }, 30000));
                    // Read right after the delete ends and before join(): once the holder has been
                    // joined, the lock is gone in any case and the answer would prove nothing.
                    was_released = held.released();
                    held.join();
                    largest_gap = timer.largest_gap();
                }
                // The delete and the reading again are separate steps, so the rows are counted
                // only when the second has ended as well.
                EXPECT_TRUE(qzGuiTest::pump_until([&] { return !dlg->refresh_running(); }, 30000));
                rows_after = dlg->list().GetItemCount();
                dlg->EndModal(wxID_CANCEL);
            });
            return wxID_NONE;
        }});
        EXPECT_EQ(qzDemographicsWidgets::manage_tag_images(frame()), std::nullopt);
    }
    EXPECT_TRUE(held_while_locked) << "the list took input while its delete waited";
    EXPECT_TRUE(was_released) << "deleted before the lock ended: the test shows nothing";
    // If the window had waited for the 3-second lock itself, the gap between two ticks would have
    // come close to 3 seconds, far above this limit.
    EXPECT_LT(largest_gap, std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
    EXPECT_EQ(count("SELECT count(*) FROM ref.tag_image"), 0);
    EXPECT_EQ(rows_after, 0) << "the list was not read again after the delete";
}

TEST(TagRules, CommentAnswers)
{
    using qzDemographicsWidgets::comment_change;
    using cChange = std::optional<std::optional<std::string>>;
    struct cCase {
        const char* answer;
        std::optional<std::string> current;
        cChange expected;
    };
    // Removal has to be written as cChange around an empty inner optional; a plain std::nullopt
    // would fill the outer level and mean "no change".
    const std::vector<cCase> cases = {
        {"", "old", std::nullopt},                                   // empty or Cancel: nothing
        {" old ", "old", std::nullopt},                              // the same once trimmed
        {" ", "old", cChange(std::optional<std::string>())},         // one blank: removed
        {"  new  ", "old", cChange(std::optional<std::string>("new"))},
        {"first", std::nullopt, cChange(std::optional<std::string>("first"))},
        {"  ", std::nullopt, std::nullopt},                          // two blanks: the same as no comment
    };
    for (const auto& c : cases) EXPECT_EQ(comment_change(c.answer, c.current), c.expected) << "[" << c.answer << "]";

    const qzTagImageStore::cTagImageRow used{
        .pk_tag_image = 7, .description = "vip", .l10n_description = "vip", .size = 120, .is_in_use = true};
    // The cells are, in order, the description, the mark for a tag in use, the size and the key.
    // The manager test reads the same "X" from column 1.
    EXPECT_EQ(qzDemographicsWidgets::tag_image_cells(used), (std::vector<std::string>{"vip", "X", "120", "7"}));
}

}  // namespace
