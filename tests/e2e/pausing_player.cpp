// A player that pauses now and then, as a media player or a browser tab does: it plays SECONDS
// of a 440 Hz tone (s16 mono, 48 kHz, 40 ms of buffer) into SINK, and every PLAY_MS of wall
// time corks its stream for PAUSE_MS, so that the server stops taking its sound and its
// monitors deliver nothing meanwhile. Once the whole tone has been played (then a little
// silence, drained) it exits with status 0.
//
//   pausing_player SINK SECONDS PLAY_MS PAUSE_MS
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <thread>
#include <vector>

#include "io/env_number.h"
#include "pulse/pulse_connection.h"

namespace {

constexpr int kRate = 48000;

struct Player {
  pavrel::pulse::PulseConnection* connection = nullptr;
  long toneLeft = 0;     // frames of tone still to write
  long written = 0;      // frames written, the tone's phase
  long silenceLeft = 0;  // frames of silence after the tone
  std::vector<int16_t> buffer = std::vector<int16_t>(kRate);
};

void signal(void* user) {
  static_cast<Player*>(user)->connection->signal();
}

void write(pa_stream* stream, size_t bytes, void* user) {
  auto& player = *static_cast<Player*>(user);
  const size_t frames = std::min(bytes / 2, player.buffer.size());
  size_t count = 0;
  for (; count < frames && (player.toneLeft > 0 || player.silenceLeft > 0); ++count) {
    int16_t sample = 0;
    if (player.toneLeft > 0) {
      const double phase = 2 * std::numbers::pi * 440.0 * static_cast<double>(player.written);
      sample = static_cast<int16_t>(std::lround(16000 * std::sin(phase / kRate)));
      --player.toneLeft;
    } else {
      --player.silenceLeft;
    }
    player.buffer[count] = sample;
    ++player.written;
  }
  if (count > 0)
    pa_stream_write(stream, player.buffer.data(), count * 2, nullptr, 0, PA_SEEK_RELATIVE);
  if (player.toneLeft == 0 && player.silenceLeft == 0) player.connection->signal();
}

void operationDone(pa_stream*, int, void* user) {
  signal(user);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pausing_player SINK SECONDS PLAY_MS PAUSE_MS\n");
    return 2;
  }
  const char* sink = argv[1];
  const auto number = [](const char* text) {
    const auto parsed = pavrel::io::parseWholeDouble(text);
    return parsed && std::isfinite(*parsed) && *parsed > 0 ? *parsed : 0.0;
  };
  const double seconds = number(argv[2]);
  const auto play = std::chrono::duration<double, std::milli>(number(argv[3]));
  const auto pause = std::chrono::duration<double, std::milli>(number(argv[4]));
  if (seconds <= 0 || play.count() <= 0 || pause.count() <= 0) {
    std::fprintf(stderr,
                 "pausing_player: SECONDS, PLAY_MS and PAUSE_MS must be positive numbers\n");
    return 2;
  }
  using pavrel::pulse::PulseConnection;
  using pavrel::pulse::PulseOperation;
  PulseConnection connection({"com.pavrel.test.pausing-player", "pausing_player"},
                             "pausing-player");
  Player player{.connection = &connection,
                .toneLeft = std::lround(seconds * kRate),
                .silenceLeft = kRate / 5};
  pavrel::pulse::PulseStream stream;  // released with the lock held, before the connection
  {
    PulseConnection::Lock lock(connection);
    if (const int status = connection.connect(); status != 0) {
      std::fprintf(stderr, "pausing_player: cannot connect: %s\n", pa_strerror(-status));
      return 1;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    stream.reset(pa_stream_new(connection.context(), "pausing tone", &spec, nullptr));
    pa_stream_set_state_callback(
        stream.get(), [](pa_stream*, void* user) { signal(user); }, &player);
    pa_stream_set_write_callback(stream.get(), write, &player);
    const auto none = static_cast<uint32_t>(-1);
    const pa_buffer_attr attr{none, kRate * 2 * 40 / 1000, none, none, none};
    pa_stream_connect_playback(stream.get(), sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                               nullptr);
    if (const int status = connection.awaitStreamReady(stream.get()); status != 0) {
      std::fprintf(stderr, "pausing_player: %s\n", pa_strerror(-status));
      stream.reset();
      return 1;
    }
  }
  const auto cork = [&](int corked) {
    connection.await(PulseOperation(pa_stream_cork(stream.get(), corked, operationDone, &player)));
  };
  for (;;) {
    std::this_thread::sleep_for(play);
    {
      PulseConnection::Lock lock(connection);
      if (player.toneLeft == 0) break;
      cork(1);
    }
    std::this_thread::sleep_for(pause);
    PulseConnection::Lock lock(connection);
    cork(0);
  }
  PulseConnection::Lock lock(connection);
  while (player.silenceLeft > 0) connection.wait();
  connection.await(PulseOperation(pa_stream_drain(stream.get(), operationDone, &player)));
  stream.reset();
  return 0;
}
