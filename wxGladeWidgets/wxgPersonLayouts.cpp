// The person layouts over the toolkit's plain controls, so that a layout
// that does not build is found in this library, not in its first user.
#include "wxgMergePatientsDlg.hpp"
#include "wxgSelectPersonFromListDlg.hpp"

template class wxGladeWidgets::wxgSelectPersonFromListDlg<wxListCtrl>;
template class wxGladeWidgets::wxgMergePatientsDlg<wxTextCtrl>;
