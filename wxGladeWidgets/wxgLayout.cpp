/*
 * Writes the name of an event handler that has no behaviour of its own to the "qz.ui" debug log.
 */
#include "wxgLayout.hpp"

#include "qzLog2.hpp"

namespace wxGladeWidgets {

namespace {
const qzLog2::cLogger _log("qz.ui");
}

void stub_handler(std::string_view handler) { _log.debug("event handler <{}> not implemented", handler); }

}  // namespace wxGladeWidgets
