#pragma once
// Vaccinations in the window: the patient's vaccination history and its
// editor, the vaccine catalogue and its editor, the conditions panel, the
// type-ahead fields, and the list of conditions known to the database.
//
// The lists read on the task runner. The editors store a vaccine with its
// drug, or all vaccinations of one entry, in one unit of work.

#include "wxgVaccinationLayouts.hpp"

#include "qzDateTimeInput.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzMeasurementWidgets.hpp"
#include "qzPhraseWheel.hpp"
#include "qzVaccination.hpp"

#include <optional>
#include <string>
#include <vector>

class wxStaticText;

namespace qzVaccWidgets {

using qzVaccination::cVaccination;
using qzVaccination::cVaccine;

// ---------------------------------------------------------------------------
// window-free logic

// The catalogue's "Age range": "?" for a missing limit, " - " and the
// maximum when there is one ("??" without both, "9m?" with only a minimum).
std::string age_range_text(const std::optional<qzValue::cInterval>& min_age,
                           const std::optional<qzValue::cInterval>& max_age);
// A stored age and its text, both ways (a year 365 days, a month 30).
std::string age_text(const qzValue::cInterval& age);
std::optional<qzValue::cInterval> age_from_text(const std::string& text);
// The rows of the history list and the catalogue.
std::vector<std::string> vaccination_row(const cVaccination& v);
std::vector<std::string> vaccine_row(const cVaccine& v);

// ---------------------------------------------------------------------------
// widgets

// The 31 conditions as check boxes. Conditions of a vaccine that have no
// box are kept (and named below the boxes), so that storing the vaccine
// again never drops them.
class cVaccinationIndicationsPnl : public wxGladeWidgets::wxgVaccinationIndicationsPnl {
public:
    explicit cVaccinationIndicationsPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    void enable_all();
    void disable_all();
    void clear_all();
    // Ticks the box of each untranslated name.
    void select(const std::vector<std::string>& indications);
    std::vector<std::string> selected_indications() const;
    bool has_selection() const;
    // For tests.
    wxCheckBox* box(const std::string& condition) const;

private:
    std::vector<std::string> m_others;
    wxStaticText* m_LBL_others = nullptr;
};

// Selection only; its instance is the cVaccine.
class cVaccinePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cVaccinePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// Free text; the batch numbers of the context vaccine ("pk_vaccine") first.
class cBatchNoPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cBatchNoPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

class cVaccineRoutePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cVaccineRoutePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// The vaccine's drug: free text over the branded drugs.
class cVaccineBrandPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cVaccineBrandPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// An ATC code; "J07" is taken as it is.
class cVaccineAtcPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cVaccineAtcPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// A field without suggestions.
class cPlainPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cPlainPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// ---------------------------------------------------------------------------
// the vaccine editor

class cVaccineEAPnl
    : public wxGladeWidgets::wxgVaccineEAPnl<cVaccineBrandPhraseWheel, cVaccineRoutePhraseWheel,
                                             cVaccinationIndicationsPnl, cVaccineAtcPhraseWheel, cPlainPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<cVaccine>> {
public:
    cVaccineEAPnl(wxWindow* parent, std::optional<cVaccine> vaccine = std::nullopt);

    // The vaccine with its drug stored on a worker, in one unit; a vaccine
    // changed elsewhere meanwhile is refused, said, and the form kept.
    std::optional<cJob> save_job() override;
    bool saved(qzResult::cResult<cVaccine> answer) override;
    void save_failed(std::exception_ptr error) override;

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

private:
    qzVaccination::cVaccineInput input();
};

bool edit_vaccine(wxWindow* parent, std::optional<cVaccine> vaccine = std::nullopt, bool single_entry = true);
void manage_vaccines(wxWindow* parent = nullptr);
void manage_vaccination_indications(wxWindow* parent = nullptr);

// ---------------------------------------------------------------------------
// the vaccination editor

class cVaccinationEAPnl
    : public wxGladeWidgets::wxgVaccinationEAPnl<qzDateTimeInput::cDateInputPhraseWheel, cVaccinePhraseWheel,
                                                 cVaccinationIndicationsPnl, cBatchNoPhraseWheel,
                                                 qzEMRStructWidgets::cEpisodeSelectionPhraseWheel, cPlainPhraseWheel,
                                                 qzMeasurementWidgets::cStaffPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<cVaccination>> {
public:
    cVaccinationEAPnl(wxWindow* parent, std::optional<cVaccination> vaccination = std::nullopt);

    // All vaccinations of the entry (or the changed one) stored on a worker,
    // in one unit; a refusal is said and the form kept.
    std::optional<cJob> save_job() override;
    bool saved(qzResult::cResult<cVaccination> answer) override;
    void save_failed(std::exception_ptr error) override;

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

private:
    void vaccine_left();
    // The vaccine's conditions, read on a worker (none: ticked by hand).
    void read_vaccine_conditions(const qzValue::cValue& pk_vaccine);
    void show_vaccine_conditions(const std::optional<cVaccine>& vaccine);
    void report_adr();

    qzTasks::cLatest m_vaccine_read;  // its end drops the answer
};

bool edit_vaccination(wxWindow* parent, std::optional<cVaccination> vaccination = std::nullopt,
                      bool single_entry = true);
// The active patient's history.
void manage_vaccinations(wxWindow* parent = nullptr);

}  // namespace qzVaccWidgets
