// One detector snapshot against a live sound server (bench/detect starts a private one with
// 20 playing clients, 5 of them sandboxed), next to the bare libpulse introspection calls it
// needs; and the resolution of every client's pid as the first snapshot that sees them does it.
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>

#include <algorithm>

#include "audio/client_pid_resolution.h"
#include "audio/system_process_view.h"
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

// A bare libpulse connection, locked for the benchmark's whole run.
struct Bare {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_context* context = nullptr;

  Bare() {
    pa_threaded_mainloop_start(loop);
    pa_threaded_mainloop_lock(loop);
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "bare");
    pa_context_set_state_callback(
        context, [](pa_context*, void* self) { signal(self); }, this);
    pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !ready()) {
      pa_threaded_mainloop_wait(loop);
    }
  }
  ~Bare() {
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
  bool ready() const { return pa_context_get_state(context) == PA_CONTEXT_READY; }
  static void signal(void* self) { pa_threaded_mainloop_signal(static_cast<Bare*>(self)->loop, 0); }
  void await(pa_operation* op) {
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }
};

// The same server round trips with nothing around them: client, playback and record lists,
// server info and the default source.
void BM_BareIntrospection(benchmark::State& state) {
  Bare bare;
  if (!bare.ready()) return state.SkipWithError("no sound server");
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
BENCHMARK(BM_BareIntrospection)->Unit(benchmark::kMicrosecond);

std::string property(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? value : "";
}

// Every client's claim checked afresh against /proc, as for clients never seen before (a
// snapshot keeps each answer while its client stays): the worst a snapshot adds to the calls.
void BM_ResolveNewClients(benchmark::State& state) {
  std::vector<pavrel::audio::ServerClient> clients;
  {
    Bare bare;
    struct Query {
      Bare* bare;
      std::vector<pavrel::audio::ServerClient>* clients;
    } query{&bare, &clients};
    if (bare.ready()) {
      bare.await(pa_context_get_client_info_list(
          bare.context,
          [](pa_context*, const pa_client_info* info, int eol, void* q) {
            auto* answer = static_cast<Query*>(q);
            if (eol) return Bare::signal(answer->bare);
            answer->clients->push_back(
                {info->index, property(info->proplist, PA_PROP_APPLICATION_ID),
                 property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                 property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                 property(info->proplist, "pipewire.access.portal.app_id")});
          },
          &query));
    }
  }
  if (clients.empty()) return state.SkipWithError("no clients: is the server there?");

  pavrel::audio::SystemProcessView view;
  size_t proven = 0;
  for (auto _ : state) {
    const auto resolved = pavrel::audio::resolveClients(clients, PA_INVALID_INDEX, view, {});
    proven = static_cast<size_t>(
        std::count_if(resolved.begin(), resolved.end(), [](const auto& c) { return c.pid; }));
    benchmark::DoNotOptimize(resolved.data());
  }
  state.counters["clients"] = static_cast<double>(clients.size());
  state.counters["proven"] = static_cast<double>(proven);
}
BENCHMARK(BM_ResolveNewClients)->Unit(benchmark::kMicrosecond);

}  // namespace
