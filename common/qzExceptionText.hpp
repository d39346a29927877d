#pragma once
// The message of a caught failure, as a log line or the user reads it: what
// an error continuation or a catch-all hands on as a std::exception_ptr.

#include <exception>
#include <string>

namespace qzExceptionText {

// The exception's what(); "unknown error" for anything not derived from
// std::exception (and for no exception at all).
std::string error_text(std::exception_ptr error);

}  // namespace qzExceptionText
