/*
 * Draws onto small offscreen canvases and reads single pixels back to pin down the drawing rules:
 * the direction of y, clipping and its end, compositing, tinting and text bounds. Each test makes
 * its own canvas, so no state carries over. Most checks go through expectColor, whose label tells
 * which sample failed.
 */
#include <gtest/gtest.h>

#include "offscreen_canvas.h"

namespace pavrel::ui {
namespace {

void expectColor(std::optional<Color> actual, Color expected, const char* what) {
  ASSERT_TRUE(actual) << what;
  // Two and a half steps of an 8-bit channel, which leaves room for rounding in blending.
  constexpr double kTolerance = 2.5 / 255;
  EXPECT_NEAR(actual->alpha, expected.alpha, kTolerance) << what;
  // A fully transparent pixel has no meaningful colour, so only its alpha is compared.
  if (expected.alpha == 0) return;
  EXPECT_NEAR(actual->red, expected.red, kTolerance) << what;
  EXPECT_NEAR(actual->green, expected.green, kTolerance) << what;
  EXPECT_NEAR(actual->blue, expected.blue, kTolerance) << what;
}

constexpr Color kRed{1, 0, 0, 1};
constexpr Color kBlue{0, 0, 1, 1};
constexpr Color kClear{0, 0, 0, 0};

TEST(OffscreenCanvas, YGrowsUpwardsFromTheBottomEdge) {
  OffscreenCanvas image({20, 10});
  image.canvas().fillRect({0, 0, 20, 2}, kRed, CompositeOp::sourceOver);
  expectColor(image.pixel(5, 0.5), kRed, "bottom row");
  expectColor(image.pixel(5, 9.5), kClear, "top row");
  // Valid x runs from 0 up to but not including the width, so 20 is already outside.
  EXPECT_EQ(image.pixel(20, 5), std::nullopt);
  EXPECT_EQ(image.pixel(5, -0.5), std::nullopt);
}

TEST(OffscreenCanvas, ClipEndsWithRestoreAndCopyReplaces) {
  OffscreenCanvas image({40, 40});
  Canvas& canvas = image.canvas();
  EXPECT_EQ(canvas.compositingOperation(), CompositeOp::sourceOver);
  canvas.saveState();
  canvas.clipRoundedRect({0, 0, 40, 40}, 12);
  canvas.fillRect({0, 0, 40, 40}, kRed, CompositeOp::sourceOver);
  canvas.restoreState();
  // The corner arc is centred on (12, 12); this sample lies about 16.3 away, beyond the radius of
  // 12.
  expectColor(image.pixel(0.5, 0.5), kClear, "clipped corner");
  expectColor(image.pixel(20, 20), kRed, "inside the clip");
  canvas.fillRect({0, 0, 2, 2}, kBlue.withAlpha(0.5), CompositeOp::sourceOver);
  expectColor(image.pixel(1, 1), kBlue.withAlpha(0.5), "after restore the clip is gone");
  // Drawn over opaque red, sourceOver would leave alpha 1; copy must leave the source's own 0.5.
  canvas.fillRect({20, 20, 2, 2}, kBlue.withAlpha(0.5), CompositeOp::copy);
  expectColor(image.pixel(21, 21), kBlue.withAlpha(0.5), "copy replaces");
}

TEST(OffscreenCanvas, TintedImagesAreStretchedAndColouredWhereTheyHaveInk) {
  // A 2 × 1 image: opaque left pixel, half-transparent right one, stretched to 20 × 20.
  SymbolImage image{2, 1, {0xff000000u, 0x80000000u}};
  OffscreenCanvas target({40, 40});
  target.canvas().fillRect({0, 0, 40, 40}, kBlue, CompositeOp::sourceOver);
  target.canvas().drawTintedImage(image, {10, 10, 20, 20}, kRed);
  expectColor(target.pixel(12, 28), kRed, "opaque ink, top-left");
  expectColor(target.pixel(12, 12), kRed, "stretched down to the bottom");
  // Alpha 0x80 is 128/255, about 0.502, so red covers half of the blue beneath.
  const Color half = *target.pixel(28, 20);
  EXPECT_NEAR(half.red, 0.5, 0.02);
  EXPECT_NEAR(half.blue, 0.5, 0.02);
  expectColor(target.pixel(5, 5), kBlue, "outside the rectangle");
  // Three pixels for a 2 × 2 image: the size and the data disagree.
  target.canvas().drawTintedImage(SymbolImage{2, 2, {1, 2, 3}}, {0, 0, 40, 40}, kRed);
  expectColor(target.pixel(5, 5), kBlue, "a malformed image draws nothing");
}

TEST(OffscreenCanvas, TextIsMeasuredAndDrawnInsideItsRectangle) {
  OffscreenCanvas image({200, 40});
  CairoCanvas& canvas = image.canvas();
  const Size small = canvas.measureText("00:00", {11, true});
  const Size large = canvas.measureText("00:00", {20, true});
  EXPECT_GT(small.height, 11);
  EXPECT_LT(small.height, 20);
  EXPECT_GT(large.width, small.width * 1.5);
  canvas.drawText("WWWWWWWWWWWWWWWWWWWW", {10, 10, 30, 20}, {20, true}, kRed);
  int inside = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 200; ++x) {
      const Color c = *image.pixel(x, y);
      const bool inRect = x >= 10 && x < 40 && y >= 10 && y < 30;
      if (c.alpha > 0) {
        EXPECT_TRUE(inRect) << x << "," << y;
        ++inside;
      }
    }
  }
  // Without this, a canvas that drew no text at all would pass the loop.
  EXPECT_GT(inside, 50);
}

}  // namespace
}  // namespace pavrel::ui
