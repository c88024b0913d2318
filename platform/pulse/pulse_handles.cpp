/*
 * Releases libpulse objects for owning pointers, which call these only with a non-null pointer.
 * Contexts and streams lose their callbacks before the reference is dropped, since libpulse may
 * hold references of its own and keep the object alive past the unref.
 */
#include "pulse/pulse_handles.h"

namespace pavrel::pulse {

void StreamRelease::operator()(pa_stream* stream) const {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void OperationRelease::operator()(pa_operation* operation) const {
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
}

void ContextRelease::operator()(pa_context* context) const {
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

void MainloopRelease::operator()(pa_threaded_mainloop* mainloop) const {
  // Stopping waits for the thread to end, so nothing still runs when freed.
  pa_threaded_mainloop_stop(mainloop);
  pa_threaded_mainloop_free(mainloop);
}

}  // namespace pavrel::pulse
