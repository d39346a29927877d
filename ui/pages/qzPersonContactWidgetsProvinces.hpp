#pragma once
// The places behind addresses (module qzPersonContactWidgets): the list of
// provinces with adding and deleting, a read-only list of every address,
// and the two settings that preset the region and country of a new person.
// Reads and writes run on the task runner.

#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPersonContactWidgets.hpp"
#include "qzTasks.hpp"

#include <wx/scrolwin.h>

#include <cstdint>
#include <optional>
#include <string>

class wxTextCtrl;

namespace qzPersonContactWidgets {

// The option names of the two presets (bias user, no default).
inline constexpr const char* k_default_country_option = "person.create.default_country";
inline constexpr const char* k_default_region_option = "person.create.default_region";

// The untranslated name of a country or province is stored.
void configure_default_country(wxWindow* parent = nullptr);
void configure_default_region(wxWindow* parent = nullptr);

// A province as the editor holds it after a save.
struct cProvince {
    std::string name;
    std::string code;
    std::string code_country;
    std::string l10n_country;
};

// One new province; "Add another" keeps the country for the next one.
class cProvinceEAPnl : public wxScrolledWindow,
                       public qzEditArea::cGenericEditAreaMixin,
                       public qzEditAreaTasks::cTaskEditAreaOf<cProvince> {
public:
    explicit cProvinceEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    std::optional<cJob> save_job() override;
    bool saved(cProvince answer) override;
    void save_failed(std::exception_ptr error) override;

    cStateSelectionPhraseWheel* m_PRW_province = nullptr;
    wxTextCtrl* m_TCTRL_code = nullptr;
    cCountryPhraseWheel* m_PRW_country = nullptr;

protected:
    bool _valid_for_save() override;
    // Empties the province and code; the country stays for the next one.
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override { return _refresh_as_new(); }
};

// True when the dialog ended with a save.
bool edit_province(wxWindow* parent, const std::optional<cProvince>& province = {});
// The province list's delete task: asks (optionally with the towns without
// streets); its job deletes, and a province still in use stays (not
// deleted). None when the user declined.
std::optional<qzListWidgets::cDeleteJob> delete_province(wxWindow* parent, std::int64_t pk_state);
void manage_provinces(wxWindow* parent = nullptr);
void manage_addresses(wxWindow* parent = nullptr);

}  // namespace qzPersonContactWidgets
