#pragma once
// A person's contacts: the type-ahead fields of places and channel types,
// the editors of one address and of one communication channel, the lists
// of a person's addresses and channels, and the panel that stacks them.
//
// No view here follows the active patient: each works on the person handed
// to it (set_identity). The lists read on the task runner; the editors
// store on it through cTaskEditAreaDlg, which holds their buttons until the
// answer. An address belongs to nobody: linking a person finds or makes the
// address, unlinking removes only the link.

#include "qzDemographicRecord.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzListWidgets.hpp"
#include "qzPerson.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTasks.hpp"

#include <wx/panel.h>
#include <wx/scrolwin.h>

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

class wxCheckBox;
class wxTextCtrl;

namespace qzPersonContactWidgets {

// ---- type-ahead fields ----------------------------------------------------------

// Country code / "name (code)"; selection only.
class cCountryPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cCountryPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// State code / state name; selection only unless the owner allows free text.
class cStateSelectionPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cStateSelectionPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// pk_address / the address as one line; selection only.
class cAddressPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cAddressPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
    // The label of an address as this field shows it.
    static std::string label_of(const qzDemographicRecord::cAddress& address);
};

class cAddressTypePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cAddressTypePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

class cZipcodePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cZipcodePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

class cStreetPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cStreetPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

class cSuburbPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cSuburbPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

class cUrbPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cUrbPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

class cCommChannelTypePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cCommChannelTypePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// ---- the address editor -------------------------------------------------------------

class cAddressEditAreaPnl : public wxScrolledWindow,
                            public qzEditArea::cRefreshable,
                            public qzEditAreaTasks::cTaskEditAreaOf<qzDemographicRecord::cAddress> {
public:
    cAddressEditAreaPnl(wxWindow* parent, std::optional<qzDemographicRecord::cPatientAddress> address = {});

    // Set by the caller before the dialog is shown.
    std::optional<qzPerson::cIdentity> identity;
    // After a successful save: the address as stored.
    const std::optional<qzDemographicRecord::cAddress>& saved_address() const { return m_saved; }

    // Fills the fields from the edited address; without one they stay.
    bool refresh() override;

    std::optional<cJob> save_job() override;
    bool saved(qzDemographicRecord::cAddress answer) override;
    void save_failed(std::exception_ptr error) override;

    cAddressTypePhraseWheel* m_PRW_type = nullptr;
    cZipcodePhraseWheel* m_PRW_zip = nullptr;
    cStreetPhraseWheel* m_PRW_street = nullptr;
    wxTextCtrl* m_TCTRL_notes_street = nullptr;
    wxTextCtrl* m_TCTRL_number = nullptr;
    wxTextCtrl* m_TCTRL_subunit = nullptr;
    cUrbPhraseWheel* m_PRW_urb = nullptr;
    cSuburbPhraseWheel* m_PRW_suburb = nullptr;
    cStateSelectionPhraseWheel* m_PRW_state = nullptr;
    cCountryPhraseWheel* m_PRW_country = nullptr;
    wxTextCtrl* m_TCTRL_notes_subunit = nullptr;

private:
    bool valid_for_save();
    void on_zip_left();

    std::optional<qzDemographicRecord::cPatientAddress> m_address;
    std::optional<qzDemographicRecord::cAddress> m_saved;
};

// ---- the channel editor ---------------------------------------------------------------

class cCommChannelEditAreaPnl : public wxScrolledWindow,
                                public qzEditArea::cRefreshable,
                                public qzEditAreaTasks::cTaskEditAreaOf<qzDemographicRecord::cCommChannel> {
public:
    cCommChannelEditAreaPnl(wxWindow* parent, std::optional<qzDemographicRecord::cCommChannel> channel = {});

    std::optional<qzPerson::cIdentity> identity;
    // The channel as stored after a successful save.
    const std::optional<qzDemographicRecord::cCommChannel>& channel() const { return m_channel; }

    // Fills from the channel, or empties the fields without one.
    bool refresh() override;

    std::optional<cJob> save_job() override;
    bool saved(qzDemographicRecord::cCommChannel answer) override;
    void save_failed(std::exception_ptr error) override;

    cCommChannelTypePhraseWheel* m_PRW_type = nullptr;
    wxTextCtrl* m_TCTRL_url = nullptr;
    cAddressPhraseWheel* m_PRW_address = nullptr;
    wxCheckBox* m_CHBOX_confidential = nullptr;

    // The label of the channel's address is on its way.
    bool address_pending() const { return m_address_label.pending(); }

private:
    std::optional<qzDemographicRecord::cCommChannel> m_channel;
    qzTasks::cLatest m_address_label;  // last: its end drops a pending answer
};

// The editors in their dialog; true when the user saved. For the person's
// new address or channel give none.
bool edit_address(wxWindow* parent, const qzPerson::cIdentity& person,
                  const std::optional<qzDemographicRecord::cPatientAddress>& address = {});
bool edit_comm_channel(wxWindow* parent, const qzPerson::cIdentity& person,
                       const std::optional<qzDemographicRecord::cCommChannel>& channel = {});

// ---- the lists --------------------------------------------------------------------------

// A list of one person's rows with Add, Edit and Remove; Remove runs on the
// task runner with the list held until the answer.
class cPersonRowsManagerPnl : public qzListWidgets::cGenericListManagerPnl {
public:
    // The rows of a person, worker side (a copy of the person, no wx).
    using cReader = std::function<qzListWidgets::cListItems(qzPerson::cIdentity person)>;

    cPersonRowsManagerPnl(wxWindow* parent, cReader reader);

    const std::optional<qzPerson::cIdentity>& identity() const { return m_identity; }
    // Refills the list (empty without a person).
    void set_identity(std::optional<qzPerson::cIdentity> person);

protected:
    // A removal's job for the panel's delete task: `work` runs on a worker,
    // a failure is shown in an error box.
    static qzListWidgets::cDeleteJob removal(std::function<void()> work);

private:
    cReader m_reader;
    std::optional<qzPerson::cIdentity> m_identity;
};

class cPersonAddressesManagerPnl : public cPersonRowsManagerPnl {
public:
    explicit cPersonAddressesManagerPnl(wxWindow* parent, std::optional<qzPerson::cIdentity> person = {});
    static qzListWidgets::cListItems read_rows(qzPerson::cIdentity person);
};

class cPersonCommsManagerPnl : public cPersonRowsManagerPnl {
public:
    explicit cPersonCommsManagerPnl(wxWindow* parent, std::optional<qzPerson::cIdentity> person = {});
    static qzListWidgets::cListItems read_rows(qzPerson::cIdentity person);
};

// The address list above the channel list, half the height each.
class cPersonContactsManagerPnl : public wxScrolledWindow {
public:
    explicit cPersonContactsManagerPnl(wxWindow* parent, wxWindowID id = wxID_ANY);
    void set_identity(const std::optional<qzPerson::cIdentity>& person);

    cPersonAddressesManagerPnl* m_PNL_addresses = nullptr;
    cPersonCommsManagerPnl* m_PNL_comms = nullptr;
};

}  // namespace qzPersonContactWidgets
