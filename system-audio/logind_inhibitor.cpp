#include "logind_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace pavrel::system_audio {

namespace {

// The inhibitor lasts as long as its file descriptor stays open.
struct InhibitorLock {
  std::atomic<int> fd{-1};
  ~InhibitorLock() {
    if (const int held = fd.exchange(-1); held >= 0) close(held);
  }
};

int takeInhibitor(const std::string& who, const std::string& why) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                         "idle:sleep", who.c_str(), why.c_str(), "block") >= 0) {
    int received = -1;
    // The reply owns the descriptor it carries; keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &received) >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

std::shared_ptr<void> beginLogindInhibitor(const std::string& who, const std::string& why) {
  auto lock = std::make_shared<InhibitorLock>();
  std::thread([lock, who, why] {
    const int fd = takeInhibitor(who, why);
    if (fd >= 0) lock->fd = fd;
  }).detach();
  return lock;
}

}  // namespace pavrel::system_audio
