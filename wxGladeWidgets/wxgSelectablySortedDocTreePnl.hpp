/*
 * Builds a scrollable page that lets the user pick one of several sort orders for a tree of
 * documents. The constructor creates the radio buttons and the tree, lays them out and binds each
 * button to its own virtual handler. No sorting happens here: a derived class overrides the
 * handlers and passes the chosen order on to the tree.
 */
#pragma once
// Layout of the Documents page: a row with "Sort documents by" and the four
// sort buttons of one group, a line, and the document tree filling the rest.
//
// The tree is a parameter (parent, id): its class lives above this layer.

#include "wxgLayout.hpp"

#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// The tree class must be a window that can go into a sizer; the constructor asks for no sorting
// function.
template <class tTree>
class wxgSelectablySortedDocTreePnl : public wxScrolledWindow {
public:
    explicit wxgSelectablySortedDocTreePnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                           const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                           long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        SetScrollRate(10, 10);
        // Creates one sort button from untranslated message ids, which are translated here. The
        // style bits default to 0, which makes the button join the group begun before it.
        auto radio = [this](qzI18N::cMsgid label, qzI18N::cMsgid tip, const char* name, long style_bits = 0) {
            auto* r = named(new wxRadioButton(this, wxID_ANY, wxtr(label), wxDefaultPosition, wxDefaultSize, style_bits),
                            name);
            r->SetToolTip(wxtr(tip));
            return r;
        };
        // Must be created first, because wxRB_GROUP opens the group that the next three buttons
        // join. Creating one of them earlier would leave it outside the group.
        m_rbtn_sort_by_age = radio(qzI18N::tr_noop("age"), qzI18N::tr_noop("Sort newest documents to top of tree."), "_rbtn_sort_by_age", wxRB_GROUP);
        m_rbtn_sort_by_review =
            radio(qzI18N::tr_noop("review status"), qzI18N::tr_noop("Sort unreviewed documents to top of tree."), "_rbtn_sort_by_review");
        m_rbtn_sort_by_episode =
            radio(qzI18N::tr_noop("episode"), qzI18N::tr_noop("Sort documents by the episode they belong to."), "_rbtn_sort_by_episode");
        m_rbtn_sort_by_type = radio(qzI18N::tr_noop("type"), qzI18N::tr_noop("Sort documents by their type."), "_rbtn_sort_by_type");
        // Marks the initial choice without sending an event, so _on_sort_by_age_selected is not
        // called. The tree has to be put into the matching order separately.
        m_rbtn_sort_by_age->SetValue(true);
        // Created after the buttons, so it also follows them in the tab order.
        m_doc_tree = named(new tTree(this, wxID_ANY), "_doc_tree");

        auto* sort_row = new wxBoxSizer(wxHORIZONTAL);
        sort_row->Add(new wxStaticText(this, wxID_ANY, wxtr("Sort documents by")), item(0, wxRIGHT, 10).CenterVertical());
        // The order of this list is the order on screen from left to right. It matches the
        // creation order, so tab and arrow keys move the same way.
        for (auto* r : {m_rbtn_sort_by_age, m_rbtn_sort_by_review, m_rbtn_sort_by_episode, m_rbtn_sort_by_type})
            sort_row->Add(r, item(0, wxRIGHT, 10).CenterVertical());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(sort_row, item(0, wxALL, 5).Expand());
        main->Add(new wxStaticLine(this, wxID_ANY), item(0, wxLEFT | wxRIGHT, 5).Expand());
        // The tree is the only item with a proportion above 0 and so takes all remaining height.
        main->Add(m_doc_tree, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Computes the scrollable area from the finished layout, so it has to stay behind the last
        // Add.
        main->FitInside(this);

        // A radio button sends this event when it becomes selected, not when it loses the
        // selection, so a change of order leads to one handler call. The handlers are virtual, so
        // overrides are reached.
        m_rbtn_sort_by_age->Bind(wxEVT_RADIOBUTTON, &wxgSelectablySortedDocTreePnl::_on_sort_by_age_selected, this);
        m_rbtn_sort_by_review->Bind(wxEVT_RADIOBUTTON, &wxgSelectablySortedDocTreePnl::_on_sort_by_review_selected,
                                    this);
        m_rbtn_sort_by_episode->Bind(wxEVT_RADIOBUTTON, &wxgSelectablySortedDocTreePnl::_on_sort_by_episode_selected,
                                     this);
        m_rbtn_sort_by_type->Bind(wxEVT_RADIOBUTTON, &wxgSelectablySortedDocTreePnl::_on_sort_by_type_selected, this);
    }

protected:
    // The defaults only report their name through stub_handler and leave the tree as it is.
    virtual void _on_sort_by_age_selected(wxCommandEvent&) { stub_handler("_on_sort_by_age_selected"); }
    virtual void _on_sort_by_review_selected(wxCommandEvent&) { stub_handler("_on_sort_by_review_selected"); }
    virtual void _on_sort_by_episode_selected(wxCommandEvent&) { stub_handler("_on_sort_by_episode_selected"); }
    virtual void _on_sort_by_type_selected(wxCommandEvent&) { stub_handler("_on_sort_by_type_selected"); }

    // Set by the constructor and owned by the panel as parent window, so a derived class uses them
    // but never deletes them.
    wxRadioButton* m_rbtn_sort_by_age = nullptr;
    wxRadioButton* m_rbtn_sort_by_review = nullptr;
    wxRadioButton* m_rbtn_sort_by_episode = nullptr;
    wxRadioButton* m_rbtn_sort_by_type = nullptr;
    tTree* m_doc_tree = nullptr;
};

}  // namespace wxGladeWidgets
