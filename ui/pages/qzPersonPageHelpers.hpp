#pragma once
// Small helpers that the person pages (names, contacts, provinces, the
// Demographics notebook) share: trimmed field texts, a label-and-control row
// of their two-column grids and the text of a failure shown to the user.

#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzTools.hpp"

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <exception>
#include <optional>
#include <string>

namespace qzPersonPageHelpers {

using qzGuiHelpers::trimmed;

inline std::optional<std::string> none_if_empty(std::string text)
{
    if (text.empty()) return std::nullopt;
    return text;
}

// A label and its control in the two-column grid.
template <class T>
T* add_row(wxWindow* parent, wxFlexGridSizer* grid, const std::string& label, T* control, const char* name)
{
    grid->Add(new wxStaticText(parent, wxID_ANY, qzGuiHelpers::to_wx(label)), wxSizerFlags().CentreVertical());
    control->SetName(name);
    grid->Add(control, wxSizerFlags(1).Expand());
    return control;
}

// The message of a failure, as the user reads it.
using qzExceptionText::error_text;

}  // namespace qzPersonPageHelpers
