/*
 * Puts the clinical record's question about continuing an encounter on screen. Once installed, the
 * callback runs when the record calls it and holds that call in a modal dialog until the user has
 * chosen; the returned bool carries the decision back.
 */
#include "qzEMRStructWidgets.hpp"

#include "qzClinicalRecord.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

namespace qzEMRStructWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzI18N::tr;

}  // namespace

bool ask_for_encounter_continuation(const std::string& msg, const std::string& caption,
                                    const qzEMRStructItems::cEncounter* /*encounter*/, wxWindow* /*parent*/)
{
    // No parent: the record asks while a patient is being activated, from
    // whatever window started that.
    qzGuiHelpers::c2ButtonQuestionDlg dlg(
        nullptr, caption, msg,
        {{.label = tr("Continue"), .tooltip = tr("Continue the existing recent encounter.")},
         {.label = tr("Start new"), .tooltip = tr("Start a new encounter. The existing one will be closed."),
          .is_default = true}});
    // Every result but wxID_YES counts as starting a new encounter.
    return dlg.ShowModal() == wxID_YES;
}

void install_encounter_continuation_question()
{
    const bool ok = qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs& a) {
        return ask_for_encounter_continuation(a.msg, a.caption, &a.encounter);
    });
    // A refused registration is only logged; the caller gets no sign of it.
    if (!ok) _log.error("cannot install the encounter continuation question");
}

}  // namespace qzEMRStructWidgets
