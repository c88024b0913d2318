#include "logind_inhibitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bus/sd_bus_handles.h"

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
  bus::Bus bus;
  if (sd_bus_open_system(bus::outPointer(bus)) < 0) return -1;
  bus::BusError error;
  bus::Message reply;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", error.get(),
                         bus::outPointer(reply), "ssss", "idle:sleep", who.c_str(), why.c_str(),
                         "block") < 0) {
    return -1;
  }
  int received = -1;
  // The reply owns the descriptor it carries; keep a copy of our own.
  if (sd_bus_message_read(reply.get(), "h", &received) < 0) return -1;
  return fcntl(received, F_DUPFD_CLOEXEC, 3);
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
