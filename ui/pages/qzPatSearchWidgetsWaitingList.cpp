/*
 * Shows the patients waiting in the practice and lets the user activate, add, edit, remove and
 * reorder them. Reads run on workers and turn the practice's rows into plain cWaitingListItem
 * values, which window-free functions filter by zone and format for the list. The panel's writes
 * go through write(), one at a time; the editor hands its dialog a job that touches no control.
 * Neither path rereads the list itself: the panel follows the change notice for clin.waiting_list,
 * and show() then rebuilds rows, zones and buttons together.
 */
#include "qzPatSearchWidgetsWaitingList.hpp"

#include "qzExceptionHandlingWidgets.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzPersonPatient.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzWindowEvents.hpp"

#include <wx/listctrl.h>
#include <wx/spinctrl.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

namespace qzPatSearchWidgets {

namespace {

const qzLog2::cLogger _log("qz.waiting_list");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;

using qzGuiHelpers::trimmed;

// Lets a blank field be stored as no value instead of as an empty text.
std::optional<std::string> non_empty(std::string text)
{
    if (text.empty()) return std::nullopt;
    return text;
}

// The search goes on at the place of the last removal, since the text behind it has moved up.
// `what` must not be empty: an empty text is found everywhere and removes nothing, so the loop
// would not end.
void erase_all(std::string& text, std::string_view what)
{
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) text.erase(pos, what.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

cWaitingListItem waiting_list_item(const qzSurgery::cWaitingListRow& row)
{
    // Copies the values out of the row, so that an item can pass from the worker to the GUI thread
    // and stay in the list's data without the row.
    return {.pk_waiting_list = row.pk_waiting_list(),
            .pk_identity = row.pk_identity(),
            .list_position = row.list_position(),
            .zone = row.waiting_zone(),
            .urgency = static_cast<int>(row.urgency()),
            .comment = row.comment(),
            .waiting_time_formatted = row.waiting_time_formatted(),
            .lastnames = row.lastnames(),
            .firstnames = row.firstnames(),
            .l10n_gender = row.l10n_gender(),
            .dob = row.dob()};
}

// Reads the database, so both users in this code, the panel and the editor's zone list, call it on
// a worker. The order is the one the practice gives.
std::vector<cWaitingListItem> get_waiting_list()
{
    std::vector<cWaitingListItem> items;
    for (const auto& row : qzSurgery::qzCurrentPractice().waiting_list_patients())
        items.push_back(waiting_list_item(row));
    return items;
}

// Shortens the database's waiting time by dropping leading parts that are zero. "00 01:15" loses
// "00 " and then its leading zero, giving "1:15"; "00 00:05" becomes "00:05", then "05", then "5".
std::string format_waiting_time(std::string_view db_text)
{
    std::string text(db_text);
    if (auto pos = text.find("00 "); pos != std::string::npos) text.erase(pos, 3);
    erase_all(text, "00:");
    // A text of zeros only has no other character to find, and the search answers npos; min()
    // turns that into the text's length, so everything is erased and the result is empty.
    text.erase(0, std::min(text.find_first_not_of('0'), text.size()));
    return text;
}

std::vector<std::string> waiting_zones(const std::vector<cWaitingListItem>& items)
{
    // The set drops duplicates and sorts the names; entries without a zone, or with an empty one,
    // add nothing.
    std::set<std::string> zones;
    for (const auto& item : items)
        if (item.zone && !item.zone->empty()) zones.insert(*item.zone);
    return {zones.begin(), zones.end()};
}

// An empty `zone` means no filter and also keeps the entries that have no zone. Otherwise the
// names must be equal to the letter, so "Lab" does not keep "lab".
std::vector<cWaitingListItem> filter_by_zone(const std::vector<cWaitingListItem>& items, const std::string& zone)
{
    if (zone.empty()) return items;
    std::vector<cWaitingListItem> kept;
    std::copy_if(items.begin(), items.end(), std::back_inserter(kept),
                 [&](const cWaitingListItem& item) { return item.zone && *item.zone == zone; });
    return kept;
}

// The texts stand in the order of the column titles set in the constructor of cWaitingListPnl; a
// change to one needs the same change in the other. Missing values become empty texts, so there
// are always six.
std::vector<std::string> waiting_list_row(const cWaitingListItem& item)
{
    std::string born;
    if (item.dob)
        born = qzDateTime::pydt_strftime(*item.dob, {.format = "%d %b %Y", .accuracy = qzDateTime::acc_days});
    return {
        item.zone.value_or(""),
        std::to_string(item.urgency),
        format_waiting_time(item.waiting_time_formatted),
        qzI18N::subst("%s, %s (%s)", {item.lastnames.value_or(""), item.firstnames.value_or(""),
                                      item.l10n_gender.value_or("")}),
        born,
        item.comment.value_or(""),
    };
}

cWaitingListButtons waiting_list_buttons(std::size_t shown_rows)
{
    // Activating needs one row, moving needs a second one to change places with: 0 rows allow
    // neither, 1 row only activating, 2 rows both.
    return {.activate = shown_rows > 0, .move = shown_rows > 1};
}

// ---------------------------------------------------------------------------
// cWaitingZonePhraseWheel

cWaitingZonePhraseWheel::cWaitingZonePhraseWheel(wxWindow* parent, wxWindowID id, const wxString& value,
                                                 const wxPoint& pos, const wxSize& size, long style)
    : cPhraseWheel(parent, id, value, pos, size, style),
      m_zones(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>())
{
    // One character: the start of the zone; two or more: anywhere in it.
    m_zones->setThresholds(1, 2, 2);
    // The wheel and m_zones share one provider, so update_matcher() can replace the zones later
    // without setting a matcher again.
    set_matcher(m_zones);
    // A zone exists only through the entries that name it, so a new one must be typed before it
    // can be offered.
    selection_only = false;
}

// Replaces the whole list of zones. Label and data are the same text, and equal weights prefer no
// zone over another.
void cWaitingZonePhraseWheel::update_matcher(const std::vector<std::string>& zones)
{
    std::vector<qzMatchProvider::cMatch> items;
    items.reserve(zones.size());
    for (const auto& zone : zones) items.push_back({.data = zone, .label = zone, .weight = 1});
    m_zones->set_items(std::move(items));
}

std::vector<std::string> cWaitingZonePhraseWheel::zones() const
{
    std::vector<std::string> out;
    for (const auto& m : m_zones->items()) out.push_back(m.label);
    return out;
}

// ---------------------------------------------------------------------------
// cWaitingListEntryEditAreaPnl

cWaitingListEntryEditAreaPnl::cWaitingListEntryEditAreaPnl(wxWindow* parent, cWaitingListEntryEditOptions options)
    : wxgWaitingListEntryEditAreaPnl(parent), m_patient(std::move(options.patient))
{
    // Only the patient has been moved out of `options` at this point; the entry is still there to
    // be read.
    init_edit_area(options.entry);
    // A refresh during the setup may have set the flag. Left set, it would make _valid_for_save()
    // take the user's first attempt to save for a refresh and keep its message back.
    m_refreshed = false;
    load_zones();
}

// The editor can be used before the zones arrive; until then the field just has none of them to
// offer.
void cWaitingListEntryEditAreaPnl::load_zones()
{
    m_zones_task.submit([] { return waiting_zones(get_waiting_list()); },
                        [this](std::vector<std::string> zones) { m_PRW_zone->update_matcher(zones); });
}

void cWaitingListEntryEditAreaPnl::load_person(std::int64_t pk_identity)
{
    // The field stands for nobody until the person has been read; the entry
    // fixes who it is, so saving does not wait for it (_valid_for_save).
    m_person_for = pk_identity;
    m_person_task.submit(
        [pk_identity] { return std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pk_identity)); },
        [this](std::shared_ptr<qzPerson::cIdentity> person) {
            // From here on the person held by the field decides whether the entry can be saved, no
            // longer the key being read.
            m_person_for.reset();
            m_PRW_patient->set_person(cPersonPtr(std::move(person)));
            display_ctrl_as_valid(m_PRW_patient, true);
        },
        [this, pk_identity](std::exception_ptr e) {
            // With neither a person nor a key under way, an entry whose person could not be read
            // is refused on saving. Clearing the key also lets the next refresh try the read
            // again.
            m_person_for.reset();
            _log.error("cannot read the person [{}] of the waiting list entry: {}", pk_identity,
                       qzExceptionText::error_text(e));
            display_ctrl_as_valid(m_PRW_patient, false);
        });
}

std::optional<std::string> cWaitingListEntryEditAreaPnl::stripped(const wxTextCtrl* field) const
{
    return non_empty(trimmed(field->GetValue()));
}

// A person in the field is enough in every mode; a person still being read counts only when
// editing, where the entry already names it. Each check uses up m_refreshed, whatever its result,
// so only the first one after a refresh is silent.
bool cWaitingListEntryEditAreaPnl::_valid_for_save()
{
    const bool valid = holds_person(m_PRW_patient->person()) || (mode() == qzEditArea::eMode::edit && m_person_for);
    display_ctrl_as_valid(m_PRW_patient, valid);
    // A refresh checks only to colour the fields; the message is for an
    // attempt to save.
    const bool refreshing = std::exchange(m_refreshed, false);
    if (!valid && !refreshing)
        qzDispatcher::send_statustext(qzI18N::tr("Cannot add to waiting list. Missing essential input."), true);
    return valid;
}

// Reads the controls here, on the GUI thread, and gives the job copies of their values, because
// the job itself runs on a worker. None means that there is nothing to run: the input is not valid
// or the entry has no key. The job's answer is the entry as stored, which saved() takes over.
std::optional<cWaitingListEntryEditAreaPnl::cJob> cWaitingListEntryEditAreaPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    const int urgency = m_SPCTRL_urgency->GetValue();
    const auto comment = stripped(m_PRW_comment);
    const auto zone = stripped(m_PRW_zone);
    if (mode() != qzEditArea::eMode::edit) {
        cPersonPtr person = person_of(m_PRW_patient->person());
        if (!person) return std::nullopt;
        return cJob([pk = person->ID(), urgency, comment, zone] {
            // The practice's list settles two workstations adding at once.
            qzSurgery::qzCurrentPractice().add_to_waiting_list(pk,
                                                               {.urgency = urgency, .comment = comment, .zone = zone});
            // The new entry is the person's latest; without it (removed at
            // once elsewhere) the editor still holds what was stored.
            cWaitingListItem entry{.pk_identity = pk, .zone = zone, .urgency = urgency, .comment = comment};
            if (auto latest = qzSurgery::latest_waiting_list_entry(pk)) entry = waiting_list_item(*latest);
            return entry;
        });
    }
    const auto* entry = data_as<cWaitingListItem>();
    // An update finds its entry by key, and 0 counts as no key.
    if (entry == nullptr || entry->pk_waiting_list == 0) {
        _log.warning("waiting list entry to update has no key: not saved");
        return std::nullopt;
    }
    // The changes go into a copy. The editor's own entry is replaced only in saved(), so after a
    // failed store it still holds the values from before.
    cWaitingListItem changed = *entry;
    changed.urgency = urgency;
    changed.comment = comment;
    changed.zone = zone;
    return cJob([changed] {
        qzSurgery::qzCurrentPractice().update_in_waiting_list(
            changed.pk_waiting_list, {.urgency = changed.urgency, .comment = changed.comment, .zone = changed.zone});
        return changed;
    });
}

bool cWaitingListEntryEditAreaPnl::saved(cWaitingListItem answer)
{
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(answer)));
    // The entry exists now: another save from the same editor must update it, not add the person a
    // second time.
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cWaitingListEntryEditAreaPnl::save_failed(std::exception_ptr error)
{
    qzEditAreaTasks::show_store_error(error, qzI18N::tr("Saving waiting list entry"));
}

bool cWaitingListEntryEditAreaPnl::_refresh_as_new()
{
    // Set before the fields change, so that a check belonging to this refresh colours the patient
    // field without sending the message.
    m_refreshed = true;
    m_PRW_comment->SetValue(wxString());
    m_PRW_zone->SetValue(wxString());
    m_SPCTRL_urgency->SetValue(0);
    // A patient given by the caller is fixed: the field shows it, is locked, and typing starts at
    // the comment. Without one the user has to search first, so the field is emptied, enabled and
    // focused.
    if (m_patient) {
        m_PRW_patient->set_person(m_patient);
        m_PRW_patient->Disable();
        m_PRW_comment->SetFocus();
    } else {
        m_PRW_patient->set_person(std::monostate{});
        m_PRW_patient->Enable();
        m_PRW_patient->SetFocus();
    }
    return true;
}

bool cWaitingListEntryEditAreaPnl::_refresh_from_existing()
{
    const auto* entry = data_as<cWaitingListItem>();
    if (entry == nullptr) return false;
    // Avoids needless reads. A field that already holds the entry's person is left alone, the
    // caller's patient is used if it is the same person, and a read already under way for that key
    // is not started again.
    const cPersonPtr held = person_of(m_PRW_patient->person());
    if (!held || held->ID() != entry->pk_identity) {
        if (m_patient && m_patient->ID() == entry->pk_identity)
            m_PRW_patient->set_person(m_patient);
        else if (!m_person_for || *m_person_for != entry->pk_identity)
            load_person(entry->pk_identity);
    }
    // An update stores urgency, comment and zone only, so the person of an existing entry cannot
    // be changed here.
    m_PRW_patient->Disable();
    // The entry names the person, also while it is being read.
    display_ctrl_as_valid(m_PRW_patient, true);
    m_PRW_comment->SetValue(to_wx(entry->comment.value_or("")));
    m_PRW_zone->SetValue(to_wx(entry->zone.value_or("")));
    m_SPCTRL_urgency->SetValue(entry->urgency);
    m_PRW_comment->SetFocus();
    return true;
}

bool cWaitingListEntryEditAreaPnl::_refresh_as_new_from_existing()
{
    // Another entry for the same person: the person stays, the details go.
    m_refreshed = true;
    m_PRW_comment->SetValue(wxString());
    m_PRW_zone->SetValue(wxString());
    m_SPCTRL_urgency->SetValue(0);
    m_PRW_patient->Disable();
    m_PRW_comment->SetFocus();
    return true;
}

bool edit_waiting_list_entry(wxWindow* parent, cWaitingListEntryEditOptions options)
{
    // Must be asked before `options` is moved into the edit area, as the title depends on it
    // afterwards.
    const bool is_new = !options.entry.has_value();
    auto* ea = new cWaitingListEntryEditAreaPnl(parent, std::move(options));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, ea, {.single_entry = true});
    dlg.SetTitle(to_wx(is_new ? qzI18N::tr("Adding patient to waiting list")
                              : qzI18N::tr("Editing waiting list entry")));
    return dlg.ShowModal() == wxID_OK;
}

// ---------------------------------------------------------------------------
// cWaitingListPnl

cWaitingListPnl::cWaitingListPnl(wxWindow* parent, wxWindowID id)
    : wxgWaitingListPnl(parent, id), cRegetOnPaintMixin(this)
{
    // Same order as the texts of waiting_list_row().
    m_LCTRL_patients->set_columns(std::vector<std::string>{qzI18N::tr("Zone"), qzI18N::tr("Urgency"),
                                                          qzI18N::tr("Waiting time"), qzI18N::tr("Patient"),
                                                          qzI18N::tr("Born"), qzI18N::tr("Comment")});
    // Sized to their content, but never narrower than their header ("Waiting
    // time" over "1:15"); Comment takes what is left.
    m_LCTRL_patients->set_column_widths(std::vector<int>(6, wxLIST_AUTOSIZE_USEHEADER));
    m_LCTRL_patients->set_activate_callback([this](wxListEvent& event) {
        if (const auto* item = m_LCTRL_patients->get_item_data<cWaitingListItem>(event.GetIndex()))
            activate(item->pk_identity);
    });
    // A new zone can come from picking a suggestion, leaving the field or pressing Enter. One
    // action may trigger several of these; check_zone_filter() ignores those that find the filter
    // already applied.
    m_PRW_zone->add_callback_on_selection([this](const qzValue::cValue&) { check_zone_filter(); });
    m_PRW_zone->add_callback_on_lose_focus([this] { check_zone_filter(); });
    m_PRW_zone->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent& event) {
        check_zone_filter();
        event.Skip();
    });
    // This is what brings the list up to date after the panel's own buttons and the editor have
    // stored something; their handlers do not reread it.
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(*this, [this](const qzDispatcher::cRowsChanged& e) {
        if (e.of({"clin.waiting_list"})) _schedule_data_reget();
    });
}

cWaitingListPnl::~cWaitingListPnl() = default;

bool cWaitingListPnl::_populate_with_data()
{
    return populate_async([] { return get_waiting_list(); },
                          [this](std::vector<cWaitingListItem> items) { show(items); });
}

// Takes all the entries, not just those of the chosen zone, and rebuilds everything that depends
// on them. Runs on the GUI thread with the worker's answer.
void cWaitingListPnl::show(const std::vector<cWaitingListItem>& all)
{
    // Kept by key and taken before the rows are replaced: the entry may come back at another index
    // or not at all.
    std::optional<std::int64_t> was_selected;
    if (const auto* item = selected()) was_selected = item->pk_waiting_list;

    // Built from all entries; from the filtered ones, the wheel would offer only the zone already
    // chosen.
    m_PRW_zone->update_matcher(waiting_zones(all));
    // Remembers the filter the list is shown with, which check_zone_filter() compares the field
    // against.
    m_zone_filter = trimmed(m_PRW_zone->GetValue());
    const auto kept = filter_by_zone(all, m_zone_filter);

    std::vector<qzListWidgets::cRow> rows;
    rows.reserve(kept.size());
    for (const auto& item : kept) rows.emplace_back(waiting_list_row(item));
    m_LCTRL_patients->set_string_items(rows);
    // Same order as the rows, so that a row's index leads to its own entry.
    m_LCTRL_patients->set_data(kept);
    m_LCTRL_patients->set_column_widths();
    // The entry selected before stays selected: moving it again needs no
    // new click.
    for (std::size_t i = 0; was_selected && i < kept.size(); ++i)
        if (kept[i].pk_waiting_list == *was_selected) {
            m_LCTRL_patients->set_selections({static_cast<long>(i)});
            m_LCTRL_patients->EnsureVisible(static_cast<long>(i));
        }

    const std::string count = std::to_string(kept.size());
    m_LCTRL_patients->SetToolTip(to_wx(qzI18N::subst(
        qzI18N::tr("%s patients are waiting.\n\nDoubleclick to activate (entry will stay in list)."), {count})));
    m_LBL_no_of_patients->SetLabel(to_wx(qzI18N::subst(qzI18N::tr("(%s patients)"), {count})));

    // Counts the rows in the list, so it has to come after they are set.
    update_buttons();
    Layout();
}

// While a write is on its way, the buttons that would start another write or the editor for an
// entry are disabled. Plain activation leaves the waiting list as it is and stays possible.
void cWaitingListPnl::update_buttons()
{
    const auto buttons = waiting_list_buttons(static_cast<std::size_t>(m_LCTRL_patients->GetItemCount()));
    m_BTN_activate->Enable(buttons.activate);
    m_BTN_activateplus->Enable(buttons.activate && !m_writing);
    m_BTN_remove->Enable(buttons.activate && !m_writing);
    m_BTN_edit->Enable(buttons.activate && !m_writing);
    m_BTN_up->Enable(buttons.move && !m_writing);
    m_BTN_down->Enable(buttons.move && !m_writing);
}

// Runs `work` on a worker, one write at a time: a call during another write is dropped, not
// queued. `then` runs on success only, after the buttons are free again; a failure frees them too
// and is shown. `work` must not touch the panel, while the continuations may, being tied to its
// lifetime token.
void cWaitingListPnl::write(std::function<void()> work, std::function<void()> then)
{
    if (m_writing) return;
    m_writing = true;
    update_buttons();
    qzTasks::submit(
        std::move(work),
        [this, then = std::move(then)] {
            m_writing = false;
            update_buttons();
            if (then) then();
        },
        [this](std::exception_ptr error) {
            m_writing = false;
            update_buttons();
            qzExceptionHandlingWidgets::handle_uncaught_exception_wx(error);
        },
        {.lifetime = m_lifetime.token()});
}

void cWaitingListPnl::check_zone_filter()
{
    // The field is compared without surrounding blanks, as show() stored it, so leaving it
    // unchanged or adding a space reads nothing.
    if (trimmed(m_PRW_zone->GetValue()) == m_zone_filter) return;
    // Waits until the wheel's current event has been dealt with. The new filter is not passed
    // along: show() takes it from the field when the entries arrive.
    CallAfter([this] {
        _schedule_data_reget();
        repopulate_ui();
    });
}

// Null when no row is selected. The pointer leads into the list's data, which show() replaces, so
// the handlers copy what they need before they start a task.
const cWaitingListItem* cWaitingListPnl::selected() const
{
    return m_LCTRL_patients->get_selected_item_data<cWaitingListItem>();
}

// Activations share the slot m_activation, so a newer one supersedes one still being read. Nothing
// here depends on the result, hence the empty callback.
void cWaitingListPnl::activate(std::int64_t pk_identity)
{
    // The person is read on a worker: the button or list event ends before
    // the patient changes.
    qzPatSearchWidgets::activate_patient_by_key(m_activation, pk_identity, false, [](bool) {});
}

void cWaitingListPnl::_on_activate_button_pressed(wxCommandEvent&)
{
    if (const auto* item = selected()) activate(item->pk_identity);
}

void cWaitingListPnl::_on_activateplus_button_pressed(wxCommandEvent&)
{
    const auto* item = selected();
    if (item == nullptr) return;
    // Copies, since the entry may be gone from the list by the time the write has ended.
    const auto pk = item->pk_waiting_list;
    const auto person = item->pk_identity;
    // The removal comes first and the activation follows its success: if the entry cannot be
    // removed, it stays in the list and the patient does not change.
    write([pk] { qzSurgery::qzCurrentPractice().remove_from_waiting_list(pk); },
          [this, person] { activate(person); });
}

// Adds the active patient, not the selected row; without an active patient there is only a
// message.
void cWaitingListPnl::_on_add_patient_button_pressed(wxCommandEvent&)
{
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) {
        qzDispatcher::send_statustext(qzI18N::tr("Cannot add waiting list entry: No patient selected."), true);
        return;
    }
    edit_waiting_list_entry(this, {.patient = current.patient()});
}

void cWaitingListPnl::_on_edit_button_pressed(wxCommandEvent&)
{
    const auto* item = selected();
    if (item == nullptr) return;
    // The editor gets a copy of the entry, so a reread of the list while the dialog is open does
    // not change what is being edited.
    edit_waiting_list_entry(this, {.entry = *item});
}

// Removes at once, without asking first.
void cWaitingListPnl::_on_remove_button_pressed(wxCommandEvent&)
{
    const auto* item = selected();
    if (item == nullptr) return;
    write([pk = item->pk_waiting_list] { qzSurgery::qzCurrentPractice().remove_from_waiting_list(pk); });
}

// Moves by list position, not by key. show() selects the same entry again afterwards, so pressing
// repeatedly keeps moving the same patient.
void cWaitingListPnl::_on_up_button_pressed(wxCommandEvent&)
{
    const auto* item = selected();
    if (item == nullptr) return;
    write([position = item->list_position] { qzSurgery::qzCurrentPractice().raise_in_waiting_list(position); });
}

// The counterpart of the up button, again by the position from the last read of the list.
void cWaitingListPnl::_on_down_button_pressed(wxCommandEvent&)
{
    const auto* item = selected();
    if (item == nullptr) return;
    write([position = item->list_position] { qzSurgery::qzCurrentPractice().lower_in_waiting_list(position); });
}

}  // namespace qzPatSearchWidgets
