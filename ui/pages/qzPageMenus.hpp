#pragma once
// The menu tables of the page modules, each defined beside its module
// (qz<Module>Menu.cpp) and collected in qzMenuRegistry.cpp. A place and a
// rank put each command into the main menu (qzMenuCommands.hpp).

#include "qzMenuCommands.hpp"

namespace qzAllergyWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzDemographicsWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzEMRBrowser {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzEMRStructWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzFormWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzMeasurementWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzMedicationWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzNarrativeWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzPatSearchWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzPersonContactWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzProviderInboxWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzSnellen {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzStaffWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzVaccWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
namespace qzVisualSoapWidgets {
qzMenuCommands::cMenuTable menu_commands();
}
