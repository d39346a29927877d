#pragma once
// The preference commands of the first menu that edit one stored setting
// each (through the editors of qzCfgWidgets), the database language and
// the user's e-mail address, with the checks of typed values.
//
// Settings holding a program (the risk calculator, the drug database front
// end) keep the full path found when they are set; a program that is not
// found is refused. Web addresses are accepted with http and https only.
//
// GUI thread only; database reads before a dialog run on the task runner.

#include "qzValue.hpp"

#include <string>
#include <utility>

class wxWindow;

namespace qzPreferenceCommands {

// Defaults of the web-address settings, which their readers share.
inline constexpr const char* k_default_measurements_url = "https://www.laborlexikon.de";
inline constexpr const char* k_default_adr_url = "https://www.akdae.de/arzneimittelsicherheit/uaw-meldung";
inline constexpr const char* k_default_vaccination_plans_url =
    "https://www.rki.de/DE/Content/Kommissionen/STIKO/Empfehlungen/Impfempfehlungen_node.html";

// ---- checks of typed (trimmed) values: valid, and the value to store ----------

using cCheck = std::pair<bool, qzValue::cValue>;

// A whole number of bytes from 0 (no chunks) to 10 GiB, stored as a number.
cCheck check_chunk_size(const std::string& text);
// 0, 1 or 2, stored as a number.
cCheck check_review_mode(const std::string& text);
// Any floating-point number, stored as a number.
cCheck check_number(const std::string& text);
// An absolute http or https address with a host.
bool is_web_address(const std::string& text);
// Empty: the default; else a web address as typed.
cCheck check_url(const std::string& text, const std::string& default_url);
// Empty stays empty; else a web address as typed.
cCheck check_url_or_empty(const std::string& text);
// A program found (qzShellAPI::detect_external_binary) is stored as the full
// path found; else `refusal` (with the typed text for %s) goes to the
// status line with a bell and the value is refused.
cCheck check_command_found(const std::string& text, const std::string& refusal);

// ---- the commands ---------------------------------------------------------------

void configure_export_chunk_size(wxWindow* parent);
void configure_review_dialog(wxWindow* parent);
void configure_uuid_display(wxWindow* parent);
void configure_partless_documents(wxWindow* parent);
void configure_immediate_source_activation(wxWindow* parent);
void configure_multiple_new_episodes(wxWindow* parent);
void configure_auto_open_editors(wxWindow* parent);
void configure_risk_calculator_command(wxWindow* parent);
void configure_ooo_settle_time(wxWindow* parent);
void configure_measurements_url(wxWindow* parent);
void configure_freediams_command(wxWindow* parent);
void configure_adr_url(wxWindow* parent);
void configure_vaccine_adr_url(wxWindow* parent);
void configure_vaccination_plans_url(wxWindow* parent);
// The encounter types are read on a worker, then offered.
void configure_default_encounter_type(wxWindow* parent);
// The workplace's plugin list is read on a worker, then offered.
void configure_initial_plugin(wxWindow* parent);
// The languages the database translates into and the user's current one are
// read on a worker; the choice is stored on a worker; a language without
// translations is set only when the user confirms it.
void configure_database_language(wxWindow* parent);
// Written into the user preferences file and handed to the bug reports.
void configure_user_email(wxWindow* parent);

}  // namespace qzPreferenceCommands
