#pragma once

#include <string>

namespace pavrel::io {

// The shortest decimal text that reads back as the same double, with ".0" added to whole
// numbers: 48000 → "48000.0", 44100.5 → "44100.5", 1e+16 → "1e+16".
std::string formatShortestDouble(double value);

}  // namespace pavrel::io
