#pragma once
// The parts of a person's identity (module qzDemographicsWidgets): the
// type-ahead fields of names, title, gender, occupation and external
// identifiers, the editor of a name with the identity data beside it, the
// list of a person's names, the editor of an external identifier and the
// list of them.
//
// Nothing here follows the active patient: the owner hands each widget a
// person. Lists read and remove on the task runner; the editors store on it
// through cTaskEditAreaDlg, which holds their buttons until the answer.

#include "qzDateTimeInput.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPerson.hpp"
#include "qzPersonContactWidgets.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTasks.hpp"

#include <wx/scrolwin.h>

#include <any>
#include <exception>
#include <optional>
#include <string>

class wxCheckBox;
class wxTextCtrl;

namespace qzDemographicsWidgets {

class cLastnamePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cLastnamePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
class cFirstnamePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cFirstnamePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
class cNicknamePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cNicknamePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
class cTitlePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cTitlePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
// Selection only, over the gender labels the person model reads once per
// process; data: the gender tag.
class cGenderSelectionPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cGenderSelectionPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
    // Chooses the tag's label (none: empties the field).
    void select_gender(const std::optional<std::string>& tag);
    std::optional<std::string> gender() const;
};
class cOccupationPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cOccupationPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};
// Data: the type's key; the label carries " (issued by <issuer>)".
class cExternalIDTypePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cExternalIDTypePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
    // The type name of a label of this field (the issuer part cut off).
    static std::string type_name_of(const std::string& label);
};
class cExternalIDIssuerPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cExternalIDIssuerPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// Colours a plain text field as valid (the system window colour) or not.
void show_valid(wxWindow* ctrl, bool valid);

// ---- names --------------------------------------------------------------------------------

class cNameGenderDOBEditAreaPnl : public wxScrolledWindow,
                                  public qzEditArea::cRefreshable,
                                  public qzEditAreaTasks::cTaskEditAreaOf<qzPerson::cPersonName> {
public:
    // The person is the name's (the caller has it).
    cNameGenderDOBEditAreaPnl(wxWindow* parent, qzPerson::cIdentity person, qzPerson::cPersonName name);

    bool refresh() override;
    std::optional<cJob> save_job() override;
    bool saved(qzPerson::cPersonName answer) override;
    void save_failed(std::exception_ptr error) override;

    // Whether a look-up of the first name's gender is on its way.
    bool gender_lookup_pending() const { return m_gender_lookup.pending(); }

    cTitlePhraseWheel* m_PRW_title = nullptr;
    cFirstnamePhraseWheel* m_PRW_firstname = nullptr;
    cLastnamePhraseWheel* m_PRW_lastname = nullptr;
    cNicknamePhraseWheel* m_PRW_nick = nullptr;
    qzDateTimeInput::cFuzzyTimestampInput* m_PRW_dob = nullptr;
    cGenderSelectionPhraseWheel* m_PRW_gender = nullptr;
    qzDateTimeInput::cDateInputPhraseWheel* m_PRW_dod = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;
    wxCheckBox* m_CHBOX_active = nullptr;

private:
    bool valid_for_save();
    void on_firstname_left();

    qzPerson::cIdentity m_person;
    qzPerson::cPersonName m_name;
    qzTasks::cLatest m_gender_lookup;  // last: its end drops a pending answer
};

// The name editor in its dialog; true when saved.
bool edit_name(wxWindow* parent, const qzPerson::cIdentity& person, const qzPerson::cPersonName& name,
               const std::string& title);

class cPersonNamesManagerPnl : public qzPersonContactWidgets::cPersonRowsManagerPnl {
public:
    explicit cPersonNamesManagerPnl(wxWindow* parent, std::optional<qzPerson::cIdentity> person = {});
    static qzListWidgets::cListItems read_rows(qzPerson::cIdentity person);
};

// ---- external identifiers -------------------------------------------------------------------

class cExternalIDEditAreaPnl : public wxScrolledWindow,
                               public qzEditArea::cRefreshable,
                               public qzEditAreaTasks::cTaskEditAreaOf<void> {
public:
    explicit cExternalIDEditAreaPnl(wxWindow* parent, std::optional<qzPerson::cExternalId> external_id = {});

    // Set by the owner before saving.
    std::optional<qzPerson::cIdentity> identity;

    // Fills from the held identifier; without one the fields stay.
    bool refresh() override;
    std::optional<cJob> save_job() override;
    bool saved() override;
    void save_failed(std::exception_ptr error) override;

    bool issuer_lookup_pending() const { return m_issuer_lookup.pending(); }

    cExternalIDTypePhraseWheel* m_PRW_type = nullptr;
    wxTextCtrl* m_TCTRL_value = nullptr;
    cExternalIDIssuerPhraseWheel* m_PRW_issuer = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;

private:
    void on_type_left();

    std::optional<qzPerson::cExternalId> m_external_id;
    qzTasks::cLatest m_issuer_lookup;  // last: its end drops a pending answer
};

bool edit_external_id(wxWindow* parent, const qzPerson::cIdentity& person,
                      const std::optional<qzPerson::cExternalId>& external_id = {});

class cPersonIDsManagerPnl : public qzPersonContactWidgets::cPersonRowsManagerPnl {
public:
    explicit cPersonIDsManagerPnl(wxWindow* parent, std::optional<qzPerson::cIdentity> person = {});
    static qzListWidgets::cListItems read_rows(qzPerson::cIdentity person);
};

}  // namespace qzDemographicsWidgets
