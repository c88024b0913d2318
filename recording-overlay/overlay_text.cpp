/*
 * Produces the two texts of the expanded card, the status label and the timer, from plain values
 * and without any state.
 */
#include "overlay_text.h"

#include <cinttypes>
#include <cstdio>

namespace pavrel::overlay {

std::string_view statusLabel(std::string_view locale, OverlayStatus status) {
  const bool recording = status == OverlayStatus::recording;
  if (locale == "cn") return recording ? "Orvane录音中" : "Orvane已暂停";
  if (locale == "en") return recording ? "Pavrel recording" : "Pavrel paused";
  if (locale == "ja") return recording ? "Pavrel 録音中" : "Pavrel 一時停止中";
  return recording ? "Pavrel 錄音中" : "Pavrel 已暫停";
}

std::string timerText(int64_t elapsedMs) {
  int64_t seconds = elapsedMs / 1000;
  // A negative time shows as 00:00; 3725000 ms gives 3725 seconds and so 62:05, as there is no
  // hours field.
  if (seconds < 0) seconds = 0;
  // 64-bit fields: any elapsed time the host can send prints whole, never wraps.
  char text[48];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
  return text;
}

}  // namespace pavrel::overlay
