// pavrel_paced_fifo_reader FIFO PPM [RATE [CHANNELS]]: reads s16 frames from FIFO and throws
// them away at RATE x (1 + PPM / 10^6) frames a second of the steady clock (default 48000 Hz,
// two channels), in 5 ms steps. Behind PulseAudio's module-pipe-sink, which renders only as
// fast as its pipe is read, it makes an output device whose clock runs PPM away from the
// computer's, as every real sound card's does. Runs until the FIFO's writer closes it or a
// signal ends it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "io/env_number.h"

namespace {

// A finite number and nothing else, in the C locale.
bool parseNumber(const char* text, double& value) {
  const auto parsed = pavrel::io::parseWholeDouble(text);
  if (!parsed || !std::isfinite(*parsed)) return false;
  value = *parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double ppm = 0;
  double rate = 48000;
  double channels = 2;
  if (argc < 3 || argc > 5 || !parseNumber(argv[2], ppm) ||
      (argc > 3 && !parseNumber(argv[3], rate)) || (argc > 4 && !parseNumber(argv[4], channels)) ||
      rate < 1 || channels < 1 || ppm <= -1e6) {
    std::fprintf(stderr, "usage: %s FIFO PPM [RATE [CHANNELS]]\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: open %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  const double framesPerSecond = rate * (1 + ppm / 1e6);
  const auto frameBytes = 2 * static_cast<long long>(channels);
  std::vector<char> buffer(65536);
  const auto start = std::chrono::steady_clock::now();
  long long taken = 0;  // bytes read so far
  for (;;) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    long long owed = static_cast<long long>(elapsed.count() * framesPerSecond) * frameBytes - taken;
    while (owed > 0) {
      const auto want = static_cast<size_t>(std::min<long long>(owed, buffer.size()));
      const ssize_t got = read(fd, buffer.data(), want);
      if (got == 0) return 0;
      if (got < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "%s: read %s: %s\n", argv[0], argv[1], std::strerror(errno));
        return 1;
      }
      owed -= got;
      taken += got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
