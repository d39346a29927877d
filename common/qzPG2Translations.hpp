#pragma once
// Translations of database strings and the user's database language
// (module qzPG2).
//
// Texts the database delivers (encounter types, document types, ...) are
// translated by the server into the database language of the user who
// reads them, which is apart from the language of the user interface. These
// operations read and change that language and the stored translations,
// and export every translation as a script that another database can run.

#include "qzPG2.hpp"

#include "qzDateTime.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qzPG2 {

// The distinct languages that translations exist for.
std::vector<std::string> get_translation_languages();

struct cTranslationsOptions {
    std::optional<std::string> language{};
    // Columns lang, orig, trans (the translation manager passes "orig,
    // lang"); none: by language, then original. std::invalid_argument for
    // other text.
    std::optional<std::string> order_by{};
};
// Rows (lang, orig, trans). Without a language: every translatable text
// once with NULL language and translation, plus every stored translation.
// With one: every text once, in that language, translated or as itself.
cRows get_database_translations(const cTranslationsOptions& options = {});

// Stores or replaces one translation in a transaction of its own; returns
// the three arguments as lang, orig, trans.
std::map<std::string, std::string> update_translation_in_database(const std::string& language,
                                                                  const std::string& original,
                                                                  const std::string& translation);

// Deletes one translation, committed: in a transaction of its own, or in
// a unit of work on the given connection (the translation manager passes
// the database owner's: only the owner may delete a translation, a
// practice account's delete is refused with SQLSTATE 42501). Returns true.
bool delete_translation_from_database(const std::string& language, const std::string& original,
                                      const cConnectionPtr& conn = {});

// The current user's database language, none when he has none.
std::optional<std::string> get_current_user_language();

struct cUserLanguageOptions {
    std::optional<std::string> user{};      // none: the current user
    std::optional<std::string> language{};  // none: unset the language
};
// True when set (or unset); false, logged, when the server refuses the
// language (no translations into it: see force_user_language).
bool set_user_language(const cUserLanguageOptions& options = {});

// Sets the current user's language even when nothing is translated into it.
void force_user_language(const std::string& language);

// The address that the export asks to receive contributed translations.
inline constexpr const char* k_translations_mailing_list = "quorel-devel@lists.quorel.example";
// The option "translations mailing list" of group "workplace" in the
// configuration files, else k_translations_mailing_list.
std::string translations_mailing_list();

struct cExportOptions {
    // The moment the header names; none: now, in local time.
    std::optional<qzDateTime::cDateTime> now{};
    // none: translations_mailing_list().
    std::optional<std::string> mailing_list{};
};
// Writes (replacing any earlier content) a UTF-8 psql script that stores
// every translation again; every stored text reproduces itself exactly.
// Returns true; file errors throw std::filesystem::filesystem_error.
bool export_translations_from_database(const std::filesystem::path& filename, const cExportOptions& options = {});

// A text as an escape-string literal (E'...') whose value is the text.
std::string escape_string_literal(std::string_view text);

}  // namespace qzPG2
