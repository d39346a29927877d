#pragma once
// What GUI tests read of a report list as a user sees it.

#include <wx/listctrl.h>

#include <string>
#include <vector>

namespace qzGuiTest {

// The cells of a report list (the header as row -1) whose text is wider
// than its column leaves room for, as "row/column: text": what a user sees
// cut with an ellipsis. The first 200 rows are looked at.
inline std::vector<std::string> cut_cells(wxListCtrl& list, int margin = 8)
{
    std::vector<std::string> out;
    auto check = [&](long row, int col, const wxString& text) {
        if (!text.empty() && list.GetTextExtent(text).GetWidth() + margin > list.GetColumnWidth(col))
            out.push_back(std::to_string(row) + "/" + std::to_string(col) + ": " + text.utf8_string());
    };
    for (int col = 0; col < list.GetColumnCount(); ++col) {
        wxListItem header;
        header.SetMask(wxLIST_MASK_TEXT);
        if (list.GetColumn(col, header)) check(-1, col, header.GetText());
        for (long row = 0; row < list.GetItemCount() && row < 200; ++row) check(row, col, list.GetItemText(row, col));
    }
    return out;
}

// The sum of a report list's column widths.
inline int columns_width(wxListCtrl& list)
{
    int sum = 0;
    for (int col = 0; col < list.GetColumnCount(); ++col) sum += list.GetColumnWidth(col);
    return sum;
}

}  // namespace qzGuiTest
