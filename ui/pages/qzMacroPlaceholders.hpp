#pragma once
// The placeholder handler of forms and letters: the patient placeholders of
// the active patient (qzForms::cPatientPlaceholders, which parses and fills
// every placeholder) with the dialogs some of them need: picking progress
// notes through the patient's issues and episodes, picking encounters,
// typing free text.
//
// Construct it on the GUI thread, before filling a document: it takes the
// patient active then, with `debug` off. Its values may then be asked from
// a worker (the LaTeX engine fills its template there): the dialogs are
// shown on the GUI thread while the worker waits for the user's answer.

#include "qzForms.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qzMacro {

class qzPlaceholderHandler : public qzForms::cPatientPlaceholders, public qzForms::cPlaceholderDialogs {
public:
    // The active patient; std::logic_error without one.
    qzPlaceholderHandler();

    std::vector<std::string> pick_notes(const std::vector<std::optional<std::string>>& categories) override;
    std::vector<std::int64_t> pick_encounters() override;
    std::optional<cFreeText> free_text(const std::string& message) override;
};

}  // namespace qzMacro
