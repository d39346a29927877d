#pragma once
// Editors of the settings stored in the database, and the client's update
// check.
//
// The editors read a setting with get2 at the active workplace, with the
// caller's bias and default, and always write it for the current user at
// the active workplace, whatever bias it was read with. A parent left out
// (null) is the main window. Each reads and stores on the task runner: the
// dialog opens when the value has been read (not at all when the parent
// went meanwhile), and the caller's answer runs on the GUI thread once the
// dialog is closed and what it chose is stored.
//
// The update check reads its settings on the GUI thread and fetches the
// published version list on a worker thread of its own (the fetch may take
// up to 30 s); the finding comes back to the GUI thread through
// qzGuiBroker::call_after: a status text when the client is up to date, an
// information box for anything else.

#include "qzListWidgets.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class wxWindow;

namespace qzCfgWidgets {

// From the entered (trimmed) text: whether it is valid, and the value to
// store (converted as the option needs, for example to a number).
using cValidator = std::function<std::pair<bool, qzValue::cValue>(const std::string& text)>;

struct cStringOptionOptions {
    std::string bias = "user";
    qzValue::cValue default_value = qzValue::cValue(std::string());
    // None: every text is valid and stored as text.
    cValidator validator = {};
};

// The answer of the free-text editor: the value, none for Cancel (or a
// failed read).
using cOptionAnswer = std::function<void(std::optional<qzValue::cValue> value)>;

// A free-text setting. The text entry shows the current value; confirming
// it unchanged answers the current value without writing and without
// asking the validator; an invalid text is refused in the status line (with
// a beep) and asked for again; a valid one is stored and its value
// answered. Cancel answers none and stores nothing.
void configure_string_option(wxWindow* parent, const std::string& message, const std::string& option,
                             const cStringOptionOptions& options = {}, cOptionAnswer answer = {});

// Up to three tooltips replacing, in order, those of Yes, No and Cancel.
struct cBooleanOptionOptions {
    std::vector<std::string> button_tooltips = {};
};

// A yes/no setting: Yes stores 1, No stores 0, Cancel (the default) or
// closing stores nothing. The current value is neither read nor shown.
// `done` runs when the choice is stored or nothing was chosen.
void configure_boolean_option(wxWindow* parent, const std::string& question, const std::string& option,
                              const cBooleanOptionOptions& options = {}, std::function<void()> done = {});

struct cListOptionOptions {
    std::string bias = "user";
    qzValue::cValue default_value = qzValue::cValue(std::string());
    // One row each, filling the columns in order.
    std::vector<qzListWidgets::cRow> choices = {};
    std::optional<std::vector<std::string>> columns = {};
    // What each row stores; none: the rows' first cells as text.
    std::optional<std::vector<qzValue::cValue>> data = {};
    std::optional<std::string> caption = {};  // default "Configuration"
};

// A setting picked from a list: the row whose data equals the current value
// is preselected; a chosen row whose data differs from the current value is
// stored. Cancel, or the current value's row, writes nothing. `done` runs
// when the pick is stored or nothing is to be stored.
void configure_string_from_list_option(wxWindow* parent, const std::string& message, const std::string& option,
                                       const cListOptionOptions& options = {}, std::function<void()> done = {});

// Values that stand for the same setting: equal, or both numbers of equal
// value (a key stored as a number reads back as a decimal), or of the same
// text form.
bool same_setting_value(const qzValue::cValue& a, const qzValue::cValue& b);

// One stored setting, as the list of all settings shows it.
struct cStoredOption {
    std::int64_t pk_cfg_item = 0;
    std::string option;
    std::string type;
    std::optional<std::string> description;
    std::string owner;
    std::string workplace;
    std::string value;  // as text
};

// Every stored setting, by owner, workplace and option. Database work: for a
// worker.
std::vector<cStoredOption> read_stored_options();
// The tooltip of one row of the settings list.
std::string stored_option_tooltip(const cStoredOption& option);
// The delete task of the settings list: asks for the delete and the owner's
// password; its job deletes over a connection as the database owner.
std::optional<qzListWidgets::cDeleteJob> delete_stored_option(const cStoredOption& option);

// All stored settings in a list that is only closed; the database owner may
// delete settings from it.
void list_configuration(wxWindow* parent);

// Starts the update check; returns at once. GUI thread only. While a check
// runs, a further call is ignored (logged).
void check_for_updates();

// Stops a running check and waits for its worker (about a second at most);
// a finding that arrives afterwards is dropped. The main window calls it on
// its way out; a later check_for_updates() starts afresh.
void stop_update_check();

}  // namespace qzCfgWidgets
