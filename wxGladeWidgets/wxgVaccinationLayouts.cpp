/*
 * Holds the table of vaccination conditions and builds the panel of check boxes from it. The
 * constructor works in two passes: it first creates a box for each table row, recording it by
 * condition in m_boxes and by control name in a local map, then places the boxes in a five-column
 * grid by looking up those names. The names in the table and in the grid code therefore have to
 * agree, and a new condition needs both a row and a place in the grid.
 */
#include "wxgVaccinationLayouts.hpp"

namespace wxGladeWidgets {

// The table is built once, on the first call, and shared by later ones. tr_noop leaves the texts
// untranslated here; wxtr translates them when a panel is built, so the table does not depend on
// the language.
const std::vector<cIndicationBox>& wxgVaccinationIndicationsPnl::boxes()
{
    static const std::vector<cIndicationBox> b = {
        {"tetanus", "_CHBOX_tetanus", qzI18N::tr_noop("Tetanus"), {}},
        {"measles", "_CHBOX_measles", qzI18N::tr_noop("Measles"), {}},
        {"diphtheria", "_CHBOX_diphtheria", qzI18N::tr_noop("Diphtheria"), qzI18N::tr_noop("Regardless of childhood/adult toxoid content.")},
        {"mumps", "_CHBOX_mumps", qzI18N::tr_noop("Mumps"), {}},
        {"influenza (seasonal)", "_CHBOX_influenza", qzI18N::tr_noop("Influenza"), qzI18N::tr_noop("Seasonal influenza")},
        {"meningococcus A", "_CHBOX_menA", qzI18N::tr_noop("A"), qzI18N::tr_noop("Meningococcus A")},
        {"meningococcus C", "_CHBOX_menC", qzI18N::tr_noop("C"), qzI18N::tr_noop("Meningococcus C")},
        {"hepatitis A", "_CHBOX_hepA", qzI18N::tr_noop("Hep A"), {}},
        {"pertussis", "_CHBOX_pertussis", qzI18N::tr_noop("Pertussis"), {}},
        {"rubella", "_CHBOX_rubella", qzI18N::tr_noop("Rubella"), {}},
        {"pneumococcus", "_CHBOX_pneumococcus", qzI18N::tr_noop("Pneumococcus"), {}},
        {"meningococcus W", "_CHBOX_menW", qzI18N::tr_noop("W"), qzI18N::tr_noop("Meningococcus W")},
        {"meningococcus Y", "_CHBOX_menY", qzI18N::tr_noop("Y"), qzI18N::tr_noop("Meningococcus Y")},
        {"cholera", "_CHBOX_cholera", qzI18N::tr_noop("Cholera"), {}},
        {"poliomyelitis", "_CHBOX_polio", qzI18N::tr_noop("Poliomyelitis"), {}},
        {"varicella (chickenpox, shingles)", "_CHBOX_varicella", qzI18N::tr_noop("Varicella"), qzI18N::tr_noop("Varicella zoster (shingles)")},
        {"coxiella burnetii (Q fever)", "_CHBOX_coxq", qzI18N::tr_noop("Cox (Q)"), qzI18N::tr_noop("Coxiella burnetii (Q fever)")},
        {"tick-borne meningoencephalitis", "_CHBOX_fsme", qzI18N::tr_noop("Tick Encep"), qzI18N::tr_noop("Tick-borne meningoencephalitis")},
        {"salmonella typhi (typhoid)", "_CHBOX_typhoid", qzI18N::tr_noop("Typhoid"), qzI18N::tr_noop("Salmonella typhi (typhoid)")},
        {"haemophilus influenzae b", "_CHBOX_hib", qzI18N::tr_noop("HiB"), qzI18N::tr_noop("HiB: Haemophilus influenzae B")},
        {"influenza (H1N1)", "_CHBOX_h1n1", qzI18N::tr_noop("H1N1"), qzI18N::tr_noop("H1N1 influenza")},
        {"japanese B encephalitis", "_CHBOX_japanese", qzI18N::tr_noop("Jap B"), qzI18N::tr_noop("Japanese B encephalitis")},
        {"rotavirus", "_CHBOX_rota", qzI18N::tr_noop("Rotavirus"), {}},
        {"hepatitis B", "_CHBOX_hepB", qzI18N::tr_noop("Hep B"), {}},
        {"human papillomavirus", "_CHBOX_hpv", qzI18N::tr_noop("HPV"), qzI18N::tr_noop("Human papilloma virus")},
        {"tuberculosis", "_CHBOX_tuberculosis", qzI18N::tr_noop("Tuberculosis"), {}},
        {"rabies", "_CHBOX_rabies", qzI18N::tr_noop("Rabies"), {}},
        {"yellow fever", "_CHBOX_yellow_fever", qzI18N::tr_noop("Yellow fever"), {}},
        {"bacillus anthracis (Anthrax)", "_CHBOX_anthrax", qzI18N::tr_noop("Anthrax"), qzI18N::tr_noop("Bacillus anthracis")},
        {"yersinia pestis", "_CHBOX_yersinia_pestis", qzI18N::tr_noop("Plague"), qzI18N::tr_noop("Yersinia pestis")},
        {"variola virus (smallpox)", "_CHBOX_smallpox", qzI18N::tr_noop("Smallpox"), qzI18N::tr_noop("Variola virus")},
    };
    return b;
}

wxgVaccinationIndicationsPnl::wxgVaccinationIndicationsPnl(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
{
    // Needed just while the grid is laid out. emplace keeps the first entry for a repeated name,
    // so a second box of the same name could not be placed.
    std::map<std::string, wxCheckBox*> by_name;
    for (const auto& b : boxes()) {
        // Creation order sets the tab order. The table runs in the same order as the grid, row by
        // row, so tabbing follows the screen.
        auto* box = named(new wxCheckBox(this, wxID_ANY, wxtr(b.label)), b.name);
        if (!b.tooltip.empty()) box->SetToolTip(wxtr(b.tooltip));
        // The key is the untranslated condition, so the ticked boxes mean the same in any
        // language.
        m_boxes.emplace_back(b.condition, box);
        by_name.emplace(b.name, box);
    }
    auto* grid = new wxFlexGridSizer(5, 2, 8);
    // at() throws std::out_of_range for a name that is not in the table, so a typing error shows
    // up as soon as a panel is built.
    auto box = [&](const char* name) { grid->Add(by_name.at(name), item().CenterVertical()); };
    // Puts two boxes into one cell, so a row with a pair still counts as five cells: diphtheria,
    // mumps, influenza, A with C, hepatitis A.
    auto pair = [&](const char* a, const char* b) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(by_name.at(a), item(0, wxRIGHT, 3));
        row->Add(by_name.at(b));
        grid->Add(row);
    };
    auto text = [&](qzI18N::cMsgid t) { grid->Add(new wxStaticText(this, wxID_ANY, wxtr(t)), item().CenterVertical()); };
    // A spacer of one pixel is enough to use up a cell and keep the following boxes in their
    // columns.
    auto empty = [&] { grid->AddSpacer(1); };
    // The comma operator runs these calls from left to right, and the order of the calls decides
    // the cells. Two boxes and three headings fill the first row of five.
    box("_CHBOX_tetanus"), box("_CHBOX_measles"), text(qzI18N::tr_noop("<--Resp-->")), text(qzI18N::tr_noop("<--Neuro-->")), text(qzI18N::tr_noop("<--GI-->"));
    box("_CHBOX_diphtheria"), box("_CHBOX_mumps"), box("_CHBOX_influenza"), pair("_CHBOX_menA", "_CHBOX_menC"),
        box("_CHBOX_hepA");
    box("_CHBOX_pertussis"), box("_CHBOX_rubella"), box("_CHBOX_pneumococcus"), pair("_CHBOX_menW", "_CHBOX_menY"),
        box("_CHBOX_cholera");
    box("_CHBOX_polio"), box("_CHBOX_varicella"), box("_CHBOX_coxq"), box("_CHBOX_fsme"), box("_CHBOX_typhoid");
    // The empty second cell keeps H1N1 in the third column, under pneumococcus and Cox (Q).
    box("_CHBOX_hib"), empty(), box("_CHBOX_h1n1"), box("_CHBOX_japanese"), box("_CHBOX_rota");
    box("_CHBOX_hepB"), box("_CHBOX_hpv"), box("_CHBOX_tuberculosis"), box("_CHBOX_rabies"), empty();
    // Five empty cells make one blank row that sets the "Other:" row apart.
    for (int i = 0; i < 5; ++i) empty();
    text(qzI18N::tr_noop("Other:")), box("_CHBOX_yellow_fever"), box("_CHBOX_anthrax"), box("_CHBOX_yersinia_pestis"),
        box("_CHBOX_smallpox");
    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(grid, item(0, wxALL, 2));
    SetSizer(main);
    main->Fit(this);
}

}  // namespace wxGladeWidgets
