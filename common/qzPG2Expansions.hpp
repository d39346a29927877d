#pragma once
// Text expansion keywords (module qzPG2): a short keyword typed in a text
// field is replaced by its longer text. An expansion is public (for every
// user) or private to one member of staff, whose own one wins over the
// public one of the same keyword.
//
// The keywords are kept in a process-wide cache, loaded on first use and
// dropped by every change made by this process; changes made on other
// workstations are seen after the next change here, or after a restart.

#include "qzPG2.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzPG2 {

struct cKeyword {
    std::string keyword;
    bool public_expansion = false;
    bool private_expansion = false;
    std::string owner;
    bool operator==(const cKeyword&) const = default;
};

// The keywords the current user can use, from the cache (loaded first when
// it is empty).
std::vector<cKeyword> get_text_expansion_keywords();

// The cached keywords that begin with the text (case-sensitive), in cache
// order; every keyword for an empty text.
std::vector<std::string> get_keyword_expansion_candidates(std::string_view keyword);

// The text of the keyword as the current user gets it, none when it has none.
std::optional<std::string> expand_keyword(const std::string& keyword);

// False, storing nothing, when the keyword already has a public expansion
// (public) or the user a private one (private). A private expansion needs
// a staff member of the current database account: std::runtime_error
// otherwise.
bool add_text_expansion(const std::string& keyword, const std::string& expansion, bool public_expansion);

// Replaces the current user's private expansion of the keyword (making one
// when he has none; a public one stays as it is). std::runtime_error
// without a staff member of the current account, and nothing changes.
void edit_text_expansion(const std::string& keyword, const std::string& expansion);

// Removes the user's private expansion of the keyword and a public one that
// his database account made.
void delete_text_expansion(const std::string& keyword);

}  // namespace qzPG2
