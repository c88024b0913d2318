/*
 * Fixed geometry and palette for the two forms, written as plain constants that do not derive from
 * each other. They assume the sizes panelSize returns, so a change to either size or to one
 * rectangle has to be carried through to its neighbours by hand.
 */
#pragma once

#include "ui/color.h"
#include "ui/geometry.h"

// Where everything of the overlay sits and which colour it has, in view coordinates (origin
// bottom-left, y upwards, points). Drawing and hit-testing share these rectangles.
namespace pavrel::overlay::layout {

using ui::Color;
using ui::Rect;

// Expanded form, 236 × 96.
inline constexpr Rect kCard{4, 4, 228, 88};
inline constexpr double kCardRadius = 12;
// Ends at y 92, the card's top edge (4 + 88); the separator fills the one point just below the
// band.
inline constexpr Rect kHeaderBand{4, 54, 228, 38};
inline constexpr Rect kSeparator{4, 53, 228, 1};
inline constexpr Rect kStatusDot{14, 69, 8, 8};
inline constexpr double kLabelX = 29;
inline constexpr double kLabelWidth = 146;
// The middle of the header band (54 + 38 / 2), shared by the status dot and both small buttons.
inline constexpr double kLabelMidY = 73;
inline constexpr Rect kRestoreButton{182, 63, 20, 20};
inline constexpr Rect kCollapseButton{204, 63, 20, 20};
inline constexpr double kSmallButtonRadius = 5;
inline constexpr Rect kTimer{16, 17, 124, 26};
inline constexpr Rect kPauseButton{154, 14, 30, 30};
inline constexpr Rect kStopButton{190, 14, 30, 30};
inline constexpr double kButtonRadius = 8;

// Collapsed form, 56 × 56.
inline constexpr Rect kBubble{8, 8, 40, 40};
// Centred on (28, 28), the middle of the 56-point panel, as are the bubble and its symbol.
inline constexpr Rect kBubbleDot{21.5, 21.5, 13, 13};
inline constexpr Rect kBubbleSymbol{17, 17, 22, 22};

inline constexpr Color kCardColor = Color::rgb255(43, 47, 62);
inline constexpr Color kHeaderColor = Color::rgb255(38, 42, 56);
// Also the colour of the separator.
inline constexpr Color kControlColor = Color::rgb255(58, 63, 82);
inline constexpr Color kControlHoverColor = Color::rgb255(72, 78, 100);
inline constexpr Color kRecordingRed = Color::rgb(1, 77 / 255.0, 79 / 255.0);
// Translucent: it replaces the stop button's grey fill, so the card colour shows through the red.
inline constexpr Color kStopHoverColor = kRecordingRed.withAlpha(0.22);
inline constexpr Color kPausedDotGrey = Color::white(0.42);
inline constexpr Color kPausedBubbleGrey = Color::white(0.38);
inline constexpr Color kLabelWhite = Color::white(0.82);
inline constexpr Color kTimerWhite = Color::white(0.97);
inline constexpr Color kSymbolWhite = Color::white(0.98);
inline constexpr Color kRestoreSymbolWhite = Color::white(0.68);
inline constexpr Color kCollapseSymbolWhite = Color::white(0.58);
inline constexpr Color kCollapseSymbolHoverWhite = Color::white(0.82);
inline constexpr Color kHoverHighlight = Color::white(1).withAlpha(0.08);
inline constexpr Color kBubbleDotColor = Color::white(1).withAlpha(0.92);

inline constexpr double kLabelFontSize = 11;
inline constexpr double kTimerFontSize = 20;

}  // namespace pavrel::overlay::layout
