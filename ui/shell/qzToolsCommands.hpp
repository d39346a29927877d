#pragma once
// The commands of the Tools, Knowledge and Help menus that start outside
// programs or open web pages: the DICOM viewer, pgAdmin III and the pages of
// the product's wiki, bug tracker and the Swiss drug compendium.
//
// Web pages open in the desktop's browser, through the desktop opener, with
// the address as its one argument. Programs start as argument vectors
// without a shell and without waiting.
//
// GUI thread only.

#include <optional>
#include <string>
#include <vector>

namespace qzToolsCommands {

// The addresses, from the options "wiki", "bug tracker" and "drug
// compendium" of group "workplace" (the configuration files), else these.
inline constexpr const char* k_default_wiki = "https://wiki.quorel.example";
inline constexpr const char* k_default_bug_tracker = "https://bugs.quorel.example/quorel";
inline constexpr const char* k_default_compendium = "https://compendium.ch";

std::string wiki_address();
std::string manual_address();
std::string menu_reference_address();
// The medical links, at the anchor of the system locale's language.
std::string medical_links_address();
std::string bug_tracker_address();
std::string compendium_address();

// Hands the address to the desktop opener; false when there is none or it
// cannot be started. Every failure is told in the status line with what was
// tried, also an opener that ends without having opened the page.
bool open_web_page(const std::string& address);

// A DICOM viewer on this machine: its name for the menu and the program.
struct cDicomViewer {
    std::string name;
    std::string program;
};
std::optional<cDicomViewer> find_dicom_viewer();
// Starts the viewer found; none: "No DICOM viewer found." with a bell.
void start_dicom_viewer();

// Starts pgadmin3 when found; else "pgAdmin III not found." with a bell.
void start_pgadmin();

// The MI/stroke risk calculator of external.tools.acs_risk_calculator_cmd
// (only as this user or the database owner's site default set it), for the
// active patient: refused without one before anything starts; run without
// arguments and without a shell in a private directory of this run below
// ~/.quorel/tmp, waited for on a thread of its own; today's PDF results
// found there are filed as documents of that patient, under the encounter
// active when it started. The outcome goes to the status line.
void assess_cardiovascular_risk();

// arriba for the active patient (or none), waited for on a thread of its
// own: its PDF result becomes a document of that patient with the XML
// result as a second part; without a patient nothing is filed.
void run_arriba();

// How many calculator runs (with their filing) have not ended yet.
int calculator_runs_pending();
// Ends the calculator programs still open and waits for their threads; the
// client's end calls it before the database connections close. A run ended
// so files nothing.
void end_calculator_runs();

}  // namespace qzToolsCommands
