#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pavrel::overlay {

// Commands read but not yet handled, in number and bytes of their lines. The reader waits
// while too many wait, so it stops reading: the pipe fills and the host's writes block,
// instead of the overlay's memory growing with whatever the host sends and nobody handles
// (the main thread is stuck writing to a host that stopped reading, say).
class CommandBacklog {
 public:
  CommandBacklog(size_t maxCommands, size_t maxBytes)
      : maxCommands_(maxCommands), maxBytes_(maxBytes) {}

  // Reader thread: waits for room for one more command of `bytes`, then counts it. A command
  // always fits when nothing waits, whatever its size.
  void admit(size_t bytes);
  // Main thread: a command counted by admit was handled.
  void release(size_t bytes);

  size_t commands() const;
  size_t bytes() const;
  // Whether the reader is waiting for room (for tests: it has stopped reading).
  bool readerWaiting() const;

 private:
  const size_t maxCommands_;
  const size_t maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t commands_ = 0;
  size_t bytes_ = 0;
  bool waiting_ = false;
};

}  // namespace pavrel::overlay
