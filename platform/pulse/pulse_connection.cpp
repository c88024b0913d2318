/*
 * Runs one libpulse context on a mainloop thread of its own and turns its asynchronous calls into
 * blocking ones. A caller holding the lock starts an operation and sleeps in wait(), which
 * releases the lock; a callback on the mainloop thread stores the answer in the caller's stack and
 * signals. State changes signal too, so a lost connection also wakes the sleeper. Handlers must be
 * set before connect(), which builds a fresh context whenever the present one is not ready.
 */
#include "pulse/pulse_connection.h"

#include "sched/realtime.h"

namespace pavrel::pulse {

const std::array<std::byte, kHoleBlockBytes> kHoleBlock{};

PulseContext newContext(pa_mainloop_api* api, const ClientIdentity& identity) {
  const PulseProplist props(pa_proplist_new());
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ID, identity.applicationId.c_str());
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, identity.applicationName.c_str());
  return PulseContext(
      pa_context_new_with_proplist(api, identity.applicationName.c_str(), props.get()));
}

// `status` is negative, while pa_strerror() takes the positive code, hence the sign change.
Error pulseError(int status, const std::string& what) {
  return Error{"PulseAudio", status, what + ": " + pa_strerror(-status)};
}

PulseConnection::PulseConnection(ClientIdentity identity, const std::string& threadName)
    : identity_(std::move(identity)), mainloop_(pa_threaded_mainloop_new()) {
  if (!mainloop_) return;  // connect() reports it
  pa_threaded_mainloop_set_name(mainloop_.get(), threadName.c_str());
  if (pa_threaded_mainloop_start(mainloop_.get()) < 0) {
    // A null mainloop is the mark of failure that Lock, connect() and inMainloopThread() test for.
    mainloop_.reset();
    return;
  }
  // Every connection carries audio; its thread takes the data from the server. Best effort:
  // without it the thread runs at ordinary priority.
  struct Promotion {
    // Sits on the constructor's stack, which is why the constructor may not return before `done`
    // is set.
    PulseConnection* self;
    bool done = false;
  } promotion{this};
  Lock lock(*this);
  // Promotion acts on the calling thread, so it has to be run by the mainloop thread itself. The
  // loop below tests `done` because a wakeup alone does not prove that the call has run.
  pa_mainloop_api_once(
      api(),
      [](pa_mainloop_api*, void* data) {
        auto* call = static_cast<Promotion*>(data);
        (void)sched::promoteCurrentThreadToRealtime();
        call->done = true;
        call->self->signal();
      },
      &promotion);
  while (!promotion.done) wait();
}

PulseConnection::~PulseConnection() {
  {
    // The inner block ends the lock before the mainloop goes: stopping it joins its thread, which
    // needs the lock to finish, and the unlock needs the mainloop to exist.
    Lock lock(*this);
    dropContext();
  }
  // Stopped before the handlers go: nothing of ours runs on its thread afterwards.
  mainloop_.reset();
}

// Blocks until the context is ready or has failed. A failed context cannot be connected again, so
// whatever is left of the last one is dropped first.
int PulseConnection::connect() {
  if (ready()) return 0;
  if (!mainloop_) return -PA_ERR_INTERNAL;
  dropContext();
  context_ = newContext(api(), identity_);
  if (!context_) return -PA_ERR_INTERNAL;
  pa_context_set_state_callback(context(), onStateChange, this);
  if (pa_context_connect(context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // Read before dropContext(): without a context lastError() could only report a terminated
    // connection, not the real cause.
    const int status = lastError();
    dropContext();
    return status;
  }
  for (;;) {
    const auto state = pa_context_get_state(context());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      const int status = lastError();
      dropContext();
      return status;
    }
    // Woken by onStateChange(). During this loop `wasReady_` is false, so a failed attempt is
    // reported by the return value and not to the lost handler.
    wait();
  }
  // A subscription belongs to its context, so every new context has to ask again.
  if (eventMask_ != PA_SUBSCRIPTION_MASK_NULL) {
    pa_context_set_subscribe_callback(context(), onEvent, this);
    await(PulseOperation(pa_context_subscribe(
        context(), eventMask_,
        [](pa_context*, int, void* self) { static_cast<PulseConnection*>(self)->signal(); },
        this)));
  }
  wasReady_ = true;
  return 0;
}

bool PulseConnection::ready() const {
  return context_ && pa_context_get_state(context()) == PA_CONTEXT_READY;
}

// libpulse's codes are positive and are negated here: 6 becomes -6. A code of 0 becomes
// -PA_ERR_UNKNOWN, so that callers who test for a nonzero status never take a failure for success.
int PulseConnection::lastError() const {
  const int error = context_ ? pa_context_errno(context()) : PA_ERR_CONNECTIONTERMINATED;
  return error > 0 ? -error : -PA_ERR_UNKNOWN;
}

// A null operation means that libpulse refused the request; the caller then finds its result still
// empty. The state is tested again after each wakeup because one signal serves every kind of wait.
// The operation's own callback must signal, or its completion goes unnoticed.
void PulseConnection::await(PulseOperation operation) {
  if (!operation) return;
  while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) wait();
}

int PulseConnection::awaitStreamReady(pa_stream* stream) {
  for (;;) {
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return 0;
    if (!PA_STREAM_IS_GOOD(state)) return lastError();
    wait();
  }
}

namespace {

// `result` stays empty when the server reports an error or the operation is cancelled, which is
// how callers learn of either.
template <typename Info>
struct Query {
  PulseConnection* connection;
  std::optional<Info> result;
};

DeviceInfo deviceInfo(const pa_sink_info& sink) {
  return {sink.name ? sink.name : "",
          sink.index,
          sink.sample_spec.rate,
          sink.sample_spec.channels,
          sink.monitor_source_name ? sink.monitor_source_name : "",
          sink.state == PA_SINK_RUNNING};
}

DeviceInfo deviceInfo(const pa_source_info& source) {
  return {source.name ? source.name : "", source.index, source.sample_spec.rate,
          source.sample_spec.channels,    "",           source.state == PA_SOURCE_RUNNING};
}

// One device arrives with `eol` 0, followed by a call with nonzero `eol` that ends the list. An
// unknown name brings only the negative ending, so no result is stored.
template <typename PaInfo>
void collectDevice(pa_context*, const PaInfo* info, int eol, void* userdata) {
  auto* query = static_cast<Query<DeviceInfo>*>(userdata);
  if (eol == 0 && info) query->result = deviceInfo(*info);
  if (eol != 0) query->connection->signal();
}

}  // namespace

std::optional<ServerInfo> PulseConnection::serverInfo() {
  if (!ready()) return std::nullopt;
  Query<ServerInfo> query{this, std::nullopt};
  await(PulseOperation(pa_context_get_server_info(
      context(),
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* q = static_cast<Query<ServerInfo>*>(userdata);
        // `info` is null on failure. Its strings belong to libpulse and last only for the
        // callback, so they are copied.
        if (info) {
          q->result = ServerInfo{info->default_sink_name ? info->default_sink_name : "",
                                 info->default_source_name ? info->default_source_name : ""};
        }
        q->connection->signal();
      },
      &query)));
  return query.result;
}

// An empty name returns at once, without asking the server.
std::optional<DeviceInfo> PulseConnection::sinkInfo(const std::string& name) {
  if (!ready() || name.empty()) return std::nullopt;
  Query<DeviceInfo> query{this, std::nullopt};
  await(PulseOperation(pa_context_get_sink_info_by_name(context(), name.c_str(),
                                                        collectDevice<pa_sink_info>, &query)));
  return query.result;
}

std::optional<DeviceInfo> PulseConnection::sourceInfo(const std::string& name) {
  if (!ready() || name.empty()) return std::nullopt;
  Query<DeviceInfo> query{this, std::nullopt};
  await(PulseOperation(pa_context_get_source_info_by_name(context(), name.c_str(),
                                                          collectDevice<pa_source_info>, &query)));
  return query.result;
}

void PulseConnection::setEventHandler(pa_subscription_mask_t mask, EventHandler handler) {
  eventMask_ = mask;
  eventHandler_ = std::move(handler);
}

// `wasReady_` is cleared before the handler is called, so one lost connection is reported once
// even if further bad states follow. The signal goes out for every change, since connect() and
// await() both depend on it.
void PulseConnection::onStateChange(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const auto state = pa_context_get_state(context);
  if (!PA_CONTEXT_IS_GOOD(state) && self->wasReady_) {
    self->wasReady_ = false;
    if (self->lostHandler_) self->lostHandler_();
  }
  self->signal();
}

void PulseConnection::onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                              void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (self->eventHandler_) self->eventHandler_(type, index);
}

// The flag is cleared first because releasing the context can itself bring a state change, which
// onStateChange() would otherwise report as a loss.
void PulseConnection::dropContext() {
  if (!context_) return;
  // Our own disconnect is not a lost connection.
  wasReady_ = false;
  context_.reset();
}

}  // namespace pavrel::pulse
