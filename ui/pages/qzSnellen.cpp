/*
 * Shows a visual-acuity chart whose glyphs are sized from the screen's physical dimensions, so
 * that one block, the basic stroke width, spans about one minute of arc at the distance shown.
 * show_snellen_chart runs the set-up dialog and passes its values to a frame that outlives the
 * call. The frame's first paint measures the canvas and picks the first line. Keys and clicks then
 * go through step and set_distance, which work out the new geometry and pick random glyphs for the
 * next paint. Glyphs are composed of bars, slanted strokes and rings on a grid of 5 by 5 blocks.
 */
#include "qzSnellen.hpp"

#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"

#include <wx/brush.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcbuffer.h>
#include <wx/display.h>
#include <wx/font.h>
#include <wx/pen.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace qzSnellen {

namespace {

const qzLog2::cLogger _log("qz.snellen");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::tr;

// One minute of arc at one metre, in centimetres.
const double k_block_cm_per_metre = 100.0 * std::atan(std::numbers::pi / 180.0 / 60.0);

struct cPoint {
    double x, y;
};

// Grid points to pixels within one glyph cell.
struct cCell {
    // Pixel origin of the cell, then pixels per block across and down; the two differ when the
    // screen's pixels are not square.
    int x0, y0, bx, by;
    bool mirror;
    wxPoint at(double x, double y) const
    {
        // Reflects about the middle of the cell: with x0 100 and bx 6, x = 1 lands on pixel 106,
        // but mirrored it becomes 4 and lands on 124. Equal grid coordinates floor to the same
        // pixel, so adjoining shapes leave no gap.
        if (mirror) x = 5 - x;
        return {static_cast<int>(std::floor(x * bx + x0)), static_cast<int>(std::floor(y * by + y0))};
    }
};

void polygon(wxDC& dc, const std::vector<wxPoint>& points, wxPolygonFillMode fill = wxODDEVEN_RULE)
{
    dc.DrawPolygon(static_cast<int>(points.size()), points.data(), 0, 0, fill);
}

void bar(wxDC& dc, const cCell& c, double x1, double y1, double x2, double y2)
{
    polygon(dc, {c.at(x1, y1), c.at(x2, y1), c.at(x2, y2), c.at(x1, y2)});
}

// A slanted bar with level ends: (x1, y1) and (x2, y2) are its left corners and w is its width
// measured horizontally, not across the slant. From (0, 0) to (2, 5) it covers x 0 to 1 at the top
// and 2 to 3 at the bottom.
void stroke(wxDC& dc, const cCell& c, double x1, double y1, double x2, double y2, double w = 1)
{
    polygon(dc, {c.at(x1, y1), c.at(x1 + w, y1), c.at(x2 + w, y2), c.at(x2, y2)});
}

// A ring one block wide around the cell's centre, radius 2.5, from `start`
// to `end` degrees counter-clockwise; mirroring reflects the angles too.
void ring(wxDC& dc, const cCell& c, double start, double end)
{
    if (c.mirror) {
        // An angle a becomes 180 - a, which reverses the direction, so start and end also swap.
        // The arc 40 to 320, open to the right, becomes -140 to 140, open to the left.
        const double s = 180 - end;
        end = 180 - start;
        start = s;
    }
    auto sector = [&](double r) {
        // The bounding box is symmetric about the centre, so it is placed unmirrored; a mirrored
        // at() would return its right edge instead of its left.
        const wxPoint top_left = cCell{c.x0, c.y0, c.bx, c.by, false}.at(2.5 - r, 2.5 - r);
        const int w = static_cast<int>(std::floor(2 * r * c.bx));
        const int h = static_cast<int>(std::floor(2 * r * c.by));
        if (end - start >= 360)
            dc.DrawEllipse(top_left.x, top_left.y, w, h);
        else
            dc.DrawEllipticArc(top_left.x, top_left.y, w, h, start, end);
    };
    sector(2.5);
    const wxBrush black = dc.GetBrush();
    // The ring is a black disc with a smaller white one painted over it, which also wipes whatever
    // was inside. Parts that reach into the ring therefore have to be drawn after it, with the
    // black brush restored.
    dc.SetBrush(*wxWHITE_BRUSH);
    sector(1.5);
    dc.SetBrush(black);
}

void side_bars(wxDC& dc, const cCell& c)
{
    bar(dc, c, 0, 0, 1, 5);
    bar(dc, c, 4, 0, 5, 5);
}

void draw_star(wxDC& dc, const cCell& c)
{
    // Ten corners, clockwise from the top, alternate between radius 2.5 and radius 1: the first is
    // (2.5, 0), the next, 36 degrees on, about (3.09, 1.69).
    std::vector<wxPoint> points;
    for (int i = 0; i < 5; ++i) {
        const double outer = 2 * std::numbers::pi * i / 5;
        points.push_back(c.at(2.5 + 2.5 * std::sin(outer), 2.5 - 2.5 * std::cos(outer)));
        const double inner = 2 * std::numbers::pi * (i + 0.5) / 5;
        points.push_back(c.at(2.5 + std::sin(inner), 2.5 - std::cos(inner)));
    }
    polygon(dc, points, wxWINDING_RULE);
}

// Three level bars joined by an upright whose left edge is spine_x: 0 puts it on the left, 4 on
// the right.
void e_bars(wxDC& dc, const cCell& c, double spine_x)
{
    bar(dc, c, spine_x, 0, spine_x + 1, 5);
    bar(dc, c, 0, 0, 5, 1);
    bar(dc, c, 0, 2, 5, 3);
    bar(dc, c, 0, 4, 5, 5);
}

// The three uprights of an E lying on its back or face; the caller adds the bar that joins them.
void comb(wxDC& dc, const cCell& c)
{
    bar(dc, c, 0, 0, 1, 5);
    bar(dc, c, 2, 0, 3, 5);
    bar(dc, c, 4, 0, 5, 5);
}

}  // namespace

const std::vector<cAlphabet>& alphabets()
{
    using enum eGlyph;
    // Names are kept untranslated because alphabet() looks them up by that text; the dialog
    // translates them for display. The order matters too, as the dialog uses its selection as an
    // index into this list. Being static, the list lets callers keep references to its glyphs.
    static const std::vector<cAlphabet> all = {
        {qzI18N::tr_noop("Latin"), {A, C, C, E, F, G, H, I, K, L, M, N, O, Q, T, V, W, X, Z}},
        {qzI18N::tr_noop("Greek"), {A, gamma, delta, E, Z, H, I, K, M, N, O, pi, T, X}},
        {qzI18N::tr_noop("Cyrillic"), {A, delta, E, BackN, K, M, H, O, pi, T, C, X}},
        {qzI18N::tr_noop("Four Es"), {E, UpE, DownE, BackE}},
        {qzI18N::tr_noop("Symbol"), {O, cross, star, box}},
    };
    return all;
}

const std::vector<eGlyph>& alphabet(std::string_view name)
{
    for (const auto& a : alphabets())
        if (a.name == name) return a.glyphs;
    throw std::out_of_range("no optotype alphabet [" + std::string(name) + "]");
}

std::string distance_label(std::size_t index)
{
    // Runs parallel to k_distances, as one index picks both distance and label. The index is not
    // checked here, so it must be below 12.
    static const char* labels[] = {"3", "5", "6", "7.5", "9", "12", "15", "18", "24", "30", "48", "60"};
    return labels[index];
}

std::optional<cLineGeometry> line_geometry(double screen_width_cm, double screen_height_cm, int pixel_width,
                                           int pixel_height, std::size_t distance)
{
    const double block_cm = k_distances.at(distance) * k_block_cm_per_metre;
    cLineGeometry g;
    // Rounding down keeps blocks to whole pixels. For distance 60 on a screen of 50 x 30 cm and
    // 1920 x 1080 pixels, a block is about 1.745 cm, giving 67 pixels across and 62 down.
    g.block_width = static_cast<int>(std::floor(block_cm / screen_width_cm * pixel_width));
    g.block_height = static_cast<int>(std::floor(block_cm / screen_height_cm * pixel_height));
    // No glyph can be drawn below one pixel per stroke, and the slots would
    // divide by zero.
    if (g.block_width <= 0 || g.block_height <= 0) return std::nullopt;
    // One glyph's width is held back for the gaps, within 1 to 7 slots. In the same example a
    // glyph is 335 pixels wide: 1920 / 335 gives 5, less 1 is 4 slots, and the remaining 580
    // pixels make 5 gaps of 116.
    g.slots = std::clamp(pixel_width / (5 * g.block_width) - 1, 1, 7);
    g.spacing = std::max(0, (pixel_width - g.slots * 5 * g.block_width) / (g.slots + 1));
    g.top = static_cast<int>(std::floor((pixel_height - 5 * g.block_height) / 2.0));
    return g;
}

std::vector<eGlyph> choose_glyphs(const std::vector<eGlyph>& alphabet, int slots, std::mt19937& random)
{
    std::vector<eGlyph> out;
    if (alphabet.empty()) return out;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    // Repeats are refused only while there are more glyphs than slots. With four glyphs, three
    // slots get different ones, but five slots could never be filled without repeats and the loop
    // would not end.
    const bool distinct = static_cast<std::size_t>(slots) < alphabet.size();
    while (out.size() < static_cast<std::size_t>(slots)) {
        const eGlyph g = alphabet[pick(random)];
        if (distinct && std::find(out.begin(), out.end(), g) != out.end()) continue;
        out.push_back(g);
    }
    return out;
}

// Draws into the cell whose top left pixel is (x0, y0). The outline pen is transparent so that
// shapes keep their exact block size, and the DC is left with that pen and a black brush.
void draw_glyph(wxDC& dc, eGlyph glyph, int x0, int y0, int block_width, int block_height, bool mirror)
{
    const cCell c{x0, y0, block_width, block_height, mirror};
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(*wxBLACK_BRUSH);
    using enum eGlyph;
    switch (glyph) {
    case O: ring(dc, c, 0, 360); break;
    case Q:
        ring(dc, c, 0, 360);
        // The tail starts inside the ring, so it has to follow the ring's white inner disc.
        stroke(dc, c, 2.6, 3, 4, 5);
        break;
    case C: ring(dc, c, 40, 320); break;
    case G:
        ring(dc, c, 40, 330);
        bar(dc, c, 2.5, 2.7, 5, 3.7);
        bar(dc, c, 4, 2.7, 5, 5);
        break;
    case W:
        stroke(dc, c, 0, 0, 1, 5);
        stroke(dc, c, 2, 0, 1, 5);
        stroke(dc, c, 2, 0, 3, 5);
        stroke(dc, c, 4, 0, 3, 5);
        break;
    case V:
        stroke(dc, c, 0, 0, 2, 5);
        stroke(dc, c, 4, 0, 2, 5);
        break;
    case T:
        bar(dc, c, 0, 0, 5, 1);
        bar(dc, c, 2, 1, 3, 5);
        break;
    case I: bar(dc, c, 2, 0, 3, 5); break;
    case A:
        stroke(dc, c, 2, 0, 0, 5);
        stroke(dc, c, 2, 0, 4, 5);
        // The ends lie inside both legs over the bar's whole height: at y 2.5 the legs cover x 1
        // to 2 and 3 to 4, at y 3.5 they cover 0.6 to 1.6 and 3.4 to 4.4.
        bar(dc, c, 1.4, 2.5, 3.6, 3.5);
        break;
    case F:
        bar(dc, c, 0, 0, 1, 5);
        bar(dc, c, 1, 0, 5, 1);
        bar(dc, c, 1, 2, 5, 3);
        break;
    case E: e_bars(dc, c, 0); break;
    case BackE: e_bars(dc, c, 4); break;
    case UpE:
        // A joining bar at the bottom makes the prongs point up; DownE has it at the top.
        bar(dc, c, 0, 4, 5, 5);
        comb(dc, c);
        break;
    case DownE:
        bar(dc, c, 0, 0, 5, 1);
        comb(dc, c);
        break;
    case H:
        side_bars(dc, c);
        bar(dc, c, 1, 2, 4, 3);
        break;
    case K:
        bar(dc, c, 0, 0, 1, 5);
        stroke(dc, c, 3.5, 0, 0.5, 2.5, 1.5);
        stroke(dc, c, 0.5, 2.5, 3.5, 5, 1.5);
        break;
    case L:
        bar(dc, c, 0, 0, 1, 5);
        bar(dc, c, 1, 4, 5, 5);
        break;
    case Z:
        bar(dc, c, 0, 0, 5, 1);
        bar(dc, c, 0, 4, 5, 5);
        // At 1.5 blocks wide, the diagonal covers x 3.5 to 5 under the top bar and 0 to 1.5 above
        // the bottom one, so it meets both at their outer ends.
        stroke(dc, c, 3.5, 1, 0, 4, 1.5);
        break;
    case X:
        stroke(dc, c, 4, 0, 0, 5);
        stroke(dc, c, 0, 0, 4, 5);
        break;
    case NM: side_bars(dc, c); break;
    case N:
        side_bars(dc, c);
        stroke(dc, c, 0, 0, 4, 5);
        break;
    case BackN:
        side_bars(dc, c);
        stroke(dc, c, 4, 0, 0, 5);
        break;
    case M:
        side_bars(dc, c);
        stroke(dc, c, 0, 0, 2, 5);
        stroke(dc, c, 4, 0, 2, 5);
        break;
    case gamma:
        bar(dc, c, 0, 0, 5, 1);
        bar(dc, c, 0, 0, 1, 5);
        break;
    case delta:
        stroke(dc, c, 2, 0, 0, 5);
        stroke(dc, c, 2, 0, 4, 5);
        bar(dc, c, 0.5, 4, 4.5, 5);
        break;
    case pi:
        bar(dc, c, 0, 0, 5, 1);
        side_bars(dc, c);
        break;
    case cross:
        bar(dc, c, 2, 0, 3, 5);
        bar(dc, c, 0, 2, 5, 3);
        break;
    case box:
        bar(dc, c, 0, 0, 5, 1);
        bar(dc, c, 0, 4, 5, 5);
        bar(dc, c, 0, 1, 1, 4);
        bar(dc, c, 4, 1, 5, 4);
        break;
    case star: draw_star(dc, c); break;
    }
}

std::string mouse_help()
{
    return tr("Control Snellen chart using mouse:\nright-click enlarges the text\nleft-click reduces the text\n"
              "double-click ends");
}

// ---- set-up dialog --------------------------------------------------------------

cSnellenCfgDlg::cSnellenCfgDlg(wxWindow* parent) : wxgSnellenCfgDlg(parent)
{
    for (const auto& a : alphabets()) m_CHOICE_alphabet->Append(to_wx(qzI18N::tr_data(a.name)));
    // Set before the size hints are taken, so that the dialog is sized to hold the help text.
    m_LBL_mouse_help->SetLabel(to_wx(mouse_help()));
    GetSizer()->SetSizeHints(this);
    Fit();
    m_BTN_ok->Bind(wxEVT_BUTTON, &cSnellenCfgDlg::on_ok, this);
}

void cSnellenCfgDlg::on_ok(wxCommandEvent&)
{
    const int selected = m_CHOICE_alphabet->GetSelection();
    const auto& all = alphabets();
    // With nothing selected the Latin alphabet is used. Both branches yield a reference into the
    // static list, so nothing dangles.
    const auto& chosen = selected == wxNOT_FOUND ? alphabet("Latin") : all.at(static_cast<std::size_t>(selected)).glyphs;
    // Filled before the dialog ends, because show_snellen_chart reads vals once ShowModal returns.
    vals = cChartValues{.width_cm = m_SPCTRL_width->GetValue(),
                        .height_cm = m_SPCTRL_height->GetValue(),
                        .alphabet = chosen,
                        .mirror = m_CHBOX_mirror->GetValue()};
    EndModal(wxID_OK);
}

// ---- the chart --------------------------------------------------------------------

cSnellenChart::cSnellenChart(double width_cm, double height_cm, std::vector<eGlyph> alpha, bool mirr,
                             wxWindow* parent, const cChartOptions& options)
    : wxFrame(parent, wxID_ANY, to_wx(tr("Snellen Chart"))),
      m_width_cm(width_cm),
      m_height_cm(height_cm),
      m_alphabet(std::move(alpha)),
      m_mirror(mirr),
      m_random(options.seed ? *options.seed : std::random_device()())
{
    // The chart is drawn on a child that takes the keyboard focus: a frame
    // without one gets no keys from the toolkit, whatever has the focus.
    m_canvas = new wxWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE);
    m_canvas->SetName("_PNL_chart");
    // wxAutoBufferedPaintDC in on_paint requires this style; render clears the whole background
    // itself.
    m_canvas->SetBackgroundStyle(wxBG_STYLE_PAINT);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_canvas, wxSizerFlags(1).Expand());
    SetSizer(sizer);
    m_canvas->Bind(wxEVT_PAINT, &cSnellenChart::on_paint, this);
    // Keys reach the frame's hook from the focused canvas.
    Bind(wxEVT_CHAR_HOOK, &cSnellenChart::on_key, this);
    // Mouse events do not travel up from a child window, so they are bound on the canvas rather
    // than on the frame.
    m_canvas->Bind(wxEVT_LEFT_UP, &cSnellenChart::on_left_up, this);
    m_canvas->Bind(wxEVT_RIGHT_UP, &cSnellenChart::on_right_up, this);
    m_canvas->Bind(wxEVT_LEFT_DCLICK, &cSnellenChart::on_double_click, this);
    Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& event) {
        event.Skip();
        if (event.GetActive()) m_canvas->SetFocus();
    });
    // The frame frees itself when closed, so whoever creates it must not delete it.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
    if (options.full_screen) {
        // The whole display even where no window manager enlarges the frame.
        const int display = wxDisplay::GetFromWindow(this);
        SetSize(wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetGeometry());
        ShowFullScreen(true);
    }
}

// Changes the state only when a glyph fits, so after a failure the previous line stays valid. Each
// success picks new glyphs, even on returning to an earlier distance. The pixel size must be known
// first; while it is 0, no geometry results.
bool cSnellenChart::set_distance(std::size_t index)
{
    auto line = line_geometry(m_width_cm, m_height_cm, m_pixel_width, m_pixel_height, index);
    if (!line) return false;
    m_distance = index;
    m_line = line;
    m_choices = choose_glyphs(m_alphabet, line->slots, m_random);
    return true;
}

// A positive direction moves to the next larger distance and so to larger glyphs. Returns false,
// leaving the chart as it is, at either end of the list or when the glyphs would be too small to
// draw.
bool cSnellenChart::step(int direction)
{
    if (m_pixel_width == 0) return false;  // not drawn yet
    if (direction > 0 && m_distance + 1 >= k_distances.size()) return false;
    if (direction < 0 && m_distance == 0) return false;
    if (!set_distance(direction > 0 ? m_distance + 1 : m_distance - 1)) {
        _log.debug("no optotype fits at {} m on this screen", distance_label(m_distance - 1));
        return false;
    }
    m_canvas->Refresh();
    return true;
}

void cSnellenChart::render(wxDC& dc, const wxSize& client)
{
    // A width of 0 marks a chart not yet measured, which step() also tests; the minimum of 1 keeps
    // an empty client area from looking like that. The size is taken once, so a later resize does
    // not rescale the glyphs.
    if (m_pixel_width == 0) {
        m_pixel_width = std::max(1, client.x);
        m_pixel_height = std::max(1, client.y);
        // A coarse screen of large physical size may give no pixel per
        // block at 6 m: the first distance at which one fits stands in.
        bool fits = false;
        for (std::size_t i = k_initial_distance; i < k_distances.size() && !fits; ++i) fits = set_distance(i);
        if (!fits) _log.warning("no optotype fits on a screen of {} x {} pixels", m_pixel_width, m_pixel_height);
    }
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    dc.SetTextForeground(*wxBLACK);
    dc.SetFont(wxFont(wxFontInfo(36).Family(wxFONTFAMILY_ROMAN)));
    if (!m_line) {
        dc.DrawText(to_wx(tr("This screen is too small for a visual-acuity chart.")), 20, 20);
        return;
    }
    dc.DrawText(to_wx(distance_label(m_distance)), 20, 20);
    const auto& g = *m_line;
    for (std::size_t i = 0; i < m_choices.size(); ++i) {
        // Glyph i follows i glyphs and i + 1 gaps: with glyphs of 335 pixels and gaps of 116 they
        // start at 116, 567, 1018 and 1469. Repainting uses the stored choices, so the letters do
        // not change.
        const int x0 = g.spacing + static_cast<int>(i) * (5 * g.block_width + g.spacing);
        draw_glyph(dc, m_choices[i], x0, g.top, g.block_width, g.block_height, m_mirror);
    }
}

void cSnellenChart::on_paint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(m_canvas);
    render(dc, m_canvas->GetClientSize());
}

void cSnellenChart::on_key(wxKeyEvent& event)
{
    switch (event.GetKeyCode()) {
    case WXK_UP: step(+1); break;
    case WXK_DOWN: step(-1); break;
    case WXK_ESCAPE: Close(); break;
    // Skipped keys continue through normal processing; the handled ones stop here.
    default: event.Skip();
    }
}

void cSnellenChart::on_left_up(wxMouseEvent&) { step(-1); }
void cSnellenChart::on_right_up(wxMouseEvent&) { step(+1); }
// The first click of the pair has already run on_left_up, so the text shrinks one step, where
// possible, before the chart closes.
void cSnellenChart::on_double_click(wxMouseEvent&) { Close(); }

void show_snellen_chart(wxWindow* parent)
{
    cSnellenCfgDlg dlg(parent);
    if (dlg.ShowModal() != wxID_OK || !dlg.vals) return;
    const auto& v = *dlg.vals;
    // The chart takes its own copy of the alphabet, so it does not depend on the dialog, which is
    // destroyed when this function returns.
    auto* chart = new cSnellenChart(v.width_cm, v.height_cm, v.alphabet, v.mirror);
    if (!chart->IsFullScreen()) chart->Centre();
    chart->Show();
    // The keys go to the chart, not to the window behind it.
    chart->Raise();
    chart->canvas()->SetFocus();
}

}  // namespace qzSnellen
