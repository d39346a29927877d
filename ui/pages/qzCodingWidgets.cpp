/*
 * Shows coded terms in a read-only list dialog: the arguments become a query, and the list's
 * refresh callback turns its result into rows.
 */
#include "qzCodingWidgets.hpp"

#include "qzCoding.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"

#include <wx/app.h>
#include <wx/window.h>

#include <any>

namespace qzCodingWidgets {

using qzI18N::tr;

void browse_coded_terms(wxWindow* parent, const std::optional<std::vector<std::string>>& coding_systems,
                        const std::optional<std::vector<std::string>>& languages)
{
    // wxTheApp is checked too, so without an application object the parent simply stays null.
    if (parent == nullptr && wxTheApp != nullptr) parent = wxTheApp->GetTopWindow();
    const qzCoding::cCodedTermsQuery query{
        .coding_systems = coding_systems, .languages = languages, .order_by = "term, coding_system, code"};
    // The returned choice is ignored, since the dialog is for looking only.
    qzListWidgets::get_choices_from_list<qzCoding::cCodedTerm>(
        {.parent = parent,
         .msg = tr("Coded terms known to Quorel."),
         .caption = tr("Showing coded terms."),
         .columns = std::vector<std::string>{tr("Term"), tr("Code"), tr("System"), tr("Language"), tr("Version"),
                                             tr("Coding system details")},
         .single_selection = true,
         .can_return_empty = true,
         .ignore_OK_button = true,
         // A reference list can hold hundreds of thousands of terms.
         .refresh_query = [query] {
             // Rows and data grow together in the same order, so each row keeps its term.
             qzListWidgets::cListItems items;
             qzListWidgets::cItems data;
             for (auto& term : qzCoding::get_coded_terms(query)) {
                 items.rows.emplace_back(std::vector<std::string>{term.term(), term.code(), term.coding_system(),
                                                                  term.lang().value_or(""), term.version(),
                                                                  term.coding_system_long()});
                 // The term is moved only after its texts have been copied into the row; the other
                 // way round they would be read from a moved-from object.
                 data.emplace_back(std::move(term));
             }
             items.data = std::move(data);
             return items;
         }});
}

}  // namespace qzCodingWidgets
