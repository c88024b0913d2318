#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace pavrel::audio {

// When each input read onto one output clock last ran dry, so that an input back from running
// dry can tell a stall (its server or the whole machine held up: every stream stops at once, the
// microphone's too) from its own player pausing. What a stream delivers after a stall is sound
// held up while its time went out as silence, and may come in pieces over a second or so; after
// a pause it is the player's new sound, which PipeWire's pulse server hands over 50 ms at once as
// well. One stream's deliveries cannot tell the two apart; the other streams can. Thread-safe;
// the clock's cycles are counted on its own thread.
class InputStalls {
 public:
  using Id = uint64_t;
  // Inputs that ran dry this many cycles apart or less ran dry together: a stalled server's
  // streams run dry as far apart as what they held, a cycle, a burst and a margin (up to nine
  // cycles between two streams, within two in PipeWire's traced stalls).
  static constexpr uint64_t kTogetherCycles = 10;

  Id add();
  void remove(Id id);
  // The clock's next cycle fell due: before any input reads it.
  void cycleFellDue();
  // The input ran dry in this cycle (it played until then).
  void ranDry(Id id);
  // It plays from this cycle on, or no longer does, without having run dry (it primes again of
  // its own accord, or is closing).
  void setPlaying(Id id, bool playing);
  // Whether input `id`, back from running dry, ran dry together with every other input that
  // played at the time, and there was at least one.
  bool stalledTogether(Id id);

 private:
  struct Entry {
    Id id;
    bool playing = false;
    uint64_t playingFrom = 0;
    std::optional<uint64_t> dryAt;  // the cycle it last ran dry in
  };
  Entry* find(Id id);

  std::mutex mutex_;
  std::vector<Entry> entries_;
  Id next_ = 1;
  uint64_t cycle_ = 0;
};

}  // namespace pavrel::audio
