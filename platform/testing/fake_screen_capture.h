/*
 * Stands in for the platform's screen capture in tests: it logs the calls made to it, returns
 * scripted errors, and lets the test play the platform's part. Code under test gets a stream from
 * makeStream, wrapped so that the shared FakeCaptureStream behind it also stays in `streams`. That
 * stream sends its own calls back through its owner's call(), which adds the name to the log and
 * picks the next scripted error. The test then pushes buffers and stop notices into the stream,
 * which hands them to the registered output and delegate.
 */
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/screen_capture.h"

namespace pavrel::testing {

class FakeScreenCapture;

// A stream of FakeScreenCapture: logs its calls there and lets the test deliver sample buffers
// and stop notices as the platform would.
class FakeCaptureStream : public audio::CaptureStream {
 public:
  FakeCaptureStream(FakeScreenCapture& owner, audio::ContentFilter madeFilter,
                    audio::StreamConfiguration madeConfiguration,
                    std::shared_ptr<audio::StreamDelegate> madeDelegate)
      : filter(std::move(madeFilter)),
        configuration(madeConfiguration),
        delegate(std::move(madeDelegate)),
        owner_(owner) {}

  const audio::ContentFilter filter;
  const audio::StreamConfiguration configuration;
  std::shared_ptr<audio::StreamDelegate> delegate;
  std::shared_ptr<audio::StreamOutput> output;
  audio::StreamOutputType outputType = audio::StreamOutputType::Screen;
  std::string queueLabel;
  std::atomic<bool> running = false;  // stop notices come on other threads

  Status addStreamOutput(std::shared_ptr<audio::StreamOutput> added, audio::StreamOutputType type,
                         const std::string& label) override;
  Status startCapture() override;
  Status stopCapture() override;

  // Runs on the caller's thread and does not look at `running`, so a test can also deliver before
  // a start or after a stop. Until an output is registered the buffer is dropped.
  void deliver(const audio::SampleBuffer& buffer,
               audio::StreamOutputType type = audio::StreamOutputType::Audio) {
    if (output) output->didOutputSampleBuffer(buffer, type);
  }
  void stopWithError(const std::string& description) {
    // Cleared before the delegate runs, so a delegate that looks at the stream already finds it
    // stopped.
    running = false;
    if (delegate) delegate->didStopWithError(Error{"FakeScreenCapture", -1, description});
  }

 private:
  // Held by reference, so the FakeScreenCapture must outlive any use of the stream that logs a
  // call.
  FakeScreenCapture& owner_;
};

// Screen capture whose calls fail as scripted, in order, and are logged by name. Streams it
// made stay reachable through `streams`.
class FakeScreenCapture : public audio::ScreenCapture {
 public:
  std::vector<std::string> calls;
  // Call name → errors it returns, one per call, before it succeeds again.
  std::map<std::string, std::deque<Error>> failures;
  audio::ShareableContent content{{{1, "speakers"}, {2, "headphones"}}};
  std::vector<std::shared_ptr<FakeCaptureStream>> streams;

  Status shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                          audio::ShareableContent* found) override {
    // Noted before the scripted failure is taken, so a failed call shows its arguments too;
    // `found` is left untouched then.
    lastExcludeDesktopWindows = excludeDesktopWindows;
    lastOnScreenWindowsOnly = onScreenWindowsOnly;
    if (Status status = call("shareableContent"); !status.ok()) return status;
    *found = content;
    return Status::success();
  }

  std::unique_ptr<audio::CaptureStream> makeStream(
      const audio::ContentFilter& filter, const audio::StreamConfiguration& configuration,
      std::shared_ptr<audio::StreamDelegate> delegate) override {
    (void)call("makeStream");
    auto stream = std::make_shared<FakeCaptureStream>(*this, filter, configuration, delegate);
    // Taken after call() has released it, because call() locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    streams.push_back(stream);
    // The source owns what it is given; the test keeps a second handle through `streams`.
    return std::unique_ptr<audio::CaptureStream>(new Handle(stream));
  }

  // With two errors queued under startCapture, the first two calls return them in order and the
  // third succeeds. A name without a script gets an empty queue from the map lookup and succeeds.
  Status call(const std::string& name) {
    std::lock_guard lock(mutex_);
    calls.push_back(name);
    auto& queued = failures[name];
    if (queued.empty()) return Status::success();
    Error error = queued.front();
    queued.pop_front();
    return error;
  }

  std::vector<std::string> callLog() const {
    std::lock_guard lock(mutex_);
    return calls;
  }

  bool lastExcludeDesktopWindows = true;
  bool lastOnScreenWindowsOnly = false;

 private:
  // Forwards to a shared stream, so the test's handle outlives the source's.
  class Handle : public audio::CaptureStream {
   public:
    explicit Handle(std::shared_ptr<FakeCaptureStream> stream) : stream_(std::move(stream)) {}
    Status addStreamOutput(std::shared_ptr<audio::StreamOutput> output,
                           audio::StreamOutputType type, const std::string& label) override {
      return stream_->addStreamOutput(std::move(output), type, label);
    }
    Status startCapture() override { return stream_->startCapture(); }
    Status stopCapture() override { return stream_->stopCapture(); }

   private:
    std::shared_ptr<FakeCaptureStream> stream_;
  };

  mutable std::mutex mutex_;
};

inline Status FakeCaptureStream::addStreamOutput(std::shared_ptr<audio::StreamOutput> added,
                                                 audio::StreamOutputType type,
                                                 const std::string& label) {
  // A scripted failure leaves the earlier output, type and label in place.
  if (Status status = owner_.call("addStreamOutput"); !status.ok()) return status;
  output = std::move(added);
  outputType = type;
  queueLabel = label;
  return Status::success();
}

inline Status FakeCaptureStream::startCapture() {
  if (Status status = owner_.call("startCapture"); !status.ok()) return status;
  running = true;
  return Status::success();
}

inline Status FakeCaptureStream::stopCapture() {
  // Cleared even when the scripted stop fails.
  running = false;
  return owner_.call("stopCapture");
}

}  // namespace pavrel::testing
