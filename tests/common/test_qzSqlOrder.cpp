// Caller-chosen sort orders: only known columns and directions get through.

#include "qzSqlOrder.hpp"

#include <gtest/gtest.h>

namespace {

TEST(qzSqlOrder, KnownColumnsAreRebuiltEverythingElseRefused)
{
    // These names are both the permitted columns and the spelling used in the result, so OWNER
    // comes back as owner. A column left out, such as pk, is refused.
    const std::vector<std::string_view> cols = {"owner", "workplace", "option", "lang", "orig"};
    const std::vector<std::pair<std::string, std::string>> good = {
        {"owner, workplace, option", "ORDER BY owner, workplace, option"},
        {"  orig ,lang DESC ", "ORDER BY orig, lang DESC"},
        {"OWNER asc", "ORDER BY owner ASC"},
        {"owner nulls first, lang DESC NULLS LAST", "ORDER BY owner NULLS FIRST, lang DESC NULLS LAST"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [in, out] : good) EXPECT_EQ(qzSqlOrder::order_by_clause(in, cols), out) << in;
    // One bad item refuses the whole text by exception, and no partial clause is returned. Order
    // counts too: a direction must precede NULLS FIRST or NULLS LAST, hence "owner nulls first
    // asc" fails.
    for (const char* bad : {"owner; drop table cfg.cfg_item", "owner,", ",owner", "owner desc nulls", "pk",
                            "owner -- comment", "\"owner\"", "owner sideways", "1", "owner nulls", "owner nulls middle",
                            "owner asc desc", "owner nulls first asc"})
        EXPECT_THROW(qzSqlOrder::order_by_clause(bad, cols), std::invalid_argument) << bad;
}

}  // namespace
