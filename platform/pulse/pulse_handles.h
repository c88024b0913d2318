#pragma once

#include <pulse/pulseaudio.h>

#include <memory>

namespace pavrel::pulse {

// Owning forms of the libpulse objects we hold. Like the objects themselves they are made,
// reset and destroyed only on the mainloop thread or with the threaded mainloop locked.

// A stream: on release its callbacks are cleared first, so none of them runs afterwards, then
// it is disconnected and unreferenced.
struct StreamRelease {
  void operator()(pa_stream* stream) const;
};
using PulseStream = std::unique_ptr<pa_stream, StreamRelease>;

// An operation: on release it is cancelled when still running (its callback never runs
// again), then unreferenced. Releasing it from inside its own callback is safe: libpulse
// keeps its own reference until the callback has returned.
struct OperationRelease {
  void operator()(pa_operation* operation) const;
};
using PulseOperation = std::unique_ptr<pa_operation, OperationRelease>;

// A context: on release its state and event callbacks are cleared, then it is disconnected
// (which cancels every operation still running on it) and unreferenced.
struct ContextRelease {
  void operator()(pa_context* context) const;
};
using PulseContext = std::unique_ptr<pa_context, ContextRelease>;

// A threaded mainloop: on release its thread is stopped and it is freed. Never from its own
// thread.
struct MainloopRelease {
  void operator()(pa_threaded_mainloop* mainloop) const;
};
using PulseMainloop = std::unique_ptr<pa_threaded_mainloop, MainloopRelease>;

struct ProplistRelease {
  void operator()(pa_proplist* props) const { pa_proplist_free(props); }
};
using PulseProplist = std::unique_ptr<pa_proplist, ProplistRelease>;

}  // namespace pavrel::pulse
