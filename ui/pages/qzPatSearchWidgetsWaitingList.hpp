#pragma once
// The practice's waiting list: the page that shows and moves the entries,
// the editor of one entry and the zone type-ahead field.
//
// Every workstation shows the same list. The page never refills itself
// after its own changes: the database announces every change of the list,
// from whichever workstation, with "waiting_list_generic_mod_db"; that marks
// the page stale and it refills at its next paint, reading on the task
// runner. The writes are one short transaction each: the page's (remove,
// move) run on the task runner one at a time, the editor's (add, change)
// when its Save is pressed.

#include "qzPatSearchWidgets.hpp"

#include "wxgWaitingListEntryEditAreaPnl.hpp"
#include "wxgWaitingListPnl.hpp"

#include "qzDateTime.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzListWidgets.hpp"
#include "qzPG2Rows.hpp"
#include "qzPhraseWheel.hpp"
#include "qzPlugin.hpp"
#include "qzRegetMixin.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzPatSearchWidgets {

// ---------------------------------------------------------------------------
// window-free logic

// One row of clin.v_waiting_list, as the page and the editor use it.
struct cWaitingListItem {
    std::int64_t pk_waiting_list = 0;
    std::int64_t pk_identity = 0;
    std::int64_t list_position = 0;
    std::optional<std::string> zone{};
    int urgency = 0;
    std::optional<std::string> comment{};
    std::string waiting_time_formatted{};
    std::optional<std::string> lastnames{};
    std::optional<std::string> firstnames{};
    std::optional<std::string> l10n_gender{};
    std::optional<qzDateTime::cDateTime> dob{};
};

cWaitingListItem waiting_list_item(const qzSurgery::cWaitingListRow& row);
// The whole list in list order. Reads the database: call it on a worker.
std::vector<cWaitingListItem> get_waiting_list();

// The database's "DD HH24:MI" with the zero days and hours trimmed: the
// first "00 " goes, then every "00:", then leading zeros ("00 00:07" -> "7").
std::string format_waiting_time(std::string_view db_text);
// The distinct non-empty zones, sorted.
std::vector<std::string> waiting_zones(const std::vector<cWaitingListItem>& items);
// The items whose zone equals `zone` exactly (case matters); all of them for
// an empty `zone`.
std::vector<cWaitingListItem> filter_by_zone(const std::vector<cWaitingListItem>& items, const std::string& zone);
// The cells of the page's row: zone, urgency, waiting time, patient, born,
// comment.
std::vector<std::string> waiting_list_row(const cWaitingListItem& item);

struct cWaitingListButtons {
    bool activate = false;  // also Activate², Remove and Edit
    bool move = false;      // Up and Down
    bool operator==(const cWaitingListButtons&) const = default;
};
cWaitingListButtons waiting_list_buttons(std::size_t shown_rows);

// ---------------------------------------------------------------------------
// the zone field

// Free text over the zones in use: one character matches zones that begin
// with it, two or more those that contain it; case is ignored.
class cWaitingZonePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cWaitingZonePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                     long style = 0);
    // The choices become these zone names.
    void update_matcher(const std::vector<std::string>& zones);
    std::vector<std::string> zones() const;

private:
    std::shared_ptr<qzMatchProvider::cMatchProvider_FixedList> m_zones;
};

// ---------------------------------------------------------------------------
// the editor of one entry

struct cWaitingListEntryEditOptions {
    cPersonPtr patient{};                     // the person to add (mode new), or none
    std::optional<cWaitingListItem> entry{};  // an existing entry: mode edit
};

class cWaitingListEntryEditAreaPnl
    : public wxGladeWidgets::wxgWaitingListEntryEditAreaPnl<cPersonSearchCtrl, qzPhraseWheel::cPhraseWheel,
                                                            cWaitingZonePhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<cWaitingListItem> {
public:
    cWaitingListEntryEditAreaPnl(wxWindow* parent, cWaitingListEntryEditOptions options = {});

    // The entry stored on a worker: a new one for the person, read back as
    // the person's latest, or the changed one.
    std::optional<cJob> save_job() override;
    bool saved(cWaitingListItem answer) override;
    void save_failed(std::exception_ptr error) override;

    // For tests: the zones and (mode edit) the entry's person are read on
    // the task runner; these tell whether they are still on their way.
    bool zones_pending() const { return m_zones_task.pending(); }
    bool person_pending() const { return m_person_task.pending(); }

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

private:
    void load_zones();
    void load_person(std::int64_t pk_identity);
    std::optional<std::string> stripped(const wxTextCtrl* field) const;

    cPersonPtr m_patient;
    std::optional<std::int64_t> m_person_for;  // the entry whose person is being read
    bool m_refreshed = false;                   // a new-mode refresh ran; its check follows
    qzTasks::cLatest m_zones_task;
    qzTasks::cLatest m_person_task;  // last members: their end drops a pending answer
};

// Shows the editor in the single-entry dialog; true when the user saved.
bool edit_waiting_list_entry(wxWindow* parent, cWaitingListEntryEditOptions options = {});

// ---------------------------------------------------------------------------
// the page

class cWaitingListPnl
    : public wxGladeWidgets::wxgWaitingListPnl<cWaitingZonePhraseWheel, qzListWidgets::cReportListCtrl>,
      public qzRegetMixin::cRegetOnPaintMixin,
      public qzPlugin::cRepopulatable {
public:
    explicit cWaitingListPnl(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cWaitingListPnl() override;

    void repopulate_ui() override { cRegetOnPaintMixin::repopulate_ui(); }

    // The zone filter in force: the zone field's text when the list was last
    // filled; empty: all zones.
    const std::string& zone_filter() const { return m_zone_filter; }
    // For tests: a fill is on its way from the task runner.
    bool fill_pending() const { return fetch_running(); }
    // A remove or move is being stored.
    bool write_pending() const { return m_writing; }
    // The activation of a row's person is on its way.
    bool activation_pending() const { return m_activation.pending(); }

protected:
    bool _populate_with_data() override;

    void _on_activate_button_pressed(wxCommandEvent& event) override;
    void _on_activateplus_button_pressed(wxCommandEvent& event) override;
    void _on_add_patient_button_pressed(wxCommandEvent& event) override;
    void _on_remove_button_pressed(wxCommandEvent& event) override;
    void _on_edit_button_pressed(wxCommandEvent& event) override;
    void _on_up_button_pressed(wxCommandEvent& event) override;
    void _on_down_button_pressed(wxCommandEvent& event) override;

private:
    void show(const std::vector<cWaitingListItem>& all);
    void check_zone_filter();
    const cWaitingListItem* selected() const;
    void activate(std::int64_t pk_identity);
    void update_buttons();
    // Stores one change on the task runner, then runs `then` on the GUI
    // thread. One at a time: a second move would use positions that the
    // first has changed.
    void write(std::function<void()> work, std::function<void()> then = {});

    std::string m_zone_filter;
    bool m_writing = false;
    // A write goes on when the page goes; only its answer is dropped.
    qzTasks::cLifetime m_lifetime;
    qzTasks::cLatest m_activation;  // last: its end drops the activation on its way
};

}  // namespace qzPatSearchWidgets
