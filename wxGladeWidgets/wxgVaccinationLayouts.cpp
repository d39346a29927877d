#include "wxgVaccinationLayouts.hpp"

namespace wxGladeWidgets {

const std::vector<cIndicationBox>& wxgVaccinationIndicationsPnl::boxes()
{
    static const std::vector<cIndicationBox> b = {
        {"tetanus", "_CHBOX_tetanus", "Tetanus", ""},
        {"measles", "_CHBOX_measles", "Measles", ""},
        {"diphtheria", "_CHBOX_diphtheria", "Diphtheria", "Regardless of childhood/adult toxoid content."},
        {"mumps", "_CHBOX_mumps", "Mumps", ""},
        {"influenza (seasonal)", "_CHBOX_influenza", "Influenza", "Seasonal influenza"},
        {"meningococcus A", "_CHBOX_menA", "A", "Meningococcus A"},
        {"meningococcus C", "_CHBOX_menC", "C", "Meningococcus C"},
        {"hepatitis A", "_CHBOX_hepA", "Hep A", ""},
        {"pertussis", "_CHBOX_pertussis", "Pertussis", ""},
        {"rubella", "_CHBOX_rubella", "Rubella", ""},
        {"pneumococcus", "_CHBOX_pneumococcus", "Pneumococcus", ""},
        {"meningococcus W", "_CHBOX_menW", "W", "Meningococcus W"},
        {"meningococcus Y", "_CHBOX_menY", "Y", "Meningococcus Y"},
        {"cholera", "_CHBOX_cholera", "Cholera", ""},
        {"poliomyelitis", "_CHBOX_polio", "Poliomyelitis", ""},
        {"varicella (chickenpox, shingles)", "_CHBOX_varicella", "Varicella", "Varicella zoster (shingles)"},
        {"coxiella burnetii (Q fever)", "_CHBOX_coxq", "Cox (Q)", "Coxiella burnetii (Q fever)"},
        {"tick-borne meningoencephalitis", "_CHBOX_fsme", "Tick Encep", "Tick-borne meningoencephalitis"},
        {"salmonella typhi (typhoid)", "_CHBOX_typhoid", "Typhoid", "Salmonella typhi (typhoid)"},
        {"haemophilus influenzae b", "_CHBOX_hib", "HiB", "HiB: Haemophilus influenzae B"},
        {"influenza (H1N1)", "_CHBOX_h1n1", "H1N1", "H1N1 influenza"},
        {"japanese B encephalitis", "_CHBOX_japanese", "Jap B", "Japanese B encephalitis"},
        {"rotavirus", "_CHBOX_rota", "Rotavirus", ""},
        {"hepatitis B", "_CHBOX_hepB", "Hep B", ""},
        {"human papillomavirus", "_CHBOX_hpv", "HPV", "Human papilloma virus"},
        {"tuberculosis", "_CHBOX_tuberculosis", "Tuberculosis", ""},
        {"rabies", "_CHBOX_rabies", "Rabies", ""},
        {"yellow fever", "_CHBOX_yellow_fever", "Yellow fever", ""},
        {"bacillus anthracis (Anthrax)", "_CHBOX_anthrax", "Anthrax", "Bacillus anthracis"},
        {"yersinia pestis", "_CHBOX_yersinia_pestis", "Plague", "Yersinia pestis"},
        {"variola virus (smallpox)", "_CHBOX_smallpox", "Smallpox", "Variola virus"},
    };
    return b;
}

wxgVaccinationIndicationsPnl::wxgVaccinationIndicationsPnl(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
{
    std::map<std::string, wxCheckBox*> by_name;
    for (const auto& b : boxes()) {
        auto* box = named(new wxCheckBox(this, wxID_ANY, wxtr(b.label)), b.name);
        if (*b.tooltip) box->SetToolTip(wxtr(b.tooltip));
        m_boxes.emplace_back(b.condition, box);
        by_name.emplace(b.name, box);
    }
    auto* grid = new wxFlexGridSizer(5, 2, 8);
    auto box = [&](const char* name) { grid->Add(by_name.at(name), item().CenterVertical()); };
    auto pair = [&](const char* a, const char* b) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(by_name.at(a), item(0, wxRIGHT, 3));
        row->Add(by_name.at(b));
        grid->Add(row);
    };
    auto text = [&](const char* t) { grid->Add(new wxStaticText(this, wxID_ANY, wxtr(t)), item().CenterVertical()); };
    auto empty = [&] { grid->AddSpacer(1); };
    box("_CHBOX_tetanus"), box("_CHBOX_measles"), text("<--Resp-->"), text("<--Neuro-->"), text("<--GI-->");
    box("_CHBOX_diphtheria"), box("_CHBOX_mumps"), box("_CHBOX_influenza"), pair("_CHBOX_menA", "_CHBOX_menC"),
        box("_CHBOX_hepA");
    box("_CHBOX_pertussis"), box("_CHBOX_rubella"), box("_CHBOX_pneumococcus"), pair("_CHBOX_menW", "_CHBOX_menY"),
        box("_CHBOX_cholera");
    box("_CHBOX_polio"), box("_CHBOX_varicella"), box("_CHBOX_coxq"), box("_CHBOX_fsme"), box("_CHBOX_typhoid");
    box("_CHBOX_hib"), empty(), box("_CHBOX_h1n1"), box("_CHBOX_japanese"), box("_CHBOX_rota");
    box("_CHBOX_hepB"), box("_CHBOX_hpv"), box("_CHBOX_tuberculosis"), box("_CHBOX_rabies"), empty();
    for (int i = 0; i < 5; ++i) empty();
    text("Other:"), box("_CHBOX_yellow_fever"), box("_CHBOX_anthrax"), box("_CHBOX_yersinia_pestis"),
        box("_CHBOX_smallpox");
    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(grid, item(0, wxALL, 2));
    SetSizer(main);
    main->Fit(this);
}

}  // namespace wxGladeWidgets
