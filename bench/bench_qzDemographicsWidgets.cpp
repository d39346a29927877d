// Costs of the Demographics page on a person with 20 addresses, 20
// communication channels, 10 names, 10 external identifiers, an emergency
// contact and a primary doctor, and of registering a person with every
// field of the new-person editor, in this run's copy of the benchmark data
// (qzBenchData.hpp: 100,000 persons). Needs a server (QZ_TEST_DB_ENV, as for
// the clinical-record benchmarks) and a display:
//
//   bash server/testdb.sh start --env-file /tmp/qz-bench.env
//   QZ_TEST_DB_ENV=/tmp/qz-bench.env xvfb-run -a -s "-screen 0 1280x1024x24"
//       build-bench/bench/bench_qzDemographicsWidgets [--benchmark_filter=...]
//   bash server/testdb.sh stop --env-file /tmp/qz-bench.env
//
//   BM_page_until_shown        the page shown with stale data (what the
//                              notebook does when display_widget raises it)
//                              until the four lists hold every row, the
//                              social network is read and the GUI thread is
//                              idle again
//   BM_page_reads              the page's reads alone, on the calling thread
//                              (what the workers do), beside the same
//                              statements over bare libpq, every value
//                              decoded by its column's type
//   BM_register_until_closed   Save of the filled editor until the stored
//                              person is read back, the dialog has closed
//                              and the GUI thread is idle
//   BM_register_writes         the save's work alone (the registration's one
//                              unit and the read-back, on the worker's fresh
//                              read-write connection), beside the same
//                              statements in one transaction over bare libpq
//                              on one long-open connection
// The GUI ones give the counter median_ms, the paired ones qz_ms, sql_ms and
// ratio (medians). Targets (medians): page shown under 100 ms, a
// registration closed under 100 ms.

#include "qzBenchGui.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDemographicsWidgetsNames.hpp"
#include "qzDemographicsWidgetsNewPerson.hpp"
#include "qzDemographicsWidgetsNotebook.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPerson.hpp"
#include "qzPersonContactWidgets.hpp"
#include "qzPersonRegistration.hpp"
#include "qzPersonStaff.hpp"
#include "qzTools.hpp"

#include <wx/textctrl.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using qzBench::clock_type;
using qzBench::exec_value;
using qzBench::gui_idle;
using qzBench::ms_since;
using qzBench::pump_until;
using qzBench::report_median;
using qzValue::cValue;

constexpr long k_addresses = 20, k_channels = 20, k_names = 10, k_ids = 10;

// A record's select with a condition of libpq's own ($1, not the
// client's named placeholders).
std::string raw_select(const std::string& select, const std::string& where) { return select + " " + where; }

// One statement over bare libpq, its rows decoded; the first field of the
// first row (empty for none).
std::string raw_rows(PGconn* c, const std::string& sql, const std::vector<std::optional<std::string>>& params)
{
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    qzPG2::cPGresultHandle r(
        PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
    benchmark::DoNotOptimize(qzBench::plain_values(r.get()).size());
    return PQntuples(r.get()) > 0 ? std::string(PQgetvalue(r.get(), 0, 0)) : std::string();
}

qzDateTime::cDateTime noon_of(int y, unsigned m, unsigned d)
{
    return qzDateTime::cDateTime::from_local(
        qzDateTime::make_local(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d), std::chrono::hours(12)),
        std::chrono::seconds(0));
}

struct cFixture {
    const qzBench::cBenchData& data;
    qzBench::cOwnerConn owner;
    qzBench::cOwnerConn raw;  // the practice account, as the client logs in
    std::int64_t person = 0, contact = 0, id_type = 0;
    std::optional<std::int64_t> provider;
    qzDemographicsWidgets::cNotebookedPatEditionPanel* page = nullptr;
    wxFrame* frame = nullptr;

    cFixture() : data(qzBench::use_bench_database()), owner(data.connect()), raw(data.connect("QZ_TEST_DB_"))
    {
        qzDateTime::init();
        PGconn* c = owner.get();
        contact = data.unique_person;
        const std::string staff = exec_value(c, "SELECT min(pk) FROM dem.staff");
        if (!staff.empty()) provider = std::stoll(staff);
        const std::string pat = exec_value(
            c, "INSERT INTO dem.identity (gender, dob, title, comment, emergency_contact, fk_emergency_contact, "
               "fk_primary_provider) VALUES ('f', '1970-02-03 12:00+00', 'Dr.', 'many contacts', 'call the sister', " +
                   std::to_string(contact) + ", " + (staff.empty() ? std::string("NULL") : staff) + ") RETURNING pk");
        person = std::stoll(pat);
        // Nine earlier names, the tenth the active one.
        exec_value(c, "INSERT INTO dem.names (id_identity, firstnames, lastnames, active, comment) "
                      "SELECT " + pat + ", 'Vera', 'Vielnamig-' || g, g = 10, 'name ' || g "
                      "FROM generate_series(1, 10) g ORDER BY g");
        exec_value(c, "INSERT INTO dem.lnk_person_org_address (id_identity, id_address, id_type) "
                      "SELECT " + pat + ", dem.create_address(g::text, 'Vielweg', '04109', 'Leipzig', 'SN', 'DE', "
                      "NULL), (SELECT id FROM dem.address_type WHERE name = CASE WHEN g % 2 = 0 THEN 'home' "
                      "ELSE 'work' END) FROM generate_series(1, 20) g");
        exec_value(c, "INSERT INTO dem.lnk_identity2comm (fk_identity, url, fk_type, is_confidential) "
                      "SELECT " + pat + ", CASE WHEN g % 2 = 0 THEN 'vera' || g || '@example.org' "
                      "ELSE '0341 5000' || g END, dem.create_comm_type(CASE WHEN g % 2 = 0 THEN 'email' "
                      "ELSE 'homephone' END), g % 5 = 0 FROM generate_series(1, 20) g");
        exec_value(c, "INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin, comment) "
                      "SELECT " + pat + ", 'V-' || g, dem.add_external_id_type('bench id ' || g % 4, "
                      "'issuer ' || g % 3), CASE WHEN g % 2 = 0 THEN 'card' END FROM generate_series(1, 10) g");
        id_type = std::stoll(exec_value(c, "SELECT dem.add_external_id_type('insurance number', 'AOK')"));
        exec_value(c, "ANALYZE");

        // As the client's start-up does: the registration's hook runs from there.
        qzTools::mkdir(qzTools::qzPaths().home_dir() / ".quorel" / "scripts");
        qzPG2::prepare_rw_connections(true);
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        std::tie(page) = qzBench::show_pages<qzDemographicsWidgets::cNotebookedPatEditionPanel>("demographics",
                                                                                                 wxSize(1200, 850));
        frame = dynamic_cast<wxFrame*>(page->GetParent());
        qzPerson::set_active_patient(qzPerson::cPatient::load_shared(person));
        pump_until([this] { return shown(); });
    }

    qzDemographicsWidgets::cPersonDemographicsEditorNb& nb() { return *page->notebook(); }

    template <class P>
    static bool settled(P* list, long rows)
    {
        return !list->refresh_running() && !list->delete_running() && list->list().GetItemCount() == rows;
    }
    bool lists_hold(long addresses, long channels, long names, long ids)
    {
        return settled(nb().m_PNL_contacts->m_PNL_addresses, addresses) &&
               settled(nb().m_PNL_contacts->m_PNL_comms, channels) &&
               settled(nb().m_PNL_identity->m_PNL_names, names) && settled(nb().m_PNL_identity->m_PNL_ids, ids);
    }
    // The person's every row listed, the social network read, nothing left.
    bool shown()
    {
        page->repopulate_ui();
        return !page->data_stale() && lists_hold(k_addresses, k_channels, k_names, k_ids) &&
               !nb().m_PNL_social->busy() && gui_idle();
    }
    // The page as the previous patient left it: empty.
    bool emptied()
    {
        nb().set_identity(std::nullopt);
        nb().refresh();
        return pump_until([this] { return lists_hold(0, 0, 0, 0) && !nb().m_PNL_social->busy() && gui_idle(); });
    }
};

cFixture& fixture()
{
    static cFixture f;
    return f;
}

void BM_page_until_shown(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        const bool empty = f.emptied();
        state.ResumeTiming();
        if (!empty) {
            state.SkipWithError("the page was not emptied within 10 s");
            break;
        }
        const auto t0 = clock_type::now();
        // What the notebook does when display_widget raises a page whose
        // data went stale: the refill on raising it.
        f.page->_schedule_data_reget();
        f.page->repopulate_ui();
        if (!pump_until([&] { return f.shown(); })) {
            state.SkipWithError("the page was not filled within 10 s");
            break;
        }
        const double took = ms_since(t0);
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    report_median(state, ms);
}
BENCHMARK(BM_page_until_shown)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// The reads of the four lists and of the social network: the person's
// addresses, channels, names and identifiers, the emergency contact with
// her channels, the primary doctor.
void qz_page_reads(cFixture& f)
{
    auto person = qzPerson::cIdentity::load_existing(f.person);
    benchmark::DoNotOptimize(person.get_addresses().size());
    benchmark::DoNotOptimize(person.get_comm_channels().size());
    benchmark::DoNotOptimize(person.get_names().size());
    benchmark::DoNotOptimize(person.get_external_ids().size());
    benchmark::DoNotOptimize(qzDemographicsWidgets::read_social_network(person).provider_label.size());
}

void raw_page_reads(cFixture& f)
{
    PGconn* c = f.raw.get();
    const std::string pat = std::to_string(f.person), contact = std::to_string(f.contact);
    raw_rows(c, raw_select(qzPerson::cIdentity::statements().select, "WHERE pk_identity = $1"), {pat});
    raw_rows(c, raw_select(qzDemographicRecord::cPatientAddress::statements().select,
                           "WHERE pk_identity = $1 ORDER BY pk_lnk_person_org_address"),
             {pat});
    raw_rows(c, raw_select(qzDemographicRecord::cCommChannel::statements().select,
                           "WHERE pk_identity = $1 ORDER BY pk_lnk_identity2comm"),
             {pat});
    raw_rows(c, raw_select(qzPerson::cPersonName::statements().select, "WHERE pk_identity = $1 ORDER BY pk_name"),
             {pat});
    raw_rows(c, raw_select(qzPerson::cExternalId::statements().select, "WHERE pk_identity = $1 ORDER BY pk_id"),
             {pat});
    raw_rows(c, raw_select(qzPerson::cIdentity::statements().select, "WHERE pk_identity = $1"), {contact});
    raw_rows(c, raw_select(qzDemographicRecord::cCommChannel::statements().select,
                           "WHERE pk_identity = $1 ORDER BY pk_lnk_identity2comm"),
             {contact});
    if (f.provider)
        raw_rows(c, raw_select(qzPerson::cStaff::statements().select, "WHERE pk_staff = $1"),
                 {std::to_string(*f.provider)});
}

void BM_page_reads(benchmark::State& state)
{
    auto& f = fixture();
    qzBench::paired_rounds(state, [&] { qz_page_reads(f); }, [&] { raw_page_reads(f); });
}
BENCHMARK(BM_page_reads)->Unit(benchmark::kMillisecond)->Iterations(30);

// The editor in its dialog, shown without a modal loop as the tests do, its
// look-ups answered, every field filled.
struct cOpenEditor {
    qzDemographicsWidgets::cNewPatientEAPnl* area = nullptr;
    qzEditAreaTasks::cTaskEditAreaDlg2* dlg = nullptr;

    cOpenEditor(cFixture& f, int round)
    {
        area = new qzDemographicsWidgets::cNewPatientEAPnl(f.frame, wxID_ANY, qzDemographicsWidgets::cNewPersonDefaults{});
        dlg = new qzEditAreaTasks::cTaskEditAreaDlg2(f.frame, area, {.title = "Adding new person", .single_entry = true});
        dlg->Show();
        pump_until([&] { return !area->lookups_pending() && gui_idle(); });
        area->m_PRW_lastname->SetText("Weber");
        area->m_PRW_firstnames->SetText("Anna Maria");
        area->m_PRW_dob->set_date(noon_of(1980, 5, 1));
        area->m_TCTRL_tob->ChangeValue("7:30");
        area->m_PRW_gender->SetData(cValue("f"));
        area->m_PRW_nickname->SetText("Ann");
        area->m_PRW_title->SetText("Dr.");
        area->m_PRW_zip->SetText("04109");
        area->m_PRW_street->SetText("Neuweg");
        area->m_TCTRL_number->ChangeValue(std::to_string(round + 1));
        area->m_PRW_urb->SetText("Leipzig");
        area->m_PRW_region->SetText("Sachsen", {.data = cValue("SN"), .suppress_smarts = true});
        area->m_PRW_country->SetText("Germany", {.data = cValue("DE"), .suppress_smarts = true});
        area->m_TCTRL_phone->ChangeValue("0341 987654");
        area->m_PRW_external_id_type->SetText("insurance number (AOK)",
                                              {.data = cValue(f.id_type), .suppress_smarts = true});
        area->m_TCTRL_external_id_value->ChangeValue("A" + std::to_string(100000 + round));
        area->m_PRW_occupation->SetText("teacher");
        area->m_TCTRL_comment->ChangeValue("moved here in 2020");
        pump_until([&] { return !area->lookups_pending() && gui_idle(); });
        qzPG2::wait_for_prepared_rw_connection(std::chrono::seconds(10));
    }
    ~cOpenEditor()
    {
        dlg->Destroy();
        pump_until(gui_idle);
    }
    cOpenEditor(const cOpenEditor&) = delete;
    cOpenEditor& operator=(const cOpenEditor&) = delete;

    bool closed() const { return !dlg->saving() && !dlg->IsShown() && gui_idle(); }
};

void BM_register_until_closed(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<double> ms;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cOpenEditor editor(f, round++);
        auto* save = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("_BTN_save", editor.dlg));
        state.ResumeTiming();
        if (save == nullptr) {
            state.SkipWithError("the dialog has no Save button");
            break;
        }
        const auto t0 = clock_type::now();
        qzBench::click(save);
        if (!pump_until([&] { return editor.closed(); })) {
            state.SkipWithError("the dialog did not close within 10 s");
            break;
        }
        const double took = ms_since(t0);
        state.PauseTiming();
        const bool stored = editor.area->new_person() != nullptr;
        state.ResumeTiming();
        if (!stored) {
            state.SkipWithError("the dialog closed without a registered person");
            break;
        }
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    report_median(state, ms);
}
BENCHMARK(BM_register_until_closed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

qzPersonRegistration::cRegistration registration_of(const cFixture& f, int round)
{
    return {.gender = "f",
            .dob = noon_of(1980, 5, 1),
            .tob = "07:30:00",
            .lastnames = "Weber",
            .firstnames = "Anna Maria",
            .title = "Dr.",
            .nickname = "Ann",
            .comment = "moved here in 2020",
            .address = qzPersonRegistration::cAddressFields{.number = std::to_string(round + 1),
                                                            .street = "Rohweg",
                                                            .postcode = "04109",
                                                            .urb = "Leipzig",
                                                            .region_code = "SN",
                                                            .country_code = "DE"},
            .phone = "0341 987654",
            .pk_external_id_type = f.id_type,
            .external_id = "B" + std::to_string(100000 + round),
            .occupation = "teacher"};
}

// The registration's statements in one transaction on one connection, and
// the read-back of the person, over bare libpq.
void raw_register(cFixture& f, const qzPersonRegistration::cRegistration& r)
{
    PGconn* c = f.raw.get();
    raw_rows(c, "BEGIN ISOLATION LEVEL READ COMMITTED", {});
    const std::string pk = raw_rows(c,
                                    "INSERT INTO dem.identity (gender, dob, tob, title) "
                                    "VALUES ($1, $2::timestamptz, $3::time, $4) RETURNING pk",
                                    {r.gender, "1980-05-01 12:00:00", r.tob, r.title});
    raw_rows(c,
             "INSERT INTO dem.names (id_identity, lastnames, firstnames, preferred, comment) "
             "VALUES ($1, $2, $3, $4, $5)",
             {pk, r.lastnames, r.firstnames, r.nickname, r.comment});
    const auto& a = *r.address;
    raw_rows(c, "SAVEPOINT address", {});
    raw_rows(c,
             "INSERT INTO dem.lnk_person_org_address (id_identity, id_address) "
             "SELECT $1, dem.create_address($2, $3, $4, $5, $6, $7, NULL)",
             {pk, a.number, a.street, a.postcode, a.urb, a.region_code, a.country_code});
    raw_rows(c, "RELEASE SAVEPOINT address", {});
    raw_rows(c,
             "INSERT INTO dem.lnk_identity2comm (fk_identity, url, is_confidential, fk_type) "
             "VALUES ($1, $2, false, dem.create_comm_type('homephone'))",
             {pk, r.phone});
    raw_rows(c, "INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin) VALUES ($1, $2, $3)",
             {pk, r.external_id, std::to_string(*r.pk_external_id_type)});
    raw_rows(c,
             "INSERT INTO dem.lnk_job2person (fk_identity, fk_occupation) VALUES ($1, dem.create_occupation($2))",
             {pk, r.occupation});
    raw_rows(c, "COMMIT", {});
    raw_rows(c, raw_select(qzPerson::cIdentity::statements().select, "WHERE pk_identity = ANY($1::int[])"),
             {"{" + pk + "}"});
}

void BM_register_writes(benchmark::State& state)
{
    auto& f = fixture();
    int round = 1000;
    qzBench::paired_rounds(
        state,
        [&] {
            const auto stored = qzPersonRegistration::register_person(registration_of(f, round++));
            benchmark::DoNotOptimize(qzPerson::get_persons_from_pks({stored.pk_identity}).size());
        },
        [&] { raw_register(f, registration_of(f, round++)); },
        // A user registers at a user's pace: the write's prepared connection
        // stands ready, as it does when the dialog is filled in.
        [] { qzPG2::wait_for_prepared_rw_connection(std::chrono::seconds(10)); });
}
BENCHMARK(BM_register_writes)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) { return qzBench::run_gui_benchmarks(argc, argv); }
