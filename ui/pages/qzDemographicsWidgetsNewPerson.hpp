#pragma once
// The new-person editor: one dialog that registers a person with names,
// date of birth, gender, nickname, title, an optional home address (typed,
// or taken from an existing one through the search field), a phone
// number, one external identifier, the occupation and a comment.
//
// Look-ups (the practice's default region and country, the genders, the
// gender of typed first names, a chosen address) run on the task runner
// and fill the fields when they arrive. The save is one task storing one
// unit of work (qzPersonRegistration): the dialog's buttons wait for its
// answer, and a failed save stores nothing and keeps every field, so the
// user corrects and saves again.

#include "qzDateTimeInput.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPerson.hpp"
#include "qzPersonRegistration.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTasks.hpp"
#include "wxgNewPatientEAPnl.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qzDemographicsWidgets {

// The answer of a new person's store: the person as stored, and a refusal
// of the address.
struct cNewPersonSaved {
    std::shared_ptr<qzPerson::cIdentity> person;
    std::optional<std::string> address_refusal;
};

// ---------------------------------------------------------------------------
// window-free logic

// A text bound to its key in a list (a region by its code, say).
struct cBoundText {
    std::string text;
    std::optional<std::string> key{};
    bool operator==(const cBoundText&) const = default;
};

// The practice's usual region and country for new persons: the region
// setting, and the country of that region when exactly one country has a
// region of that name; without a region setting the country setting.
struct cNewPersonDefaults {
    std::optional<cBoundText> region{};
    std::optional<cBoundText> country{};
    bool operator==(const cNewPersonDefaults&) const = default;
};
// Reads the settings and the database: worker side.
cNewPersonDefaults read_new_person_defaults();

// An existing address as the address fields show it.
struct cAddressRow {
    std::int64_t pk_address = 0;
    std::string number, street, postcode, urb;
    std::string l10n_state, code_state, l10n_country, code_country;
};
// Reads the database: worker side. None when it went meanwhile.
std::optional<cAddressRow> read_address(std::int64_t pk_address);

enum class eAddressField { street, number, urb, region, postcode, country };
// Whether the typed `text` of a field still agrees with the chosen address
// (both trimmed).
bool agrees_with(const cAddressRow& address, eAddressField field, const std::string& text);

// What the date-of-birth field holds when the form is checked.
enum class eDobVerdict { empty, unreadable, before_1900, in_future, fine };
eDobVerdict judge_dob(const std::string& text, const std::optional<qzDateTime::cDateTime>& date,
                      const qzDateTime::cDateTime& now);

// "HH:MM" or "HH:MM:SS" as the server reads a time; none for anything else.
std::optional<std::string> parse_time_of_birth(const std::string& text);

// The address fields' state: all empty, some filled, all filled.
enum class eAddressFill { empty, partial, complete };
eAddressFill address_fill(const std::vector<std::string>& trimmed_fields);

// ---------------------------------------------------------------------------
// the editor

class cNewPatientEAPnl
    : public wxGladeWidgets::wxgNewPatientEAPnl<qzPhraseWheel::cPhraseWheel, qzDateTimeInput::cDateInputPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<cNewPersonSaved> {
public:
    // Without `defaults` they are read on the task runner.
    explicit cNewPatientEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                              std::optional<cNewPersonDefaults> defaults = std::nullopt);
    ~cNewPatientEAPnl() override;

    // The registered person, after a successful save.
    const std::shared_ptr<qzPerson::cIdentity>& new_person() const { return m_person; }
    // For tests: a look-up of this editor is still on its way.
    bool lookups_pending() const;

    // The two validity checks, as the save runs them; a check for a save
    // also names the missing fields in a box and focuses the first.
    bool identity_valid(bool saving = false);
    // True valid, false invalid, none: no address field is filled (only
    // with `empty_is_valid` false).
    std::optional<bool> address_valid(bool empty_is_valid);

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

    std::optional<cJob> save_job() override;
    bool saved(cNewPersonSaved answer) override;
    void save_failed(std::exception_ptr error) override;

private:
    void set_up_wheels();
    void show_defaults(const cNewPersonDefaults& defaults);
    void set_genders(std::vector<qzMatchProvider::cMatch> genders);
    void on_leaving_firstnames();
    void on_leaving_address_searcher();
    void fill_from_address(const cAddressRow& address);
    void check_address_field(eAddressField field, const std::string& text);
    void clear_address_searcher();
    void on_leaving_zip();
    void on_leaving_country();
    bool valid_for(bool saving);
    std::optional<qzPersonRegistration::cRegistration> registration();

    std::shared_ptr<qzMatchProvider::cMatchProvider_FixedList> m_genders;
    std::optional<cAddressRow> m_chosen_address;
    std::shared_ptr<qzPerson::cIdentity> m_person;
    // Last: their ends drop pending answers.
    qzTasks::cLatest m_defaults_task;
    qzTasks::cLatest m_gender_task;
    qzTasks::cLatest m_address_task;
};

// What follows the activation of a person just registered, on the GUI
// thread once the switch has answered: the person and whether the switch
// went through (false: the patient before stays active). Not called when
// the switch is superseded.
using cAfterActivation = std::function<void(const qzPerson::cIdentity& person, bool ok)>;

// Registers a new person in the "Adding new person" dialog; with `activate`
// the person becomes the active patient, as a task of
// qzPatSearchWidgets::shared_activation_slot() with the parent's controls
// held until it answers. After a registration the Demographics page is
// raised (after the switch, with `activate`). True when a person was
// registered.
bool create_new_person(wxWindow* parent = nullptr, bool activate = false);
// The same, giving the registered person (none when cancelled); `then`
// follows the activation.
std::shared_ptr<qzPerson::cIdentity> register_new_person(wxWindow* parent = nullptr, bool activate = false,
                                                         cAfterActivation then = {});

}  // namespace qzDemographicsWidgets
