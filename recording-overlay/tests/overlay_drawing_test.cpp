/*
 * Draws the overlay view into an offscreen image and compares single pixels with the layout's
 * colours, next to plain tests of the timer and label texts. A drawing test changes the view
 * through its setters or the pointer, calls render() and then reads pixels with at(), which sees
 * only the latest image, so each change needs another render(). The fake symbols record every
 * request in drawing order, and that list keeps growing over the renders of one test. Coordinates
 * start at the bottom left, with y upwards.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "overlay_layout.h"
#include "overlay_text.h"
#include "overlay_view.h"
#include "ui/offscreen_canvas.h"
#include "ui/testing/fake_panel.h"
#include "ui/testing/fake_screens.h"
#include "ui/testing/fake_symbols.h"

namespace pavrel::overlay {
namespace {

using namespace layout;
using ui::Color;

// Milliseconds are cut off, not rounded, so 59999 is still 00:59. Minutes do not roll over into
// hours: 6000000 ms is 6000 s and reads 100:00. Negative times show as 00:00, and the largest
// value must pass without overflow: 9223372036854775 whole seconds are 153722867280912 minutes and
// 55 seconds.
TEST(TimerText, WholeSecondsAsMinutesAndSeconds) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "00:00"},
      {999, "00:00"},
      {-5000, "00:00"},
      {1000, "00:01"},
      {59999, "00:59"},
      {61000, "01:01"},
      {3599999, "59:59"},
      {3600000, "60:00"},
      {6000000, "100:00"},
      {INT64_MIN, "00:00"},
      {INT64_MAX, "153722867280912:55"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(timerText(ms), text) << ms;
}

// Locales are matched exactly, including case. "CN" and "en-US" are not "cn" and "en", so they get
// the same texts as "tw".
TEST(StatusLabel, ByLocaleAndStatus) {
  struct Case {
    const char* locale;
    const char* recording;
    const char* paused;
  };
  for (const Case& c :
       {Case{"cn", "Orvane录音中", "Orvane已暂停"}, Case{"en", "Pavrel recording", "Pavrel paused"},
        Case{"ja", "Pavrel 録音中", "Pavrel 一時停止中"},
        Case{"tw", "Pavrel 錄音中", "Pavrel 已暫停"}, Case{"CN", "Pavrel 錄音中", "Pavrel 已暫停"},
        Case{"", "Pavrel 錄音中", "Pavrel 已暫停"},
        Case{"en-US", "Pavrel 錄音中", "Pavrel 已暫停"}}) {
    EXPECT_EQ(statusLabel(c.locale, OverlayStatus::recording), c.recording) << c.locale;
    EXPECT_EQ(statusLabel(c.locale, OverlayStatus::paused), c.paused) << c.locale;
  }
}

TEST(StatusLabel, EveryTextHasAFontForEachCharacter) {
  // Nothing is drawn here; the canvas is only needed to look up glyphs for the label's font.
  ui::OffscreenCanvas image({236, 96});
  for (const char* locale : {"cn", "en", "ja", "tw"}) {
    for (OverlayStatus status : {OverlayStatus::recording, OverlayStatus::paused}) {
      EXPECT_EQ(image.canvas().missingGlyphs(statusLabel(locale, status), {kLabelFontSize, true}),
                0)
          << locale;
    }
  }
}

// Renders the view offscreen at one pixel per point, with symbols that are a 2 × 2 block of
// ink in the middle of a 4 × 4 image.
class OverlayDrawingTest : public ::testing::Test {
 protected:
  // Makes a new image in the size of the current form, so no ink from an earlier render can
  // remain. The returned reference holds until the next call.
  ui::OffscreenCanvas& render() {
    image_ = std::make_unique<ui::OffscreenCanvas>(panelSize(view.form()));
    view.draw(image_->canvas());
    return *image_;
  }

  // The colour at the centre of the pixel whose bottom-left corner is (x, y).
  Color at(double x, double y) { return *image_->pixel(x, y); }

  void hover(ui::Point point) { view.pointerMoved(point); }

  ui::testing::FakeScreens screens;
  ui::testing::FakeSymbols symbols;
  // Declared after the screens and symbols because its constructor takes them and members are
  // initialised in order of declaration.
  OverlayView view{screens, symbols};

 private:
  std::unique_ptr<ui::OffscreenCanvas> image_;
};

// Equal within rounding to 8 bits per channel (and premultiplication).
void expectColor(Color actual, Color expected, const char* what) {
  // About two and a half of the 255 steps of a channel, or just under 0.01.
  constexpr double kTolerance = 2.5 / 255;
  EXPECT_NEAR(actual.alpha, expected.alpha, kTolerance) << what;
  // A fully transparent pixel stores no usable colour once premultiplied, so only its alpha is
  // compared.
  if (expected.alpha == 0) return;
  EXPECT_NEAR(actual.red, expected.red, kTolerance) << what;
  EXPECT_NEAR(actual.green, expected.green, kTolerance) << what;
  EXPECT_NEAR(actual.blue, expected.blue, kTolerance) << what;
}

// Lays a translucent colour on an opaque one: white with alpha 0.25 on black gives 0.25 in each
// channel. The bottom's own alpha is ignored and the result is opaque.
Color over(Color top, Color bottom) {
  auto mix = [&](double t, double b) { return t * top.alpha + b * (1 - top.alpha); };
  return {mix(top.red, bottom.red), mix(top.green, bottom.green), mix(top.blue, bottom.blue), 1};
}

constexpr Color kClear{0, 0, 0, 0};

TEST_F(OverlayDrawingTest, ExpandedCardWhileRecording) {
  render();
  expectColor(at(146, 8), kCardColor, "card");
  expectColor(at(178, 58), kHeaderColor, "header band");
  expectColor(at(100, 53), kControlColor, "separator");
  expectColor(at(18, 73), kRecordingRed, "status dot");
  // Button colours are read at y 18, above the button's lower edge at 14 but below its symbol,
  // which starts at 24.
  expectColor(at(169, 18), kControlColor, "pause button");
  expectColor(at(205, 18), kControlColor, "stop button");
  expectColor(at(183, 64), kHeaderColor, "restore button has no background");
  // The 4-point frame and the card's rounded corners, the header's top ones too, stay clear.
  for (const auto& [x, y] : {std::pair{1.0, 48.0},
                             {234.0, 48.0},
                             {100.0, 1.0},
                             {100.0, 94.0},
                             {5.0, 5.0},
                             {5.0, 90.0},
                             {230.0, 90.0},
                             {230.0, 5.0}}) {
    expectColor(at(x, y), kClear, "outside the card");
  }
}

TEST_F(OverlayDrawingTest, SymbolsAreTintedInsideTheirInsetRectangle) {
  // The 4 × 4 image is stretched over the 10-point square, so each of its pixels covers 2.5 points
  // and the ink spans 2.5 to 7.5. For the pause button that is x 166.5 to 171.5, which contains
  // 168.5, while 164.5 falls in the empty margin.
  render();
  // Pause button (154, 14, 30, 30) inset 10: the symbol fills (164, 24, 10, 10), its ink the
  // middle of that square, in symbol white.
  expectColor(at(168.5, 28.5), kSymbolWhite, "pause symbol ink");
  expectColor(at(164.5, 24.5), kControlColor, "pause symbol margin");
  expectColor(at(204.5, 28.5), kSymbolWhite, "stop symbol ink");
  // Restore (182, 63, 20, 20) inset 4: (186, 67, 12, 12).
  expectColor(at(191.5, 72.5), kRestoreSymbolWhite, "restore symbol ink");
  expectColor(at(186.5, 67.5), kHeaderColor, "restore symbol margin");
  expectColor(at(213.5, 72.5), kCollapseSymbolWhite, "collapse symbol ink");

  // One request for each button, in drawing order: pause, stop, restore, collapse. Other tests
  // rely on the pause button being the first.
  ASSERT_EQ(symbols.requests.size(), 4u);
  EXPECT_EQ(symbols.requests[0].name, "pause.fill");
  EXPECT_EQ(symbols.requests[0].pointSize, 9);
  EXPECT_EQ(symbols.requests[1].name, "stop.fill");
  EXPECT_EQ(symbols.requests[2].name, "arrow.up.left.and.arrow.down.right");
  EXPECT_EQ(symbols.requests[2].pointSize, 10);
  EXPECT_EQ(symbols.requests[3].name, "xmark");
}

TEST_F(OverlayDrawingTest, PausedShowsAGreyDotAndThePlaySymbol) {
  view.setStatus(OverlayStatus::paused);
  render();
  expectColor(at(18, 73), kPausedDotGrey, "status dot");
  // The same button shows what a press would do next, so it offers play while paused.
  EXPECT_EQ(symbols.requests[0].name, "play.fill");
}

TEST_F(OverlayDrawingTest, MissingSymbolsAreLeftOutButTheirButtonsStay) {
  symbols.missing = {"pause.fill", "xmark"};
  render();
  expectColor(at(168.5, 28.5), kControlColor, "pause button without symbol");
  expectColor(at(213.5, 72.5), kHeaderColor, "no collapse symbol");
  expectColor(at(204.5, 28.5), kSymbolWhite, "stop symbol still drawn");
}

TEST_F(OverlayDrawingTest, HoveredButtons) {
  hover({160, 20});
  render();
  expectColor(at(169, 18), kControlHoverColor, "hovered pause");
  expectColor(at(205, 18), kControlColor, "stop");

  hover({200, 20});
  render();
  expectColor(at(169, 18), kControlColor, "pause");
  // The expected colour is mixed with the card and not with kControlColor: the hover colour
  // replaces the button's normal background instead of lying on top of it.
  expectColor(at(205, 18), over(kStopHoverColor, kCardColor), "hovered stop");

  hover({210, 70});
  render();
  // x 206 is inside the collapse button but left of its symbol, so only the highlight is read.
  // Restore is read at x 183 for the same reason, as its symbol starts at 186.
  expectColor(at(206, 72), over(kHoverHighlight, kHeaderColor), "collapse highlight");
  expectColor(at(213.5, 72.5), kCollapseSymbolHoverWhite, "brighter collapse symbol");
  expectColor(at(183, 72), kHeaderColor, "restore not highlighted");

  view.pointerExited();
  render();
  expectColor(at(206, 72), kHeaderColor, "no highlight after the pointer left");
}

TEST_F(OverlayDrawingTest, TextIsDrawnInTheHeaderAndTheTimerArea) {
  view.setElapsedMs(61000);
  render();
  // Counts the pixels whose red differs clearly from the background. The threshold of 0.2 passes
  // over rounding and the faintest edge pixels, and the low minimum counts below keep the test
  // independent of exact glyph shapes.
  auto inkIn = [&](const ui::Rect& rect, Color background) {
    int ink = 0;
    for (double y = rect.minY(); y < rect.maxY(); ++y) {
      for (double x = rect.minX(); x < rect.maxX(); ++x) {
        const Color c = at(x, y);
        if (std::abs(c.red - background.red) > 0.2) ++ink;
      }
    }
    return ink;
  };
  EXPECT_GT(inkIn({29, 66, 60, 14}, kHeaderColor), 20);
  EXPECT_GT(inkIn({16, 17, 60, 26}, kCardColor), 40);
  EXPECT_EQ(inkIn({100, 17, 40, 26}, kCardColor), 0);  // "01:01" is left-aligned
}

TEST_F(OverlayDrawingTest, CollapsedBubble) {
  view.setForm(OverlayForm::collapsed);
  hover({20, 20});  // no hover effect in this form
  render();
  expectColor(at(12, 28), kRecordingRed, "bubble");
  expectColor(at(27.5, 27.5), over(kBubbleDotColor, kRecordingRed), "bubble dot");
  // (9, 9) and (46, 46) are about 26 points from the panel's middle at (28, 28), beyond the
  // bubble's radius of 20, so they show that its corners are rounded off.
  for (const auto& [x, y] : {std::pair{2.0, 2.0}, {9.0, 9.0}, {46.0, 46.0}, {53.0, 28.0}}) {
    expectColor(at(x, y), kClear, "outside the bubble");
  }
  // The recording bubble's dot is a plain shape, so no symbol is requested. The single request
  // counted further down therefore belongs to the paused bubble.
  EXPECT_TRUE(symbols.requests.empty());

  view.setStatus(OverlayStatus::paused);
  render();
  expectColor(at(12, 28), kPausedBubbleGrey, "paused bubble");
  // Pause symbol in (17, 17, 22, 22) inset 6: (23, 23, 10, 10).
  expectColor(at(27.5, 27.5), kSymbolWhite, "pause symbol ink");
  expectColor(at(23.5, 23.5), kPausedBubbleGrey, "pause symbol margin");
  ASSERT_EQ(symbols.requests.size(), 1u);
  EXPECT_EQ(symbols.requests[0].name, "pause.fill");
}

TEST_F(OverlayDrawingTest, ShapeFollowsTheForm) {
  EXPECT_EQ(view.shape(), std::pair(kCard, kCardRadius));
  view.setForm(OverlayForm::collapsed);
  EXPECT_EQ(view.shape(), std::pair(kBubble, 20.0));
}

TEST_F(OverlayDrawingTest, SettingAPropertyAsksForARedrawEvenWhenUnchanged) {
  ui::testing::FakePanel panel({236, 96}, view);
  // The window has to be set first, since redraw requests go to it. The count of 4 below is one
  // for each setter, so setWindow itself adds none.
  view.setWindow(&panel);
  view.setStatus(view.status());
  view.setForm(view.form());
  view.setElapsedMs(view.elapsedMs());
  view.setLocale(view.locale());
  EXPECT_EQ(panel.displays, 4);
}

}  // namespace
}  // namespace pavrel::overlay
