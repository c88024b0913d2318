/*
 * Keeps a count and a byte total under one mutex: admit blocks the reader until both leave room,
 * and release lowers them and wakes it.
 */
#include "command_backlog.h"

namespace pavrel::overlay {

void CommandBacklog::admit(size_t bytes) {
  std::unique_lock lock(mutex_);
  waiting_ = true;
  room_.wait(lock, [&] {
    // With a limit of 100 bytes and 60 held, 50 more wait while 40 enter.
    return commands_ == 0 || (commands_ < maxCommands_ && bytes_ + bytes <= maxBytes_);
  });
  waiting_ = false;
  ++commands_;
  bytes_ += bytes;
}

void CommandBacklog::release(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    --commands_;
    bytes_ -= bytes;
  }
  room_.notify_one();
}

size_t CommandBacklog::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

size_t CommandBacklog::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool CommandBacklog::readerWaiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace pavrel::overlay
