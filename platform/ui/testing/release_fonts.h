#pragma once

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

namespace pavrel::ui::testing {

// Pango and fontconfig keep their font caches for the life of the process, which
// LeakSanitizer reports as leaks at exit. Test binaries that render text include this header
// once so that the caches are dropped after the last test.
class ReleaseFontCaches : public ::testing::Environment {
 public:
  void TearDown() override {
    pango_cairo_font_map_set_default(nullptr);
    cairo_debug_reset_static_data();
    FcFini();
  }
};

inline ::testing::Environment* const kReleaseFontCaches =
    ::testing::AddGlobalTestEnvironment(new ReleaseFontCaches);

}  // namespace pavrel::ui::testing
