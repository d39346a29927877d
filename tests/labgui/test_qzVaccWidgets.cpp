// Vaccinations in the window: a vaccination recorded by two ticked
// conditions appears in the latest-vaccinations table, a vaccine with a new
// drug is stored in one unit, the catalogue's texts; and the checks of a
// downloaded data pack.

#include "qzGuiTest.hpp"
#include "qzLabGuiTestSupport.hpp"
#include "qzTestDb.hpp"
#include "qzTestGuiThread.hpp"
#include "qzTestPipes.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDataPack.hpp"
#include "qzExportLatexVaccinations.hpp"
#include "qzGuiBroker.hpp"
#include "qzMainMenu.hpp"
#include "qzMeasurementWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzVaccWidgets.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/modalhook.h>
#include <wx/testing.h>
#include <wx/sizer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef QZ_TEST_ARTEFACT_DIR
// Without a directory given by the build, the screenshots land in the directory the tests are run
// from.
#define QZ_TEST_ARTEFACT_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using namespace qzVaccWidgets;
using qzGuiTest::click;
using qzGuiTest::find;

// Saves a picture of an open window. Events are pumped first so that pending layout and painting
// happen before the grab. The check is an EXPECT because this runs inside modal drivers: a failed
// picture must not keep the driver from going on to close its dialog.
void vacc_shot(wxWindow* window, const std::string& name)
{
    const fs::path dir = QZ_TEST_ARTEFACT_DIR;
    fs::create_directories(dir);
    qzGuiTest::pump_for(100);
    EXPECT_TRUE(qzMainMenu::save_screenshot(window, dir / name)) << name;
}

// A zip archive of (name, content) entries, written with the archive library.
void write_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Both archive objects sit in smart pointers with the library's own free functions, because a
    // failing ASSERT below returns early from this function. It returns from this function only:
    // the calling test goes on, with the failure recorded.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(a.get());
    ASSERT_EQ(archive_write_open_filename(a.get(), file.c_str()), ARCHIVE_OK);
    for (const auto& [name, content] : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        // The header carries the entry's size, so it has to be set before the header is written,
        // and the data has to follow the header.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
        ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
        archive_write_data(a.get(), content.data(), content.size());
    }
    // Closing finishes the zip with its central directory, so the file is complete for a reader
    // once this function returns.
    archive_write_close(a.get());
}

class cVaccGui : public qzLabGuiTest::cDemoPageFixture {
protected:
    cVaccGui() : cDemoPageFixture("vaccinations", wxSize(900, 700)) {}
    void SetUp() override
    {
        cDemoPageFixture::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be asked for here before the frame is used.
        if (IsSkipped() || HasFatalFailure()) return;
        frame();  // the dialogs' parent, shown before they open
    }
    // Runs a counting query with its parameters passed as text for $1, $2 and so on. A missing
    // value counts as 0; text that is not a number makes stoll throw, which fails the test.
    std::int64_t count_sql(const std::string& sql, const std::vector<std::optional<std::string>>& p = {})
    {
        return std::stoll(dbo(sql, p).value_or("0"));
    }

};

TEST(VaccinationTexts, AgeRangesShowQuestionMarksForMissingLimits)
{
    // A plain TEST without the fixture, so the date and time module is initialised here before any
    // age is parsed.
    qzDateTime::init();
    const auto nine_months = age_from_text("9m");
    ASSERT_TRUE(nine_months);
    EXPECT_EQ(nine_months->months, 9);
    EXPECT_EQ(age_range_text(std::nullopt, std::nullopt), "??");
    EXPECT_EQ(age_range_text(nine_months, std::nullopt), age_text(*nine_months) + "?");
    EXPECT_EQ(age_range_text(std::nullopt, age_from_text("60y")), "? - " + age_text(*age_from_text("60y")));
    // Text that is no age gives an empty optional, not an exception.
    EXPECT_FALSE(age_from_text("soon"));
}

TEST_F(cVaccGui, TwoTickedConditionsGiveOneVaccinationInTheLatestVaccinationsTable)
{
    ASSERT_TRUE(activate_hans());
    // The patient may already have vaccinations, so the test compares with this count instead of
    // expecting a fixed total.
    const auto before = count_sql("SELECT count(*) FROM clin.v_pat_vaccinations WHERE pk_patient = $1",
                                  {std::to_string(hans)});
    // The driver must exist before the editor opens: edit_vaccination blocks in its modal dialog,
    // and this function is what fills in and ends that dialog meanwhile.
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        // The cast is to a reference, so any other dialog turning up here throws std::bad_cast
        // instead of being filled in by mistake.
        auto* w = dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(d).edit_area_window();
        auto* panel = find<cVaccinationIndicationsPnl>(w, "_PNL_indications");
        ASSERT_NE(panel, nullptr);
        panel->box("measles")->SetValue(true);
        panel->box("mumps")->SetValue(true);
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_batch")->SetText("MM-2024");
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_site")->SetText("left deltoid");
        vacc_shot(&d, "vaccination-editor.png");
        click(find(&d, "_BTN_save"));
    }});
    EXPECT_TRUE(edit_vaccination(frame(), std::nullopt, true));
    // No generic measles-mumps vaccine: one vaccination per condition, as
    // one entry.
    EXPECT_EQ(count_sql("SELECT count(*) FROM clin.v_pat_vaccinations WHERE pk_patient = $1", {std::to_string(hans)}),
              before + 2);
    // DISTINCT folds the rows of this batch into one text when their episodes agree. Were one of
    // them in an open episode, the result would be two parts with a comma, such as
    // "prevention/false,prevention/true", and the comparison would fail.
    EXPECT_EQ(*dbo("SELECT string_agg(DISTINCT e.description || '/' || e.is_open::text, ',') FROM clin.vaccination v "
                   "JOIN clin.episode e ON e.pk = v.fk_episode WHERE v.batch_no = 'MM-2024'"),
              "prevention/false")
        << "an empty episode field files it under a closed \"prevention\"";
    qzTestGuiThread::cNotTheGuiThread check;  // the record the test reads back
    qzClinicalRecord::cClinicalRecord emr(hans);
    const auto latest = emr.get_latest_vaccinations();
    // Checked with ASSERT because at() below throws for a condition that is not in the map.
    ASSERT_TRUE(latest.contains("measles"));
    ASSERT_TRUE(latest.contains("mumps"));
    EXPECT_EQ(latest.at("measles").second.batch_no(), "MM-2024");
    EXPECT_EQ(latest.at("mumps").second.site(), "left deltoid");
    const auto table = qzExportLatexVaccinations::format_latest_vaccinations(hans);
    // The " & " is LaTeX's column separator, so this finds measles as the content of a table cell
    // and not just somewhere in the text.
    EXPECT_NE(table.find("measles & "), std::string::npos);
    EXPECT_NE(table.find("MM-2024"), std::string::npos);
}

TEST_F(cVaccGui, TheEditorShowsEveryIndicationsLabelWhole)
{
    ASSERT_TRUE(activate_hans());
    // Cut labels are collected instead of failing one by one, so a single run names each of them
    // with its actual and its needed width, as in "Measles: 60 of 85".
    std::vector<std::string> cut;
    std::size_t boxes = 0;
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto* w = dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(d).edit_area_window();
        auto* panel = find<cVaccinationIndicationsPnl>(w, "_PNL_indications");
        ASSERT_NE(panel, nullptr);
        qzGuiTest::pump_for(100);
        // A name, not a stump that reads as cut.
        EXPECT_EQ(panel->box("pneumococcus")->GetLabel().utf8_string(), "Pneumococcus");
        const wxRect area = w->GetScreenRect();
        for (auto* child : panel->GetChildren()) {
            auto* box = dynamic_cast<wxCheckBox*>(child);
            if (box == nullptr) continue;
            ++boxes;
            const wxRect r = box->GetScreenRect();
            // A label counts as cut in two ways: its box is narrower than the best size wx works
            // out for it, or the box reaches past the visible edit area, even by one pixel.
            if (r.width < box->GetBestSize().x || !area.Contains(r))
                cut.push_back(box->GetLabel().utf8_string() + ": " + std::to_string(r.width) + " of " +
                              std::to_string(box->GetBestSize().x));
        }
        // Cancelled, so this test stores nothing, and the editor reports false below.
        d.EndModal(wxID_CANCEL);
    }});
    EXPECT_FALSE(edit_vaccination(frame(), std::nullopt, true));
    // Guards the next check: with no boxes found, the list of cut labels would be empty as well
    // and the test would pass without having looked at anything.
    EXPECT_GT(boxes, 20u);
    EXPECT_EQ(cut, std::vector<std::string>{});
}

TEST_F(cVaccGui, AVaccineWithANewBrandIsStoredWithItsDrugOrNotAtAll)
{
    // The key of the route is looked up by its abbreviation because its number depends on the
    // database.
    const auto im = std::stoll(*dbo("SELECT id FROM clin.vacc_route WHERE abbreviation = 'i.m.'"));
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto* w = dynamic_cast<qzEditArea::cGenericEditAreaDlg2&>(d).edit_area_window();
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_brand")->SetText("Quorovax");
        // The route is chosen by its key, while the brand above is typed as free text, since no
        // drug of that name exists yet.
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_route")->SetData(qzValue::cValue(im));
        find<cVaccinationIndicationsPnl>(w, "_PNL_indications")->box("rabies")->SetValue(true);
        find<qzPhraseWheel::cPhraseWheel>(w, "_PRW_age_min")->SetText("1y");
        vacc_shot(&d, "vaccine-editor.png");
        click(find(&d, "_BTN_save"));
    }});
    EXPECT_TRUE(edit_vaccine(frame(), std::nullopt, true));
    // Preparation and ATC code were not entered in the dialog: the store supplies them for the new
    // drug. The joins also prove that the vaccine points at that drug and route.
    EXPECT_EQ(*dbo("SELECT b.preparation || '|' || b.atc_code || '|' || r.abbreviation || '|' || "
                   "array_to_string(v.indications, ',') FROM clin.v_vaccines v JOIN ref.branded_drug b ON b.pk = v.pk_brand "
                   "JOIN clin.vacc_route r ON r.id = v.pk_route WHERE v.vaccine = 'Quorovax'"),
              "vaccine|J07|i.m.|rabies");

    // The stores a worker runs for the editors, called on a thread that is
    // not the GUI thread as a worker's.
    qzTestGuiThread::cNotTheGuiThread as_a_worker;
    // A vaccine the server refuses (minimum above maximum) leaves no drug.
    EXPECT_ANY_THROW(qzVaccination::store_new_vaccine({.brand_name = "Brokenvax",
                                                       .indications = {"rabies"},
                                                       .min_age = age_from_text("10y"),
                                                       .max_age = age_from_text("1y")}));
    // The drug and the vaccine are stored as one unit, so the refusal of the vaccine takes the new
    // drug with it.
    EXPECT_EQ(count_sql("SELECT count(*) FROM ref.branded_drug WHERE description = 'Brokenvax'"), 0);

    // Editing points the vaccine at another drug; the old one keeps its name.
    auto quorovax = qzVaccination::get_vaccines("vaccine");
    // The list is searched for the exact name. The iterator points into quorovax, so that vector
    // must stay alive and unchanged while it is used below.
    auto it = std::find_if(quorovax.begin(), quorovax.end(), [](const cVaccine& v) { return v.vaccine() == "Quorovax"; });
    ASSERT_NE(it, quorovax.end());
    // The input describes the whole new state, not a set of changes: the indications and the route
    // are copied over from the stored vaccine, and the minimum age of one year is left out and so
    // is cleared.
    auto input = qzVaccination::cVaccineInput{.brand_name = "Quorovax 2", .indications = it->indication_names(),
                                              .pk_route = it->pk_route()};
    // An update reports its outcome in the returned value, unlike the store of a new vaccine
    // above, which throws. It also refreshes the object passed in, which is why the new name can
    // be read from it.
    ASSERT_TRUE(qzVaccination::store_vaccine_update(*it, input).ok());
    EXPECT_EQ(it->vaccine(), "Quorovax 2");
    EXPECT_EQ(count_sql("SELECT count(*) FROM ref.branded_drug WHERE description = 'Quorovax'"), 1);
    EXPECT_FALSE(it->min_age()) << "an emptied age is stored empty";
}

// The warning box of a failed LOINC download: what it said.
class cExpectLoincWarning : public wxExpectModalBase<wxMessageDialog, cExpectLoincWarning> {
public:
    explicit cExpectLoincWarning(std::string* said) : m_said(said) {}

protected:
    // Called in place of showing the box; the return value is what the code that opened it gets as
    // the user's answer. The method is const, so the text leaves through the pointer, title and
    // message joined by "|".
    int OnInvoked(wxMessageDialog* dlg) const override
    {
        *m_said = qzGuiHelpers::from_wx(dlg->GetTitle()) + "|" + qzGuiHelpers::from_wx(dlg->GetMessage());
        return wxID_OK;
    }

private:
    // Not owned: the string belongs to the test and must outlive the expectation.
    std::string* m_said;
};

class cLoincUpdate : public cVaccGui {
protected:
    // where the pack is, as the user configured it before
    static bool store_pack_place(const std::string& place)
    {
        // Lasts only for this function, so the test is back to being the GUI thread when it starts
        // the update.
        qzTestGuiThread::cNotTheGuiThread prepare;
        // The setting is stored for the active workplace; the result says whether that worked.
        return qzCfg::cCfgSQL().set("external.urls.loinc_data_pack", qzValue::cValue(place),
                                    {.workplace = qzSurgery::qzCurrentPractice().active_workplace()});
    }
};

TEST_F(cLoincUpdate, APackWithAnEntryOutsideItsDirectoryIsRefusedWithAWarningAndNothingImported)
{
    // The pack gets a directory of its own below the test's home, so that a "../x" written next to
    // it would still land inside that home, where the test can look for it.
    const fs::path pack = _home / "loinc-pack" / "loinc.zip";
    fs::create_directories(pack.parent_path());
    // The valid entry comes first, so an import that took entries one by one until the bad one
    // would already have its data file.
    write_zip(pack, {{"LOINCDB.TXT", "\"LOINC_NUM\"\t\"COMPONENT\"\n\"2345-7\"\t\"Glucose\"\n"}, {"../x", "escaped"}});
    ASSERT_TRUE(store_pack_place(pack.string()));
    const auto before = count_sql("SELECT count(*) FROM ref.loinc");
    // Empty means the callback has not run yet, which a plain bool could not tell apart from a
    // reported false.
    std::optional<bool> attempted;
    std::string said;
    // The update returns once it is started, and its callback comes later. The waiting has to be
    // part of the dialog test, because the warning box opens while these events are pumped.
    auto run = [&] {
        ASSERT_TRUE(qzMeasurementWidgets::update_loinc_reference_data([&](bool a) { attempted = a; }));
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return attempted.has_value(); }, 20000));
    };
    wxTEST_DIALOG(run(), cExpectLoincWarning(&said));
    EXPECT_EQ(attempted, std::optional<bool>(false)) << "stopped before the import";
    EXPECT_TRUE(said.starts_with("Downloading LOINC|Error downloading the latest LOINC data.")) << said;
    EXPECT_NE(said.find("../x"), std::string::npos) << "names the refused entry: " << said;
    // Two places are checked: one above the pack's directory and in it, where "../x" would end up
    // depending on the directory it was unpacked into.
    EXPECT_FALSE(fs::exists(pack.parent_path().parent_path() / "x"));
    EXPECT_FALSE(fs::exists(pack.parent_path() / "x"));
    EXPECT_EQ(count_sql("SELECT count(*) FROM ref.loinc"), before);
    EXPECT_FALSE(wxIsBusy()) << "the busy cursor ends with the refusal";
}

// A FIFO named as the local pack: the worker would wait for a writer for
// good; the user is told at once instead, and the busy cursor ends.
TEST_F(cLoincUpdate, AFifoAsThePackIsRefusedAtOnce)
{
    fs::create_directories(_home / "loinc-pack");
    qzTestPipes::cFifo fifo(_home / "loinc-pack" / "loinc.zip");
    ASSERT_TRUE(store_pack_place(fifo.path().string()));
    std::optional<bool> attempted;
    std::string said;
    auto run = [&] {
        ASSERT_TRUE(qzMeasurementWidgets::update_loinc_reference_data([&](bool a) { attempted = a; }));
        // A worker stuck on the FIFO would never report back, so the wait is limited and the test
        // fails instead of hanging.
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return attempted.has_value(); }, 60000));
    };
    wxTEST_DIALOG(run(), cExpectLoincWarning(&said));
    EXPECT_EQ(attempted, std::optional<bool>(false));
    EXPECT_NE(said.find(fifo.path().string() + "] is not a regular file"), std::string::npos) << said;
    EXPECT_FALSE(fifo.released()) << "the worker waited on the FIFO";
    EXPECT_FALSE(wxIsBusy());
}

// What a pack holds is bounded: entries that come to more than the limit,
// alone or together, are refused before anything is unpacked.
TEST(DataPack, APackThatUnpacksBeyondTheLimitIsRefused)
{
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const fs::path dir = fs::temp_directory_path() / ("qz-pack-size-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    constexpr std::size_t kib = 1024;
    // 1024 KiB are 1048576 bytes, the 1 MiB that the refusal names below.
    const qzDataPack::cUnpackLimits limits{.max_bytes = 1024 * kib};
    struct cCase {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
        bool fits;
    };
    // The second case has two entries of 600 KiB that would each fit but come to 1200 KiB, so the
    // sizes must be summed. The last one shows that the limit itself is still allowed. The
    // repeated characters compress well, so it is the unpacked size that counts, not that of the
    // zip.
    const cCase cases[] = {
        {"one entry beyond", {{"LOINCDB.TXT", std::string(2048 * kib, '0')}}, false},
        {"two that together are beyond", {{"a.txt", std::string(600 * kib, 'a')}, {"b.txt", std::string(600 * kib, 'b')}},
         false},
        {"exactly the limit", {{"LOINCDB.TXT", std::string(1024 * kib, '0')}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pack = dir / "pack.zip";
        write_zip(pack, c.entries);
        auto unpacked = qzDataPack::fetch_data_pack(pack.string(), limits);
        EXPECT_EQ(unpacked.ok(), c.fits) << unpacked.message();
        if (unpacked.ok()) {
            // Only the last case is expected to get here, hence the fixed name and size.
            EXPECT_EQ(fs::file_size(unpacked.value() / "LOINCDB.TXT"), 1024 * kib);
            // The result is a directory inside one made for the unpacking, so the parent is
            // removed to leave nothing behind.
            fs::remove_all(unpacked.value().parent_path());
        } else {
            EXPECT_NE(unpacked.message().find("unpacks to more than 1 MiB"), std::string::npos) << unpacked.message();
        }
        fs::remove(pack);
    }
    fs::remove_all(dir);
}

TEST(DataPack, AnArchiveWithAnEntryOutsideItsDirectoryIsRefusedAndNothingUnpacked)
{
    // What counts is where a name leads, not that it has dots: "a/../../x" goes down one level and
    // up two and so ends outside, while "..b" in "a/..b" is an ordinary file name. Absolute names,
    // drive prefixes and empty names are refused too.
    for (const auto& [name, safe] : std::vector<std::pair<std::string, bool>>{
             {"LOINCDB.TXT", true}, {"docs/readme.txt", true}, {"../x", false}, {"a/../../x", false},
             {"/etc/passwd", false}, {"C:x", false}, {"", false}, {"a/..b", true}})
        EXPECT_EQ(qzDataPack::safe_entry_name(name), safe) << name;

    const fs::path dir = fs::temp_directory_path() / ("qz-pack-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The extra level keeps the target of "../x" within the test's own directory, where it can be
    // checked and cleaned up.
    fs::create_directories(dir / "inside");
    write_zip(dir / "inside" / "bad.zip", {{"LOINCDB.TXT", "data"}, {"../x", "escaped"}});
    auto refused = qzDataPack::fetch_data_pack((dir / "inside" / "bad.zip").string());
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("../x"), std::string::npos) << refused.message();
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "inside" / "x"));

    write_zip(dir / "good.zip", {{"LOINCDB.TXT", "data"}});
    // A file URL is accepted as well as the plain path used above.
    auto unpacked = qzDataPack::fetch_data_pack("file://" + (dir / "good.zip").string());
    ASSERT_TRUE(unpacked.ok()) << unpacked.message();
    ASSERT_TRUE(fs::exists(unpacked.value() / "LOINCDB.TXT"));
    EXPECT_EQ(fs::file_size(unpacked.value() / "LOINCDB.TXT"), 4u);
    // The mask keeps just the read, write and search bits for other users, and none of them may be
    // set on the unpacked directory.
    EXPECT_EQ(fs::status(unpacked.value()).permissions() & fs::perms::others_all, fs::perms::none);
    fs::remove_all(unpacked.value().parent_path());

    EXPECT_FALSE(qzDataPack::fetch_data_pack("http://data.example.org/loinc.zip").ok()) << "plain http is refused";
    EXPECT_FALSE(qzDataPack::fetch_data_pack("ftp://data.example.org/loinc.zip").ok());
    fs::remove_all(dir);
}

}  // namespace
