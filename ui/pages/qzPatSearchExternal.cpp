#include "qzPatSearchExternal.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzExternalPersonSources.hpp"
#include "qzGuiHelpers.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonPatient.hpp"

#include <wx/app.h>
#include <wx/window.h>

#include <algorithm>

namespace qzPatSearchExternal {

namespace src = qzExternalPersonSources;

void get_person_from_external_sources(wxWindow* parent, bool search_immediately, bool activate_immediately,
                                      src::cTaken taken)
{
    if (!parent && wxTheApp) parent = wxTheApp->GetTopWindow();
    src::cTakeOptions o;
    o.search_immediately = search_immediately;
    o.activate_immediately = activate_immediately;
    o.sources.reporter.info = [](const std::string& caption, const std::string& text) { qzGuiHelpers::qz_show_info(text, caption); };
    o.sources.reporter.error = [](const std::string& caption, const std::string& text) {
        qzGuiHelpers::qz_show_error(text, caption);
    };
    o.pick_record = [parent](const std::vector<src::cSourceRecord>& records) -> std::optional<std::size_t> {
        std::vector<qzPatSearchWidgets::cCandidateRecord> shown;
        for (const auto& r : records) shown.push_back({r.dto, r.source});
        qzPatSearchWidgets::cSelectPersonDTOFromListDlg dlg(parent);
        if (!dlg.set_dtos(shown) || dlg.ShowModal() != wxID_OK) return std::nullopt;
        const auto chosen = dlg.get_selected_dto();
        if (!chosen) return std::nullopt;
        auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.dto == chosen->dto; });
        if (it == records.end()) return std::nullopt;
        return static_cast<std::size_t>(it - records.begin());
    };
    o.pick_person = [parent](std::vector<qzPerson::cIdentity>& persons) -> std::optional<std::size_t> {
        std::vector<qzPatSearchWidgets::cPersonPtr> shown;
        for (const auto& p : persons) shown.push_back(std::make_shared<qzPerson::cIdentity>(p));
        qzPatSearchWidgets::cSelectPersonFromListDlg dlg(parent);
        if (!dlg.set_persons(shown) || dlg.ShowModal() != wxID_OK) return std::nullopt;
        const auto chosen = dlg.get_selected_person();
        if (!chosen) return std::nullopt;
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (shown[i] == chosen) return i;
        return std::nullopt;
    };
    o.activate = [parent](const qzPerson::cIdentity& person, std::function<void(bool)> answer) {
        // The window waits for the switch: nothing is done meanwhile to the
        // patient about to go.
        qzPatSearchWidgets::set_active_patient(qzPatSearchWidgets::shared_activation_slot(),
                                               std::make_shared<qzPerson::cIdentity>(person), false,
                                               qzPatSearchWidgets::holding(parent, std::move(answer)));
    };
    o.active_patient = []() -> std::optional<qzPerson::cIdentity> {
        qzPerson::qzCurrentPatient current;
        if (!current.connected()) return std::nullopt;
        const auto pk = current.pk_identity();
        if (!pk) return std::nullopt;
        return qzPerson::cIdentity::load_existing(*pk);
    };
    o.status = &qzDispatcher::send_statustext;
    src::get_person_from_external_sources(o, std::move(taken));
}

}  // namespace qzPatSearchExternal
