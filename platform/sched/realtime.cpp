/*
 * Gives the calling thread round-robin real-time scheduling, first by asking the kernel and, only
 * when that is refused with EPERM, through RealtimeKit on the system bus. The second way first
 * lowers the process's real-time run limit, which the direct way leaves alone. Each step returns a
 * Status, and the first failure that has no fallback goes back to the caller.
 */
#include "sched/realtime.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bus/sd_bus_handles.h"

namespace pavrel::sched {

namespace {

// Below the sound servers' own threads (PulseAudio 5, PipeWire higher), above everything in
// the ordinary class.
constexpr int kPriority = 3;
// RealtimeKit only serves a process whose real-time threads are bounded in how long they may
// run without sleeping. Ours run for microseconds per 10 ms cycle.
constexpr rlim_t kRealtimeBudgetUs = 200000;

// Serves as both the bus name and the interface name in the calls below.
constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

// Takes a positive errno value; sd-bus returns negative ones, so callers negate those first.
Error systemError(int status, const char* what) {
  return Error{"POSIX", status, std::string(what) + ": " + std::strerror(status)};
}

Status setScheduler(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // On Linux a pid of 0 means the calling thread, not the whole process.
  if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
    return systemError(errno, "sched_setscheduler");
  }
  return {};
}

Status boundRealtimeBudget() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return systemError(errno, "getrlimit");
  // A hard limit that is already tight enough stays: 100000 is kept, while 500000 or no limit
  // becomes 200000. Lowering the hard limit affects the whole process, and an unprivileged one
  // cannot raise it again.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= kRealtimeBudgetUs) return {};
  limit.rlim_cur = limit.rlim_max = kRealtimeBudgetUs;
  if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return systemError(errno, "setrlimit");
  return {};
}

Status askRealtimeKit() {
  bus::Bus bus;
  if (const int status = sd_bus_open_system(bus::outPointer(bus)); status < 0) {
    return systemError(-status, "system bus");
  }
  int32_t maxPriority = kPriority;
  if (bus::BusError error;
      sd_bus_get_property_trivial(bus.get(), kRtkitName, kRtkitPath, kRtkitName,
                                  "MaxRealtimePriority", error.get(), 'i', &maxPriority) < 0) {
    return Error{"RealtimeKit", error.errnoValue(),
                 std::string("RealtimeKit: ") + (error.message() ? error.message() : "no answer")};
  }
  // Must come before the request, which RealtimeKit refuses to a process without this limit.
  if (Status bounded = boundRealtimeBudget(); !bounded.ok()) return bounded;
  // Asks for no more than RealtimeKit grants: a maximum of 20 gives 3, a maximum of 2 gives 2.
  const auto priority = static_cast<uint32_t>(std::clamp(maxPriority, 1, kPriority));
  bus::BusError error;
  // The signature "tu" reads a 64-bit thread id and a 32-bit priority from the variable arguments,
  // so both must have exactly these widths.
  const int status =
      sd_bus_call_method(bus.get(), kRtkitName, kRtkitPath, kRtkitName, "MakeThreadRealtime",
                         error.get(), nullptr, "tu", static_cast<uint64_t>(gettid()), priority);
  if (status < 0) {
    return Error{"RealtimeKit", -status,
                 std::string("RealtimeKit: ") + (error.message() ? error.message() : "refused")};
  }
  return {};
}

}  // namespace

Status promoteCurrentThreadToRealtime() {
  const Status direct = setScheduler(kPriority);
  if (direct.ok()) return direct;
  if (direct.error().code != EPERM) return direct;
  return askRealtimeKit();
}

}  // namespace pavrel::sched
