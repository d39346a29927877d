// The visual-acuity chart: its geometry for the viewing distances, the
// choice of glyphs, every glyph drawn plain and mirrored, the chart's keys
// and mouse, and its set-up dialog.

#include "qzGuiTest.hpp"

#include "qzGuiHelpers.hpp"
#include "qzSnellen.hpp"

#include <wx/bitmap.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#ifndef QZ_TEST_ARTEFACT_DIR
// Fallback when the build names no folder: the mirrored chart pictures are then written to the
// working directory.
#define QZ_TEST_ARTEFACT_DIR "."
#endif

namespace {

using namespace qzSnellen;
namespace fs = std::filesystem;

// The expected numbers fit a stroke of one minute of arc and a glyph of five blocks. In the first
// case 1280 px over 30 cm is 42.7 px per cm, and one minute at 6 m is 0.1745 cm, so 7.4 is cut to
// a block of 7. Seven glyphs of 35 px leave 1035 px for eight gaps, 129 each, and (1024 - 35) / 2
// gives the top, 494.
TEST(SnellenGeometry, BlocksSlotsSpacingAndTopForTheDistance)
{
    struct cCase {
        double w_cm, h_cm;
        int px_w, px_h;
        std::size_t distance;
        cLineGeometry expected;
    } cases[] = {
        // A 30 x 25 cm screen at 1280 x 1024: 6 m and 60 m.
        {30, 25, 1280, 1024, 2, {7, 7, 7, 129, 494}},
        {30, 25, 1280, 1024, 11, {74, 71, 2, 180, 334}},
        // A glyph wider than the screen allows for: still one slot.
        {15, 25, 300, 1024, 11, {34, 71, 1, 65, 334}},
        {10, 10, 100, 100, 11, {17, 17, 1, 7, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.px_w << "x" << c.px_h << " at " << distance_label(c.distance));
        auto g = line_geometry(c.w_cm, c.h_cm, c.px_w, c.px_h, c.distance);
        // An empty result ends the test here, because the lines below dereference it.
        ASSERT_TRUE(g);
        EXPECT_EQ(g->block_width, c.expected.block_width);
        EXPECT_EQ(g->block_height, c.expected.block_height);
        EXPECT_EQ(g->slots, c.expected.slots);
        EXPECT_EQ(g->spacing, c.expected.spacing);
        EXPECT_EQ(g->top, c.expected.top);
    }
    // Less than a pixel per block: no line rather than a division by zero.
    EXPECT_FALSE(line_geometry(100, 100, 200, 200, 0));
    // The width gives a 7 pixel block as in the first case, but 200 px over 100 cm makes the block
    // only 0.35 px high. Either side below one pixel is enough to refuse the line.
    EXPECT_FALSE(line_geometry(30, 100, 1280, 200, 2)) << "the height alone";
}

TEST(SnellenGlyphs, AlphabetsAndTheirLines)
{
    // Collected in a set, so the order of the alphabets is not checked here; the dialog test
    // depends on it through its row numbers.
    std::set<std::string> names;
    for (const auto& a : alphabets()) names.insert(a.name);
    EXPECT_EQ(names, (std::set<std::string>{"Latin", "Greek", "Cyrillic", "Four Es", "Symbol"}));
    EXPECT_EQ(alphabet("Latin").size(), 19u);
    EXPECT_THROW(alphabet("Klingon"), std::out_of_range);

    // One generator with a fixed seed feeds all 200 rounds, so each round draws from a different
    // state and a failure can be repeated.
    std::mt19937 random(7);
    bool repeated = false;
    for (int round = 0; round < 200; ++round) {
        // Fewer slots than entries: all different, C (listed twice) at most once.
        auto latin = choose_glyphs(alphabet("Latin"), 7, random);
        ASSERT_EQ(latin.size(), 7u);
        // The set drops duplicates: had both entries of C been drawn, it would hold 6 glyphs and
        // not 7.
        EXPECT_EQ(std::set<eGlyph>(latin.begin(), latin.end()).size(), 7u);
        auto fours = choose_glyphs(alphabet("Four Es"), 3, random);
        EXPECT_EQ(std::set<eGlyph>(fours.begin(), fours.end()).size(), 3u);
        // As many slots as entries or more: exactly that many, repeats allowed.
        auto symbols = choose_glyphs(alphabet("Symbol"), 7, random);
        ASSERT_EQ(symbols.size(), 7u);
        for (auto g : symbols) EXPECT_NE(std::find(alphabet("Symbol").begin(), alphabet("Symbol").end(), g), alphabet("Symbol").end());
        // A single round may happen to show no repeat, so the flag is kept over the rounds and
        // only has to be set once.
        repeated = repeated || std::set<eGlyph>(symbols.begin(), symbols.end()).size() < 7;
    }
    EXPECT_TRUE(repeated);
}

// A glyph drawn alone on a white bitmap.
wxImage glyph_image(eGlyph g, bool mirror, int block = 10)
{
    // With the default block of 10 the bitmap is 60 x 60: a 50 pixel cell from 5 to 55 and a white
    // margin of 5 on every side.
    wxBitmap bitmap(5 * block + 10, 5 * block + 10);
    {
        // The inner scope ends the DC before the conversion: a bitmap should no longer be selected
        // into a memory DC when its pixels are read.
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        draw_glyph(dc, g, 5, 5, block, block, mirror);
    }
    return bitmap.ConvertToImage();
}

// The drawing is black on white, so one colour channel decides; the threshold at half also sorts
// any grey edge pixel to one side.
bool black_at(const wxImage& img, int x, int y) { return img.GetRed(x, y) < 128; }

int black_pixels(const wxImage& img)
{
    int n = 0;
    for (int y = 0; y < img.GetHeight(); ++y)
        for (int x = 0; x < img.GetWidth(); ++x) n += black_at(img, x, y);
    return n;
}

bool same(const wxImage& a, const wxImage& b)
{
    // The sizes are compared first because std::equal takes its length from the first image alone
    // and would read past a smaller second one. The data is three bytes per pixel.
    return a.GetWidth() == b.GetWidth() && a.GetHeight() == b.GetHeight() &&
           std::equal(a.GetData(), a.GetData() + a.GetWidth() * a.GetHeight() * 3, b.GetData());
}

// Fixture for the tests that need a running wx application. The helper goes through the same
// command as the menu, so the dialog's buttons decide whether a chart appears.
class cSnellenGui : public qzGuiTest::cGuiTest {
protected:
    // The menu's command, its set-up dialog ended with the button `id`.
    void show_snellen_chart_with(int id)
    {
        // The driver has to exist before the command runs, since the command blocks in its modal
        // dialog until a button is pressed. Every id other than wxID_OK presses Cancel.
        qzGuiTest::cModalDriver driver({[id](wxDialog& d) {
            qzGuiTest::click(qzGuiTest::find(&d, id == wxID_OK ? "_BTN_ok" : "_BTN_cancel"));
        }});
        show_snellen_chart(frame());
    }
};

TEST_F(cSnellenGui, EveryGlyphIsDrawnAndTheMirrorReflectsIt)
{
    // Glyphs that look the same in a mirror.
    const std::set<eGlyph> symmetric = {eGlyph::O, eGlyph::W, eGlyph::V, eGlyph::T, eGlyph::I, eGlyph::A,
                                        eGlyph::UpE, eGlyph::DownE, eGlyph::H, eGlyph::X, eGlyph::NM, eGlyph::M,
                                        eGlyph::delta, eGlyph::pi, eGlyph::cross, eGlyph::box, eGlyph::star};
    for (std::size_t i = 0; i < k_glyph_count; ++i) {
        const auto g = static_cast<eGlyph>(i);
        SCOPED_TRACE(i);
        const auto plain = glyph_image(g, false);
        const auto mirrored = glyph_image(g, true);
        // One block is 10 x 10 = 100 pixels, so a glyph must show more than a single block of ink.
        EXPECT_GT(black_pixels(plain), 100);
        // A stroke of one block leaves white in the 5 x 5 cell.
        EXPECT_LT(black_pixels(plain), 50 * 50);
        // The listed glyphs are only exempt from the check; nothing here asserts that their two
        // pictures are equal.
        if (!symmetric.count(g)) {
            EXPECT_FALSE(same(plain, mirrored));
        }
    }
    // C and G open to the right, mirrored to the left; E mirrored is BackE.
    for (auto g : {eGlyph::C, eGlyph::G}) {
        // The cell's centre is x = 30, so a reflection swaps columns 8 and 52. Both lie 3 pixels
        // inside the cell, within the outermost blocks, and row 20 falls in the second row of
        // blocks, where the opening is.
        const auto plain = glyph_image(g, false), mirrored = glyph_image(g, true);
        // Cell from 5 to 55: the ring's right and left sides at mid height minus a bit.
        EXPECT_FALSE(black_at(plain, 52, 20));
        EXPECT_TRUE(black_at(plain, 8, 20));
        EXPECT_TRUE(black_at(mirrored, 52, 20));
        EXPECT_FALSE(black_at(mirrored, 8, 20));
    }
    EXPECT_TRUE(same(glyph_image(eGlyph::E, true), glyph_image(eGlyph::BackE, false)));
    EXPECT_TRUE(same(glyph_image(eGlyph::BackE, true), glyph_image(eGlyph::E, false)));
    EXPECT_TRUE(same(glyph_image(eGlyph::N, true), glyph_image(eGlyph::BackN, false)));
    // A ring is hollow.
    EXPECT_FALSE(black_at(glyph_image(eGlyph::O, false), 30, 30));
}

wxImage chart_image(cSnellenChart& chart, wxSize size = {1280, 1024})
{
    wxBitmap bitmap(size);
    {
        // As in glyph_image, the DC must be gone before the bitmap is converted.
        wxMemoryDC dc(bitmap);
        // Rendering also sets the chart up: before the first one there is no line, and step()
        // refuses to move.
        chart.render(dc, size);
    }
    return bitmap.ConvertToImage();
}

TEST_F(cSnellenGui, ChartInEachAlphabetPlainAndMirrored)
{
    fs::create_directories(QZ_TEST_ARTEFACT_DIR);
    for (const auto& a : alphabets()) {
        SCOPED_TRACE(a.name);
        // Both charts get the same seed, so they pick the same glyphs and only the mirroring can
        // make their pictures differ.
        auto* plain = new cSnellenChart(30, 25, a.glyphs, false, nullptr, {.full_screen = false, .seed = 3});
        auto* mirrored = new cSnellenChart(30, 25, a.glyphs, true, nullptr, {.full_screen = false, .seed = 3});
        const auto p = chart_image(*plain), m = chart_image(*mirrored);
        EXPECT_EQ(plain->distance(), k_initial_distance);
        EXPECT_EQ(plain->choices(), mirrored->choices());
        EXPECT_EQ(plain->choices().size(), 7u);
        // The bound is seven glyphs of at least five blocks, each block 7 x 7 = 49 pixels: 1715 in
        // all.
        EXPECT_GT(black_pixels(p), 7 * 7 * 7 * 5) << "seven glyphs of 7-pixel strokes";
        // The symbols look alike in a mirror; every letter alphabet has a glyph that does not.
        EXPECT_EQ(same(p, m), a.name == "Symbol");
        m.SaveFile(wxString::FromUTF8((fs::path(QZ_TEST_ARTEFACT_DIR) / ("snellen-" + a.name + "-mirrored.png")).string()),
                   wxBITMAP_TYPE_PNG);
        // The charts have no parent that would delete them, so the test has to; wx wants top-level
        // windows ended with Destroy() and not with delete.
        plain->Destroy();
        mirrored->Destroy();
    }
}

TEST_F(cSnellenGui, StepsStopAtTheTableEndsAndWhereNoGlyphFits)
{
    auto* chart = new cSnellenChart(30, 25, alphabet("Latin"), false, nullptr, {.full_screen = false, .seed = 1});
    EXPECT_FALSE(chart->step(+1)) << "nothing to step before the first paint";
    chart_image(*chart);
    ASSERT_EQ(chart->distance(), 2u);
    EXPECT_TRUE(chart->step(-1));
    EXPECT_TRUE(chart->step(-1));
    EXPECT_EQ(chart->distance(), 0u);
    EXPECT_FALSE(chart->step(-1));
    EXPECT_EQ(chart->distance(), 0u);
    // Eleven steps from index 0 reach 11, the 60 m line. It holds two glyphs, as in the second
    // geometry case, and the next step is refused.
    for (int i = 0; i < 11; ++i) EXPECT_TRUE(chart->step(+1));
    EXPECT_EQ(chart->distance(), 11u);
    EXPECT_EQ(chart->line()->slots, 2);
    EXPECT_FALSE(chart->step(+1));
    chart->Destroy();

    // 100 cm wide at 200 pixels: a block of 3 m or 6 m is below one pixel,
    // so the chart starts where one fits and refuses to step below it.
    auto* coarse = new cSnellenChart(100, 100, alphabet("Symbol"), false, nullptr, {.full_screen = false});
    // The picture is taken first because rendering chooses the line. At 2 px per cm a one pixel
    // block is 0.5 cm, one minute of arc at about 17 m, so the usual start at 6 m cannot be used.
    const auto img = chart_image(*coarse, {200, 200});
    ASSERT_TRUE(coarse->line());
    EXPECT_GT(coarse->distance(), 2u);
    EXPECT_GE(coarse->line()->block_width, 1);
    const auto lowest = coarse->distance();
    EXPECT_FALSE(coarse->step(-1));
    EXPECT_EQ(coarse->distance(), lowest);
    EXPECT_GT(black_pixels(img), 0);
    coarse->Destroy();
}

TEST_F(cSnellenGui, KeysAndMouseAsTheHelpSays)
{
    // A weak reference, because the chart destroys itself on a double click; it turns null then,
    // and that is what the test waits for.
    wxWeakRef<cSnellenChart> chart =
        new cSnellenChart(30, 25, alphabet("Latin"), false, nullptr, {.full_screen = false, .seed = 5});
    chart->SetClientSize(1024, 700);
    chart->Show();
    // The first paint has to come before the keys, since a chart without a line does not step.
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return chart->line().has_value(); })) << "painted";
    // The lambda holds `chart` by reference, so after the reassignment further down the same
    // helper sends its key to the second chart. The event is handled at once and needs no keyboard
    // focus.
    auto key = [&](int code) {
        wxKeyEvent ev(wxEVT_CHAR_HOOK);
        ev.m_keyCode = code;
        chart->HandleWindowEvent(ev);
    };
    auto mouse = [&](wxEventType type) {
        wxMouseEvent ev(type);
        // Mouse events go to the canvas that covers the chart, key events to the chart itself.
        chart->canvas()->HandleWindowEvent(ev);
    };
    key(WXK_UP);
    EXPECT_EQ(chart->distance(), 3u) << "cursor up: larger optotypes";
    key(WXK_DOWN);
    key(WXK_DOWN);
    EXPECT_EQ(chart->distance(), 1u);

    const std::string help = mouse_help();
    // rfind with position 0 can only match at the very start, so this tests for a prefix.
    EXPECT_EQ(help.rfind("Control Snellen chart using mouse:", 0), 0u);
    EXPECT_NE(help.find("right-click enlarges"), std::string::npos);
    EXPECT_NE(help.find("left-click reduces"), std::string::npos);
    mouse(wxEVT_RIGHT_UP);
    EXPECT_EQ(chart->distance(), 2u);
    mouse(wxEVT_LEFT_UP);
    EXPECT_EQ(chart->distance(), 1u);
    mouse(wxEVT_LEFT_DCLICK);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !chart; })) << "double click ends the chart";

    wxWeakRef<cSnellenChart> other = new cSnellenChart(30, 25, alphabet("Latin"), false, nullptr, {.full_screen = false});
    other->Show();
    chart = other;
    key(WXK_ESCAPE);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !other; })) << "Escape ends the chart";
}

TEST_F(cSnellenGui, SetUpDialogHandsItsValuesOnOkOnly)
{
    // The row is the position in the dialog's alphabet list. With -1 the choice is left untouched,
    // which shows that Latin is the default.
    struct cCase {
        int alphabet_row;  // -1: none chosen
        bool mirror;
        std::string expected;
    } cases[] = {{-1, false, "Latin"}, {1, true, "Greek"}, {4, false, "Symbol"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // A fresh dialog for each case, so no value of the case before can pass for a default.
        cSnellenCfgDlg dlg(frame());
        EXPECT_EQ(qzGuiHelpers::from_wx(dlg.GetTitle()), "Snellen Chart Setup");
        EXPECT_EQ(qzGuiHelpers::from_wx(qzGuiTest::find<wxStaticText>(&dlg, "_LBL_mouse_help")->GetLabel()), mouse_help());
        const int result = qzGuiTest::show_modal_with(dlg, [&](wxDialog& d) {
            // Only the width is changed; the height of 25 checked below is the dialog's own
            // default.
            qzGuiTest::find<wxSpinCtrl>(&d, "_SPCTRL_width")->SetValue(40);
            if (c.alphabet_row >= 0) qzGuiTest::find<wxChoice>(&d, "_CHOICE_alphabet")->SetSelection(c.alphabet_row);
            qzGuiTest::find<wxCheckBox>(&d, "_CHBOX_mirror")->SetValue(c.mirror);
            qzGuiTest::click(qzGuiTest::find(&d, "_BTN_ok"));
        });
        EXPECT_EQ(result, wxID_OK);
        ASSERT_TRUE(dlg.vals);
        EXPECT_EQ(dlg.vals->width_cm, 40);
        EXPECT_EQ(dlg.vals->height_cm, 25);
        EXPECT_EQ(dlg.vals->alphabet, alphabet(c.expected));
        EXPECT_EQ(dlg.vals->mirror, c.mirror);
    }
    // After Cancel `vals` must stay empty: that is how a caller tells that there is nothing to
    // use.
    cSnellenCfgDlg dlg(frame());
    EXPECT_EQ(qzGuiTest::show_modal_with(dlg, [](wxDialog& d) { qzGuiTest::click(qzGuiTest::find(&d, "_BTN_cancel")); }),
              wxID_CANCEL);
    EXPECT_FALSE(dlg.vals);
}

// The charts open now.
std::vector<cSnellenChart*> open_charts()
{
    // A destroyed window can stay in wx's list until the event loop deletes it, so charts already
    // being deleted are left out.
    std::vector<cSnellenChart*> out;
    for (auto* w : wxTopLevelWindows)
        if (auto* c = dynamic_cast<cSnellenChart*>(w); c && !c->IsBeingDeleted()) out.push_back(c);
    return out;
}

TEST_F(cSnellenGui, TheCommandShowsAChartOnOkOnly)
{
    show_snellen_chart_with(wxID_CANCEL);
    EXPECT_TRUE(open_charts().empty()) << "Cancel shows no chart";
    show_snellen_chart_with(wxID_OK);
    auto charts = open_charts();
    ASSERT_EQ(charts.size(), 1u);
    EXPECT_TRUE(charts[0]->IsShown());
    // Without a parent the chart is a window of its own and does not go away with the main frame.
    EXPECT_EQ(charts[0]->GetParent(), nullptr);
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return charts[0]->line().has_value(); })) << "painted";
    EXPECT_EQ(charts[0]->distance(), k_initial_distance);
    // Closing takes effect through the event loop. From here on the pointers in `charts` may
    // dangle, so the wait asks open_charts() anew.
    charts[0]->Close();
    EXPECT_TRUE(qzGuiTest::pump_until([] { return open_charts().empty(); }));
}

}  // namespace
