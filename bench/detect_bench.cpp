// One detector snapshot against a live sound server (bench/detect starts a private one with
// 20 playing clients), next to the bare libpulse introspection calls it needs.
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>

#include "audio_process_probe.h"
#include "pulse/pulse_audio_object_model.h"
#include "snapshot.h"

namespace {

void BM_DetectorSnapshot(benchmark::State& state) {
  pavrel::pulse::PulseAudioObjectModel model({"com.pavrel.meeting-detect.bench", "DetectBench"});
  size_t processes = 0;
  for (auto _ : state) {
    const auto snapshot = pavrel::meeting_detect::takeSnapshot(model, [] { return 0.0; });
    processes = snapshot["audio"].size();
    benchmark::DoNotOptimize(snapshot.dump());
  }
  if (processes == 0) state.SkipWithError("no process uses audio: is the server there?");
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_DetectorSnapshot)->Unit(benchmark::kMicrosecond);

// The same server round trips with nothing around them: client, playback and record lists,
// server info and the default source.
struct Bare {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_context* context = nullptr;
  static void signal(void* self) { pa_threaded_mainloop_signal(static_cast<Bare*>(self)->loop, 0); }
  void await(pa_operation* op) {
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }
};

void BM_BareIntrospection(benchmark::State& state) {
  Bare bare;
  pa_threaded_mainloop_start(bare.loop);
  pa_threaded_mainloop_lock(bare.loop);
  bare.context = pa_context_new(pa_threaded_mainloop_get_api(bare.loop), "bare");
  pa_context_set_state_callback(
      bare.context, [](pa_context*, void* self) { Bare::signal(self); }, &bare);
  pa_context_connect(bare.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  while (PA_CONTEXT_IS_GOOD(pa_context_get_state(bare.context)) &&
         pa_context_get_state(bare.context) != PA_CONTEXT_READY) {
    pa_threaded_mainloop_wait(bare.loop);
  }
  if (pa_context_get_state(bare.context) != PA_CONTEXT_READY) {
    state.SkipWithError("no sound server");
  } else {
    for (auto _ : state) {
      std::string source;
      bare.await(pa_context_get_client_info_list(
          bare.context,
          [](pa_context*, const pa_client_info*, int eol, void* self) {
            if (eol) Bare::signal(self);
          },
          &bare));
      bare.await(pa_context_get_sink_input_info_list(
          bare.context,
          [](pa_context*, const pa_sink_input_info*, int eol, void* self) {
            if (eol) Bare::signal(self);
          },
          &bare));
      bare.await(pa_context_get_source_output_info_list(
          bare.context,
          [](pa_context*, const pa_source_output_info*, int eol, void* self) {
            if (eol) Bare::signal(self);
          },
          &bare));
      struct Query {
        Bare* bare;
        std::string* source;
      } query{&bare, &source};
      bare.await(pa_context_get_server_info(
          bare.context,
          [](pa_context*, const pa_server_info* info, void* q) {
            auto* answer = static_cast<Query*>(q);
            *answer->source = info && info->default_source_name ? info->default_source_name : "";
            Bare::signal(answer->bare);
          },
          &query));
      bare.await(pa_context_get_source_info_by_name(
          bare.context, source.c_str(),
          [](pa_context*, const pa_source_info*, int eol, void* self) {
            if (eol) Bare::signal(self);
          },
          &bare));
    }
  }
  pa_context_disconnect(bare.context);
  pa_context_unref(bare.context);
  pa_threaded_mainloop_unlock(bare.loop);
  pa_threaded_mainloop_stop(bare.loop);
  pa_threaded_mainloop_free(bare.loop);
}
BENCHMARK(BM_BareIntrospection)->Unit(benchmark::kMicrosecond);

}  // namespace
