// The patient header against the test database: what it shows for the
// active patient (age label, allergy field, tags), that it follows changes
// made by other connections, that it shows nothing once no patient is
// active, and its remote-control mode.

#include "qzHeaderTestSupport.hpp"
#include "qzTestDates.hpp"
#include "qzTestGermanLocale.hpp"

#include "qzAllergyWidgets.hpp"
#include "qzBackendListener.hpp"
#include "qzCfg2.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzPerson.hpp"
#include "qzTopPanel.hpp"

#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>

namespace {

using namespace std::chrono_literals;
using qzTopPanel::cMainTopPanel;

using qzTestDates::locale_date;

// "%Y-%m-%d" of today, `years` years back, by the local clock.
std::string today_years_ago(int years)
{
    // The calendar fields are taken from local time and just the year is changed, so month and day
    // stay today's. strftime returns the number of characters written, which becomes the string's
    // length: 10 for a date such as 1996-05-17, well inside the 16-byte buffer.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_year -= years;
    char buf[16];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

// A small PNG (16 x 10) in hex, as the database's decode() takes it.
std::string png_hex(const std::filesystem::path& dir)
{
    // The image is written to disk because wxImage encodes the PNG there, and the bytes are then
    // read back in binary mode. tag.png stays behind in `dir`; the picture test relies on that and
    // loads the same file by name.
    const auto png = dir / "tag.png";
    wxImage img(16, 10);
    img.SetRGB(wxRect(0, 0, 16, 10), 200, 30, 30);
    EXPECT_TRUE(img.SaveFile(png.string(), wxBITMAP_TYPE_PNG));
    std::ifstream in(png, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string hex;
    // The bytes must be read as unsigned char: a PNG starts with 0x89, which as a signed char
    // would be negative and index outside the digit table. High half first, then low half, so 0x89
    // becomes "89".
    for (unsigned char ch : bytes) {
        static const char* digits = "0123456789abcdef";
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    return hex;
}

// Pads the first tooltip line with blanks to 90 bytes, as the header does: "no known allergies"
// has 18, so 72 blanks follow. The text must not be longer than 90 bytes, because the unsigned
// subtraction would wrap round to a huge count.
std::string fitted(const std::string& text)
{
    return text + std::string(90 - text.size(), ' ');
}

// Fixture for the header tests. A test creates its rows, activates a patient and calls settle()
// before reading the panel, since the header fills itself asynchronously through the event loop.
// Status messages sent meanwhile are collected for tests that expect a report.
class cTopPanel : public qzHeaderTest::cHeaderFixture {
protected:
    void TearDown() override
    {
        // Disconnected before the base class tears down, so that a status message sent during the
        // teardown no longer reaches this object's handler.
        on_status.disconnect();
        cHeaderFixture::TearDown();
    }

    // The frame is the panel's parent and deletes it along with itself, so tests keep the plain
    // pointer and never delete it.
    cMainTopPanel* make_panel()
    {
        auto* panel = new cMainTopPanel(frame(), wxID_ANY);
        frame()->Layout();
        return panel;
    }
    // Until the header has everything it asked the database for.
    static void settle(cMainTopPanel* panel)
    {
        // First the queued receivers, then the reads they started.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return qzDispatcher::pending_gui_calls() == 0; }));
        // The order of the two waits matters. While a receiver is still queued its read has not
        // begun, and loading() could be false simply because nothing has started yet. The tag
        // strip refreshes separately and has its own flag.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !panel->loading() && !panel->tag_strip().refresh_pending(); }));
        // A last short run of the event loop for whatever is still queued once the flags have
        // cleared. The picture's own loading is not covered by these waits; a test that needs it
        // also waits for busy().
        qzGuiTest::pump_for(20);
    }
    // The test's own reads, for what it expects.
    static qzPerson::cIdentity person(std::int64_t pk)
    {
        // The guard lasts until the function returns and so covers the synchronous load. What
        // callers then ask of the returned identity runs after the guard has gone.
        qzTestGuiThread::cNotTheGuiThread test_side;
        return qzPerson::cIdentity::load_existing(pk);
    }
    std::string medical_age(std::int64_t pk) { return person(pk).get_medical_age(); }

    std::vector<std::string> status_texts;
    qzDispatcher::cConnection on_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [this](const qzDispatcher::cStatusText& e) { status_texts.push_back(e.msg.value_or("<none>")); });
};

// The age is taken from the same get_medical_age() that a fresh load of the patient gives, so this
// test checks how the label is put together and not how an age is calculated.
TEST_F(cTopPanel, AgeLabelForLivingBirthdayAndDeceasedPatients)
{
    const std::string birthday = today_years_ago(30);
    struct cCase {
        const char* name;
        std::string gender;
        std::string dob;
        std::optional<std::string> deceased;
        std::string expected_start;  // the age in parentheses follows
        // What follows the age. The label has to end with "(" + age + this text, so for the
        // birthday row it ends with "(<age> today !)".
        std::string expected_end;
    };
    // The birthday row depends on the day of the run, so its start is left empty, which matches
    // any label; the complete label is compared after the loop. Living patients have blanks in the
    // date ("14 Mar 1980"), deceased ones a dot after the day ("01.Jun 1950").
    const std::vector<cCase> cases = {
        {"living", "f", "1980-03-14 12:00", std::nullopt, "\u2640  14 Mar 1980 (", ")"},
        {"birthday today", "m", birthday + " 12:00", std::nullopt, "", " today !)"},
        {"deceased", "m", "1950-06-01 12:00", "2020-01-02 12:00", "\u2642  01.Jun 1950 - 02.Jan 2020 (", ")"},
    };
    auto* panel = make_panel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pk = add_person("Eva", c.name, c.gender, c.dob, c.deceased);
        ASSERT_TRUE(activate(pk));
        settle(panel);
        const std::string age = medical_age(pk);
        const std::string label = panel->age_text();
        EXPECT_TRUE(label.starts_with(c.expected_start)) << label;
        EXPECT_TRUE(label.ends_with("(" + age + c.expected_end)) << label << " / age " << age;
        if (c.deceased) {
            // The cross is part of the age text itself, so it is checked there; the label check
            // above then shows that it reaches the header.
            EXPECT_TRUE(age.starts_with("\u271D")) << age;
        }
        // Only the birthday says so.
        EXPECT_EQ(label.find("today") != std::string::npos, std::string(c.name) == "birthday today") << label;
    }
    // The birthday label in full: symbol, two blanks, the date, the age.
    const auto pk = add_person("Max", "Jubilar", "m", birthday + " 12:00");
    ASSERT_TRUE(activate(pk));
    settle(panel);
    auto max = person(pk);
    EXPECT_EQ(panel->age_text(),
              "\u2642  " + max.get_formatted_dob({.format = "%d %b %Y"}) + " (" + max.get_medical_age() + " today !)");
}

TEST_F(cTopPanel, AllergyFieldAndTooltipFollowTheRecordedState)
{
    struct cCase {
        const char* name;
        std::optional<std::string> has_allergy;  // none: the record's own new state (unknown)
        std::optional<std::string> last_confirmed;
        std::optional<std::string> comment;
        bool penicillin_and_lactose;
        std::string field;
        std::string tooltip;
    };
    // The field shows the date in the locale's own form, so the expectation is computed; the
    // tooltip has a fixed year, month, day order and is written out below.
    const std::string confirmed = locale_date(2024, 5, 6);
    // The field names Penicillin alone, cut to 10 characters plus an ellipsis, while the tooltip
    // lists lactose too. The reaction there is cut after 50 characters, which ends it at "inj".
    // With no allergies the field shows the crossed circle, an exclamation mark if there is a
    // comment, and the date if the state was confirmed.
    const std::vector<cCase> cases = {
        {"allergy and intolerance", "1", "2024-05-06 12:00", std::nullopt, true, "Penicillin\u2026 (" + confirmed + ")",
         fitted("*does* have allergies") + "\nlast confirmed 2024 May 06\n\n"
             "lactose (sensitivity, suspected): reaction not recorded\n"
             "Penicillin G benzathine (allergy, definite): "
             "urticaria and angioedema within minutes of the inj\u2026\n"},
        {"no known allergies, confirmed", "0", "2024-05-06 12:00", std::nullopt, false, "\u2300 (" + confirmed + ")",
         fitted("no known allergies") + "\nlast confirmed 2024 May 06\n\n"},
        {"none known with a comment, never confirmed", "0", std::nullopt, "asked the mother", false, "\u2300!",
         fitted("no known allergies") + "\nlast confirmed never\nComment (qz-dbo): asked the mother\n"},
        {"unknown", std::nullopt, std::nullopt, std::nullopt, false, "?",
         fitted("unknown allergy state") + "\nlast confirmed never\n\n"},
    };
    auto* panel = make_panel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pk = add_person("Lea", c.name, "f", "1990-01-01");
        // Just the "unknown" row skips this block: the test then records no state at all and the
        // header has to cope with a patient who has none yet.
        if (c.has_allergy || c.penicillin_and_lactose) {
            const auto enc = add_encounter(pk);
            dbo("INSERT INTO clin.allergy_state (fk_encounter, has_allergy, last_confirmed, comment) "
                "VALUES ($1, $2, $3, $4)",
                {std::to_string(enc), c.has_allergy, c.last_confirmed, c.comment});
            if (c.penicillin_and_lactose) {
                // Penicillin is inserted first but expected second in the tooltip, so the list is
                // not in order of insertion. The boolean decides between "definite" (true) and
                // "suspected" (false).
                const auto epi = add_episode(enc, "allergies");
                add_allergy(enc, epi, "Penicillin G benzathine", "allergy", true,
                            "urticaria and angioedema within minutes of the injection, followed by wheezing");
                add_allergy(enc, epi, "lactose", "sensitivity", false, std::nullopt);
            }
        }
        ASSERT_TRUE(activate(pk));
        settle(panel);
        EXPECT_EQ(panel->allergy_text(), c.field);
        EXPECT_EQ(panel->allergy_tooltip(), c.tooltip);
    }
}

// On a German workstation the header's month names and the locale's date
// are German; the named numeric forms are not.
TEST_F(cTopPanel, UnderAGermanLocaleTheHeaderShowsGermanDates)
{
    // Must come before the panel and the patients, so that whatever is formatted in this test is
    // formatted under the German locale. The guard lives to the end of the test.
    qzTestGermanLocale::cGuard german;
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    auto* panel = make_panel();
    // December, March, October and May are used because their German names differ from the English
    // ones: Dez, März, Okt, Mai. A month like April would not show which language was used.
    const auto pk = add_person("Eva", "Winter", "f", "1980-12-17 12:00");
    const auto enc = add_encounter(pk);
    dbo("INSERT INTO clin.allergy_state (fk_encounter, has_allergy, last_confirmed) VALUES ($1, 0, '2026-03-02 12:00')",
        {std::to_string(enc)});
    ASSERT_TRUE(activate(pk));
    settle(panel);
    EXPECT_TRUE(panel->age_text().starts_with("\u2640  17 Dez 1980 (")) << panel->age_text();
    // The same date in two forms: the field follows the locale's numeric order, day first, while
    // the tooltip keeps year, month, day and changes just the month's name.
    EXPECT_EQ(panel->allergy_text(), "\u2300 (02.03.2026)");
    EXPECT_EQ(panel->allergy_tooltip(), fitted("no known allergies") + "\nlast confirmed 2026 M\u00e4rz 02\n\n");

    const auto dead = add_person("Karl", "Herbst", "m", "1950-10-01 12:00", std::string("2020-05-03 12:00"));
    ASSERT_TRUE(activate(dead));
    settle(panel);
    EXPECT_TRUE(panel->age_text().starts_with("\u2642  01.Okt 1950 - 03.Mai 2020 (")) << panel->age_text();
}

TEST_F(cTopPanel, AllergiesChangedByAnotherConnectionReachTheField)
{
    // Started before the window, as the client starts it.
    auto listener = [&] {
        // This guard belongs to the lambda and ends with it, so the panel created below is already
        // outside its scope.
        const qzTestGuiThread::cNotTheGuiThread before_the_window;
        return std::make_unique<qzBackendListener::cListener>(qzPG2::get_raw_connection({.dsn = m_scratch.dsn()}),
                                                              qzBackendListener::cOptions{.poll_interval = 300ms});
    }();
    auto* panel = make_panel();
    const auto pk = add_person("Ida", "Notified", "f", "1970-07-07");
    ASSERT_TRUE(activate(pk));
    settle(panel);
    // The starting point for the changes below. From here on the patient is not activated again,
    // so whatever the header shows next must have come through the listener.
    ASSERT_EQ(panel->allergy_text(), "?");

    // Another workstation records an allergy under the patient's encounter.
    const auto enc = dbo_key("SELECT pk_encounter FROM clin.v_pat_allergy_state WHERE pk_patient = $1",
                             {std::to_string(pk)});
    // An UPDATE suffices although the test inserted no state for this patient: by now the record
    // has a row of its own, and the encounter was read from it above.
    dbo("UPDATE clin.allergy_state SET has_allergy = 1 WHERE fk_patient = $1", {std::to_string(pk)});
    const auto epi = add_episode(enc, "Sulfonamides");
    add_allergy(enc, epi, "Sulfonamides", "allergy", true, "rash");
    // The state and the allergy row are two separate changes, so the header may pass through an
    // intermediate text; the wait is for the final one. The listener polls every 300 ms, hence the
    // explicit, longer limit. "Sulfonamides" is cut to 10 characters.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return panel->allergy_text() == "Sulfonamid\u2026"; }, 10000))
        << panel->allergy_text();
    // Read once without another wait: the tooltip has to be up to date as soon as the field is.
    EXPECT_NE(panel->allergy_tooltip().find("Sulfonamides (allergy, definite): rash\n"), std::string::npos);

    // A change of the state alone (no allergy row touched) arrives too.
    dbo("UPDATE clin.allergy_state SET last_confirmed = '2025-02-03 12:00' WHERE fk_patient = $1",
        {std::to_string(pk)});
    const std::string expected = "Sulfonamid\u2026 (" + locale_date(2025, 2, 3) + ")";
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return panel->allergy_text() == expected; }, 10000))
        << panel->allergy_text();

    // A tag given to the patient elsewhere appears in the strip.
    const auto tag = dbo_key("INSERT INTO ref.tag_image (description, image) VALUES ('wheelchair', decode($1, 'hex')) "
                             "RETURNING pk",
                             {png_hex(m_home)});
    // Defining a tag image must not show it; it belongs in the strip once the patient has been
    // given the tag.
    ASSERT_TRUE(panel->tag_strip().images().empty());
    dbo("INSERT INTO dem.identity_tag (fk_identity, fk_tag) VALUES ($1, $2)", {std::to_string(pk), std::to_string(tag)});
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return panel->tag_strip().images().size() == 1; }, 10000));

    // And a changed date of birth reaches the age label.
    dbo("UPDATE dem.identity SET dob = '1971-08-09 12:00' WHERE pk = $1", {std::to_string(pk)});
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return panel->age_text().starts_with("\u2640  09 Aug 1971 ("); }, 10000))
        << panel->age_text();
    // Stopped while the panel and the database it listens to still exist, ahead of the fixture's
    // teardown.
    listener->shutdown();
}

TEST_F(cTopPanel, TagsOfThePatientAreShownAndTheHeaderEmptiesWhenThePatientIsUnset)
{
    const std::string hex = png_hex(m_home);
    const auto tag = dbo_key("INSERT INTO ref.tag_image (description, filename, image) "
                             "VALUES ('speaks Danish', 'dk.png', decode($1, 'hex')) RETURNING pk",
                             {hex});
    // A second tag with no image data, given to the same patient below. It is there to show that
    // the strip skips such a tag instead of adding an empty bitmap.
    const auto empty_tag = dbo_key("INSERT INTO ref.tag_image (description) VALUES ('no image') RETURNING pk");

    const auto pk = add_person("Karen", "Tagged", "f", "1985-05-05");
    dbo("INSERT INTO dem.identity_tag (fk_identity, fk_tag, comment) VALUES ($1, $2, 'interpreter needed')",
        {std::to_string(pk), std::to_string(tag)});
    dbo("INSERT INTO dem.identity_tag (fk_identity, fk_tag) VALUES ($1, $2)",
        {std::to_string(pk), std::to_string(empty_tag)});
    const auto enc = add_encounter(pk);
    dbo("INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES ($1, 1)", {std::to_string(enc)});
    add_allergy(enc, add_episode(enc, "x"), "Latex", "allergy", true, "contact dermatitis");

    // Placed as the main window places it: above the notebook, at the
    // height it asks for.
    auto* panel = make_panel();
    auto* below = new wxPanel(frame(), wxID_ANY);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // With proportion 0 the header gets just the height it asks for and the panel below takes the
    // rest. A header that asked for too little would cut off the tag image, which the rectangle
    // checks below would reveal.
    sizer->Add(panel, 0, wxEXPAND);
    sizer->Add(below, 1, wxEXPAND);
    frame()->SetSizer(sizer);
    frame()->Layout();
    ASSERT_TRUE(activate(pk));
    settle(panel);
    // The tag without image data is left out.
    const auto& images = panel->tag_strip().images();
    ASSERT_EQ(images.size(), 1u);
    // The whole image shows: inside the strip, and the strip inside the header.
    frame()->Layout();
    qzGuiTest::pump_for(30);
    // Screen rectangles are used because the image, the strip and the header have different
    // parents; their client positions could not be compared directly.
    const wxRect image = images[0]->GetScreenRect();
    const wxRect strip = panel->tag_strip().GetScreenRect();
    const wxRect header = panel->GetScreenRect();
    EXPECT_GE(image.height, 20);
    EXPECT_TRUE(strip.Contains(image)) << "image " << image.y << "+" << image.height << ", strip " << strip.y << "+"
                                       << strip.height;
    EXPECT_TRUE(header.Contains(strip)) << "strip " << strip.y << "+" << strip.height << ", header " << header.y
                                        << "+" << header.height;
    // Tag images are scaled to a height of 20 with their proportions kept: 16 x 10 becomes 32 x
    // 20.
    EXPECT_EQ(images[0]->GetBitmap().GetHeight(), 20);
    EXPECT_EQ(images[0]->GetBitmap().GetWidth(), 32);
    ASSERT_NE(images[0]->GetToolTip(), nullptr);
    // The tag's description, a blank line, then the comment stored with this patient's tag.
    EXPECT_EQ(images[0]->GetToolTip()->GetTip().utf8_string(), "speaks Danish\n\ninterpreter needed");
    EXPECT_EQ(panel->allergy_text(), "Latex\u2026");
    EXPECT_FALSE(panel->age_text().empty());

    ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::unset_patient));
    // The result is not checked here because the expectations below test the same thing. Waiting
    // for the text first makes sure the unsetting has reached the panel before settle() looks at
    // its flags.
    qzGuiTest::pump_until([&] { return panel->age_text().empty(); });
    settle(panel);
    EXPECT_EQ(panel->age_text(), "");
    EXPECT_EQ(panel->allergy_text(), "");
    EXPECT_EQ(panel->allergy_tooltip(), "");
    EXPECT_TRUE(panel->tag_strip().images().empty());
    EXPECT_TRUE(panel->picture().showing_fallback());
}

TEST_F(cTopPanel, AnAnswerForThePreviousPatientIsNotShownForTheNextOne)
{
    auto* panel = make_panel();
    const auto allergic = add_person("Olga", "Allergic", "f", "1960-02-02");
    const auto enc = add_encounter(allergic);
    dbo("INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES ($1, 1)", {std::to_string(enc)});
    add_allergy(enc, add_episode(enc, "x"), "Aspirin", "allergy", true, "asthma");
    // Otto differs from Olga in both things checked: he has no recorded allergy state and a
    // different symbol and date of birth. A late answer for Olga would show up as "Aspirin" in the
    // field.
    const auto other = add_person("Otto", "Plain", "m", "1961-03-03");
    // Both switches before the event loop runs: only the second answer may
    // land.
    ASSERT_TRUE(activate(allergic));
    ASSERT_TRUE(activate(other));
    settle(panel);
    EXPECT_EQ(panel->allergy_text(), "?");
    EXPECT_TRUE(panel->age_text().starts_with("\u2642  03 Mar 1961")) << panel->age_text();
}

TEST_F(cTopPanel, DoubleClickOnTheAllergyFieldOpensTheManagerForTheActivePatient)
{
    auto* panel = make_panel();
    auto* field = qzGuiTest::find<wxTextCtrl>(panel, "txt_allergies");
    ASSERT_NE(field, nullptr);
    // The event is handed straight to the field's handlers, so no real pointer or window focus is
    // needed.
    auto double_click = [&] {
        wxMouseEvent ev(wxEVT_LEFT_DCLICK);
        ev.SetEventObject(field);
        field->HandleWindowEvent(ev);
    };
    {
        qzGuiTest::cModalDriver none({});  // no dialog without a patient
        double_click();
        // Gives a dialog opened with a delay the chance to appear while the driver that expects
        // none is still in place.
        qzGuiTest::pump_for(50);
    }
    EXPECT_EQ(status_texts, std::vector<std::string>{"Cannot activate Allergy Manager. No active patient."});
    ASSERT_TRUE(activate(add_person("Uwe", "Clicker", "m", "1955-05-05")));
    settle(panel);
    // Declared outside the block because the driver's callback writes to it and it is read again
    // after the driver has gone.
    bool manager = false;
    {
        // The callback identifies the dialog by its type and then ends it; without EndModal() the
        // modal loop would keep running and the test would not return.
        qzGuiTest::cModalDriver driver({[&](wxDialog& dlg) {
            manager = dynamic_cast<qzAllergyWidgets::cAllergyManagerDlg*>(&dlg) != nullptr;
            dlg.EndModal(wxID_CANCEL);
        }});
        double_click();
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return manager; }));
    }
    EXPECT_TRUE(manager);
    // Still just the message from the first double click: opening the manager reports nothing.
    EXPECT_EQ(status_texts.size(), 1u);
}

TEST_F(cTopPanel, RemoteControlModeMakesTheSelectorReadOnlyWithoutTooltip)
{
    qzCfg2::qzCfgData cfg;
    // The option is on only while the panel is being constructed, so the mode must be taken up
    // there and survive the later selection of a patient. The panel is not handed `cfg`, so the
    // setting is shared between such objects; switching it off keeps it from the second panel.
    cfg.set_option("slave", true);
    auto* panel = make_panel();
    cfg.set_option("slave", false);
    ASSERT_TRUE(activate(add_person("Rita", "Remote", "f", "1977-07-07")));
    settle(panel);
    EXPECT_FALSE(panel->patient_selector->IsEditable());
    EXPECT_EQ(panel->patient_selector->GetToolTip(), nullptr);

    // Without remote control the user types there.
    auto* normal = make_panel();
    EXPECT_TRUE(normal->patient_selector->IsEditable());
}

TEST_F(cTopPanel, PictureShowsTheFallbackAndKeepsItsPictureWhenAFileCannotBeRead)
{
    auto* panel = make_panel();
    auto* picture = qzGuiTest::find<qzPatPicWidgets::cPatientPicture>(panel, "patient_picture");
    ASSERT_NE(picture, nullptr);
    EXPECT_TRUE(picture->showing_fallback());
    EXPECT_EQ(picture->GetBitmap().GetSize(), wxSize(50, 54));

    // Any readable image is scaled to exactly the control's size.
    ASSERT_FALSE(png_hex(m_home).empty());
    ASSERT_TRUE(picture->set_picture_from_file((m_home / "tag.png").string(), "a photo"));
    EXPECT_FALSE(picture->showing_fallback());
    EXPECT_EQ(picture->GetBitmap().GetSize(), wxSize(50, 54));

    // An unreadable file is reported and the picture stays.
    const auto junk = m_home / "junk.png";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the picture tries to read it.
    std::ofstream(junk) << "no image";
    EXPECT_FALSE(picture->set_picture_from_file(junk.string(), "never"));
    // Exactly one message, which also shows that the successful load before it reported nothing.
    EXPECT_EQ(status_texts, (std::vector<std::string>{"Cannot set patient picture from [" + junk.string() + "]."}));
    EXPECT_FALSE(picture->showing_fallback());
    EXPECT_EQ(picture->GetToolTip()->GetTip().utf8_string(), "a photo");

    // A patient selection shows the patient's newest photograph: the
    // fallback for one without photographs.
    ASSERT_TRUE(activate(add_person("Pia", "Pictured", "f", "1999-09-09")));
    settle(panel);
    // settle() does not wait for the picture. Without this the hand-set "a photo" could still be
    // showing when the fallback is checked.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !picture->busy(); }));
    EXPECT_TRUE(picture->showing_fallback());
    EXPECT_EQ(picture->GetToolTip()->GetTip().utf8_string(), "Patient picture.\n\nRight-click for context menu.");
}

}  // namespace
