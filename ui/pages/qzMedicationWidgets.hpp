#pragma once
// Medication in the window: the Medication page with its grid of the
// active patient's substance intakes, the intake editor, the drug
// catalogue's managers, editors and type-ahead fields, the drug-data
// sources and the printed medication list.
//
// The grid reads on the task runner and refills in place (one batch, rows
// and columns kept where they can be), so a change of grouping or filter
// or a change announced by the database shows no empty flash. Every store
// is a task: the editors keep their buttons disabled until the answer,
// and a store refused for a row changed at another workstation, a
// duplicate or a drug in use keeps the user's input and says why. Drug
// database programs that are waited for (a prescription, an import) run
// on a worker too. Files: the grid and page here and in
// qzMedicationWidgets.cpp, the intake editor in ...Intake.cpp, the
// catalogue in ...Catalogue.cpp, the drug data sources and printing in
// ...DrugDb.cpp.

#include "wxgBrandedDrugEAPnl.hpp"
#include "wxgConsumableSubstanceEAPnl.hpp"
#include "wxgCurrentMedicationEAPnl.hpp"
#include "wxgCurrentSubstancesPnl.hpp"

#include "qzDateTimeInput.hpp"
#include "qzDispatcher.hpp"
#include "qzDrugDataSources.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzMeasurementWidgets.hpp"
#include "qzMedication.hpp"
#include "qzPhraseWheel.hpp"
#include "qzPlugin.hpp"
#include "qzRegetMixin.hpp"
#include "qzTasks.hpp"

#include <wx/grid.h>
#include <wx/weakref.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qzMedicationWidgets {

using qzMedication::cIntakeRow;
using qzMedication::cSubstanceIntakeEntry;

// ---------------------------------------------------------------------------
// window-free logic of the grid

enum class eGrouping { episode, brand };

// The column labels of a grouping mode, "OK?" last with unapproved shown.
std::vector<std::string> grid_columns(eGrouping mode, bool show_unapproved);
// The order the clinical record is asked for.
std::string grid_order(eGrouping mode);

enum class eRowColour { normal, allergy, intolerance, inactive };
struct cGridRow {
    std::vector<std::string> cells;
    eRowColour colour = eRowColour::normal;
    bool operator==(const cGridRow&) const = default;
};
// The rows as the grid shows them: a group's name only in its first row,
// "⌀" for intakes without episode (or brand), the duration column, the
// approval mark; red / yellow for an active intake meeting an allergy /
// an intolerance, grey for one that is not known to be active.
std::vector<cGridRow> grid_rows(const std::vector<cIntakeRow>& rows, eGrouping mode, bool show_unapproved);
// "∞" long-term; the planned duration while not discontinued; else the
// discontinuation date.
std::string duration_cell(const cSubstanceIntakeEntry& intake);
// The row's tooltip (see Part of the grid in the header of the .cpp).
std::string row_tooltip(const cIntakeRow& row);
// Breaks at blanks so that no line passes `width` characters (longer words
// stand alone); existing line breaks are kept.
std::string wrap(const std::string& text, std::size_t width);

// ---------------------------------------------------------------------------
// type-ahead fields of the catalogue

class cATCPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cATCPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
// Data: the substance key.
class cSubstancePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cSubstancePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
// Data: the drug component key.
class cDrugComponentPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cDrugComponentPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
class cSubstancePreparationPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cSubstancePreparationPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
// Data: the drug key.
class cBrandedDrugPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cBrandedDrugPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
class cSubstanceSchedulePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cSubstanceSchedulePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// ---------------------------------------------------------------------------
// the grid and the page

class cCurrentSubstancesGrid : public wxGrid {
public:
    explicit cCurrentSubstancesGrid(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Setting any of these stores it and refills the grid.
    std::optional<std::int64_t> patient() const { return m_patient; }
    void set_patient(std::optional<std::int64_t> pk_patient);
    eGrouping grouping_mode() const { return m_grouping; }
    void set_grouping_mode(eGrouping mode);
    bool filter_show_unapproved() const { return m_show_unapproved; }
    void set_filter_show_unapproved(bool show);
    bool filter_show_inactive() const { return m_show_inactive; }
    void set_filter_show_inactive(bool show);

    // Reads the patient's intakes on the task runner and fills the grid
    // with them in place; none without patient.
    void repopulate_grid();
    void empty_grid();
    // A read is on its way.
    bool filling() const { return m_fill.pending(); }

    // Every cell selected singly, by row, by column or by block.
    std::set<std::pair<int, int>> get_selected_cells() const;
    std::vector<int> get_selected_rows() const;
    std::vector<cIntakeRow> get_selected_data() const;
    const std::vector<cIntakeRow>& shown() const { return m_rows; }
    std::string get_row_tooltip(int row) const;

    // The actions of the page's buttons.
    void add_substance();
    void edit_substance();
    void delete_substance();
    void create_allergy_from_substance();
    void show_info_on_entry();
    void show_renal_insufficiency_info();
    void check_interactions();
    void prescribe();
    void report_ADR();
    void print_medication_list();

private:
    void fill(std::vector<cIntakeRow> rows);
    void on_motion(wxMouseEvent& event);
    void on_double_click(wxGridEvent& event);
    // One selected row, else a status text (`refusal` for several) and none.
    std::optional<cIntakeRow> single_selection(qzI18N::cMsgid refusal) const;

    std::optional<std::int64_t> m_patient;
    eGrouping m_grouping = eGrouping::episode;
    bool m_show_unapproved = true;
    bool m_show_inactive = false;
    std::vector<cIntakeRow> m_rows;
    std::optional<int> m_tooltip_row;
    qzTasks::cLifetime m_lifetime;
    qzTasks::cLatest m_fill;  // last: its end drops a pending answer
};

class cCurrentSubstancesPnl : public wxGladeWidgets::wxgCurrentSubstancesPnl<cCurrentSubstancesGrid>,
                              public qzRegetMixin::cRegetOnPaintMixin,
                              public qzPlugin::cRepopulatable {
public:
    explicit cCurrentSubstancesPnl(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cCurrentSubstancesPnl() override;

    void repopulate_ui() override { cRegetOnPaintMixin::repopulate_ui(); }
    cCurrentSubstancesGrid& grid() { return *m_grid_substances; }

protected:
    bool _populate_with_data() override;

    void _on_episode_grouping_selected(wxCommandEvent& event) override;
    void _on_brand_grouping_selected(wxCommandEvent& event) override;
    void _on_show_inactive_checked(wxCommandEvent& event) override;
    void _on_show_unapproved_checked(wxCommandEvent& event) override;
    void _on_add_button_pressed(wxCommandEvent& event) override;
    void _on_edit_button_pressed(wxCommandEvent& event) override;
    void _on_delete_button_pressed(wxCommandEvent& event) override;
    void _on_allergy_button_pressed(wxCommandEvent& event) override;
    void _on_info_button_pressed(wxCommandEvent& event) override;
    void _on_kidneys_button_pressed(wxCommandEvent& event) override;
    void _on_interactions_button_pressed(wxCommandEvent& event) override;
    void _on_rx_button_pressed(wxCommandEvent& event) override;
    void _on_adr_button_pressed(wxCommandEvent& event) override;
    void _on_print_button_pressed(wxCommandEvent& event) override;
};

// ---------------------------------------------------------------------------
// the intake editor (qzMedicationWidgetsIntake.cpp)

class cSubstanceIntakeEAPnl
    : public wxGladeWidgets::wxgCurrentMedicationEAPnl<
          cDrugComponentPhraseWheel, cSubstancePhraseWheel, cSubstancePreparationPhraseWheel,
          qzDateTimeInput::cDateInputPhraseWheel, qzPhraseWheel::cPhraseWheel, cSubstanceSchedulePhraseWheel,
          qzEMRStructWidgets::cEpisodeSelectionPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskSaving {
public:
    // For the active patient; `substance`: the intake to edit, none for a
    // new one.
    explicit cSubstanceIntakeEAPnl(wxWindow* parent, std::optional<cSubstanceIntakeEntry> substance = std::nullopt);

    bool start_save(std::function<void(bool stored)> done) override;
    // Saves, then documents an allergy against the saved intake and shows
    // the allergy manager; `done(true)` once that is over.
    bool start_left_extra(std::function<void(bool end_dialog)> done) override;
    // Reads on their way (the allergy summary, a component's details).
    bool loading() const { return m_summary.pending() || m_details.pending(); }
    bool saving() const { return m_saving; }

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

    void _on_manage_brands_button_pressed(wxCommandEvent& event) override;
    void _on_manage_substances_button_pressed(wxCommandEvent& event) override;
    void _on_discontinued_as_planned_button_pressed(wxCommandEvent& event) override;
    void _on_chbox_long_term_checked(wxCommandEvent& event) override;

private:
    // What the fields say, for a store.
    qzMedication::cIntakeInput input() const;
    // Applies a successful store to the edit area.
    void stored(cSubstanceIntakeEntry intake);
    void on_component_lost_focus();
    void on_substance_lost_focus();
    void show_discontinuation_state();
    void load_allergy_summary();
    void show_ingredients(std::int64_t pk_brand);
    void set_long_term(bool long_term);

    std::optional<std::int64_t> m_pk_patient;
    std::optional<std::int64_t> m_encounter;
    bool m_saving = false;
    bool m_refreshed = false;  // a new-mode refresh ran; its check follows
    qzTasks::cLifetime m_lifetime;
    qzTasks::cLatest m_details;
    bool m_preparation_from_component = false;  // the preparation shown came with the picked component
    qzTasks::cLatest m_summary;  // last: their end drops a pending answer
};

// The allergy summary of the intake editor: state, confirmation, comment,
// then one line per allergy.
std::string allergy_summary(const qzAllergy::cAllergyOverview& overview);
// The discontinuation "Per plan" gives, none when it leaves it alone:
// start plus duration when both are stored and that lies in the past,
// else now unless the start lies in the future.
std::optional<qzDateTime::cDateTime> planned_discontinuation(const std::optional<qzDateTime::cDateTime>& started,
                                                             const std::optional<qzValue::cInterval>& duration,
                                                             const qzDateTime::cDateTime& now);

// The intake editor in the edit-area dialog; true when it ended with OK.
bool edit_intake_of_substance(wxWindow* parent, std::optional<cSubstanceIntakeEntry> substance = std::nullopt);
// Asks (edit first, delete, cancel) and deletes the intake; `done` runs
// afterwards with whether it was deleted.
void delete_substance_intake(wxWindow* parent, std::int64_t substance, std::function<void(bool)> done = {});
// Documents an allergy against the intake (see qzMedication), then shows
// the allergy manager; `done(false)` when the store failed (said why).
void turn_substance_intake_into_allergy(wxWindow* parent, cSubstanceIntakeEntry intake, std::int64_t encounter,
                                        std::function<void(bool)> done = {});

// ---------------------------------------------------------------------------
// the catalogue (qzMedicationWidgetsCatalogue.cpp)

class cConsumableSubstanceEAPnl
    : public wxGladeWidgets::wxgConsumableSubstanceEAPnl<qzMeasurementWidgets::cUnitPhraseWheel, cATCPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskSaving {
public:
    explicit cConsumableSubstanceEAPnl(wxWindow* parent,
                                       std::optional<qzMedication::cConsumableSubstance> substance = std::nullopt);
    bool start_save(std::function<void(bool stored)> done) override;

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

private:
    qzMedication::cSubstanceInput input() const;
    void stored(qzMedication::cConsumableSubstance substance);
    qzTasks::cLifetime m_lifetime;
};

class cBrandedDrugEAPnl
    : public wxGladeWidgets::wxgBrandedDrugEAPnl<cBrandedDrugPhraseWheel, cSubstancePreparationPhraseWheel,
                                                 cATCPhraseWheel, qzPhraseWheel::cPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskSaving {
public:
    explicit cBrandedDrugEAPnl(wxWindow* parent, std::optional<qzMedication::cBrandedDrug> drug = std::nullopt);
    bool start_save(std::function<void(bool stored)> done) override;
    // The components chosen with "Manage", none when unchanged.
    const std::optional<std::vector<qzMedication::cConsumableSubstance>>& chosen_components() const
    {
        return m_chosen;
    }

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;
    void _on_manage_components_button_pressed(wxCommandEvent& event) override;

private:
    qzMedication::cDrugInput input() const;
    void stored(qzMedication::cBrandedDrug drug);
    void show_components(const std::vector<std::string>& lines);

    std::optional<std::vector<qzMedication::cConsumableSubstance>> m_chosen;
    qzTasks::cLifetime m_lifetime;
    qzTasks::cLatest m_components;
};

void manage_consumable_substances(wxWindow* parent = nullptr);
void manage_drug_components(wxWindow* parent = nullptr);
void manage_branded_drugs(wxWindow* parent = nullptr, bool ignore_OK_button = false);
bool edit_consumable_substance(wxWindow* parent, std::optional<qzMedication::cConsumableSubstance> substance,
                               bool single_entry = false);
bool edit_branded_drug(wxWindow* parent, std::optional<qzMedication::cBrandedDrug> branded_drug,
                       bool single_entry = false);
// Picks the component substances of a drug (none: a new one) among `all`
// substances, `current` picked at first. Refused (false, none) for a drug
// taken by patients; (false, none) when cancelled; (true, picks) when
// confirmed, which needs at least one pick and no substance twice (said
// otherwise, the dialog stays). Changes nothing in the database: the drug's
// editor stores the picks with the drug.
std::pair<bool, std::optional<std::vector<qzMedication::cConsumableSubstance>>> manage_components_of_branded_drug(
    wxWindow* parent, const std::optional<qzMedication::cBrandedDrug>& brand,
    const std::vector<qzMedication::cConsumableSubstance>& all,
    const std::vector<qzMedication::cConsumableSubstance>& current);
// Whether the picks name at least one substance and none twice; else the
// text that says why.
std::optional<std::string> check_component_picks(const std::vector<qzMedication::cConsumableSubstance>& picks);
// Imports an ATC catalogue chosen as descriptor file, as database owner.
void update_atc_reference_data(wxWindow* parent = nullptr);

// ---------------------------------------------------------------------------
// drug-data sources and the printed list (qzMedicationWidgetsDrugDb.cpp)

using cSource = std::shared_ptr<qzDrugDataSources::cDrugDataSourceInterface>;

void configure_drug_data_source(wxWindow* parent = nullptr, std::function<void()> done = {});
// Hands the configured source to `use` on the GUI thread, asking for one
// when none is configured; none to `use` (never called) when the user chose
// none. Dropped when `parent` goes. The source is run through
// run_drug_database().
void get_drug_database(wxWindow* parent, std::function<void(cSource)> use);

// While it lives, the source has a patient object of its own thread: the
// patient of that key read there (none: no patient).
class cSourcePatient {
public:
    cSourcePatient(qzDrugDataSources::cDrugDataSourceInterface& source, std::optional<std::int64_t> pk_patient);
    ~cSourcePatient();
    cSourcePatient(const cSourcePatient&) = delete;
    cSourcePatient& operator=(const cSourcePatient&) = delete;

private:
    qzDrugDataSources::cDrugDataSourceInterface& m_source;
};
void report_drug_database_error(std::exception_ptr error);

// Runs `work(source)` on a worker, the patient of `pk_patient` read there
// for it: the program's files name the patient and their allergies, and
// the GUI's patient object stays on the GUI thread. `done` gets work's
// answer on the GUI thread; an error is reported in a box.
template <class Work, class Done>
void run_drug_database(const cSource& source, std::optional<std::int64_t> pk_patient, Work work, Done done,
                       qzTasks::cSubmitOptions options = {})
{
    qzTasks::submit(
        [source, pk_patient, work = std::move(work)]() mutable {
            const cSourcePatient patient(*source, pk_patient);
            return work(*source);
        },
        std::move(done), report_drug_database_error, std::move(options));
}
// Brings up the configured program without waiting for it.
void jump_to_drug_database();
// An error box: the source's program cannot be started, with the path
// configured for it, if any.
void tell_drug_database_not_started(const cSource& source);
// Offers the prescribed drugs not yet on the patient's list and adds the
// chosen ones (checked against the catalogue, in one unit).
void update_substance_intake_list_from_prescription(wxWindow* parent,
                                                    const std::vector<qzMedication::cBrandedDrug>& prescribed_drugs,
                                                    std::int64_t pk_patient, std::int64_t encounter);
// Lets the user choose the LaTeX template of the medication list and
// stores its key (not its name, which may contain anything); `done` gets
// the template's key, none when nothing, or a template of another engine,
// was chosen (then nothing is stored).
void configure_medication_list_template(wxWindow* parent = nullptr,
                                        std::function<void(std::optional<std::int64_t>)> done = {});
// Prints the active patient's medication list on a worker; `done` gets
// the success.
void print_medication_list(wxWindow* parent = nullptr, std::function<void(bool)> done = {});

}  // namespace qzMedicationWidgets
