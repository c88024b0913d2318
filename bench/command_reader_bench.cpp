// The recording overlay's command reader against a hostile host: one line of N bytes followed
// by a state line, through a real pipe, until both are read. Lines within the limit are
// parsed and handed over; longer ones are skipped as they arrive. Either way the time should
// grow linearly with N (the fitted complexity), where it used to grow with N squared.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "command_reader.h"

namespace {

using pavrel::overlay::Json;

void readLongLineThenState(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  const std::string input = "{\"locale\":\"" + std::string(bytes, 'x') +
                            "\"}\n{\"command\":\"state\",\"status\":\"recording\"}\n";
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    std::thread writer([&] {
      for (size_t done = 0; done < input.size();) {
        const ssize_t wrote = write(fds[1], input.data() + done, input.size() - done);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
      }
      close(fds[1]);
    });
    int commands = 0;
    pavrel::overlay::readCommands(
        fds[0], pavrel::overlay::kMaxCommandLineBytes, [&](Json, size_t) { ++commands; }, [] {});
    writer.join();
    close(fds[0]);
    if (commands != (bytes <= pavrel::overlay::kMaxCommandLineBytes - 14 ? 2 : 1)) {
      state.SkipWithError("unexpected commands");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.SetComplexityN(state.range(0));
}
void BM_ParsedLine(benchmark::State& state) {
  readLongLineThenState(state);
}
void BM_SkippedLine(benchmark::State& state) {
  readLongLineThenState(state);
}

BENCHMARK(BM_ParsedLine)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1000 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_SkippedLine)
    ->RangeMultiplier(4)
    ->Range(2 << 20, 128 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
