/*
 * Builds the construction failures' message from a class name: "cItem" gives "[cItem]: object
 * construction failed", alike for both error types.
 */
#include "qzExceptions.hpp"

namespace qzExceptions {

ConstructorError ConstructorError::for_class(const std::string& class_name)
{
    return ConstructorError("[" + class_name + "]: object construction failed");
}

InvalidInputError InvalidInputError::for_class(const std::string& class_name)
{
    return InvalidInputError("[" + class_name + "]: object construction failed");
}

}  // namespace qzExceptions
