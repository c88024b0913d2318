/*
 * Replays scripted timelines of inputs that play, run dry and stop, and checks whether input 0 is
 * judged to have stalled along with the others. Each case gets its own tracker, driven one cycle
 * at a time through cycle 200; the loop itself makes input 0 run dry at cycle 100, so the tables
 * list only the other events.
 */
#include "audio/input_stalls.h"

#include <gtest/gtest.h>

#include <vector>

namespace pavrel::audio {
namespace {

// Input 0 ran dry at cycle 100; asked at cycle 200 (back from it), did it stall with the others?
TEST(InputStalls, AStallIsEveryInputThatPlayedRunningDryTogether) {
  // Running dry goes to ranDry(), while kStops goes to setPlaying(id, false): a closed input is
  // not one that ran dry.
  enum class Does { kPlays, kRunsDry, kStops };
  struct Event {
    uint64_t cycle;
    int input;
    Does does;
  };
  struct Case {
    const char* name;
    int inputs;
    std::vector<Event> events;
    bool stalled;
  };
  // The cases bracket how close counts as together: running dry at 108, 8 cycles after input 0,
  // does, while 130, 30 cycles after, does not. A limit moved between those two would still pass.
  const Case cases[] = {
      {"alone: nothing to tell a stall by", 1, {{10, 0, Does::kPlays}}, false},
      {"two in one cycle",
       2,
       {{10, 0, Does::kPlays}, {10, 1, Does::kPlays}, {100, 1, Does::kRunsDry}},
       true},
      {"the other a few cycles later, and playing again already",
       2,
       {{10, 0, Does::kPlays},
        {10, 1, Does::kPlays},
        {108, 1, Does::kRunsDry},
        {150, 1, Does::kPlays}},
       true},
      {"the other played on: a pause of its own",
       2,
       {{10, 0, Does::kPlays}, {10, 1, Does::kPlays}},
       false},
      {"the other ran dry a while later",
       2,
       {{10, 0, Does::kPlays}, {10, 1, Does::kPlays}, {130, 1, Does::kRunsDry}},
       false},
      {"one paused long before says nothing; a third ran dry with it",
       3,
       {{10, 0, Does::kPlays},
        {10, 1, Does::kPlays},
        {10, 2, Does::kPlays},
        {50, 1, Does::kRunsDry},
        {101, 2, Does::kRunsDry}},
       true},
      {"only ones paused before, or closed",
       3,
       {{10, 0, Does::kPlays},
        {10, 1, Does::kPlays},
        {10, 2, Does::kPlays},
        {50, 1, Does::kRunsDry},
        {60, 2, Does::kStops}},
       false},
      {"the other paused, then played on through it",
       2,
       {{10, 0, Does::kPlays},
        {10, 1, Does::kPlays},
        {50, 1, Does::kRunsDry},
        {70, 1, Does::kPlays}},
       false},
      {"a stream that began since says nothing",
       2,
       {{10, 0, Does::kPlays}, {150, 1, Does::kPlays}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputStalls stalls;
    std::vector<InputStalls::Id> ids;
    for (int i = 0; i < c.inputs; ++i) ids.push_back(stalls.add());
    auto event = c.events.begin();
    for (uint64_t cycle = 1; cycle <= 200; ++cycle) {
      stalls.cycleFellDue();
      if (cycle == 100) stalls.ranDry(ids[0]);
      // Events must be in ascending cycle order, from 1 to 200: the iterator waits at the first
      // one not yet due, so one out of order would hold back itself and all after it.
      for (; event != c.events.end() && event->cycle == cycle; ++event) {
        const InputStalls::Id id = ids[static_cast<size_t>(event->input)];
        if (event->does == Does::kRunsDry) {
          stalls.ranDry(id);
        } else {
          stalls.setPlaying(id, event->does == Does::kPlays);
        }
      }
    }
    EXPECT_EQ(stalls.stalledTogether(ids[0]), c.stalled);
  }
  // An input that never ran dry, or is unknown, did not stall.
  InputStalls stalls;
  // Playing but never dry, so the false below comes from the missing dry run.
  const InputStalls::Id id = stalls.add();
  stalls.setPlaying(id, true);
  EXPECT_FALSE(stalls.stalledTogether(id));
  EXPECT_FALSE(stalls.stalledTogether(id + 1));
}

}  // namespace
}  // namespace pavrel::audio
