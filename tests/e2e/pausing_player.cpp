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

namespace {

constexpr int kRate = 48000;

struct Player {
  pa_threaded_mainloop* loop = nullptr;
  long toneLeft = 0;     // frames of tone still to write
  long written = 0;      // frames written, the tone's phase
  long silenceLeft = 0;  // frames of silence after the tone
  std::vector<int16_t> buffer = std::vector<int16_t>(kRate);
};

void signalLoop(void* user) {
  pa_threaded_mainloop_signal(static_cast<Player*>(user)->loop, 0);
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
  if (player.toneLeft == 0 && player.silenceLeft == 0) pa_threaded_mainloop_signal(player.loop, 0);
}

void operationDone(pa_stream*, int, void* user) {
  signalLoop(user);
}

// Runs `operation` to its end; the loop's lock is held.
bool await(Player& player, pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    pa_threaded_mainloop_wait(player.loop);
  }
  pa_operation_unref(operation);
  return true;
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
  Player player;
  player.toneLeft = std::lround(seconds * kRate);
  player.silenceLeft = kRate / 5;
  player.loop = pa_threaded_mainloop_new();
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(player.loop), "pausing_player");
  pa_context_set_state_callback(
      context, [](pa_context*, void* user) { signalLoop(user); }, &player);
  pa_threaded_mainloop_lock(player.loop);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(player.loop) < 0) {
    std::fprintf(stderr, "pausing_player: cannot connect\n");
    return 1;
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      std::fprintf(stderr, "pausing_player: %s\n", pa_strerror(pa_context_errno(context)));
      return 1;
    }
    pa_threaded_mainloop_wait(player.loop);
  }
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  pa_stream* stream = pa_stream_new(context, "pausing tone", &spec, nullptr);
  pa_stream_set_state_callback(
      stream, [](pa_stream*, void* user) { signalLoop(user); }, &player);
  pa_stream_set_write_callback(stream, write, &player);
  const auto none = static_cast<uint32_t>(-1);
  const pa_buffer_attr attr{none, kRate * 2 * 40 / 1000, none, none, none};
  pa_stream_connect_playback(stream, sink, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      std::fprintf(stderr, "pausing_player: %s\n", pa_strerror(pa_context_errno(context)));
      return 1;
    }
    pa_threaded_mainloop_wait(player.loop);
  }
  while (player.toneLeft > 0) {
    pa_threaded_mainloop_unlock(player.loop);
    std::this_thread::sleep_for(play);
    pa_threaded_mainloop_lock(player.loop);
    if (player.toneLeft == 0) break;
    if (!await(player, pa_stream_cork(stream, 1, operationDone, &player))) return 1;
    pa_threaded_mainloop_unlock(player.loop);
    std::this_thread::sleep_for(pause);
    pa_threaded_mainloop_lock(player.loop);
    if (!await(player, pa_stream_cork(stream, 0, operationDone, &player))) return 1;
  }
  while (player.silenceLeft > 0) pa_threaded_mainloop_wait(player.loop);
  if (!await(player, pa_stream_drain(stream, operationDone, &player))) return 1;
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_threaded_mainloop_unlock(player.loop);
  pa_threaded_mainloop_stop(player.loop);
  pa_threaded_mainloop_free(player.loop);
  return 0;
}
