/*
 * Turns typed text into a person, and a person into the active patient. Enter in a
 * cPersonSearchCtrl leads through process_enter and _on_enter to a search on a worker;
 * take_outcome then takes the single match, opens a pick list or offers to create a person.
 * cActivePatientSelector reads stored flags before the search and activates the person after it,
 * through set_active_patient, which checks, opens the record on a worker and completes the switch
 * on the GUI thread. Slow work runs on qzTasks::cLatest slots: a cancelled or superseded task
 * gives no answer, so whoever cancels one must also reset its pending flag.
 */
#include "qzPatSearchWidgets.hpp"

#include "qzExceptionText.hpp"
#include "qzPatSearchTerms.hpp"

#include "qzPatSearchExternal.hpp"

#include "qzAuthWidgets.hpp"
#include "qzBackendListener.hpp"
#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzDateTimeParse.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzDemographicsWidgetsNewPerson.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzHeldControls.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPG2Errors.hpp"
#include "qzPersonSearchRefusal.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzWindowEvents.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/radiobut.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <algorithm>
#include <charconv>
#include <exception>

namespace qzPatSearchWidgets {

namespace {

const qzLog2::cLogger _log("qz.person");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// Text of nothing but white space gives an empty string, because no first character is found. "
// Weber \n" gives "Weber"; white space inside the text stays.
std::string strip(const std::string& text)
{
    const auto* ws = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

// A text field as shown: none is empty.
std::string text_of(const std::optional<std::string>& text)
{
    return text.value_or(std::string());
}

}  // namespace

// Unwraps twice: first without a limit, which gives the whole text as one line, then with the
// limit. The ellipsis is added only when the second pass came out shorter. With the default of 60,
// a line of 80 characters is cut and marked, while "weber anna" comes back as it is.
std::string quoted_search_term(const std::string& term, std::size_t max_chars)
{
    const std::string valid = qzUtf8::replace_invalid(term);
    const qzTools::cUnwrapOptions whole{
        .max_length = std::nullopt, .strip_whitespace = true, .remove_empty_lines = true, .line_separator = " "};
    const std::string line = qzTools::unwrap(valid, whole);
    qzTools::cUnwrapOptions cut_to = whole;
    cut_to.max_length = max_chars;
    std::string cut = qzTools::unwrap(line, cut_to);
    // Both texts come from the same unwrapping, so a difference in bytes means that the limit took
    // something away.
    if (cut.size() < line.size()) cut += qzTools::u_ellipsis;
    return cut;
}

namespace {

std::string locale_date(const qzDateTime::cDateTime& dt)
{
    return qzDateTime::pydt_strftime(dt, {.format = "%x", .accuracy = qzDateTime::acc_days});
}

std::string two_digits(unsigned n)
{
    return n < 10 ? "0" + std::to_string(n) : std::to_string(n);
}

// A stored setting of the current user at the active workplace; the
// default when it cannot be read (no database yet, a broken connection).
std::optional<cValue> read_user_setting(const std::string& option, const cValue& default_value)
{
    // The workplace lookup is inside the try as well, since it may fail for the same reasons as
    // the setting. Callers need no error handling of their own: the worst they get is their
    // default.
    try {
        const auto workplace = qzSurgery::qzCurrentPractice().active_workplace();
        return qzCfg::cCfgSQL().get2(option, workplace, "user", {.default_value = default_value});
    } catch (const std::exception& e) {
        _log.error("cannot read setting [{}]: {}", option, e.what());
        return default_value;
    }
}

// The stored limit of the pick list; the default when it is no positive
// whole number.
std::size_t pick_list_limit()
{
    auto v = read_user_setting("patient_search.pick_list_limit",
                               cValue(static_cast<std::int64_t>(k_default_pick_list_limit)));
    if (!v || v->is_null()) return k_default_pick_list_limit;
    // The setting may be stored as a text or as a number; both are brought to text, so that one
    // parser judges them.
    const std::string text = v->kind() == qzValue::eKind::text ? v->as_text() : v->to_text();
    std::size_t n = 0;
    // The whole text must be digits, so the end of parsing is compared with the end of the text.
    // "25" gives 25, while "25 rows", "-3", "0", an empty text and a number too big for size_t all
    // give the default.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n == 0) return k_default_pick_list_limit;
    return n;
}

// The birthday notices in flight: a newer activation supersedes the one
// before, so a quick switch never announces the previous patient. Never
// destroyed: it may be used until the process ends.
qzTasks::cLatest& birthday_slot()
{
    static auto* slot = new qzTasks::cLatest;
    return *slot;
}

// Checks on a worker whether the birthday is near and, if so, sends the notice to the status line
// from the GUI thread. A none from the worker means there is nothing to announce. Failures are
// only logged, since the activation itself has already succeeded.
void announce_birthday(const qzPerson::cIdentity& person)
{
    qzPerson::cIdentity copy = person;  // the worker reads its own copy
    birthday_slot().submit(
        [copy]() mutable -> std::optional<std::string> {
            // Read on the worker with the rest, so a changed interval counts from the next
            // activation. A stored null falls back to "1 week", like a missing setting.
            auto interval = read_user_setting("patient_search.dob_warn_interval", cValue(std::string("1 week")));
            const std::string text =
                interval && !interval->is_null() ? interval->to_text() : std::string("1 week");
            if (!copy.dob_in_range(text, text)) return std::nullopt;
            const auto dob = copy.dob();
            if (!dob) return std::nullopt;
            const auto today = qzDateTime::date_of(qzDateTime::local_now());
            return birthday_text(copy.get_description_gender(), copy.get_medical_age(), qzDateTime::date_of(dob->local()),
                                 today);
        },
        [](std::optional<std::string> notice) {
            if (notice) qzDispatcher::send_statustext(*notice, true);
        },
        [](std::exception_ptr e) { _log.error("cannot check for a birthday: {}", qzExceptionText::error_text(e)); });
}

// The person record an activation argument stands for, if it is one.
cPersonPtr person_of_arg(const cActivationArg& arg)
{
    // A cPatient is passed on as the cPersonPtr it converts to, still the same object. The integer
    // that unsets the patient gives null, as does an empty pointer, so callers must sort out the
    // integer before they treat null as an error.
    if (const auto* p = std::get_if<cPersonPtr>(&arg)) return *p;
    if (const auto* p = std::get_if<std::shared_ptr<qzPerson::cPatient>>(&arg)) return *p;
    if (const auto* h = std::get_if<qzPerson::qzCurrentPatient>(&arg)) return h->patient();
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

bool read_user_flag(const std::string& option)
{
    // The default of 0 makes a flag that is missing or cannot be read count as off.
    auto v = read_user_setting(option, cValue(0));
    return v && !v->is_null() && qzCfg::is_true(*v);
}

const std::string& search_hints()
{
    // Translated once, at the first call, and kept from then on. The reference returned stays
    // valid until the program ends.
    static const std::string hints = tr(
        "To search for a person type any of:                   \n"
        "\n"
        " - fragment of last or first name\n"
        " - date of birth (can start with '$' or '*')\n"
        " - Quorel ID of person (can start with '#')\n"
        " - exterenal ID of person\n"
        "\n"
        "and hit <ENTER>.\n"
        "\n"
        "Shortcuts:\n"
        " <F2>\n"
        "  - scan external sources for persons\n"
        " <CURSOR-UP>\n"
        "  - recall most recently used search term\n"
        " <CURSOR-DOWN>\n"
        "  - list 10 most recently found persons\n");
    return hints;
}

bool holds_person(const cHeldPerson& held) { return person_of(held) != nullptr; }

cPersonPtr person_of(const cHeldPerson& held)
{
    // May return a null pointer even for this alternative, if an empty pointer is held. That is
    // why holds_person tests the person and not the kind of the variant.
    if (const auto* p = std::get_if<cPersonPtr>(&held)) return *p;
    if (const auto* h = std::get_if<qzPerson::qzCurrentPatient>(&held)) return h->patient();
    return nullptr;
}

std::string description_of(const cHeldPerson& held)
{
    auto person = person_of(held);
    return person ? person->get_description() : std::string();
}

// Decides without any window whether Enter starts a search. With "Weber, Anna" held, an edited
// field reading " Weber, Anna " starts none, because both sides are stripped before they are
// compared; "weber" typed there does. The term is filled in even when no search follows, so
// callers must look at `search` first.
cEnterDecision decide_on_enter(const std::string& text, const std::optional<std::string>& held_description,
                               bool edited)
{
    cEnterDecision out;
    out.search_term = strip(text);
    if (out.search_term.empty()) return out;
    // Text the program put there (the held person's name, the selector's
    // placeholder or lock mark) is no search.
    if (!edited) return out;
    if (held_description && strip(*held_description) == out.search_term) return out;
    out.search = true;
    out.remember_as_term = true;
    return out;
}

// Keeps records the caller holds as plain persons; the active-patient holder and an empty pointer
// are refused with false. New persons go to the back, and past k_capacity the oldest leaves from
// the front.
bool cRememberedPersons::remember(const cHeldPerson& held)
{
    const auto* p = std::get_if<cPersonPtr>(&held);
    if (p == nullptr || *p == nullptr) return false;
    const auto pk = (*p)->ID();
    // A person already in the list counts as remembered, but keeps both the place and the record
    // of the first time. Seeing somebody again does therefore not protect the entry from being
    // dropped as the oldest.
    if (std::any_of(m_persons.begin(), m_persons.end(), [pk](const cPersonPtr& q) { return q->ID() == pk; }))
        return true;
    m_persons.push_back(*p);
    while (m_persons.size() > k_capacity) m_persons.pop_front();
    return true;
}

// Works from the values given alone, today's date included, so the result does not depend on the
// clock.
std::string birthday_text(const std::string& description_gender, const std::string& medical_age,
                          std::chrono::year_month_day dob, std::chrono::year_month_day today)
{
    std::string age = medical_age;
    const auto first = age.find_first_not_of('y');
    // Takes the letter y off both ends of the age, because the sentence needs the bare number:
    // "42y" becomes "42". An age made only of that letter becomes empty.
    age = first == std::string::npos ? std::string() : age.substr(first, age.find_last_not_of('y') - first + 1);
    return subst(tr("%(pat)s turns %(age)s on %(month)s %(day)s ! (today is %(month_now)s %(day_now)s)"),
                 std::map<std::string, std::string>{
                     {"pat", description_gender},
                     {"age", age},
                     {"month", qzDateTime::month_name(qzDateTime::make_local(dob))},
                     {"day", two_digits(static_cast<unsigned>(dob.day()))},
                     {"month_now", qzDateTime::month_name(qzDateTime::make_local(today))},
                     {"day_now", two_digits(static_cast<unsigned>(today.day()))},
                 });
}

std::string dob_warning_text(const std::string& description_gender)
{
    return subst(tr("\n %s\n\nThe date of birth for this patient is not known !\n\n"
                    "You can proceed to work on the patient but\nQuorel will be unable to assist you with\n"
                    "age-related decisions.\n"),
                 {description_gender});
}

// Builds the tooltip of a search field: emergency contact and comment where the person has them,
// then a ruler and the search hints. Without a person the hints stand alone, without the ruler.
std::string person_tooltip(qzPerson::cIdentity* person)
{
    if (person == nullptr) return search_hints();
    std::string tt;
    if (auto contact = text_of(person->emergency_contact()); !contact.empty())
        tt += tr("In case of emergency contact:") + subst("\n %s\n", {contact});
    if (auto comment = text_of(person->comment()); !comment.empty()) tt += subst("\n%s\n", {comment});
    tt += std::string(35, '-') + "\n" + search_hints();
    return tt;
}

// ---------------------------------------------------------------------------
// the GUI entry

namespace {

// Asks for the date itself and not for an age, so an unknown birth date is what brings up the box.
// It is called before the switch begins and does not stop it.
void warn_about_dob(qzPerson::cIdentity& person)
{
    if (!person.dob())
        qzGuiHelpers::qz_show_warning(dob_warning_text(person.get_description_gender()),
                                      tr("Checking date of birth"));
}

// Unsetting and the holder's own patient again: nothing to read, the
// holder switches once the checks have answered.
void switch_at_once(const cActivationArg& patient, bool forced_reload, std::function<void(bool)> done)
{
    // The integer alternative needs no person, so neither the warning nor the birthday check
    // applies, and `done` is passed on as it is.
    if (const auto* unset = std::get_if<int>(&patient)) {
        (void)qzPerson::set_active_patient(*unset, {.forced_reload = forced_reload, .done = std::move(done)});
        return;
    }
    // std::get throws for any alternative but the holder here, so callers must have sorted out the
    // pointers before. set_active_patient does that.
    const auto& holder = std::get<qzPerson::qzCurrentPatient>(patient);
    const cPersonPtr person = holder.patient();
    if (person) warn_about_dob(*person);
    // The person is captured from before the switch, so the notice speaks of the patient this call
    // was about, even if the holder has moved on when the answer comes.
    auto finished = [person, done = std::move(done)](bool ok) {
        if (ok && person && person->dob()) announce_birthday(*person);
        done(ok);
    };
    (void)qzPerson::set_active_patient(holder, {.forced_reload = forced_reload, .done = std::move(finished)});
}

// Heard from here on, on the worker that opened the record (after its own
// writes, which the views read anyway): the switch only notes the new
// patient for the listener, whose thread moves the channels a moment later,
// and a change made meanwhile must not go unheard.
void listen_ahead(std::int64_t pk)
{
    qzBackendListener::qzBackendListener().listen_ahead(pk);
}

// The end of an activation task, on the GUI thread.
bool complete_activation(const std::shared_ptr<qzPerson::cPatient>& patient,
                         std::optional<qzClinicalRecord::cOpening> opening)
{
    // Turns an exception into false, so that the task's `done` is still called and callers can put
    // their fields right. It is the last step of both ways through open_and_switch.
    try {
        qzPerson::qzCurrentPatient holder;
        if (!opening) {
            holder.complete_switch(patient, {});
        } else {
            // The record object is built from inside complete_switch, here on the GUI thread, out
            // of what the worker read. The lambda refers to the local `opening` and moves from it,
            // so it can be run once, and only before this function returns.
            holder.complete_switch(patient, [&opening] {
                return std::make_shared<qzClinicalRecord::cClinicalRecord>(std::move(*opening));
            });
        }
        return true;
    } catch (const std::exception& e) {
        _log.error("error changing active patient to [{}]: {}", patient->ID(), e.what());
    }
    return false;
}

void report_failed_opening(std::int64_t pk, std::exception_ptr e, const std::function<void(bool)>& done)
{
    _log.error("cannot open the record of patient [{}]: {}", pk, qzExceptionText::error_text(e));
    // Logged only: what the user is told about the failure is up to the callback.
    done(false);
}

// After the checks agreed: the record opened on a worker of `slot`, then the switch.
void open_and_switch(qzTasks::cLatest& slot, const cPersonPtr& person, const std::function<void(bool)>& finished);

}  // namespace

void set_active_patient(qzTasks::cLatest& slot, const cActivationArg& patient, bool forced_reload,
                        std::function<void(bool)> done)
{
    // An empty callback becomes one that does nothing, so the steps below can call it untested.
    if (!done) done = [](bool) {};
    // These two need no record opened by a task of the slot, so they leave here; what remains is
    // an argument that holds a pointer.
    if (std::holds_alternative<int>(patient) || std::holds_alternative<qzPerson::qzCurrentPatient>(patient))
        return switch_at_once(patient, forced_reload, std::move(done));
    const cPersonPtr person = person_of_arg(patient);
    // An empty pointer is a mistake of the caller and is thrown at once, without calling `done`. A
    // caller that set a pending flag before must therefore catch it, as
    // _set_person_as_active_patient does.
    if (!person)
        throw std::invalid_argument("<patient> must be either -1, cPatient, cStaff, cIdentity or qzCurrentPatient "
                                    "instance, is: an empty pointer");
    warn_about_dob(*person);
    // Wraps the callback so that whichever path ends the activation also starts the birthday
    // check, and only on success. Capturing the person keeps its record alive until then.
    auto finished = [person, done = std::move(done)](bool ok) {
        if (ok && person->dob()) announce_birthday(*person);
        done(ok);
    };
    const std::int64_t pk = person->ID();
    // The checks may answer later (a question, a store on a worker): the
    // slot may be gone by then.
    qzPerson::qzCurrentPatient().begin_switch(
        pk, {.forced_reload = forced_reload},
        [&slot, alive = slot.token(), person, finished](bool go) {
            // Tested before `slot` is touched, since the reference dangles once the slot has gone.
            // `done` is not called in that case.
            if (alive.expired()) return;
            // Refused or not needed: no failure, the active patient stays.
            if (!go) return finished(true);
            open_and_switch(slot, person, finished);
        });
}

namespace {

// Opens the record in one or two worker tasks. begin_opening either returns an active opening,
// which completes the switch straight away, or one that needs the user's answer; then the question
// is asked on the GUI thread and finish_opening runs as a second task. Both tasks use the same
// slot, so a newer activation supersedes the older one in either half, and `finished` is then not
// called.
void open_and_switch(qzTasks::cLatest& slot, const cPersonPtr& person, const std::function<void(bool)>& finished)
{
    const std::int64_t pk = person->ID();
    // The person's row from the search becomes the patient without being read again.
    auto chosen = qzPerson::cPatient::of_person(*person);
    // Without an opener installed the patient is switched with no clinical record, at once and
    // without a worker.
    if (!qzPerson::default_emr_opener_installed()) return finished(complete_activation(chosen, std::nullopt));

    // Two halves on a worker, the question between them here.
    auto on_error = [pk, finished](std::exception_ptr e) { report_failed_opening(pk, e, finished); };
    // has_func_ask_user is evaluated while the lambda is built, so it runs on the GUI thread and
    // the worker only sees its result.
    slot.submit(
        [pk, offer = qzClinicalRecord::has_func_ask_user()] {
            auto opening = qzClinicalRecord::begin_opening(pk, offer);
            // Listening begins in the half that completes the opening. An opening that is not
            // active yet still waits for its question and listens after finish_opening.
            if (opening.active) listen_ahead(pk);
            return opening;
        },
        [&slot, pk, chosen, finished, on_error](qzClinicalRecord::cOpening opening) {
            if (opening.active) return finished(complete_activation(chosen, std::move(opening)));
            // Must come before the submit below, which moves `opening` away. While the question is
            // open no task of this activation is running.
            const bool resume = qzClinicalRecord::ask_to_continue(opening);
            slot.submit(
                [pk, opening = std::move(opening), resume]() mutable {
                    auto done_opening = qzClinicalRecord::finish_opening(std::move(opening), resume);
                    listen_ahead(pk);
                    return done_opening;
                },
                [chosen, finished](qzClinicalRecord::cOpening done_opening) {
                    finished(complete_activation(chosen, std::move(done_opening)));
                },
                on_error);
        },
        on_error);
}

}  // namespace

// For callers that know only the key. It takes two steps on the same slot: the person is loaded on
// a worker, then set_active_patient goes on from the answer with its own checks and tasks. A newer
// use of the slot supersedes either step, and a failed load ends in done(false) after a log entry.
void activate_patient_by_key(qzTasks::cLatest& slot, std::int64_t pk_identity, bool forced_reload,
                             std::function<void(bool)> done)
{
    if (!done) done = [](bool) {};
    slot.submit([pk_identity] { return qzPerson::cPatient::load_shared(pk_identity); },
                [&slot, forced_reload, done](std::shared_ptr<qzPerson::cPatient> patient) {
                    set_active_patient(slot, cActivationArg(std::move(patient)), forced_reload, done);
                },
                [pk_identity, done](std::exception_ptr e) {
                    _log.error("cannot read person [{}] to activate: {}", pk_identity,
                               qzLog2::describe_exception(e));
                    done(false);
                });
}

// Wraps `done` so that the window's controls stay held until the answer arrives. With a null
// window nothing is held and the callback is just passed through. The hold sits in a shared
// pointer because a std::function must be copyable; it ends when the last copy has let go of it,
// which also covers an answer that never comes.
std::function<void(bool)> holding(wxWindow* window, std::function<void(bool)> done)
{
    std::shared_ptr<qzHeldControls::cHeld> held;
    if (window != nullptr) held = std::make_shared<qzHeldControls::cHeld>(window);
    return [held, done = std::move(done)](bool ok) mutable {
        // Let go before `done`, so that this copy no longer holds the controls when the callback
        // works with the window.
        held.reset();
        if (done) done(ok);
    };
}

qzTasks::cLatest& shared_activation_slot()
{
    // Never destroyed: answers may still be queued while the program ends.
    static auto* slot = new qzTasks::cLatest;
    return *slot;
}

bool birthday_check_pending() { return birthday_slot().pending(); }

// Turns what a field holds into something that can be activated. An empty pointer and a holder
// without a patient give none, so a value returned here does not run into the empty-pointer
// exception of set_active_patient.
std::optional<cActivationArg> activation_arg(const cHeldPerson& held)
{
    if (const auto* p = std::get_if<cPersonPtr>(&held); p && *p) return cActivationArg(*p);
    if (const auto* h = std::get_if<qzPerson::qzCurrentPatient>(&held); h && h->connected()) return cActivationArg(*h);
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// the search field

cPersonSearchCtrl::cPersonSearchCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                                     const wxSize& size, long style, const wxValidator& validator,
                                     const wxString& name)
    : wxTextCtrl(parent, id, value, pos, size, style | wxTE_PROCESS_ENTER, validator, name)
{
    SetToolTip(to_wx(search_hints()));
    // This event is sent only with wxTE_PROCESS_ENTER, which the constructor therefore adds to
    // whatever style the caller passed.
    Bind(wxEVT_TEXT_ENTER, &cPersonSearchCtrl::on_text_enter, this);
    Bind(wxEVT_KEY_DOWN, &cPersonSearchCtrl::on_key_down, this);
    Bind(wxEVT_TEXT, &cPersonSearchCtrl::on_text, this);
    Bind(wxEVT_SET_FOCUS, &cPersonSearchCtrl::on_set_focus, this);
    Bind(wxEVT_KILL_FOCUS, &cPersonSearchCtrl::on_kill_focus, this);
}

cPersonSearchCtrl::~cPersonSearchCtrl() = default;

// Takes the person at once but shows the name later, through the event queue. Code that runs right
// after it sees the new m_person with the old text still in the field. Any text kept for refining
// is dropped first, since _display_name would otherwise go on showing it.
void cPersonSearchCtrl::set_person(cHeldPerson person)
{
    m_refine_text.reset();
    m_person = std::move(person);
    // Pending calls of a window go with it.
    CallAfter([this] { _display_name(); });
}

void cPersonSearchCtrl::set_text_programmatically(const std::string& text)
{
    ChangeValue(to_wx(text));  // sends no text event
    // ChangeValue does not reach on_text, so the flag is cleared by hand. It marks the text as the
    // program's own, and decide_on_enter then starts no search for it.
    m_edited = false;
    // A text put there while the user is in the field (the held person
    // after a pick list was cancelled, whenever the focus came back) is
    // replaced by the next key typed, as on entering the field.
    if (HasFocus()) SelectAll();
}

void cPersonSearchCtrl::set_tooltip_for_held_person()
{
    SetToolTip(to_wx(person_tooltip(person_of(m_person).get())));
}

// Returns whether the refine text is in charge of the field. Both versions of _display_name ask
// this first and leave the field alone when it is.
bool cPersonSearchCtrl::show_refine_text()
{
    if (!m_refine_text) return false;
    ChangeValue(to_wx(*m_refine_text));
    m_edited = true;  // the user's own text, to be searched when typed on
    SetInsertionPointEnd();
    return true;
}

void cPersonSearchCtrl::_display_name()
{
    if (show_refine_text()) return;
    set_text_programmatically(description_of(m_person));
    set_tooltip_for_held_person();
}

wxWindow* cPersonSearchCtrl::top_level()
{
    wxWindow* top = wxGetTopLevelParent(this);
    return top ? top : wxTheApp->GetTopWindow();
}

// The way every Enter takes: decide, drop the search on its way, refuse hopeless terms, then
// start. A text that is no search leaves a running search alone, because the decision returns
// before anything is cancelled.
void cPersonSearchCtrl::process_enter()
{
    m_refine_text.reset();
    std::optional<std::string> held;
    if (holds_person(m_person)) held = description_of(m_person);
    const auto decision = decide_on_enter(from_wx(GetValue()), held, m_edited);
    if (!decision.search) return;
    // Kept before the refusal check, so that a refused term can be fetched back with Cursor-Up and
    // corrected.
    if (decision.remember_as_term) m_previous_term = decision.search_term;
    // What is on its way answers no more from now on, also while the new
    // search waits for the settings it starts with.
    if (m_search_pending) {
        // A cancelled task gives no answer, and its callbacks are what would clear the pending
        // flag and the busy cursor. Both are therefore reset here; a refused term would otherwise
        // leave them standing.
        m_search.cancel();
        m_search_pending = false;
        m_busy.reset();
    }
    if (const auto why = qzPersonSearch::search_refusal(decision.search_term)) {
        // Told once, with the reason, before anything is searched (or the
        // active patient dismissed): "nobody found" after it would say less,
        // and the text quoted whole would make a box wider than the screen.
        qzGuiHelpers::qz_show_info(
            *why + "\n\n" + subst(tr("Search term: \"%s\""), {quoted_search_term(decision.search_term)}),
            tr("selecting person"));
        // The refusal ends like any other search, so the field and whoever set on_search_done are
        // brought up to date.
        end_search();
        return;
    }
    _on_enter(decision.search_term);
}

void cPersonSearchCtrl::on_text_enter(wxCommandEvent&) { process_enter(); }

void cPersonSearchCtrl::on_text(wxCommandEvent& evt)
{
    // Runs for the user's typing but not for ChangeValue, which sends no event. This is what lets
    // m_edited tell typed text from text the program put there.
    m_edited = true;
    m_refine_text.reset();  // typed on: the text is the user's now
    evt.Skip();
}

void cPersonSearchCtrl::on_key_down(wxKeyEvent& evt)
{
    // The keys go on to the control's own handling as well (Up and Down
    // would move the caret, nothing more).
    evt.Skip();
    _on_char(evt);
}

void cPersonSearchCtrl::on_set_focus(wxFocusEvent& evt)
{
    // The next key typed replaces the whole text, or goes on a search
    // being refined.
    CallAfter([this] {
        if (m_refine_text)
            SetInsertionPointEnd();
        else
            SelectAll();
    });
    evt.Skip();
}

void cPersonSearchCtrl::on_kill_focus(wxFocusEvent& evt)
{
    // Clears the selection later, after the default handling of the event. Both ends of the
    // selection are set to the caret, so nothing stays marked in a field without focus.
    CallAfter([this] {
        const long at = GetInsertionPoint();
        SetSelection(at, at);
    });
    // Leaving the field gives up text that was typed but not entered: the held person's name comes
    // back, unless a search is being refined.
    _display_name();
    _remember_ident(m_person);
    evt.Skip();
}

// Shows the persons in a modal list and returns the chosen one, or null when there is nothing to
// show, the user cancelled or nothing is selected. `matches` is the number the search found, which
// may exceed the number listed: with 120 matches and 50 persons the dialog offers to refine the
// search.
cPersonPtr cPersonSearchCtrl::pick_person(const std::vector<cPersonPtr>& persons,
                                          const std::vector<std::vector<std::string>>& rows, std::size_t matches,
                                          const std::string& search_term)
{
    cSelectPersonFromListDlg dlg(top_level());
    // Rows prepared on the worker are used only if there is one for each person. Otherwise, as
    // with the remembered persons, the dialog builds them itself.
    const bool filled = rows.size() == persons.size() ? dlg.set_persons(persons, rows) : dlg.set_persons(persons);
    if (!filled) return nullptr;
    if (matches > persons.size()) dlg.offer_refinement(matches, search_term);
    if (dlg.ShowModal() != wxID_OK) return nullptr;
    return dlg.get_selected_person();
}

void cPersonSearchCtrl::refine_search(const std::string& search_term)
{
    // Until typed on, entered or replaced by another person, the field shows
    // the text whatever redisplays it (the focus coming back from the
    // dialog, the held person's name that ending the search queued).
    m_refine_text = search_term;
    CallAfter([this] {
        show_refine_text();
        SetFocus();
    });
}

void cPersonSearchCtrl::_on_char(wxKeyEvent& evt)
{
    switch (evt.GetKeyCode()) {
    case WXK_DOWN: {
        if (m_remembered.empty()) return;
        // Copied before the dialog opens: the dialog takes the focus, and on_kill_focus then
        // passes the held person on to be remembered while the list is in use.
        const std::vector<cPersonPtr> persons(m_remembered.persons().begin(), m_remembered.persons().end());
        auto chosen = pick_person(persons, {});
        if (!chosen) return;
        wxBusyCursor busy;
        set_person(chosen);
        _on_person_chosen();
        return;
    }
    case WXK_ESCAPE:
        if (m_search_pending) cancel_search();
        return;
    case WXK_UP:
        // Puts the term back without searching for it. The user can change it first, and Enter
        // then treats it as typed text.
        if (m_previous_term) {
            ChangeValue(to_wx(*m_previous_term));
            m_edited = true;  // the user's own text, to be searched again
            SetInsertionPointEnd();
        }
        return;
    case WXK_F2:
        take_from_external_sources();
        return;
    default:
        return;
    }
}

// Uses the same slot and pending flag as a typed search, which is how Enter and Escape come to end
// it. The parent is the top-level window, search_immediately is left to the stored flag, and
// nothing is activated here: the person arrives in the field and _on_person_chosen decides what
// follows.
void cPersonSearchCtrl::take_from_external_sources()
{
    // One at a time; a search typed meanwhile supersedes it, Escape cancels it.
    if (m_search_pending) return;
    m_search_pending = true;
    qzPatSearchExternal::get_person_from_external_sources(
        m_search, wxGetTopLevelParent(this), std::nullopt, false, [this](std::optional<qzPerson::cIdentity> taken) {
            m_search_pending = false;
            if (!taken) return;
            set_person(std::make_shared<qzPerson::cIdentity>(std::move(*taken)));
            _on_person_chosen();
        });
}

// A plain search field just holds the person; cActivePatientSelector activates it here.
void cPersonSearchCtrl::_on_person_chosen() {}

// Starts the search proper. The worker gets copies of the term and the options and returns a
// cSearchOutcome, so it touches neither window nor member. An outcome without `found` stands for a
// failed search, which take_outcome reports; an exception goes to the error callback instead. Both
// ends clear the pending flag and the busy cursor and call end_search.
void cPersonSearchCtrl::_on_enter(const std::string& search_term)
{
    if (!m_busy) m_busy = std::make_unique<wxBusyCursor>();
    m_search_pending = true;
    const auto options = m_searcher_options;
    m_search.submit(
        [search_term, options] {
            // on a worker: no window, no this
            const std::size_t shown = pick_list_limit();
            qzPersonSearch::cPatientSearcher_SQL searcher(options);
            cSearchOutcome out;
            auto first = searcher.get_pick_list(search_term, shown);
            // Leaves `found` empty, which is not the same as a list with nobody in it.
            if (!first) return out;
            out.matches = first->matches;
            out.found = std::move(first->persons);
            // The rows are needed for the pick list alone, and a single match is taken without
            // one. Building them here spares the GUI thread from asking for visits row by row.
            if (out.matches > 1)
                for (auto& person : *out.found) out.rows.push_back(person_row(person));
            return out;
        },
        [this, search_term](cSearchOutcome outcome) { take_outcome(search_term, std::move(outcome)); },
        [this, search_term](std::exception_ptr e) {
            m_search_pending = false;
            // Reset before any box is shown, so that no busy cursor lies over a dialog waiting for
            // the user.
            m_busy.reset();
            const std::string what = qzExceptionText::error_text(e);
            bool lost = false;
            try {
                // Rethrown only to learn its type: a lost connection sets `lost`, anything else
                // leaves it false. The text for the messages was taken before.
                std::rethrow_exception(e);
            } catch (const qzPG2::cConnectionLostError&) {
                lost = true;
            } catch (...) {
            }
            _log.error("searching for [{}] failed: {}", search_term, what);
            // The box about the lost connection tells it; a second box on
            // top of it would say less.
            if (lost) {
                qzDispatcher::send_statustext(
                    subst(tr("Searching for \"%s\" failed: the connection to the database was lost."), {search_term}),
                    true);
                end_search();
                return;
            }
            qzGuiHelpers::qz_show_info(
                subst(tr("Error searching for matching persons.\n\nSearch term: \"%s\""), {quoted_search_term(search_term)}),
                tr("selecting person"));
            end_search();
        });
}

// Sorts the result into four cases: failed, nobody, one, several. The pending flag is cleared
// first, because the boxes below run event loops in which the user may act. Each path releases the
// busy cursor before a dialog and calls end_search once.
void cPersonSearchCtrl::take_outcome(const std::string& search_term, cSearchOutcome outcome)
{
    m_search_pending = false;
    if (!outcome.found) {
        m_busy.reset();
        qzGuiHelpers::qz_show_info(
            subst(tr("Error searching for matching persons.\n\nSearch term: \"%s\""), {quoted_search_term(search_term)}),
            tr("selecting person"));
        end_search();
        return;
    }
    auto& found = *outcome.found;
    _log.info("{} matching person(s) found", outcome.matches);

    // The empty list is tested as well as the count, since the case of one match below takes
    // found.front().
    if (outcome.matches == 0 || found.empty()) {
        m_busy.reset();
        qzGuiHelpers::c2ButtonQuestionDlg dlg(
            top_level(), tr("Selecting patient"),
            subst(tr("Cannot find any matching patients for the search term\n\n \"%s\"\n\n"
                     "You may want to try a shorter search term.\n"),
                  {quoted_search_term(search_term)}),
            {{.label = tr("Go back"), .tooltip = tr("Go back and search again."), .is_default = true},
             {.label = tr("Create new"), .tooltip = tr("Create new patient.")}});
        // The second button answers wxID_NO. Closing the box in another way therefore counts as
        // going back.
        const bool create = dlg.ShowModal() == wxID_NO;
        end_search();
        if (create) qzDemographicsWidgets::create_new_person(top_level(), true);
        return;
    }

    if (outcome.matches == 1) {
        // Set before end_search, whose hook in the selector activates whatever m_person holds at
        // that moment.
        set_person(std::make_shared<qzPerson::cIdentity>(std::move(found.front())));
        m_busy.reset();
        end_search();
        return;
    }

    std::vector<cPersonPtr> persons;
    persons.reserve(found.size());
    for (auto& p : found) persons.push_back(std::make_shared<qzPerson::cIdentity>(std::move(p)));
    m_busy.reset();
    // Worked out before the choice, because after a cancel it decides what follows. With 120
    // matches and 50 listed, cancelling means refining; with all matches listed, it just brings
    // the held person back.
    const bool refinable = outcome.matches > persons.size();
    if (auto chosen = pick_person(persons, outcome.rows, outcome.matches, search_term)) {
        wxBusyCursor busy;
        set_person(chosen);
    } else if (refinable) {
        // Ending comes first: the selector's hook may set its person anew, and set_person drops
        // the refine text that refine_search is about to store.
        end_search();
        refine_search(search_term);
        return;
    }
    end_search();
}

// Cancelling means that no callback will run, so this does what the callbacks would have done:
// clear the flag and the cursor and end the search. The held person is not changed.
void cPersonSearchCtrl::cancel_search()
{
    m_search.cancel();
    m_search_pending = false;
    m_busy.reset();
    qzDispatcher::send_statustext(tr("Person search cancelled."));
    end_search();
}

// The common end of all searches. The hook runs before the callback, so a listener such as the
// merge dialog reads the field after the control has settled its person.
void cPersonSearchCtrl::end_search()
{
    _after_search();
    if (m_on_search_done) m_on_search_done();
}

void cPersonSearchCtrl::_after_search() {}

// ---------------------------------------------------------------------------
// the selector

cActivePatientSelector::cActivePatientSelector(wxWindow* parent, wxWindowID id) : cPersonSearchCtrl(parent, id)
{
    // A hint, never the field's text: a click would put the caret inside it
    // and the typed name would be searched with the hint around it.
    SetHint(to_wx(tr("<type here to search patient>")));

    // Sent on the GUI thread, or from the notification listener's thread:
    // either way they reach the field through the event queue.
    auto follow = [this](const auto&) { follow_active_patient(); };
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(*this, follow);
    qzWindowEvents::subscribe<qzDispatcher::cPatientLocked>(*this, follow);
    qzWindowEvents::subscribe<qzDispatcher::cPatientUnlocked>(*this, follow);
    // Once the holder has taken the changed row, read again on a worker.
    qzWindowEvents::subscribe<qzDispatcher::cPatientReread>(
        *this, [this](const qzDispatcher::cPatientReread&) { _display_name(); });
    // The subscriptions report changes only, so the patient who is active already has to be
    // fetched once.
    follow_active_patient();
}

cActivePatientSelector::~cActivePatientSelector() = default;

// Holds the patient as a plain person, not as the holder, because cRememberedPersons::remember
// accepts nothing else.
void cActivePatientSelector::follow_active_patient()
{
    qzPerson::qzCurrentPatient holder;
    if (holder.connected())
        set_person(cPersonPtr(holder.patient()));
    else
        set_person(std::monostate{});
}

// Reads from the active-patient holder and not from m_person, so the field names the person who is
// really active. Without one the text is empty, which lets the hint show. The lock mark is program
// text like the name: Enter on it starts no search.
void cActivePatientSelector::_display_name()
{
    if (show_refine_text()) return;
    qzPerson::qzCurrentPatient holder;
    std::string text;
    if (holder.connected()) {
        text = holder.patient()->get_description();
        if (holder.locked()) text = subst(tr("%(name)s (locked)"), std::map<std::string, std::string>{{"name", text}});
    }
    set_text_programmatically(text);
    set_tooltip_for_held_person();
}

// Activates on the field's own slot. Whatever the answer, the field ends up showing the active
// patient again, so a failed or refused switch does not leave the wrong name standing. Persons are
// remembered only after success; unsetting matches neither pointer type and leaves the list alone.
void cActivePatientSelector::_set_person_as_active_patient(const cActivationArg& pat)
{
    // Runs here, or later from m_activation, which goes with the field.
    auto done = [this, pat](bool ok) {
        m_activation_pending = false;
        if (!ok) {
            _log.error("cannot change active patient");
        } else if (const auto* p = std::get_if<cPersonPtr>(&pat)) {
            _remember_ident(*p);
        } else if (const auto* q = std::get_if<std::shared_ptr<qzPerson::cPatient>>(&pat)) {
            _remember_ident(cPersonPtr(*q));
        }
        follow_active_patient();
    };
    // Set before the call, since `done` may run before set_active_patient returns and clears the
    // flag itself.
    m_activation_pending = true;
    try {
        set_active_patient(m_activation, pat, m_reload_after_search, done);
    } catch (const std::exception& e) {
        _log.error("activating patient raised: {}", e.what());
        // The exception may have kept `done` from being called, and the pending flag would then
        // stay set.
        done(false);
    }
}

// There are two stages to cancel: reading the flags, on m_flags, and the search, on m_search.
// Escape in the first ends here; all other keys, and Escape during the search, go to the base
// class.
void cActivePatientSelector::_on_char(wxKeyEvent& evt)
{
    if (evt.GetKeyCode() == WXK_ESCAPE && m_settings_pending) {
        // The search has not begun yet: it is not begun at all.
        m_flags.cancel();
        m_settings_pending = false;
        qzDispatcher::send_statustext(tr("Person search cancelled."));
        return;
    }
    cPersonSearchCtrl::_on_char(evt);
}

void cActivePatientSelector::_on_person_chosen()
{
    if (auto arg = activation_arg(m_person))
        _set_person_as_active_patient(*arg);
    else
        follow_active_patient();
}

// Puts a step before the base class's search: the flags are read on a worker and `search` goes on
// from the answer. Both callbacks share it, so a failed read still searches, with both flags off.
// A second Enter meanwhile submits to m_flags again, and only the newer term is searched.
void cActivePatientSelector::_on_enter(const std::string& search_term)
{
    // The flags as stored when the search starts, read on a worker: a
    // change takes effect at the next search.
    struct cFlags {
        bool dismiss = false;
        bool reload = false;
    };
    m_settings_pending = true;
    auto search = [this, search_term](cFlags flags) {
        m_settings_pending = false;
        m_dismiss_before_search = flags.dismiss;
        m_reload_after_search = flags.reload;
        if (m_dismiss_before_search) {
            _log.warning("dismissing patient before patient search");
            // The search below does not wait for this to answer, because dismissing may involve
            // checks of its own.
            _set_person_as_active_patient(qzPerson::unset_patient);
        }
        cPersonSearchCtrl::_on_enter(search_term);
    };
    m_flags.submit(
        [] {
            return cFlags{.dismiss = read_user_flag("patient_search.always_dismiss_previous_patient"),
                          .reload = read_user_flag("patient_search.always_reload_new_patient")};
        },
        search,
        [search](std::exception_ptr e) {
            _log.error("cannot read the search flags: {}", qzExceptionText::error_text(e));
            search(cFlags{});
        });
}

// Runs after each search, also a cancelled or refused one. m_person is then either the new match
// or the person held before, and activating it ends in follow_active_patient in both cases.
void cActivePatientSelector::_after_search()
{
    // The field shows who is really active, whatever the switch did.
    if (auto arg = activation_arg(m_person))
        _set_person_as_active_patient(*arg);
    else
        follow_active_patient();
}

// ---------------------------------------------------------------------------
// pick lists

std::string refine_message(std::size_t shown, const std::string& search_term)
{
    return subst(tr("More than %(shown)s persons match \"%(term)s\". The first %(shown)s are listed below:\n"
                    "select one, or refine the search (type more of the name, or add a date of birth)."),
                 std::map<std::string, std::string>{{"shown", std::to_string(shown)}, {"term", search_term}});
}

// The order must match person_row, which fills the same eight columns by position.
std::vector<std::string> person_columns()
{
    return {tr("Title"), tr("Lastname"), tr("Firstname"), tr("Nickname"), tr("DOB"),
            tr("Gender"), tr("last visit"), tr("found via")};
}

std::vector<std::string> person_row(qzPerson::cIdentity& person)
{
    std::vector<std::string> row;
    row.push_back(text_of(person.title()));
    row.push_back(text_of(person.lastnames()));
    row.push_back(text_of(person.firstnames()));
    row.push_back(text_of(person.preferred()));
    row.push_back(person.get_formatted_dob({.format = "%x"}));
    auto gender = text_of(person.l10n_gender());
    row.push_back(gender.empty() ? "?" : gender);
    std::string visit;
    auto visit_text = [](const qzDateTime::cDateTime& started, const std::string& type) {
        return subst("%s (%s)", {locale_date(started), type});
    };
    // The facts that came with the search save asking person by person. Records from elsewhere,
    // such as the external sources, may have none, and then the person itself is asked. Someone
    // who is no patient, or has no encounter yet, gets an empty cell.
    if (const auto facts = qzPersonSearch::pick_list_facts(person)) {
        // read with the search
        if (facts->is_patient && facts->last_encounter_started)
            visit = visit_text(*facts->last_encounter_started, text_of(facts->last_encounter_l10n_type));
    } else if (person.is_patient()) {
        if (auto last = person.get_last_encounter()) visit = visit_text(last->started(), last->l10n_type());
    }
    row.push_back(visit);
    if (auto match = qzPersonSearch::match_type(person)) {
        row.push_back(*match);
    } else {
        _log.error("cannot set match_type field");
        row.push_back("??");
    }
    return row;
}

namespace {

// Fills a pick list: rows in the order given, columns sized to their
// content, the first row selected and Select enabled.
template <class Dlg>
void fill_pick_list(Dlg& dlg, qzListWidgets::cReportListCtrl* list, wxButton* select,
                    const std::vector<qzListWidgets::cRow>& rows, qzListWidgets::cItems data)
{
    list->set_string_items(rows);
    list->set_data(std::move(data));
    // The dialog grows until every column shows its header and its texts
    // whole (German headers are long), within the screen.
    const int missing = list->content_width() - list->GetClientSize().GetWidth();
    if (missing > 0) {
        const wxRect screen = wxDisplay(&dlg).GetClientArea();
        const wxSize size = dlg.GetSize();
        // Widens the dialog by what the list lacks, up to the screen. A list needing 700 pixels in
        // a client width of 600 lacks 100, so a dialog of 640 becomes 740, or 720 on a screen that
        // wide. A dialog already at that limit keeps its size.
        const int width = std::min(size.GetWidth() + missing, screen.GetWidth());
        if (width > size.GetWidth()) {
            dlg.SetSize(width, size.GetHeight());
            // A wider dialog may reach beyond the right edge; only then is it moved, and only
            // sideways.
            if (dlg.GetScreenRect().GetRight() > screen.GetRight()) dlg.CentreOnScreen(wxHORIZONTAL);
            dlg.Layout();
        }
    }
    // Content or header, whichever is wider.
    std::vector<int> widths(list->GetColumnCount(), wxLIST_AUTOSIZE_USEHEADER);
    list->set_column_widths(widths);
    select->Disable();
    list->SetFocus();
    list->set_selections({0});
    select->Enable();
}

// Connects the events both pick dialogs share: selecting a row enables the button, and activating
// one, by double click or Enter, closes the dialog as if it had been pressed.
template <class Dlg>
void bind_pick_list(Dlg* dlg, qzListWidgets::cReportListCtrl* list, wxButton* select)
{
    list->Bind(wxEVT_LIST_ITEM_SELECTED, [select](wxListEvent& evt) {
        select->Enable();
        evt.Skip();
    });
    list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [dlg, select](wxListEvent&) {
        select->Enable();
        qzGuiHelpers::end_dialog(dlg, wxID_OK);
    });
}

}  // namespace

cSelectPersonFromListDlg::cSelectPersonFromListDlg(wxWindow* parent, wxWindowID id)
    : wxgSelectPersonFromListDlg(parent, id)
{
    m_LCTRL_persons->set_columns(person_columns());
    bind_pick_list(this, m_LCTRL_persons, m_BTN_select);
}

// Builds the rows on the calling thread, for persons that come without any. The pointers must not
// be null.
bool cSelectPersonFromListDlg::set_persons(const std::vector<cPersonPtr>& persons)
{
    std::vector<std::vector<std::string>> rows;
    rows.reserve(persons.size());
    for (const auto& p : persons) rows.push_back(person_row(*p));
    return set_persons(persons, rows);
}

// Stores the persons and gives each row its index as data, so that get_selected_person can find
// the person whatever the row shows. `rows` must match `persons` in number and order. False means
// there is nothing to choose from, and callers then do not show the dialog.
bool cSelectPersonFromListDlg::set_persons(const std::vector<cPersonPtr>& persons,
                                           const std::vector<std::vector<std::string>>& rows)
{
    m_persons = persons;
    if (persons.empty()) {
        m_LCTRL_persons->set_string_items(std::nullopt);
        m_BTN_select->Disable();
        return false;
    }
    std::vector<qzListWidgets::cRow> items(rows.begin(), rows.end());
    qzListWidgets::cItems data;
    for (std::size_t i = 0; i < persons.size(); ++i) data.emplace_back(i);
    fill_pick_list(*this, m_LCTRL_persons, m_BTN_select, items, std::move(data));
    return true;
}

// Needs set_persons first, because the number listed comes from m_persons. The cancel button gets
// a new label but still answers as a cancel; take_outcome is what turns that into refining.
void cSelectPersonFromListDlg::offer_refinement(std::size_t matches, const std::string& search_term)
{
    if (matches <= m_persons.size()) return;
    m_LBL_message->SetLabel(to_wx(refine_message(m_persons.size(), search_term)));
    m_BTN_cancel->SetLabel(to_wx(tr("&Refine search")));
    m_BTN_cancel->SetToolTip(to_wx(tr("Go back to the search field and type more of the name.")));
    Layout();
}

qzListWidgets::cReportListCtrl* cSelectPersonFromListDlg::list() const { return m_LCTRL_persons; }

cPersonPtr cSelectPersonFromListDlg::get_selected_person() const
{
    const auto* i = m_LCTRL_persons->get_selected_item_data<std::size_t>();
    // Covers a list without a selection as well as an index beyond the stored persons; both give
    // null.
    if (i == nullptr || *i >= m_persons.size()) return nullptr;
    return m_persons[*i];
}

cSelectPersonDTOFromListDlg::cSelectPersonDTOFromListDlg(wxWindow* parent, wxWindowID id)
    : wxgSelectPersonFromListDlg(parent, id)
{
    m_LCTRL_persons->set_columns(std::vector<std::string>{tr("Source"), tr("Lastname"), tr("Firstname"), tr("DOB"),
                                                         tr("Gender")});
    bind_pick_list(this, m_LCTRL_persons, m_BTN_select);
}

// The counterpart of set_persons for records from external sources, with the same index data and
// the same meaning of false. Each entry's `dto` must be set, since it is read without a test. An
// absent birth date or gender gives an empty cell.
bool cSelectPersonDTOFromListDlg::set_dtos(const std::vector<cCandidateRecord>& dtos)
{
    m_dtos = dtos;
    if (dtos.empty()) {
        m_LCTRL_persons->set_string_items(std::nullopt);
        m_BTN_select->Disable();
        return false;
    }
    std::vector<qzListWidgets::cRow> rows;
    qzListWidgets::cItems data;
    for (std::size_t i = 0; i < dtos.size(); ++i) {
        const auto& d = *dtos[i].dto;
        rows.emplace_back(std::vector<std::string>{dtos[i].source, d.lastnames, d.firstnames,
                                                   d.dob() ? locale_date(*d.dob()) : std::string(),
                                                   d.gender().value_or("")});
        data.emplace_back(i);
    }
    fill_pick_list(*this, m_LCTRL_persons, m_BTN_select, rows, std::move(data));
    return true;
}

std::optional<cCandidateRecord> cSelectPersonDTOFromListDlg::get_selected_dto() const
{
    const auto* i = m_LCTRL_persons->get_selected_item_data<std::size_t>();
    if (i == nullptr || *i >= m_dtos.size()) return std::nullopt;
    return m_dtos[*i];
}

// ---------------------------------------------------------------------------
// merging

namespace {

// "#12: Mrs Weber, Anna (f, 01.05.1980)" as the merge questions name a person.
std::vector<std::string> merge_fields(qzPerson::cIdentity& person)
{
    // The four values fill the places of the message texts in this order: number, description,
    // gender, birth date. Two persons joined give the eight places of the merge questions, the one
    // merged away first.
    const auto dob = person.dob();
    return {std::to_string(person.ID()), person.get_description_gender(), text_of(person.gender()),
            dob ? locale_date(*dob) : tr("** DOB unknown **")};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Closes the owner connection however the merge ends.
struct cCloseConnection {
    qzPG2::cConnectionPtr conn;
    ~cCloseConnection()
    {
        // An exception must not leave a destructor, where it could end the program, so a failed
        // close is only logged.
        try {
            if (conn && !conn->closed()) conn->close();
        } catch (const std::exception& e) {
            _log.error("cannot close owner connection: {}", e.what());
        }
    }
};

// What a merge's task answers: merged, refused (the status line says why),
// or the owner's connection could not be opened (an error box says so).
struct cMergeOutcome {
    qzResult::cResult<void> result = qzResult::cResult<void>::success();
    bool owner_login_failed = false;
};

}  // namespace

cMergePatientsDlg::cMergePatientsDlg(wxWindow* parent, wxWindowID id) : wxgMergePatientsDlg(parent, id)
{
    // Each search that ends refreshes the details beside its field, also one that found nobody,
    // when the field still holds its earlier person.
    m_TCTRL_patient1->set_on_search_done([this] { show_details(m_TCTRL_patient1, m_TCTRL_patient1_details); });
    m_TCTRL_patient2->set_on_search_done([this] { show_details(m_TCTRL_patient2, m_TCTRL_patient2_details); });
    if (qzPerson::qzCurrentPatient().connected()) {
        // Passes the holder itself and not its person: _on_merge_button_pressed recognises the
        // active patient by this type.
        m_TCTRL_patient1->set_person(qzPerson::qzCurrentPatient());
        m_RBTN_patient1->SetValue(true);
        show_details(m_TCTRL_patient1, m_TCTRL_patient1_details);
    }
    // Held while the merge runs: it ends with its answer.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
        // A close that cannot be vetoed goes through even during a merge.
        if (merging() && event.CanVeto()) {
            event.Veto();
            return;
        }
        event.Skip();
    });
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (merging() && event.GetKeyCode() == WXK_ESCAPE) return;
        event.Skip();
    });
}

cMergePatientsDlg::~cMergePatientsDlg() = default;

void cMergePatientsDlg::show_details(cPersonSearchCtrl* field, wxTextCtrl* details)
{
    auto person = person_of(field->person());
    if (!person) {
        details->ChangeValue(wxString());
        return;
    }
    const auto f = merge_fields(*person);
    std::string text = subst(tr("#%s: %s\n\nGender: %s\nBorn: %s"), f);
    if (auto comment = text_of(person->comment()); !comment.empty()) text += "\n\n" + comment;
    details->ChangeValue(to_wx(text));
}

// Checks both persons, asks for confirmation and for the database owner's login, and merges on a
// worker. All refusals come before the question, so the user confirms only what can be tried.
// `keep` survives and `other` is merged into it, as the radio button says; `fields` is made before
// the merge and serves the question as well as the message after it.
void cMergePatientsDlg::_on_merge_button_pressed(wxCommandEvent&)
{
    if (merging()) return;
    auto p1 = person_of(m_TCTRL_patient1->person());
    auto p2 = person_of(m_TCTRL_patient2->person());
    if (!p1 || !p2) {
        qzDispatcher::send_statustext(tr("Select the two patients to merge first."), true);
        return;
    }
    const bool keep_first = m_RBTN_patient1->GetValue();
    const bool kept_is_holder = std::holds_alternative<qzPerson::qzCurrentPatient>(
        keep_first ? m_TCTRL_patient1->person() : m_TCTRL_patient2->person());
    auto keep = keep_first ? p1 : p2;
    auto other = keep_first ? p2 : p1;

    // The domain model counts this as nothing to do; to the user it is a
    // mistake worth telling.
    if (keep->ID() == other->ID()) {
        qzDispatcher::send_statustext(tr("Cannot merge a patient into itself: select two different patients."), true);
        return;
    }
    // The active patient may be the one kept, but not the one merged away.
    if (qzPerson::qzCurrentPatient().pk_identity() == other->ID()) {
        qzDispatcher::send_statustext(tr("Cannot merge active patient into another patient."), true);
        return;
    }

    const auto fields = joined(merge_fields(*other), merge_fields(*keep));
    auto sure = qzGuiHelpers::qz_show_question(
        subst(tr("Are you positively sure you want to merge patient\n\n #%s: %s (%s, %s)\n\ninto patient\n\n"
                 " #%s: %s (%s, %s) ?\n\nNote that this action can ONLY be reversed by a laborious\n"
                 "manual process requiring in-depth knowledge about databases\nand the patients in question !\n"),
              fields),
        tr("Merging patients: confirmation"));
    // No answer and a "no" both stop here, before the login is asked for.
    if (!sure || !*sure) return;

    const auto login = qzAuthWidgets::ask_dbowner_login({.procedure = tr("Merging patients")});
    if (!login) return;

    // Holds the controls and shows the busy cursor until release(), which both callbacks call
    // first.
    m_held = std::make_unique<qzHeldControls::cHeld>(this);
    m_busy = std::make_unique<wxBusyCursor>();
    m_merge.submit(
        // the worker merges copies: the dialog's records stay on the GUI thread
        [login = *login, kept = qzPerson::cIdentity(*keep), gone = qzPerson::cIdentity(*other)]() mutable {
            cMergeOutcome out;
            cCloseConnection owner;
            try {
                owner.conn = qzAuthWidgets::open_dbowner_connection(login);
            } catch (const std::exception&) {
                out.result = qzResult::cResult<void>::failure(qzAuthWidgets::owner_failure_text(login));
                // Marks the failure apart from a refused merge: the callback shows this one in an
                // error box, the other in the status line.
                out.owner_login_failed = true;
                return out;
            }
            // The connection is closed by `owner` when the lambda ends, also when the merge
            // throws.
            out.result = kept.assimilate_identity(gone, owner.conn);
            return out;
        },
        [this, keep, kept_is_holder, fields, procedure = login->procedure](cMergeOutcome out) {
            // Comes before any box, so that the dialog can be used again after a failure; only
            // success closes it.
            release();
            if (out.owner_login_failed) {
                qzGuiHelpers::qz_show_error(out.result.message(), procedure);
                return;
            }
            if (!out.result.ok()) {
                qzDispatcher::send_statustext(out.result.message(), true);
                return;
            }
            auto activate = qzGuiHelpers::qz_show_question(
                subst(tr("The patient\n\n #%s: %s (%s, %s)\n\nhas successfully been merged into\n\n"
                         " #%s: %s (%s, %s)\n\n\nDo you want to activate that patient\nnow for further modifications ?\n"),
                      fields),
                tr("Merging patients: success"));
            // When the kept patient came from the active-patient holder, no switch is queued,
            // because that patient is the active one already.
            if (activate && *activate && !kept_is_holder) {
                // After the dialog has closed.
                qzGuiBroker::call_after(
                    [keep] { set_active_patient(shared_activation_slot(), cActivationArg(keep), false, [](bool) {}); });
            }
            qzGuiHelpers::end_dialog(this, wxID_OK);
        },
        [this, procedure = login->procedure](std::exception_ptr e) {
            release();
            const std::string what = qzExceptionText::error_text(e);
            _log.error("merging persons failed: {}", what);
            qzGuiHelpers::qz_show_error(what, procedure);
        });
}

void cMergePatientsDlg::release()
{
    // Also what the dialog needs after a failure: the persons stay in the fields and the merge can
    // be tried again.
    m_busy.reset();
    m_held.reset();
}

// Modal: returns when the dialog has closed. An activation agreed to in it is queued and runs
// afterwards.
void merge_patients(wxWindow* parent)
{
    cMergePatientsDlg dlg(parent ? parent : wxTheApp->GetTopWindow());
    dlg.ShowModal();
}

}  // namespace qzPatSearchWidgets
