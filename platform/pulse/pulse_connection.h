#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/pcm_buffer.h"
#include "error.h"
#include "pulse/pulse_handles.h"

namespace pavrel::pulse {

// Who a connection says it is, in the properties every client shows to the server.
struct ClientIdentity {
  std::string applicationId;
  std::string applicationName;
};

struct ServerInfo {
  std::string defaultSinkName;
  std::string defaultSourceName;
};

struct DeviceInfo {
  std::string name;
  uint32_t index = 0;
  uint32_t rate = 0;
  uint8_t channels = 0;
  std::string monitorSourceName;  // sinks only
  bool running = false;
};

// Hands each fragment a record stream has ready to `fragment` as one buffer of `channels`
// interleaved channels, then drops it. A hole (data the server lost) is handed on as silence of
// its length, in buffers of zeros: lost sound still took its time. For read callbacks, on the
// mainloop thread: `readable` is the byte count the callback was given, which nothing can add to
// while it runs. (Counting it down instead of asking pa_stream_readable_size saves two calls per
// fragment, each a getpid(2) that libpulse makes to detect a fork: hundreds of system calls a
// second.) Zeros for holes, never written: as float32 and as any integer sample type.
inline constexpr size_t kHoleBlockBytes = 16384;
extern const std::array<std::byte, kHoleBlockBytes> kHoleBlock;

template <typename Fragment>
void handOnHole(size_t bytes, uint32_t channels, Fragment& fragment) {
  // Whole frames of any sample type up to 8 bytes, up to 8 channels, in each block.
  const size_t frameMultiple = 8 * std::max<uint32_t>(channels, 1);
  const size_t block = kHoleBlockBytes / frameMultiple * frameMultiple;
  while (bytes > 0) {
    const size_t size = std::min(bytes, block);
    const audio::AudioBuffer buffer{channels, static_cast<uint32_t>(size),
                                    const_cast<std::byte*>(kHoleBlock.data())};
    fragment(buffer);
    bytes -= size;
  }
}

template <typename Fragment>
void readFragments(pa_stream* stream, size_t readable, uint32_t channels, Fragment&& fragment) {
  while (readable > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    readable -= std::min(readable, bytes);
    if (data) {
      // The buffer list type is shared with writers; nothing here writes through it.
      const audio::AudioBuffer buffer{channels, static_cast<uint32_t>(bytes),
                                      const_cast<void*>(data)};
      fragment(buffer);
    } else {
      handOnHole(bytes, channels, fragment);
    }
    pa_stream_drop(stream);
  }
}

// A new, unconnected context on `api` that shows `identity` to the server; null when libpulse
// cannot make one.
PulseContext newContext(pa_mainloop_api* api, const ClientIdentity& identity);

// A platform error for a negative libpulse status: domain "PulseAudio", the status as the
// code, and `what` followed by libpulse's text for it.
Error pulseError(int status, const std::string& what);

// One connection to the sound server with its own threaded mainloop. Every call below needs
// the lock (Lock) and must not run on the mainloop thread unless it says so; callbacks run on
// the mainloop thread with the lock held. Should libpulse fail to make the mainloop, the
// connection never connects: connect() reports it and every query finds no server.
class PulseConnection {
 public:
  PulseConnection(ClientIdentity identity, const std::string& threadName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  class Lock {
   public:
    explicit Lock(PulseConnection& connection) : mainloop_(connection.mainloop_.get()) {
      if (mainloop_) pa_threaded_mainloop_lock(mainloop_);
    }
    ~Lock() {
      if (mainloop_) pa_threaded_mainloop_unlock(mainloop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

  // Connects unless a ready connection exists; 0 or the negative libpulse status. Never
  // starts a server.
  int connect();
  bool ready() const;
  pa_context* context() const { return context_.get(); }
  const ClientIdentity& identity() const { return identity_; }
  // Only once connect() has succeeded.
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(mainloop_.get()); }
  // The connection's current error as a negative status (never 0).
  int lastError() const;

  // Blocks until `operation` has completed or was cancelled, and releases it.
  void await(PulseOperation operation);
  // Blocks until `stream` (whose state callback signals) is ready: 0, or the negative status
  // of its failure.
  int awaitStreamReady(pa_stream* stream);
  // Blocks until a callback signals.
  void wait() { pa_threaded_mainloop_wait(mainloop_.get()); }
  // Wakes the thread blocked in wait(), await() or connect(); for callbacks.
  void signal() { pa_threaded_mainloop_signal(mainloop_.get(), 0); }
  bool inMainloopThread() const {
    return mainloop_ && pa_threaded_mainloop_in_thread(mainloop_.get()) != 0;
  }

  std::optional<ServerInfo> serverInfo();
  std::optional<DeviceInfo> sinkInfo(const std::string& name);
  std::optional<DeviceInfo> sourceInfo(const std::string& name);

  // Set before connect(). Called on the mainloop thread for each server event in `mask`.
  using EventHandler = std::function<void(pa_subscription_event_type_t type, uint32_t index)>;
  void setEventHandler(pa_subscription_mask_t mask, EventHandler handler);
  // Set before connect(). Called on the mainloop thread when a ready connection is lost.
  void setLostHandler(std::function<void()> handler) { lostHandler_ = std::move(handler); }

 private:
  static void onStateChange(pa_context* context, void* self);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                      void* self);
  void dropContext();

  const ClientIdentity identity_;
  PulseMainloop mainloop_;
  PulseContext context_;  // after the mainloop: released first
  bool wasReady_ = false;
  pa_subscription_mask_t eventMask_ = PA_SUBSCRIPTION_MASK_NULL;
  EventHandler eventHandler_;
  std::function<void()> lostHandler_;
};

}  // namespace pavrel::pulse
