#pragma once
// The translations of database strings: the list of the translatable
// strings with their translations into one language (or all), the editor of
// one translation, deleting one over the database owner's connection, and
// mailing every stored translation to the makers.
//
// The list reads on the task runner; saving, deleting and mailing run as
// tasks, with the dialog that started them held until the answer. GUI
// thread only.

#include "wxgDatabaseTranslationEAPnl.hpp"

#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPG2Rows.hpp"

#include <optional>
#include <string>
#include <vector>

class wxWindow;

namespace qzI18nWidgets {

// One row of the list: a translatable string and, when there is one, its
// translation into a language.
struct cTranslation {
    std::optional<std::string> lang;
    std::string orig;
    std::optional<std::string> trans;
    bool operator==(const cTranslation&) const = default;
};
std::vector<cTranslation> translations_of(const qzPG2::cRows& rows);

// The languages to offer: the stored translations' languages, then the
// language and the country level of the locale when they are not among
// them ("pt" and "pt_BR" for "pt_BR.UTF-8").
std::vector<std::string> offered_languages(std::vector<std::string> stored, const std::string& locale);

// The question before a translation is deleted.
std::string delete_question(const cTranslation& translation);

class cDatabaseTranslationEAPnl : public wxGladeWidgets::wxgDatabaseTranslationEAPnl,
                                  public qzEditArea::cGenericEditAreaMixin,
                                  public qzEditAreaTasks::cTaskEditAreaOf<cTranslation> {
public:
    explicit cDatabaseTranslationEAPnl(wxWindow* parent, std::optional<cTranslation> translation = std::nullopt);

    // Stores the trimmed language, string and translation through
    // i18n.upd_tx; the three become the editor's data.
    std::optional<cJob> save_job() override;
    bool saved(cTranslation answer) override;
    void save_failed(std::exception_ptr error) override;

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;
};

// The editor in its dialog: mode edit with a row (also one without a
// translation), else new. True when saved.
bool edit_translation(wxWindow* parent = nullptr, std::optional<cTranslation> translation = std::nullopt,
                      bool single_entry = true);

// The list of the strings with their translations into `language`; without
// one, the language is asked for first (Cancel lists all languages). The
// parent defaults to the main window.
void manage_translations(wxWindow* parent = nullptr, std::optional<std::string> language = std::nullopt);

}  // namespace qzI18nWidgets
