/*
 * Shows the logged-in provider's messages in a list, lets the user write, change and delete them,
 * and leads from a double-click to the matching review. Rows are read on a worker, then filtered
 * and filled in on the GUI thread; a row change or a newly selected patient has the list read
 * again. A double-click looks up a handler by category and type, which activates the patient first
 * and goes on to the review only once that has worked. The editor copies its fields into a draft
 * before a worker stores it, so the worker touches no window.
 */
#include "qzProviderInboxWidgets.hpp"

#include "qzDateTime.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiHelpers.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"
#include "qzVaccWidgets.hpp"
#include "qzWindowEvents.hpp"

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/utils.h>

namespace qzProviderInboxWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzProviderInbox::cInboxMessage;

// Kept untranslated here; each use passes it through tr(), so the translation is looked up when a
// dialog is shown.
constexpr qzI18N::cMsgid k_caption = qzI18N::tr_noop("handling provider inbox item");

using qzGuiHelpers::trimmed;

// Empty when no staff member stands behind the current provider, so callers must be ready for a
// missing key.
std::optional<std::int64_t> current_provider_pk()
{
    auto staff = qzPerson::qzCurrentProvider().get_staff();
    if (!staff) return std::nullopt;
    return staff->pk_staff();
}

// The first `n` characters (not bytes) of a UTF-8 text, and whether it was longer.
std::pair<std::string, bool> utf8_head(const std::string& text, std::size_t n)
{
    // `end` counts bytes and `count` characters. With "né!" (4 bytes) and n = 2 the loop stops at
    // end = 3 and count = 2, which gives "né" and true, as one byte is left. With "né" alone it
    // gives the same head and false.
    std::size_t end = 0, count = 0;
    while (end < text.size() && count < n) {
        // Steps over the lead byte, then over the continuation bytes (binary 10xxxxxx), so that
        // the cut cannot fall inside a character.
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        ++count;
    }
    return {text.substr(0, end), end < text.size()};
}

// The one query shared by all inbox pages. As a local static it is made at first use, so it does
// not depend on the order in which globals are initialized.
cReviewPagesQuery& review_pages()
{
    static cReviewPagesQuery query;
    return query;
}

// Whether the notebook holds the page of that plugin.
bool plugin_loaded(const std::string& name) { return review_pages() && review_pages()(name); }

// Activates the person of the message on the task runner, then runs `then`
// on the GUI thread; the text says what failed. False when the message
// names nobody; the other failures are told when the answer comes.
bool activate_patient_of(std::optional<std::int64_t> pk_patient, const std::string& not_found_text,
                         std::function<void()> then)
{
    // Captures copies because it is used twice: at once for a message without a patient, and later
    // from the activation's answer, when the caller's arguments are gone.
    auto not_found = [not_found_text, pk_patient] {
        qzGuiHelpers::qz_show_error(subst(not_found_text, {pk_patient ? std::to_string(*pk_patient) : "None"}),
                                    tr(k_caption));
    };
    if (!pk_patient) {
        not_found();
        return false;
    }
    // The page may go before the answer: the shared slot, and nothing here
    // touches it.
    qzPatSearchWidgets::activate_patient_by_key(qzPatSearchWidgets::shared_activation_slot(), *pk_patient, false,
                                                [not_found, then = std::move(then)](bool ok) {
                                                    // A failed activation ends here, so `then` can rely
                                                    // on the patient being active.
                                                    if (!ok) return not_found();
                                                    if (then) then();
                                                });
    // True only says that the activation was started. A person who cannot be found is reported
    // later by the callback, not by this result.
    return true;
}

// Activates the person of the message, then raises the review page (or
// says that this client lacks it).
bool activate_and_raise(std::optional<std::int64_t> pk_patient, const std::string& not_found_text,
                        const std::string& plugin, std::optional<std::string> sort_mode)
{
    // The page is looked up only after the activation, so the patient stays active even when the
    // page is not loaded, just as the text tells the user.
    return activate_patient_of(pk_patient, not_found_text, [plugin, sort_mode] {
        if (!plugin_loaded(plugin)) {
            qzGuiHelpers::qz_show_info(subst(tr("The patient is active now, but the page that does this review\n\n"
                                                " [%s]\n\nis not loaded in this client."),
                                             {plugin}),
                                       tr(k_caption));
            return;
        }
        // Sends the event from the event loop, after this callback has returned. The lambda
        // therefore owns a copy of the event with the page name and sort mode.
        wxTheApp->CallAfter(
            [e = qzDispatcher::cDisplayWidget{.name = plugin, .sort_mode = sort_mode}] { qzDispatcher::send(e); });
    });
}

}  // namespace

void set_review_pages(cReviewPagesQuery loaded) { review_pages() = std::move(loaded); }

// ---- window-free logic --------------------------------------------------------------

std::string importance_indicator(std::int64_t importance) { return importance == 1 ? "*!!*" : ""; }

// Builds the text from the top down: time and number, category and type, sender and receiver,
// subject, patient, data. A message numbered 12 adds " #12 " to its first line; a message without
// a key leaves that part out.
std::string message_tooltip(const cInboxMessage& m)
{
    std::string tt = qzDateTime::pydt_strftime(m.received_when(), {.format = "%A, %Y %B %d, %H:%M"}) + ": ";
    tt += m.is_virtual() ? tr("virtual message") : tr("message");
    if (m.pk_inbox_message()) tt += subst(" #%s ", {std::to_string(*m.pk_inbox_message())});
    tt += "\n" + m.l10n_category() + ": " + m.l10n_type() + "\n";
    // An unknown sender shows as "?", while a missing receiver means that the message is for
    // everyone.
    tt += m.modified_by().value_or("?") + " → " + m.provider().value_or(tr("everyone")) + "\n\n";
    tt += "»" + m.comment().value_or("") + "«\n\n";
    if (m.pk_patient()) tt += subst(tr("Patient #%s"), {std::to_string(*m.pk_patient())}) + "\n\n";
    if (m.data()) {
        // Data can be long, so the tooltip takes its first 150 characters and adds an ellipsis
        // only if something was cut off.
        auto [head, longer] = utf8_head(*m.data(), 150);
        tt += head + (longer ? "…" : "");
    }
    return tt;
}

// Takes the messages by value, so they can be handed back whole or moved out one by one, in their
// old order.
std::vector<cInboxMessage> filtered(std::vector<cInboxMessage> messages, bool active_patient_only,
                                    std::optional<std::int64_t> active)
{
    if (!active_patient_only) return messages;
    std::vector<cInboxMessage> out;
    // Needed before the comparison below: two empty optionals are equal, so without an active
    // patient the messages that name no patient would otherwise be listed.
    if (!active) return out;
    for (auto& m : messages)
        if (m.pk_patient() == active) out.push_back(std::move(m));
    return out;
}

// Each new inbox page writes its own entries into this map again. That replaces equal handlers
// under the same keys and leaves other keys alone.
std::map<std::string, cMessageHandler>& message_handlers()
{
    static std::map<std::string, cMessageHandler> handlers;
    return handlers;
}

// ---- type-ahead fields -----------------------------------------------------------------

cMessageTypePhraseWheel::cMessageTypePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(std::make_shared<qzProviderInbox::cMatchProvider_MessageTypes>());
    SetToolTip(to_wx(tr("Select a message type.")));
}

cProviderPhraseWheel::cProviderPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(std::make_shared<qzPerson::cMatchProvider_Provider>());
    // Free text is not accepted as a receiver, unlike in the type field, where an unknown text
    // becomes a new message type.
    selection_only = true;
    SetToolTip(to_wx(tr("Select a healthcare provider.")));
}

// ---- the message editor -------------------------------------------------------------

cInboxMessageEAPnl::cInboxMessageEAPnl(wxWindow* parent, std::optional<cInboxMessage> message)
    : wxgInboxMessageEAPnl(parent)
{
    m_CHBOX_send_to_me->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { on_myself_toggled(); });
    m_CHBOX_active_patient->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { on_active_toggled(); });
    // Without an active patient the box has nothing to refer to, so it is cleared and locked and
    // the patient field takes over.
    if (!qzPerson::qzCurrentPatient().connected()) {
        m_CHBOX_active_patient->SetValue(false);
        m_CHBOX_active_patient->Disable();
        m_PRW_patient->Enable();
    }
    init_edit_area(message);
}

// Ticked, the receiver field is locked and shows the current provider; unticked, it is opened and
// emptied. Setting the box from code sends no checkbox event, so the refresh methods call this
// themselves after SetValue(true).
void cInboxMessageEAPnl::on_myself_toggled()
{
    if (m_CHBOX_send_to_me->IsChecked()) {
        m_PRW_receiver->Disable();
        if (auto pk = current_provider_pk()) m_PRW_receiver->SetData(qzValue::cValue(*pk));
    } else {
        m_PRW_receiver->Enable();
        m_PRW_receiver->SetText(std::string());
    }
}

void cInboxMessageEAPnl::on_active_toggled()
{
    if (m_CHBOX_active_patient->IsChecked()) {
        // Drops a person still being read for the edited message. Otherwise the late answer could
        // fill the patient field after the user had ticked the box and cleared it again.
        m_person.cancel();
        m_PRW_patient->set_person(std::monostate{});
        m_PRW_patient->Disable();
    } else {
        m_PRW_patient->Enable();
    }
}

// The ticked box wins over the search field. The active patient is looked up when the draft is
// made, not when the box was ticked, so a change of patient in between counts.
std::optional<std::int64_t> cInboxMessageEAPnl::chosen_patient() const
{
    if (m_CHBOX_active_patient->IsChecked()) return qzPerson::qzCurrentPatient().pk_identity();
    if (const auto* p = std::get_if<qzPatSearchWidgets::cPersonPtr>(&m_PRW_patient->person()); p && *p)
        return (*p)->ID();
    return std::nullopt;
}

// Empty means that no single receiver is named; such a message needs a patient to pass
// _valid_for_save().
std::optional<std::int64_t> cInboxMessageEAPnl::chosen_receiver()
{
    if (m_CHBOX_send_to_me->IsChecked()) return current_provider_pk();
    const auto data = m_PRW_receiver->GetData();
    if (data.is_null()) return std::nullopt;
    return data.as_int();
}

// Maps the buttons to the stored number: high is 1, low is -1 and anything else 0.
// _refresh_from_existing() maps them back the same way.
std::int64_t cInboxMessageEAPnl::chosen_importance() const
{
    if (m_RBTN_high->GetValue()) return 1;
    if (m_RBTN_low->GetValue()) return -1;
    return 0;
}

// Subject and type are required, plus a receiver or a patient. With a patient and no receiver the
// message passes; with neither, both fields are marked. The checks are all worked out before the
// colouring, so the user sees every bad field at once.
bool cInboxMessageEAPnl::_valid_for_save()
{
    const bool subject = !trimmed(m_TCTRL_subject->GetValue()).empty();
    const bool type = !trimmed(m_PRW_type->GetValue()).empty();
    const bool audience = m_CHBOX_send_to_me->IsChecked() || !m_PRW_receiver->GetData().is_null();
    const bool patient = m_CHBOX_active_patient->IsChecked() ||
                         qzPatSearchWidgets::holds_person(m_PRW_patient->person());
    display_tctrl_as_valid(m_TCTRL_subject, subject);
    m_PRW_type->display_as_valid(type);
    m_PRW_receiver->display_as_valid(audience || patient);
    display_ctrl_as_valid(m_PRW_patient, audience || patient);
    return subject && type && (audience || patient);
}

// Reads the widgets and so belongs on the GUI thread. The result holds plain copies, which a
// worker can use while the form stays open.
std::optional<qzProviderInbox::cMessageDraft> cInboxMessageEAPnl::draft()
{
    if (!_valid_for_save()) return std::nullopt;
    qzProviderInbox::cMessageDraft d;
    // In edit mode the draft carries the message as it was loaded, which tells the store what is
    // being changed. Without that message no draft is made, so an edit cannot turn into a new
    // message.
    if (mode() == qzEditArea::eMode::edit) {
        const auto* m = data_as<cInboxMessage>();
        if (m == nullptr) return std::nullopt;
        d.existing = *m;
    }
    // A type that names none is made by the write, in its unit.
    if (const auto type = m_PRW_type->GetData(); !type.is_null())
        d.pk_type = type.as_int();
    else
        d.type_text = trimmed(m_PRW_type->GetValue());
    d.subject = trimmed(m_TCTRL_subject->GetValue());
    d.pk_patient = chosen_patient();
    d.pk_staff = chosen_receiver();
    d.text = trimmed(m_TCTRL_message->GetValue());
    d.importance = chosen_importance();
    return d;
}

std::optional<cInboxMessageEAPnl::cJob> cInboxMessageEAPnl::save_job()
{
    auto d = draft();
    if (!d) return std::nullopt;
    // The job owns the draft and does not capture `this`, so the worker never reaches into the
    // panel.
    return cJob([d = std::move(*d)] { return qzProviderInbox::store_message(d); });
}

// Keeps the stored message as the new base. After a first save the mode changes from new to edit,
// so a second save from the same dialog carries `existing` and changes that message instead of
// adding another one.
bool cInboxMessageEAPnl::saved(qzProviderInbox::cInboxMessage answer)
{
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(answer)));
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cInboxMessageEAPnl::save_failed(std::exception_ptr error)
{
    // A store the unit refused stays in the form and is said on the status
    // line; anything else is an error of the program.
    try {
        // Throwing it again is the way to learn the type inside an exception_ptr. A refusal of the
        // unit returns from its handler; all else falls out of the empty catch and is passed on
        // below.
        std::rethrow_exception(error);
    } catch (const qzUnitOfWork::cFailedError& e) {
        _log.warning("inbox message not saved: {}", e.what());
        // Only a conflict gets wording of its own; other refusals show the text of the exception.
        qzDispatcher::send_statustext(e.kind() == qzResult::eFailure::conflict
                                          ? tr("The message was changed meanwhile and is not saved.")
                                          : std::string(e.what()),
                                      true);
        return;
    } catch (...) {
    }
    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(error);
}

// Empties the form and addresses the message to the user. With an active patient the box is ticked
// and the patient field locked; without one the box is locked and the field open, so one of the
// two is usable.
bool cInboxMessageEAPnl::_refresh_as_new()
{
    m_TCTRL_subject->ChangeValue(wxString());
    m_PRW_type->SetText(std::string());
    m_TCTRL_message->ChangeValue(wxString());
    m_CHBOX_send_to_me->SetValue(true);
    on_myself_toggled();
    m_RBTN_normal->SetValue(true);
    m_PRW_patient->set_person(std::monostate{});
    const bool active = qzPerson::qzCurrentPatient().connected();
    m_CHBOX_active_patient->Enable(active);
    m_CHBOX_active_patient->SetValue(active);
    m_PRW_patient->Enable(!active);
    m_TCTRL_subject->SetFocus();
    return true;
}

// Takes nothing over from the existing message: the form starts as blank as for any new one.
bool cInboxMessageEAPnl::_refresh_as_new_from_existing() { return _refresh_as_new(); }

bool cInboxMessageEAPnl::_refresh_from_existing()
{
    const auto* m = data_as<cInboxMessage>();
    // Nothing to show when the data holds no message; the fields keep what they had.
    if (m == nullptr) return false;
    m_TCTRL_subject->ChangeValue(to_wx(m->comment().value_or("")));
    m_PRW_type->SetData(qzValue::cValue(m->pk_type()));
    // The first test matters when no provider is known: two empty optionals compare equal, and a
    // message to everyone would then show up as sent to oneself.
    if (m->pk_staff() && m->pk_staff() == current_provider_pk()) {
        m_CHBOX_send_to_me->SetValue(true);
        on_myself_toggled();
    } else {
        m_CHBOX_send_to_me->SetValue(false);
        m_PRW_receiver->Enable();
        if (m->pk_staff()) m_PRW_receiver->SetData(qzValue::cValue(*m->pk_staff()));
        else m_PRW_receiver->SetText(std::string());
    }
    m_TCTRL_message->ChangeValue(to_wx(m->data().value_or("")));
    qzPerson::qzCurrentPatient holder;
    // The answer of an earlier read belongs to the message shown before and must not reach the
    // field after it is emptied here.
    m_person.cancel();
    m_PRW_patient->set_person(std::monostate{});
    // For the active patient the box stands in for the person, so nothing has to be read.
    // Otherwise the person is loaded by key on a worker and put into the field later.
    if (holder.connected() && m->pk_patient() == holder.pk_identity()) {
        m_CHBOX_active_patient->Enable();
        m_CHBOX_active_patient->SetValue(true);
        m_PRW_patient->Disable();
    } else {
        m_CHBOX_active_patient->Enable(holder.connected());
        m_CHBOX_active_patient->SetValue(false);
        m_PRW_patient->Enable();
        if (const auto pk = m->pk_patient()) {
            m_person.submit([pk = *pk] { return std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pk)); },
                            [this](qzPatSearchWidgets::cPersonPtr person) {
                                // The box may have been ticked since the read began; then the
                                // active patient counts and the field stays empty.
                                if (!m_CHBOX_active_patient->IsChecked()) m_PRW_patient->set_person(std::move(person));
                            },
                            [pk = *pk](std::exception_ptr e) {
                                // A person who cannot be read is only logged; the other fields of
                                // the message are already filled in and stay usable.
                                _log.warning("cannot read person [{}] of an inbox message: {}", pk,
                                             qzLog2::describe_exception(e));
                            });
        }
    }
    (m->importance() == 1 ? m_RBTN_high : m->importance() == -1 ? m_RBTN_low : m_RBTN_normal)->SetValue(true);
    m_TCTRL_subject->SetFocus();
    return true;
}

bool edit_inbox_message(wxWindow* parent, std::optional<cInboxMessage> message, bool single_entry)
{
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    // Noted before `message` is moved into the panel, as the mode and the title both depend on it.
    const bool editing = message.has_value();
    auto* panel = new cInboxMessageEAPnl(parent, std::move(message));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, panel, {.single_entry = single_entry});
    panel->set_mode(editing ? qzEditArea::eMode::edit : qzEditArea::eMode::new_);
    dlg.SetTitle(to_wx(editing ? tr("Editing inbox message") : tr("Adding new inbox message")));
    // True only for OK. The page uses this to decide whether its list has to be read again.
    return dlg.ShowModal() == wxID_OK;
}

// ---- the page --------------------------------------------------------------------------

cProviderInboxPnl::cProviderInboxPnl(wxWindow* parent, wxWindowID id)
    : wxgProviderInboxPnl(parent, id), cRegetOnPaintMixin(this)
{
    // Without a staff member m_pk_staff stays empty, the welcome text keeps its default and
    // _populate_with_data() reads nothing.
    if (auto staff = qzPerson::qzCurrentProvider().get_staff()) {
        m_pk_staff = staff->pk_staff();
        std::string title = staff->title().value_or("");
        // A provider without a title is greeted by the salutation for the recorded gender.
        if (title.empty()) title = qzPerson::map_gender2salutation(staff->gender().value_or(""));
        m_msg_welcome->SetLabel(to_wx(
            subst(tr("\n Inbox of %(title)s %(lname)s.\n"),
                  std::map<std::string, std::string>{{"title", title}, {"lname", staff->lastnames().value_or("")}})));
    }
    // The five columns must match the cells that fill() builds; the first, without a heading,
    // holds the mark of importance.
    m_LCTRL_provider_inbox->set_columns(
        std::vector<std::string>{"", tr("Sent"), tr("Category"), tr("Type"), tr("Message")});
    m_LCTRL_provider_inbox->set_item_tooltip_callback(
        [](const qzListWidgets::cItemData& data) -> std::optional<std::string> {
            if (const auto* m = data.get_if<cInboxMessage>()) return message_tooltip(*m);
            return std::nullopt;
        });
    m_LCTRL_provider_inbox->set_activate_callback([this](wxListEvent&) { activate_selected(); });
    m_LCTRL_provider_inbox->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { show_selected(); });
    m_LCTRL_provider_inbox->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, [this](wxListEvent&) { on_context_menu(); });
    m_RBTN_all->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) {
        m_active_only = false;
        // The list is about to be filled anew and loses its selection, so the text of the row
        // selected before is cleared. ChangeValue sends no text event.
        m_TXT_inbox_item_comment->ChangeValue(wxString());
        _populate_with_data();
    });
    m_RBTN_active_patient->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) {
        m_active_only = true;
        m_TXT_inbox_item_comment->ChangeValue(wxString());
        _populate_with_data();
    });
    m_BTN_add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (edit_inbox_message(this, std::nullopt, false)) _schedule_data_reget();
    });
    m_RBTN_active_patient->Enable(qzPerson::qzCurrentPatient().connected());
    install_handlers();

    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(*this, [this](const qzDispatcher::cPatientSelected&) {
        // From now on there is a patient to filter by. The list is read again because the filter
        // may point to someone else.
        m_RBTN_active_patient->Enable();
        _schedule_data_reget();
    });
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(*this, [this](const qzDispatcher::cRowsChanged& e) {
        // Besides the inbox itself, this watches the tables of test results, documents and their
        // reviews. A change in any other table is ignored and causes neither a read nor a note.
        if (!e.of({"dem.message_inbox", "clin.test_result", "clin.reviewed_test_results", "blobs.doc_med",
                   "blobs.doc_obj", "blobs.reviewed_doc_objs"}))
            return;
        _schedule_data_reget();
        qzDispatcher::send(qzDispatcher::cRequestUserAttention{
            .msg = std::string(tr("Please check your Quorel Inbox !")), .urgent = false});
    });
}

// Keys join the untranslated category and type with a dot, so category "clinical" and type "review
// docs" find "clinical.review docs". None of the handlers here uses the context key, the first
// argument.
void cProviderInboxPnl::install_handlers()
{
    auto& h = message_handlers();
    h["clinical.review docs"] = [](auto, std::optional<std::int64_t> pk_patient) {
        return activate_and_raise(pk_patient,
                                  tr("Supposedly there are unreviewed documents\nfor patient [%s]. However, I cannot "
                                     "find\nthat patient in the Quorel database."),
                                  "qzShowMedDocs", std::string("review"));
    };
    h["clinical.review results"] = [](auto, std::optional<std::int64_t> pk_patient) {
        return activate_and_raise(pk_patient,
                                  tr("Supposedly there are unreviewed results\nfor patient [%s]. However, I cannot "
                                     "find\nthat patient in the Quorel database."),
                                  "qzMeasurementsGridPlugin", std::nullopt);
    };
    // Copies the handler stored just above, so this line has to come after it.
    h["clinical.review lab"] = h["clinical.review results"];
    // Conflicting vaccinations are dealt with in the patient's vaccination
    // list, opened once the patient is active.
    h["clinical.review vaccs"] = [](auto, std::optional<std::int64_t> pk_patient) {
        return activate_patient_of(pk_patient,
                                   tr("Supposedly there are conflicting vaccinations\nfor patient [%s]. "
                                      "However, I cannot find\nthat patient in the Quorel database."),
                                   [] { wxTheApp->CallAfter([] { qzVaccWidgets::manage_vaccinations(); }); });
    };
}

// False means that no read was started. The key is copied out first, so that the worker's part
// does not depend on the panel; fill() then runs with the answer.
bool cProviderInboxPnl::_populate_with_data()
{
    if (!m_pk_staff) return false;
    const std::int64_t pk = *m_pk_staff;
    return populate_async([pk] { return qzProviderInbox::cProviderInbox(pk).messages(); },
                          [this](std::vector<cInboxMessage> messages) { fill(std::move(messages)); });
}

void cProviderInboxPnl::fill(std::vector<cInboxMessage> messages)
{
    // The filter uses the patient who is active when the answer arrives, not the one from when the
    // read began.
    messages = filtered(std::move(messages), m_active_only, qzPerson::qzCurrentPatient().pk_identity());
    std::vector<qzListWidgets::cRow> rows;
    for (const auto& m : messages)
        rows.push_back(qzListWidgets::cRow{std::vector<std::string>{
            importance_indicator(m.importance()), qzDateTime::pydt_strftime(m.received_when(), {.format = "%Y-%m-%d"}), m.l10n_category(),
            m.l10n_type(), m.comment().value_or("")}});
    // Rows first, then data, both in the order of `messages`, so row i carries message i. The
    // selection, tooltip and menu code relies on this pairing.
    m_LCTRL_provider_inbox->set_string_items(rows);
    m_LCTRL_provider_inbox->set_data(messages);
    m_LCTRL_provider_inbox->set_column_widths(std::vector<int>{wxLIST_AUTOSIZE_USEHEADER, wxLIST_AUTOSIZE,
                                                               wxLIST_AUTOSIZE, wxLIST_AUTOSIZE, wxLIST_AUTOSIZE});
}

void cProviderInboxPnl::show_selected()
{
    const auto* m = m_LCTRL_provider_inbox->get_selected_item_data<cInboxMessage>();
    if (m == nullptr) return;
    const std::string subject = m->comment().value_or("");
    // The data part is added only if the message has any. This field shows the whole data, whereas
    // the tooltip cuts it off.
    m_TXT_inbox_item_comment->ChangeValue(to_wx(
        m->data() ? subst(tr("Message: %s\nData: %s"), {subject, *m->data()}) : subst(tr("Message: %s"), {subject})));
}

void cProviderInboxPnl::activate_selected()
{
    const auto* m = m_LCTRL_provider_inbox->get_selected_item_data<cInboxMessage>();
    if (m == nullptr) return;
    // Built from the raw names, not the translated ones in the list, so the lookup works in any
    // display language.
    const std::string key = m->category() + "." + m->type();
    auto it = message_handlers().find(key);
    if (it == message_handlers().end()) {
        qzGuiHelpers::qz_show_warning(
            subst(tr("No double-click action pre-programmed into\nQuorel for message category and type:\n\n [%s]\n"),
                  {key}),
            tr(k_caption));
        return;
    }
    // `m` points into the list's own data. The handler may open a dialog, during which the list
    // can be filled again, so the fields are read from a copy, also for the log line afterwards.
    const cInboxMessage message = *m;
    if (!it->second(message.pk_context(), message.pk_patient()))
        _log.error("handler of inbox message [{}] failed: {}", key, message.comment().value_or(""));
}

void cProviderInboxPnl::delete_selected()
{
    const auto* m = m_LCTRL_provider_inbox->get_selected_item_data<cInboxMessage>();
    if (m == nullptr) return;
    // A virtual message has no stored row to delete. It stands for open work, so the user is told
    // to settle that instead.
    if (m->is_virtual() || !m->pk_inbox_message()) {
        qzDispatcher::send_statustext(
            tr("You must deal with the reason for this message to remove it from your inbox."), true);
        return;
    }
    // Both keys are copied, as the worker must not read the list or the panel.
    const std::int64_t pk = *m->pk_inbox_message();
    const std::int64_t staff = m_pk_staff.value_or(0);
    // The row change that follows reads the list again.
    qzTasks::submit([pk, staff] { return qzProviderInbox::cProviderInbox(staff).delete_message(pk); },
                    [](bool ok) {
                        // False is an ordinary refusal and goes to the status line; an exception
                        // goes to the general handler.
                        if (!ok) qzDispatcher::send_statustext(tr("Problem removing message from Inbox."), true);
                    },
                    [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

void cProviderInboxPnl::edit_selected()
{
    const auto* m = m_LCTRL_provider_inbox->get_selected_item_data<cInboxMessage>();
    if (m == nullptr) return;
    if (m->is_virtual()) {
        qzDispatcher::send_statustext(tr("This message cannot be edited because it is virtual."));
        return;
    }
    // Passes a copy of the message, so the editor does not depend on the row while its dialog is
    // open.
    if (edit_inbox_message(this, *m, true)) _schedule_data_reget();
}

void cProviderInboxPnl::on_context_menu()
{
    const auto* m = m_LCTRL_provider_inbox->get_selected_item_data<cInboxMessage>();
    if (m == nullptr) return;
    wxMenu menu(to_wx(tr("Inbox Message menu")));
    // Only stored messages get the two entries, in line with the checks in delete_selected() and
    // edit_selected().
    if (!m->is_virtual()) {
        const int del = wxWindow::NewControlId(), edit = wxWindow::NewControlId();
        menu.Append(del, to_wx(tr("Delete")));
        menu.Append(edit, to_wx(tr("Edit")));
        menu.Bind(wxEVT_MENU, [this](wxCommandEvent&) { delete_selected(); }, del);
        menu.Bind(wxEVT_MENU, [this](wxCommandEvent&) { edit_selected(); }, edit);
    }
    // Returns only after the menu has closed, so the menu may live on the stack while its handlers
    // run.
    PopupMenu(&menu);
}

}  // namespace qzProviderInboxWidgets
