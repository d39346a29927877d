/*
 * Turns a stored exception into text by rethrowing it locally, where the catch clauses can tell
 * its type.
 */
#include "qzExceptionText.hpp"

namespace qzExceptionText {

std::string error_text(std::exception_ptr error)
{
    // Rethrowing a null pointer is undefined, so it is answered first.
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace qzExceptionText
