#pragma once
// The visual-acuity chart: a full-screen line of optotypes sized for one of
// twelve viewing distances, stepped through with the cursor keys or the
// mouse while the patient reads; and its set-up dialog. Nothing is stored
// and no patient is needed.
//
// Every glyph is drawn on a grid of 5 x 5 blocks, one block being the
// stroke width, so that the whole glyph subtends five minutes of arc at the
// chosen distance. The geometry and the choice of glyphs are plain
// functions, so that they can be checked without a window.
//
// GUI thread only.

#include "wxgSnellenCfgDlg.hpp"

#include <wx/frame.h>

#include <array>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

class wxDC;
class wxKeyEvent;
class wxMouseEvent;
class wxPaintEvent;

namespace qzSnellen {

enum class eGlyph {
    O, Q, C, G, W, V, T, I, A, F, E, BackE, UpE, DownE, H, K, L, Z, X,
    NM, N, BackN, M, gamma, delta, pi, cross, box, star
};
inline constexpr std::size_t k_glyph_count = 29;

struct cAlphabet {
    std::string name;  // untranslated
    std::vector<eGlyph> glyphs;  // duplicates make a glyph more likely
};
// "Latin", "Greek", "Cyrillic", "Four Es", "Symbol".
const std::vector<cAlphabet>& alphabets();
// The glyphs of the alphabet of that untranslated name; std::out_of_range
// for another name.
const std::vector<eGlyph>& alphabet(std::string_view name);

// Viewing distances in metres, and their labels as the chart writes them.
inline constexpr std::array<double, 12> k_distances = {3, 5, 6, 7.5, 9, 12, 15, 18, 24, 30, 48, 60};
std::string distance_label(std::size_t index);
inline constexpr std::size_t k_initial_distance = 2;  // 6 m

// Where one line of glyphs goes on the screen, in pixels.
struct cLineGeometry {
    int block_width = 0;
    int block_height = 0;
    int slots = 0;    // 1 to 7
    int spacing = 0;  // before, between and after the glyphs
    int top = 0;
};
// The line for the distance on a screen of that physical size (cm) shown at
// that pixel size; none when a block comes to less than one pixel (no glyph
// could be drawn at all).
std::optional<cLineGeometry> line_geometry(double screen_width_cm, double screen_height_cm, int pixel_width,
                                           int pixel_height, std::size_t distance);

// `slots` glyphs drawn at random: all different while the line holds fewer
// than the alphabet lists (a glyph listed twice is drawn twice as often but
// never shown twice), else with repetitions.
std::vector<eGlyph> choose_glyphs(const std::vector<eGlyph>& alphabet, int slots, std::mt19937& random);

// Draws one glyph in black with its cell's top left corner at (x0, y0),
// mirrored left to right when asked; rings are cleared inside in white.
void draw_glyph(wxDC& dc, eGlyph glyph, int x0, int y0, int block_width, int block_height, bool mirror);

// The chart's mouse help; its lines match cSnellenChart's handlers.
std::string mouse_help();

// What the set-up dialog hands to the chart.
struct cChartValues {
    int width_cm = 30;
    int height_cm = 25;
    std::vector<eGlyph> alphabet;
    bool mirror = false;
};

class cSnellenCfgDlg : public wxGladeWidgets::wxgSnellenCfgDlg {
public:
    explicit cSnellenCfgDlg(wxWindow* parent = nullptr);
    // Set by OK only.
    std::optional<cChartValues> vals;

private:
    void on_ok(wxCommandEvent& event);
};

struct cChartOptions {
    bool full_screen = true;
    std::optional<unsigned> seed{};  // none: a random one
};

class cSnellenChart : public wxFrame {
public:
    cSnellenChart(double width_cm, double height_cm, std::vector<eGlyph> alpha = alphabet("Symbol"), bool mirr = false,
                  wxWindow* parent = nullptr, const cChartOptions& options = {});

    // Draws the chart onto `dc`; the first drawing fixes the pixel size to
    // `client` and selects 6 m (or the next distance at which a glyph fits).
    void render(wxDC& dc, const wxSize& client);
    // One entry towards larger (+1) or smaller (-1) optotypes with a new set
    // of glyphs; false (nothing changes) at the table's end or where a block
    // would come to less than one pixel.
    bool step(int direction);

    // What the chart is drawn on; it has the keyboard focus and the mouse.
    wxWindow* canvas() const { return m_canvas; }
    std::size_t distance() const { return m_distance; }
    const std::vector<eGlyph>& choices() const { return m_choices; }
    const std::optional<cLineGeometry>& line() const { return m_line; }

private:
    bool set_distance(std::size_t index);
    void on_paint(wxPaintEvent& event);
    void on_key(wxKeyEvent& event);
    void on_left_up(wxMouseEvent& event);
    void on_right_up(wxMouseEvent& event);
    void on_double_click(wxMouseEvent& event);

    wxWindow* m_canvas = nullptr;
    double m_width_cm;
    double m_height_cm;
    std::vector<eGlyph> m_alphabet;
    bool m_mirror;
    int m_pixel_width = 0;
    int m_pixel_height = 0;
    std::size_t m_distance = k_initial_distance;
    std::optional<cLineGeometry> m_line;
    std::vector<eGlyph> m_choices;
    std::mt19937 m_random;
};

// The Tools menu's command: the set-up dialog, and on OK the chart centred
// on the screen.
void show_snellen_chart(wxWindow* parent);

}  // namespace qzSnellen
