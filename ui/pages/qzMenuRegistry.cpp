// The main menu's commands and master-data lists of every page module of
// this build, in one list each.
//
// To give a page's command to the main menu: add it to its module's table
// (qz<Module>Menu.cpp) at a place the main menu leaves for the pages
// (qzMainMenu.cpp) with a rank among the commands already there; a new
// module's table is declared in qzPageMenus.hpp and named here.

#include "qzMenuCommands.hpp"
#include "qzPageMenus.hpp"

#include "qzCodingWidgets.hpp"
#include "qzDemographicsWidgetsTags.hpp"
#include "qzDocumentWidgets.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzFormWidgets.hpp"
#include "qzI18N.hpp"
#include "qzI18nWidgets.hpp"
#include "qzMeasurementWidgets.hpp"
#include "qzMedicationWidgets.hpp"
#include "qzOrganizationWidgets.hpp"
#include "qzPersonContactWidgetsProvinces.hpp"
#include "qzProviderInboxWidgetsAdmin.hpp"
#include "qzVaccWidgets.hpp"

namespace qzMenuCommands {

// Asks each page module for its table and returns them by value, so every call builds all the
// tables anew. The modules stay independent of each other, since only this function has to know
// them all.
std::vector<cMenuTable> menu_tables()
{
    // A module's commands reach the main menu only if its function is named here; declaring it in
    // the header is not enough. Coding, documents, translations and organizations have no table
    // here and appear only in the master-data list below.
    return {
        qzDemographicsWidgets::menu_commands(),
        qzPatSearchWidgets::menu_commands(),
        qzStaffWidgets::menu_commands(),
        qzPersonContactWidgets::menu_commands(),
        qzEMRBrowser::menu_commands(),
        qzEMRStructWidgets::menu_commands(),
        qzNarrativeWidgets::menu_commands(),
        qzMedicationWidgets::menu_commands(),
        qzAllergyWidgets::menu_commands(),
        qzMeasurementWidgets::menu_commands(),
        qzVaccWidgets::menu_commands(),
        qzFormWidgets::menu_commands(),
        qzVisualSoapWidgets::menu_commands(),
        qzProviderInboxWidgets::menu_commands(),
        qzSnellen::menu_commands(),
    };
}

// Pairs a short key with a label and a function that opens the manager for that kind of data. The
// keys differ from one another, and a new entry needs one of its own to be told apart. The entries
// stand in the alphabetical order of their English labels, so "Document templates" comes before
// "Document types"; a new line belongs at the place its label gives it.
const std::vector<cMasterDataList>& master_data_registry()
{
    using qzI18N::tr_noop;
    // A manager that a later build provides goes into its line here.
    static const std::vector<cMasterDataList> lists = {
        {"adr", tr_noop("Addresses (likely slow)"), [](wxWindow* parent) { qzPersonContactWidgets::manage_addresses(parent); }},
        {"drugs", tr_noop("Branded drugs (as marketed)"), [](wxWindow* parent) { qzMedicationWidgets::manage_branded_drugs(parent); }},
        {"codes", tr_noop("Codes and their respective terms"),
         [](wxWindow* parent) { qzCodingWidgets::browse_coded_terms(parent); }},
        {"substances_in_brands", tr_noop("Components of branded drugs (substances in brands)"),
         [](wxWindow* parent) { qzMedicationWidgets::manage_drug_components(parent); }},
        {"substances", tr_noop("Consumable substances"),
         [](wxWindow* parent) { qzMedicationWidgets::manage_consumable_substances(parent); }},
        {"labs", tr_noop("Diagnostic organizations (path labs, ...)"), [](wxWindow* parent) { qzMeasurementWidgets::manage_measurement_orgs(parent); }},
        {"form_templates", tr_noop("Document templates (forms, letters, plots, ...)"),
         [](wxWindow* parent) { qzFormWidgets::manage_form_templates(parent); }},
        {"doc_types", tr_noop("Document types"), [](wxWindow* parent) { qzDocumentWidgets::manage_document_types(parent); }},
        {"enc_types", tr_noop("Encounter types"), [](wxWindow* parent) { qzEMRStructWidgets::manage_encounter_types(parent); }},
        {"text_expansions", tr_noop("Keyword based text expansion macros"),
         [](wxWindow* parent) { qzProviderInboxWidgets::configure_keyword_text_expansion(parent); }},
        {"meta_test_types", tr_noop("Meta test/measurement types"), [](wxWindow* parent) { qzMeasurementWidgets::manage_meta_test_types(parent); }},
        {"patient_tags", tr_noop("Patient tags"), [](wxWindow* parent) { qzDemographicsWidgets::manage_tag_images(parent); }},
        {"provinces", tr_noop("Provinces (counties, territories, states, regions, ...)"),
         [](wxWindow* parent) { qzPersonContactWidgets::manage_provinces(parent); }},
        {"db_translations", tr_noop("String translations in the database"),
         [](wxWindow* parent) { qzI18nWidgets::manage_translations(parent); }},
        {"test_types", tr_noop("Test/measurement types"), [](wxWindow* parent) { qzMeasurementWidgets::manage_measurement_types(parent); }},
        {"org_units", tr_noop("Units of organizations (branches, sites, departments, parts, ..."),
         [](wxWindow* parent) { qzOrganizationWidgets::manage_org_units(parent); }},
        {"vacc_indications", tr_noop("Vaccination targets (conditions known to be preventable by vaccination)"), [](wxWindow* parent) { qzVaccWidgets::manage_vaccination_indications(parent); }},
        {"vaccines", tr_noop("Vaccines"), [](wxWindow* parent) { qzVaccWidgets::manage_vaccines(parent); }},
        {"workplaces", tr_noop("Workplace profiles (which plugins to load)"),
         [](wxWindow* parent) { qzProviderInboxWidgets::configure_workplace_plugins(parent); }},
    };
    // The list is a local static: it is built on the first call, which the language makes safe
    // even with several threads, and is not changed afterwards. The reference therefore stays
    // valid for later use while the program runs, and callers need no copy. This differs from
    // menu_tables, which hands out a fresh value each time.
    return lists;
}

}  // namespace qzMenuCommands
