// Costs of the document pages on a patient with 500 documents of 1,500
// parts. Needs a server (QZ_TEST_DB_ENV, as for the clinical-record
// benchmarks) and a display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/bench_qzDocumentWidgets
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_documents_page_until_idle  the Documents page shown (what raising it
//                                 does) until its tree is filled and the GUI
//                                 thread is idle again
//   BM_document_tree_read         the tree's read alone, on the calling
//                                 thread (what the worker does)
//   BM_attach_20mb_scan_until_stored
//                                 "Save" on the Attach documents page with
//                                 one 20 MB part until it is stored and the
//                                 page empty again
//   BM_one_bytea_insert_20mb      the same bytes in one bytea insert on
//                                 bare libpq
// Each gives the counter median_ms. Targets (medians): page under 150 ms,
// attaching under twice the bare insert.

#include "qzBenchGui.hpp"

#include "qzDocuments.hpp"
#include "qzDocumentWidgetsScan.hpp"
#include "qzDocumentWidgetsTree.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzPersonStaff.hpp"
#include "qzTools.hpp"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/modalhook.h>
#include <wx/textctrl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using qzBench::clock_type;
namespace fs = std::filesystem;
using qzBench::exec_value;
using qzBench::gui_idle;
using qzBench::ms_since;
using qzBench::report_median;

// A 20 MB part stored on a loaded machine may take long.
bool pump_until(const std::function<bool()>& done) { return qzBench::pump_until(done, std::chrono::seconds(30)); }

// Whatever dialog the save might show is answered at once.
class cAnswerAll : public wxModalDialogHook {
public:
    // The hook works for as long as this object lives: it is registered here and removed in the
    // destructor, so one member in the fixture covers the whole run.
    cAnswerAll() { Register(); }
    ~cAnswerAll() override { Unregister(); }

protected:
    // wxWidgets shows a dialog only if this returns wxID_NONE. With any other value ShowModal()
    // returns that value at once, so a save never waits for a user.
    int Enter(wxDialog*) override { return wxID_OK; }
    void Exit(wxDialog*) override {}
};

// Shared by the benchmarks below and costly to make: it fills the database, sets provider and
// patient, writes the scan file and opens both pages.
struct cFixture : qzBench::cLongRecord {
    qzDocumentWidgets::cSelectablySortedDocTreePnl* docs = nullptr;
    qzDocumentWidgets::cScanIdxDocsPnl* attach = nullptr;
    fs::path scan;
    std::string episode;
    // As a member it is registered before the constructor's body runs, so dialogs raised while the
    // pages are made are answered too.
    cAnswerAll answers;

    cFixture()
    {
        PGconn* c = owner.get();
        const std::string pat = std::to_string(patient);
        // The logged-in account is a staff member, who reviews.
        const auto env = qzBench::read_env_file();
        const auto staff_identity = exec_value(c, "INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
        exec_value(c, "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES (" + staff_identity +
                          ", 'Bench', 'Doctor')");
        // DO UPDATE, not DO NOTHING, because RETURNING gives no row for a skipped insert. If the
        // account already has a staff row, its pk comes back and the row keeps its old identity.
        const auto staff = exec_value(c, "INSERT INTO dem.staff (fk_identity, db_user, short_alias) VALUES (" +
                                             staff_identity + ", '" + env.at("QZ_TEST_DB_USER") + "', 'BD" + pat +
                                             "') ON CONFLICT (db_user) DO UPDATE SET short_alias = EXCLUDED.short_alias "
                                             "RETURNING pk");
        // 500 documents of four types over the encounters and episodes,
        // three parts of 2 kB each.
        exec_value(c, "INSERT INTO blobs.doc_med (fk_type, fk_encounter, fk_episode, clin_when, comment) "
                      "SELECT 1 + g % 4, e.pk, ep.pk, e.started, 'document ' || g "
                      "FROM generate_series(1, 500) g "
                      "JOIN (SELECT pk, started, row_number() OVER (ORDER BY pk) AS r FROM clin.encounter "
                      "      WHERE fk_patient = " + pat + ") e ON e.r = 1 + g % 300 "
                      "JOIN (SELECT ep.pk, row_number() OVER (ORDER BY ep.pk) AS r FROM clin.episode ep "
                      "      JOIN clin.encounter x ON x.pk = ep.fk_encounter WHERE x.fk_patient = " + pat + ") ep "
                      "  ON ep.r = 1 + g % " + std::to_string(episodes.size()));
        // The cross join gives each document of the patient parts 1 to 3, so 500 documents make
        // 1,500 rows. The staff member from above is the intended reviewer.
        exec_value(c, "INSERT INTO blobs.doc_obj (fk_doc, seq_idx, fk_intended_reviewer, filename, data) "
                      "SELECT d.pk, n, " + staff + ", 'page' || n || '.txt', convert_to(repeat('x', 2048), 'UTF8') "
                      "FROM blobs.doc_med d JOIN clin.encounter e ON e.pk = d.fk_encounter "
                      "CROSS JOIN generate_series(1, 3) n WHERE e.fk_patient = " + pat);
        // Refreshes the planner's statistics after the bulk inserts, so that the timed queries are
        // not planned on outdated row counts.
        exec_value(c, "ANALYZE");
        episode = first_episode();

        qzPerson::qzCurrentProvider login{qzPerson::cStaff::load_existing(std::stoll(staff))};
        qzPG2::prepare_rw_connections(true);
        qzPerson::set_active_patient(qzPerson::cPatient::load_shared(patient));

        // A 20 MB scan that does not compress.
        scan = qzTools::process_tmp_dir() / "bench-scan.png";
        // The fixed seed gives the same bytes on every run, which keeps the runs comparable.
        std::mt19937 random(7);
        std::string bytes(20 * 1024 * 1024, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a page or benchmark reads it.
        std::ofstream(scan, std::ios::binary) << bytes;

        std::tie(docs, attach) =
            qzBench::show_pages<qzDocumentWidgets::cSelectablySortedDocTreePnl, qzDocumentWidgets::cScanIdxDocsPnl>(
                "documents", wxSize(1000, 740));
        // Lets the work set off by opening the pages run out, so that it does not fall into the
        // first measurement.
        pump_until(gui_idle);
    }
    // The idle check comes on top of the tree's own two flags, because events may still be waiting
    // when the data is in.
    bool tree_filled() { return !docs->tree().data_stale() && !docs->tree().filling() && gui_idle(); }
};

cFixture& fixture()
{
    // Made on the first call, from inside a benchmark and ahead of its timed loop. A static at
    // namespace scope would be built before main() and so before there is a GUI.
    static cFixture f;
    return f;
}

void BM_documents_page_until_idle(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    for (auto _ : state) {
        // Asks for a new read in each round; otherwise later rounds could find the tree already
        // filled. Events this causes are run before the clock starts.
        f.docs->tree()._schedule_data_reget();
        pump_until(gui_idle);
        const auto t0 = clock_type::now();
        f.docs->repopulate_ui();
        if (!pump_until([&] { return f.tree_filled(); })) {
            state.SkipWithError("the tree was not filled within 30 s");
            break;
        }
        const double took = ms_since(t0);
        ms.push_back(took);
        // The library expects seconds: 120 ms is passed as 0.12. The count check below lies
        // outside the measured span.
        state.SetIterationTime(took / 1000.0);
        // Guards against a good time for an incomplete tree. SkipWithError does not leave the loop
        // by itself, hence the break.
        if (f.docs->tree().documents().size() != 500) {
            state.SkipWithError("the tree does not show the 500 documents");
            break;
        }
    }
    report_median(state, ms);
}
BENCHMARK(BM_documents_page_until_idle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_document_tree_read(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        auto docs = qzDocuments::get_documents_with_parts(f.patient);
        // Taken before the documents are freed, so the median covers the read alone, while the
        // library's own time includes the freeing.
        ms.push_back(ms_since(t0));
        benchmark::DoNotOptimize(docs);
    }
    report_median(state, ms);
}
BENCHMARK(BM_document_tree_read)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_attach_20mb_scan_until_stored(benchmark::State& state)
{
    auto& f = fixture();
    // The controls are found by window name within the attach page, so these strings must match
    // the names given there.
    auto* save = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("_BTN_save", f.attach));
    auto* pages = dynamic_cast<wxListBox*>(wxWindow::FindWindowByName("_LBOX_doc_pages", f.attach));
    std::vector<double> ms;
    for (auto _ : state) {
        // A successful save empties the page, so the form is filled anew in each round, outside
        // the measured time.
        state.PauseTiming();
        f.attach->add_filenames({f.scan.string()});
        dynamic_cast<qzEMRStructWidgets::cEpisodeSelectionPhraseWheel*>(
            wxWindow::FindWindowByName("_PhWheel_episode", f.attach))
            ->SetText("problem 1", {.data = qzValue::cValue(std::stoll(f.episode))});
        dynamic_cast<qzDocumentWidgets::cDocumentTypeSelectionPhraseWheel*>(
            wxWindow::FindWindowByName("_PhWheel_doc_type", f.attach))
            ->SetText("scan", {.suppress_smarts = true});
        dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("_TBOX_description", f.attach))->SetValue("bench scan");
        pump_until(gui_idle);
        // Waits up to 10 seconds for a prepared connection, so that the save is not charged for
        // connecting.
        qzPG2::wait_for_prepared_rw_connection(std::chrono::seconds(10));
        state.ResumeTiming();

        const auto t0 = clock_type::now();
        qzBench::click(save);
        // Just after the click the page may not be busy yet, but the list still holds the part.
        // Requiring an empty list keeps the wait from ending too early.
        if (!pump_until([&] { return !f.attach->busy() && pages->GetCount() == 0 && gui_idle(); })) {
            state.SkipWithError("the scan was not stored within 30 s");
            break;
        }
        ms.push_back(ms_since(t0));
    }
    report_median(state, ms);
}
BENCHMARK(BM_attach_20mb_scan_until_stored)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_one_bytea_insert_20mb(benchmark::State& state)
{
    auto& f = fixture();
    std::ifstream in(f.scan, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string doc = exec_value(f.owner.get(), "SELECT max(pk) FROM blobs.doc_med");
    std::vector<double> ms;
    // Incremented before use, so the first part gets 101, clear of the numbers 1 to 3 the fixture
    // gave out.
    int seq = 100;
    for (auto _ : state) {
        const std::string seq_text = std::to_string(++seq);
        const char* values[] = {doc.c_str(), seq_text.c_str(), bytes.data()};
        // libpq ignores the length of text parameters, which end at their zero byte. The binary
        // one needs its length, as random data contains zero bytes.
        const int lengths[] = {0, 0, static_cast<int>(bytes.size())};
        // Format 1 sends the bytes raw. As hex text they would double to about 40 MB and the
        // baseline would include the conversion.
        const int formats[] = {0, 0, 1};
        const auto t0 = clock_type::now();
        PGresult* r = PQexecParams(f.owner.get(),
                                   "INSERT INTO blobs.doc_obj (fk_doc, seq_idx, data) VALUES ($1, $2, $3::bytea)", 3,
                                   nullptr, values, lengths, formats, 0);
        ms.push_back(ms_since(t0));
        // The status must be read before PQclear frees the result. The error message below belongs
        // to the connection and outlives it.
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) {
            state.SkipWithError(PQerrorMessage(f.owner.get()));
            break;
        }
    }
    report_median(state, ms);
}
BENCHMARK(BM_one_bytea_insert_20mb)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv)
{
    // The callback releases the lock on the current patient, whom the fixture made active.
    return qzBench::run_gui_benchmarks(argc, argv, [] { qzPerson::qzCurrentPatient().force_unlock(); });
}
