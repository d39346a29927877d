#pragma once
// The provider inbox page, the editor of one message and the two
// type-ahead fields of this area: message types and active staff members.
//
// The page reads the logged-in provider's messages on the task runner
// whenever it is shown stale (re-get on paint) and follows the inbox, the
// results and the documents through typed row changes. A double-clicked
// message of a known kind activates its patient and raises the page that
// does the review; the handlers sit in one map shared by all inbox pages.
//
// GUI thread only.

#include "wxgInboxMessageEAPnl.hpp"
#include "wxgProviderInboxPnl.hpp"

#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzListWidgets.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPhraseWheel.hpp"
#include "qzProviderInbox.hpp"
#include "qzPlugin.hpp"
#include "qzRegetMixin.hpp"
#include "qzResult.hpp"
#include "qzTasks.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qzProviderInboxWidgets {

// "*!!*" for high importance, else empty.
std::string importance_indicator(std::int64_t importance);
// The tooltip of a message's row.
std::string message_tooltip(const qzProviderInbox::cInboxMessage& message);
// The messages that the filter shows: all, or those about the active
// patient (none without one).
std::vector<qzProviderInbox::cInboxMessage> filtered(std::vector<qzProviderInbox::cInboxMessage> messages,
                                                     bool active_patient_only, std::optional<std::int64_t> active);

// A handler of double-clicked messages: gets pk_context and pk_patient,
// false when it failed at once (what its tasks meet later is told then).
using cMessageHandler = std::function<bool(std::optional<std::int64_t> pk_context, std::optional<std::int64_t> pk_patient)>;
// The map from "<category>.<type>" (untranslated) to its handler.
std::map<std::string, cMessageHandler>& message_handlers();

// Type-ahead over message types; a text that names none is a new type,
// which the message's save creates.
class cMessageTypePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cMessageTypePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// Selection-only type-ahead over the active staff, bound to pk_staff.
class cProviderPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cProviderPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// The editor of one message; its dialog (edit_inbox_message) stores it on a
// worker (qzProviderInbox::store_message).
class cInboxMessageEAPnl
    : public wxGladeWidgets::wxgInboxMessageEAPnl<cMessageTypePhraseWheel, cProviderPhraseWheel,
                                                  qzPatSearchWidgets::cPersonSearchCtrl>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<qzProviderInbox::cInboxMessage> {
public:
    explicit cInboxMessageEAPnl(wxWindow* parent, std::optional<qzProviderInbox::cInboxMessage> message = std::nullopt);

    // The fields as a draft; none when they are not valid for saving (the
    // check colours them).
    std::optional<qzProviderInbox::cMessageDraft> draft();
    std::optional<cJob> save_job() override;
    // Takes the stored message: the editor edits it from now on.
    bool saved(qzProviderInbox::cInboxMessage answer) override;
    // A message changed meanwhile is said in the status line, other errors
    // go to the exception handler.
    void save_failed(std::exception_ptr error) override;
    // The person of the message is being read for the patient field.
    bool loading() const { return m_person.pending(); }

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

private:
    void on_myself_toggled();
    void on_active_toggled();
    std::optional<std::int64_t> chosen_patient() const;
    std::optional<std::int64_t> chosen_receiver();
    std::int64_t chosen_importance() const;

    qzTasks::cLatest m_person;  // last: its end drops a pending answer
};

// The editor in its dialog; true when saved.
bool edit_inbox_message(wxWindow* parent = nullptr,
                        std::optional<qzProviderInbox::cInboxMessage> message = std::nullopt, bool single_entry = true);

// Whether the client has loaded the page (plugin class name) that does a
// review; the inbox's plugin sets it from the window it is loaded into.
// Unset: no page is loaded.
using cReviewPagesQuery = std::function<bool(const std::string& plugin)>;
void set_review_pages(cReviewPagesQuery loaded);

class cProviderInboxPnl : public wxGladeWidgets::wxgProviderInboxPnl<qzListWidgets::cReportListCtrl>,
                          public qzRegetMixin::cRegetOnPaintMixin,
                          public qzPlugin::cRepopulatable {
public:
    explicit cProviderInboxPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    void repopulate_ui() override { cRegetOnPaintMixin::repopulate_ui(); }
    bool loading() const { return fetch_running(); }
    // What a double-click on the selected row does.
    void activate_selected();
    void delete_selected();
    void edit_selected();

protected:
    bool _populate_with_data() override;

private:
    void fill(std::vector<qzProviderInbox::cInboxMessage> messages);
    void show_selected();
    void on_context_menu();
    void install_handlers();

    std::optional<std::int64_t> m_pk_staff;
    bool m_active_only = false;
};

}  // namespace qzProviderInboxWidgets
