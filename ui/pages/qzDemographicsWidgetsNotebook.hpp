#pragma once
// The Demographics page (module qzDemographicsWidgets): a notebook of the
// person's contacts, identity and social network, and the two commands of
// the menus that change the active patient's record: the primary
// occupation and disabling a person.
//
// Only the page follows the active patient (it marks its data stale on both
// selection events and hands the patient to the notebook when painted); the
// notebook and its pages show whichever person they are given. Reads and
// writes run on the task runner; the buttons that start one wait for its
// answer.

#include "qzDateTimeInput.hpp"
#include "qzDemographicsWidgetsNames.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPerson.hpp"
#include "qzPersonContactWidgets.hpp"
#include "qzPlugin.hpp"
#include "qzRegetMixin.hpp"
#include "qzTasks.hpp"

#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

class wxButton;
class wxStaticText;
class wxTextCtrl;

namespace qzPatSearchWidgets {
class cPersonSearchCtrl;
}
namespace qzProviderInboxWidgets {
class cProviderPhraseWheel;
}

namespace qzDemographicsWidgets {

// The identity data of a person: born, deceased, gender, title, comment.
// Mode "new" (no person) never stores; "edit" stores the person.
class cIdentityEAPnl : public wxScrolledWindow,
                       public qzEditArea::cGenericEditAreaMixin,
                       public qzEditAreaTasks::cTaskEditAreaOf<qzPerson::cIdentity> {
public:
    explicit cIdentityEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                            std::optional<qzPerson::cIdentity> identity = {});

    std::optional<cJob> save_job() override;
    bool saved(qzPerson::cIdentity answer) override;
    void save_failed(std::exception_ptr error) override;

    wxStaticText* m_LBL_info = nullptr;
    qzDateTimeInput::cFuzzyTimestampInput* m_PRW_dob = nullptr;
    qzDateTimeInput::cDateInputPhraseWheel* m_PRW_dod = nullptr;
    cGenderSelectionPhraseWheel* m_PRW_gender = nullptr;
    wxTextCtrl* m_PRW_ethnicity = nullptr;
    cTitlePhraseWheel* m_PRW_title = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override { return true; }
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override { return true; }
};

// The Identity page: the identity editor with Save and Revert, the names
// and the external identifiers.
class cPersonIdentityManagerPnl : public wxScrolledWindow {
public:
    explicit cPersonIdentityManagerPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    void set_identity(const std::optional<qzPerson::cIdentity>& person);
    void refresh();
    bool saving() const { return m_save.running(); }

    cIdentityEAPnl* m_PNL_identity = nullptr;
    wxButton* m_BTN_save_identity = nullptr;
    wxButton* m_BTN_reload_identity = nullptr;
    cPersonNamesManagerPnl* m_PNL_names = nullptr;
    cPersonIDsManagerPnl* m_PNL_ids = nullptr;

private:
    std::optional<qzPerson::cIdentity> m_identity;
    qzEditAreaTasks::cSaveRunner m_save;  // last: its end drops a pending answer
};

// What the Social network page shows of a person, read on a worker.
struct cSocialNetwork {
    std::optional<qzPerson::cIdentity> contact;
    std::string contact_tooltip;
    std::optional<std::int64_t> pk_provider;
    std::string provider_label;
};
// The base tooltip of the emergency contact's field.
std::string emergency_contact_hint();
// The emergency contact, the tooltip that describes it (with its channels)
// and the primary provider's label. Reads the database: worker side.
cSocialNetwork read_social_network(const qzPerson::cIdentity& person);

class cPersonSocialNetworkManagerPnl : public wxPanel {
public:
    explicit cPersonSocialNetworkManagerPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    void set_identity(const std::optional<qzPerson::cIdentity>& person);
    void refresh();
    bool busy() const { return m_load.pending() || m_store.pending() || m_activation.pending(); }

    qzPatSearchWidgets::cPersonSearchCtrl* m_TCTRL_person = nullptr;
    wxButton* m_BTN_remove_contact = nullptr;
    wxButton* m_BTN_activate_contact = nullptr;
    wxTextCtrl* m_TCTRL_er_contact = nullptr;
    qzProviderInboxWidgets::cProviderPhraseWheel* m_PRW_provider = nullptr;
    wxButton* m_BTN_save = nullptr;

private:
    void show(cSocialNetwork network);
    void on_save();
    void on_remove();
    void on_activate();
    // Stores the person on a worker with the buttons held; refills after.
    void store(std::function<void(qzPerson::cIdentity&)> change);

    std::optional<qzPerson::cIdentity> m_identity;
    qzTasks::cLatest m_load;
    qzTasks::cLatest m_store;
    qzTasks::cLatest m_activation;  // last: their end drops pending answers
};

// Contacts, Identity, Social network; Contacts selected at first.
class cPersonDemographicsEditorNb : public wxNotebook {
public:
    explicit cPersonDemographicsEditorNb(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Only stored; refresh() hands it to the pages.
    void set_identity(std::optional<qzPerson::cIdentity> person) { m_identity = std::move(person); }
    const std::optional<qzPerson::cIdentity>& identity() const { return m_identity; }
    bool refresh();

    qzPersonContactWidgets::cPersonContactsManagerPnl* m_PNL_contacts = nullptr;
    cPersonIdentityManagerPnl* m_PNL_identity = nullptr;
    cPersonSocialNetworkManagerPnl* m_PNL_social = nullptr;

private:
    std::optional<qzPerson::cIdentity> m_identity;
};

// The page of the plugin: hands the active patient to the notebook when it
// is painted after a change.
class cNotebookedPatEditionPanel : public wxPanel, public qzRegetMixin::cRegetOnPaintMixin, public qzPlugin::cRepopulatable {
public:
    explicit cNotebookedPatEditionPanel(wxWindow* parent, wxWindowID id = wxID_ANY);

    void repopulate_ui() override { cRegetOnPaintMixin::repopulate_ui(); }
    cPersonDemographicsEditorNb* notebook() const { return m_notebook; }

protected:
    bool _populate_with_data() override;

private:
    cPersonDemographicsEditorNb* m_notebook = nullptr;
};

// Asks for the active patient's primary occupation and stores it (the other
// occupations are unlinked); a blank answer or Cancel changes nothing.
// Reads and stores on the task runner.
void edit_occupation();

// Asks, then marks the person deleted on the database owner's connection.
// The question and the owner's login stay on the GUI thread; the update
// runs on the task runner. `answer` gets true when the user declined or the
// person was disabled, false without an owner connection: at once for the
// first two, after the commit for the update. A failed update answers
// nothing; it goes to the handler of unexpected errors. The task is empty
// unless the update was submitted.
qzTasks::cTask disable_identity(const qzPerson::cIdentity& identity, std::function<void(bool)> answer = {});

}  // namespace qzDemographicsWidgets
