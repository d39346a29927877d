// The notebook plugins this build provides. The workplace's stored load
// list selects and orders entries of this list; a stored name that is not
// here is skipped.
//
// To add a plugin: include its header and add one line
//     {"qzMyPlugin", [] { return std::make_shared<qzMyPlugin>(); }},
// whose name is the plugin's class_name(). A factory may throw to refuse
// loading (a missing outside program); the plugin is then left out.

#include "qzCurrentSubstancesPlugin.hpp"
#include "qzDataMiningWidgets.hpp"
#include "qzEMRBrowserPlugin.hpp"
#include "qzEMRJournalPlugin.hpp"
#include "qzNotebookedPatientEditionPlugin.hpp"
#include "qzKOrganizerPlugin.hpp"
#include "qzMeasurementsGridPlugin.hpp"
#include "qzNotebookedProgressNoteInputPlugin.hpp"
#include "qzPlugin.hpp"
#include "qzProviderInboxPlugin.hpp"
#include "qzScanIdxMedDocsPlugin.hpp"
#include "qzShowMedDocs.hpp"
#include "qzSoapPlugin.hpp"
#include "qzWaitingListPlugin.hpp"
#include "qzXdtViewer.hpp"

#include <memory>

namespace qzPlugin {

const std::vector<cPluginEntry>& plugin_registry()
{
    static const std::vector<cPluginEntry> entries{
        {"qzWaitingListPlugin", [] { return std::make_shared<qzWaitingListPlugin>(); }},
        {"qzSoapPlugin", [] { return std::make_shared<qzSoapPlugin>(); }},
        {"qzShowMedDocs", [] { return std::make_shared<qzShowMedDocs>(); }},
        {"qzScanIdxMedDocsPlugin", [] { return std::make_shared<qzScanIdxMedDocsPlugin>(); }},
        {"qzEMRBrowserPlugin", [] { return std::make_shared<qzEMRBrowserPlugin>(); }},
        {"qzEMRJournalPlugin", [] { return std::make_shared<qzEMRJournalPlugin>(); }},
        {"qzMeasurementsGridPlugin", [] { return std::make_shared<qzMeasurementsGridPlugin>(); }},
        {"qzProviderInboxPlugin", [] { return std::make_shared<qzProviderInboxPlugin>(); }},
        {"qzDataMiningPlugin", [] { return std::make_shared<qzDataMiningPlugin>(); }},
        {"qzXdtViewer", [] { return std::make_shared<qzXdtViewer>(); }},
        {"qzKOrganizerPlugin", [] { return std::make_shared<qzKOrganizerPlugin>(); }},
        {"qzCurrentSubstancesPlugin", [] { return std::make_shared<qzCurrentSubstancesPlugin>(); }},
        {"qzNotebookedProgressNoteInputPlugin", [] { return std::make_shared<qzNotebookedProgressNoteInputPlugin>(); }},
        {"qzNotebookedPatientEditionPlugin", [] { return std::make_shared<qzNotebookedPatientEditionPlugin>(); }},
    };
    return entries;
}

}  // namespace qzPlugin
