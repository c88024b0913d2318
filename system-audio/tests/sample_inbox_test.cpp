#include "sample_inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "dispatch/serial_queue.h"

namespace pavrel::system_audio {
namespace {

constexpr int64_t kFrame = 160;
constexpr int64_t kStarve = 1000;

// A stage like the canceller: pairs whole frames of its two sides, and hands a side on alone
// once it holds more than `starve` while the other is empty.
struct PairingStage {
  int64_t starve = kStarve;
  SampleFifo sides[2];
  int64_t paired = 0;
  int64_t alone = 0;

  void afterEach() {
    while (sides[0].size() >= kFrame && sides[1].size() >= kFrame) {
      sides[0].drop(kFrame);
      sides[1].drop(kFrame);
      paired += kFrame;
    }
    for (int side : {0, 1}) {
      if (sides[1 - side].empty() && static_cast<int64_t>(sides[side].size()) > starve) {
        alone += static_cast<int64_t>(sides[side].size());
        sides[side].clear();
      }
    }
  }
  void drain(SampleInbox& inbox) {
    SampleFifo* const fifos[] = {&sides[0], &sides[1]};
    inbox.drain(fifos, [this] { afterEach(); });
  }
};

// Room for far more than either test pushes, so nothing is dropped.
SampleInbox makeInbox(int64_t starve) {
  return SampleInbox("test", 48000, 0, {.bothReach = kFrame, .eitherBeyond = starve});
}

TEST(SampleInbox, AsksForAPullOnlyWhenTheStageCanGetOn) {
  struct Step {
    int side;  // -1: the queue runs the pull it was asked for
    int64_t samples;
    bool asks;
  };
  const std::vector<Step> steps = {
      {0, 160, false},   // far alone: nothing to pair
      {0, 160, false},   //
      {1, 100, false},   // near short of a frame
      {1, 100, true},    // a frame on both sides
      {1, 50, false},    // a pull is already waiting
      {-1, 0, false},    // pairs one frame: far 160, near 90 left
      {1, 50, false},    // near 140
      {1, 20, true},     // near 160
      {-1, 0, false},    // far 0, near 0
      {0, 1000, false},  // at the starvation limit, not beyond it
      {0, 1, true},      // beyond it: handed on alone
      {-1, 0, false},    //
      {0, 0, false},     // an empty chunk changes nothing
  };
  SampleInbox inbox = makeInbox(kStarve);
  PairingStage stage;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    if (step.side < 0) {
      stage.drain(inbox);
      continue;
    }
    const std::vector<int16_t> chunk(static_cast<size_t>(step.samples), 1);
    EXPECT_EQ(inbox.push(static_cast<uint8_t>(step.side), chunk), step.asks);
  }
  EXPECT_EQ(stage.paired, 2 * kFrame);
  EXPECT_EQ(stage.alone, 1001);
}

// Two producers race the queue's pulls; every pull comes only from the inbox asking for it.
// Each side ends on a whole number of frames, so all of it must be paired in the end: a
// producer that judged by a stale state and asked for nothing must not leave its frame behind.
TEST(SampleInbox, NoChunkIsLeftBehindWhenProducersRaceTheQueue) {
  // No side is ever handed on alone here, however far one producer runs ahead.
  SampleInbox inbox = makeInbox(INT64_MAX);
  PairingStage stage;
  stage.starve = INT64_MAX;
  dispatch::SerialQueue queue("test.inbox");
  constexpr int64_t kTotal = 200 * kFrame;
  auto produce = [&](uint8_t side, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<int16_t> chunk(400, 1);
    for (int64_t sent = 0; sent < kTotal;) {
      const auto n = std::min<int64_t>(kTotal - sent, 1 + random() % 400);
      if (inbox.push(side, {chunk.data(), static_cast<size_t>(n)})) {
        queue.async([&] { stage.drain(inbox); });
      }
      sent += n;
      if (random() % 8 == 0) std::this_thread::yield();
    }
  };
  for (unsigned round = 0; round < 20; ++round) {
    std::thread far(produce, 0, round);
    std::thread near(produce, 1, round + 1000);
    far.join();
    near.join();
    // Liveness, not timing: the last pull must come by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int64_t paired = 0;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      queue.sync([&] { paired = stage.paired; });
    } while (paired < (round + 1) * kTotal && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(paired, (round + 1) * kTotal) << "round " << round;
    queue.sync([&] { EXPECT_EQ(stage.alone, 0); });
  }
}

}  // namespace
}  // namespace pavrel::system_audio
