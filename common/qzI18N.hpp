#pragma once
// Translation of user-visible texts through gettext catalogs, and the one
// safe way to fill the "%s" / "%(name)s" placeholders of a (translated) text.
//
// Texts are marked with tr("..."); xgettext extracts them with --keyword=tr.
// (wx defines a macro named `_`, so the program does not use that name.)

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qzI18N {

// The translation of `text`, or `text` itself when no working catalog is
// installed or the translation's placeholders differ from the original's.
std::string tr(std::string_view text);

// Fills a text's "%s" placeholders in order; "%%" gives "%". Missing
// arguments leave "%s" in place, surplus ones are dropped: a broken text
// never crashes nor reads what it should not.
std::string subst(std::string_view text, const std::vector<std::string>& args);

// Fills "%(name)s" placeholders from the map; unknown names stay as written.
std::string subst(std::string_view text, const std::map<std::string, std::string>& args);

}  // namespace qzI18N
