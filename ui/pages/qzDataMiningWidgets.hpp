#pragma once
// The report generator page and the patient listing pieces it and the
// appointments page share: a report list whose double-clicked row
// activates the patient named in one of its cells, and a panel of a
// message, such a list and five configurable buttons.
//
// A report runs on the task runner, read-only, as one statement with a
// statement timeout (qzDataMining::run_report); the person behind a row is
// looked up there too. GUI thread only.

#include "wxgDataMiningPnl.hpp"
#include "wxgPatientListingPnl.hpp"

#include "qzDataMining.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzPhraseWheel.hpp"
#include "qzPlugin.hpp"
#include "qzTasks.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qzDataMiningWidgets {

// Each row's data: its cells.
using cListingRow = std::vector<qzValue::cValue>;
// Where a row names its patient: none, a cell position or a column name.
using cPatientKey = std::variant<std::monostate, std::size_t, std::string>;

// What a listing cell stands for: a person's key (a whole number) or a
// search text.
using cPersonRef = std::variant<std::int64_t, std::string>;
cPersonRef person_ref(const qzValue::cValue& cell);

class cPatientListingCtrl : public qzListWidgets::cReportListCtrl {
public:
    cPatientListingCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize, long style = wxLC_REPORT);

    void set_patient_key(cPatientKey key) { m_patient_key = std::move(key); }
    const cPatientKey& patient_key() const { return m_patient_key; }
    // Activates the patient of the selected row (what a double-click does).
    void activate_selected();
    // A look-up of the person, or their activation, is on its way.
    bool busy() const { return m_find.pending() || m_activation.pending(); }

private:
    cPatientKey m_patient_key;
    qzTasks::cLatest m_find;
    qzTasks::cLatest m_activation;  // last: their end drops what is on its way
};

struct cListingButton {
    std::string label;  // blank: the button stays disabled and unlabelled
    std::string tooltip;
};

class cPatientListingPnl : public wxGladeWidgets::wxgPatientListingPnl<cPatientListingCtrl> {
public:
    cPatientListingPnl(wxWindow* parent, wxWindowID id = wxID_ANY, std::optional<std::string> message = std::nullopt,
                       const std::vector<cListingButton>& button_defs = {});

    cPatientListingCtrl& list() { return *m_LCTRL_items; }
    wxButton* button(int n) const { return m_BTN[n - 1]; }
    void set_message(const std::string& message);

protected:
    // The buttons' meaning is the subclass's.
    virtual void _on_BTN_pressed(int /*n*/) {}
};

class cDataMiningPnl : public wxGladeWidgets::wxgDataMiningPnl<qzPhraseWheel::cPhraseWheel, cPatientListingCtrl>,
                       public qzGuiHelpers::cFileDropReceiver {
public:
    explicit cDataMiningPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    void run();
    void clear();
    void save();
    void remove();
    void visualize();
    void contribute();
    // Appends the first file's lines to the command (text files of at most
    // 2000 bytes).
    void add_filenames(const std::vector<std::string>& filenames) override;

    // The statement timeout of the next runs.
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    bool busy() const { return m_run.pending() || m_write.pending(); }
    const std::optional<qzDataMining::cReportResult>& last_result() const { return m_result; }

private:
    void show_error(const std::exception_ptr& error, const std::string& statement);
    void show_result(qzDataMining::cReportResult result);
    void update_buttons();

    std::chrono::milliseconds m_timeout = std::chrono::seconds(60);
    std::optional<qzDataMining::cReportResult> m_result;  // the last successful run, for plotting
    qzTasks::cLatest m_write;
    qzTasks::cLatest m_run;  // last: its end drops a pending answer
};

}  // namespace qzDataMiningWidgets

class qzDataMiningPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzDataMiningPlugin";
    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return true; }
};
