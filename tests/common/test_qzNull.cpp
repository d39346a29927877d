#include "qzNull.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using qzNull::cNull;

namespace {
// Printing is switched for all null objects; leave it off for other tests.
struct cWarnOff {
    ~cWarnOff() { cNull::set_warn(false); }
};
}  // namespace

TEST(qzNull, AcceptsEveryUseAndStaysItself)
{
    cNull n(1, "two", 3.0, std::string("four"));
    EXPECT_EQ(&n(), &n);
    EXPECT_EQ(&n("any", 1, 2.5), &n);
    EXPECT_EQ(&n.attr("name").attr("deeper")("call")[7]["key"], &n) << "reads and calls chain";
    n["field"] = 42;
    n.attr("other") = std::string("ignored");
    n.set_attr("x", 1);
    n.del_attr("x");
    EXPECT_FALSE(static_cast<bool>(n));
    EXPECT_FALSE(n["field"]);
    EXPECT_EQ(n.size(), 0u);
}

TEST(qzNull, TextForms)
{
    cNull n;
    EXPECT_EQ(n.str(), "cNull instance");
    std::ostringstream os;
    os << n;
    EXPECT_EQ(os.str(), "cNull instance");
    EXPECT_TRUE(std::regex_match(n.repr(), std::regex(R"(<cNull instance @ 0x[0-9a-f]+>)"))) << n.repr();
    cNull other;
    EXPECT_NE(n.repr(), other.repr()) << "the representation carries the object's identity";
}

TEST(qzNull, WarnSwitchesPrintingForAllNullObjects)
{
    cWarnOff restore;
    cNull quiet;
    testing::internal::CaptureStdout();
    quiet("x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    cNull loud(qzNull::cWarn{true}, "ignored argument");
    EXPECT_TRUE(cNull::warn());
    testing::internal::CaptureStdout();
    quiet("x").attr("y");
    (void)static_cast<bool>(loud);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "call\ngetattr\nbool\n");

    cNull off(qzNull::cWarn{false});
    testing::internal::CaptureStdout();
    loud();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
