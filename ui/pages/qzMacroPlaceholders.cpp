/*
 * Fills placeholders for the active patient and asks the user where a value needs it. The
 * constructor fixes the patient and registers the object as its own source of dialogs; the dialog
 * methods go through on_gui_thread, which runs them directly on the main thread or queues them
 * there and blocks the calling worker. The GUI thread must therefore never wait for that worker,
 * or both stand still.
 */
#include "qzMacroPlaceholders.hpp"

#include "qzCfg2.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzNarrativeWidgetsTools.hpp"
#include "qzPersonPatient.hpp"

#include <wx/app.h>
#include <wx/thread.h>

#include <future>
#include <stdexcept>

namespace qzMacro {

namespace {

using qzI18N::subst;
using qzI18N::tr;

// Called while the base class is initialised, so without a patient no handler comes into being.
std::int64_t active_patient()
{
    auto pk = qzPerson::qzCurrentPatient().pk_identity();
    if (!pk) throw std::logic_error("placeholders are filled for the active patient, and none is active");
    return *pk;
}

// Runs `f` on the GUI thread and gives its result; a worker waits for it.
template <class R>
R on_gui_thread(std::function<R()> f)
{
    // Waiting on the main thread would block the very thread that has to run the queued call.
    if (wxThread::IsMain()) return f();
    // A promise cannot be copied; sharing it keeps the queued closure copyable.
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    qzGuiBroker::call_after([f = std::move(f), done] {
        try {
            done->set_value(f());
        } catch (...) {
            // An exception from the dialog is thrown again in the worker by get(), which would
            // otherwise wait forever.
            done->set_exception(std::current_exception());
        }
    });
    return answer.get();
}

}  // namespace

qzPlaceholderHandler::qzPlaceholderHandler() : cPatientPlaceholders(active_patient())
{
    set_dialogs(this);
    debug = false;
    client_version = qzCfg2::qzCfgData().get_text("internal", "client_version").value_or("");
}

std::vector<std::string> qzPlaceholderHandler::pick_notes(const std::vector<std::optional<std::string>>& categories)
{
    return on_gui_thread<std::vector<std::string>>([categories] {
        std::vector<qzClinNarrative::cSoapCat> cats(categories.begin(), categories.end());
        std::vector<std::string> out;
        for (const auto& note : qzNarrativeWidgets::select_narrative_from_episodes(wxTheApp->GetTopWindow(), cats))
            out.push_back(note.narrative());
        return out;
    });
}

std::vector<std::int64_t> qzPlaceholderHandler::pick_encounters()
{
    return on_gui_thread<std::vector<std::int64_t>>([] {
        std::vector<std::int64_t> out;
        auto picked = qzEMRStructWidgets::select_encounters({.parent = wxTheApp->GetTopWindow(), .single_selection = false});
        // An answer of another kind gives an empty pick.
        if (auto* encounters = std::get_if<std::vector<qzEMRStructItems::cEncounter>>(&picked))
            for (const auto& e : *encounters) out.push_back(e.pk());
        return out;
    });
}

std::optional<qzForms::cPlaceholderDialogs::cFreeText> qzPlaceholderHandler::free_text(const std::string& message)
{
    return on_gui_thread<std::optional<cFreeText>>([message]() -> std::optional<cFreeText> {
        qzGuiHelpers::cMultilineTextEntryDlg dlg(
            nullptr, {.title = tr("Replacing <free_text> placeholder"),
                      .msg = subst(tr("Below you can enter free text.\n\n [%s]"), {message})});
        dlg.enable_user_formatting(true);
        // Closing without Save gives none, which differs from saved empty text.
        if (dlg.ShowModal() != wxID_SAVE) return std::nullopt;
        return cFreeText{.text = dlg.value(), .user_formatted = dlg.is_user_formatted()};
    });
}

}  // namespace qzMacro
