// The list layouts are templates over the report list class; building them
// here with the toolkit's own list keeps them compiling on their own.
#include "wxgGenericListManagerPnl.hpp"
#include "wxgGenericListSelectorDlg.hpp"
#include "wxgItemPickerDlg.hpp"

template class wxGladeWidgets::wxgGenericListSelectorDlg<wxListCtrl>;
template class wxGladeWidgets::wxgGenericListManagerPnl<wxListCtrl>;
template class wxGladeWidgets::wxgItemPickerDlg<wxListCtrl>;
