/*
 * Builds the notebook of note editors on the first request and returns that same panel afterwards,
 * ignoring later parents.
 */
#include "qzNotebookedProgressNoteInputPlugin.hpp"

#include "qzI18N.hpp"
#include "qzSOAPWidgets.hpp"

std::string qzNotebookedProgressNoteInputPlugin::name() const { return qzI18N::tr("Progress notes"); }

wxWindow* qzNotebookedProgressNoteInputPlugin::GetWidget(wxWindow* parent)
{
    if (_widget == nullptr) _widget = new qzSOAPWidgets::cNotebookedProgressNoteInputPanel(parent);
    return _widget;
}
