/*
 * Checks that the two attribute errors are caught as std::out_of_range, like a failed map lookup,
 * and that errors thrown without arguments carry their fixed text.
 */
#include "qzExceptions.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace qzExceptions;

TEST(qzExceptions, AttributeErrorsAreCaughtAsKeyLookupErrors)
{
    std::map<std::string, int> m;
    // An exception of another type is not turned into text here: it leaves the lambda and fails
    // the test.
    auto guarded = [&](auto&& fn) {
        try {
            fn();
        } catch (const std::out_of_range& e) {
            return std::string(e.what());
        }
        return std::string("not caught");
    };
    EXPECT_EQ(guarded([&] { (void)m.at("x"); }).empty(), false);
    EXPECT_EQ(guarded([] { throw NoSuchBusinessObjectAttributeError(); }),
              "no such business DB-object attribute found");
    EXPECT_EQ(guarded([] { throw BusinessObjectAttributeNotSettableError(); }),
              "business DB-object attribute not settable");
}

TEST(qzExceptions, DefaultMessages)
{
    EXPECT_EQ(PureVirtualFunction().errmsg(), "Attempt to call a pure virtual function!");
    EXPECT_EQ(NoSuchBusinessObjectError().errmsg(), "no such business DB-object found");
    // The const reference keeps the temporary alive until the test ends; errmsg() read through the
    // base must still give the derived error's text.
    const ConstructorError& base = NoSuchBusinessObjectError();
    EXPECT_EQ(base.errmsg(), "no such business DB-object found");
    EXPECT_NE(ConstructorError::for_class("cIdentity").errmsg().find("cIdentity"), std::string::npos);
}
