#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_engine.h"

namespace pavrel::testing {

// An audio engine whose start() results are scripted call by call (success once the script
// runs out) and whose calls are logged by name. Thread-safe, since a source may restart it
// from a worker.
class FakeAudioEngine : public audio::AudioEngine, public audio::AudioInputNode {
 public:
  audio::AudioFormat inputFormat{audio::CommonFormat::Float32, 48000, 1, true};

  void scriptStarts(std::deque<Status> results) {
    std::lock_guard lock(mutex_);
    startResults_ = std::move(results);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t observerCount() {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }
  // Delivers one buffer through the installed tap, as the capture thread would (and, like it,
  // without allocating). A stopped engine's tap gets silence from the clock instead: deliver
  // that with `evenIfStopped`.
  void deliver(const audio::PcmBuffer& buffer, audio::AudioTimeStamp when = {},
               bool evenIfStopped = false) {
    std::shared_ptr<const audio::TapBlock> tap;
    {
      std::lock_guard lock(mutex_);
      if (!running_ && !evenIfStopped) return;
      tap = tap_;
    }
    if (tap && *tap) (*tap)(buffer, when);
  }
  // Stops the engine and tells the observers, as a device change does.
  void postConfigurationChange() {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      for (auto& [token, handler] : observers_) handlers.push_back(handler);
    }
    for (auto& handler : handlers) handler();
  }

  audio::AudioInputNode& inputNode() override { return *this; }
  audio::AudioFormat inputFormatForBus(int) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("inputFormat");
    return inputFormat;
  }
  void installTapOnBus(int, uint32_t bufferSize, const audio::AudioFormat&,
                       audio::TapBlock block) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("installTap " + std::to_string(bufferSize));
    tap_ = std::make_shared<const audio::TapBlock>(std::move(block));
  }
  void removeTapOnBus(int) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("removeTap");
    tap_ = nullptr;
  }
  void prepare() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("prepare");
  }
  // Runs at the start of every start(), outside the engine's lock: lets a test act while a
  // start is under way.
  std::function<void()> duringStart;

  Status start() override {
    if (duringStart) duringStart();
    std::lock_guard lock(mutex_);
    calls_.push_back("start");
    Status result;
    if (!startResults_.empty()) {
      result = startResults_.front();
      startResults_.pop_front();
    }
    running_ = result.ok();
    return result;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    running_ = false;
  }
  bool isRunning() override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  ObserverToken addConfigurationChangeObserver(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    observers_[next_] = std::move(handler);
    return next_++;
  }
  void removeConfigurationChangeObserver(ObserverToken token) override {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<Status> startResults_;
  std::shared_ptr<const audio::TapBlock> tap_;
  bool running_ = false;
  std::map<ObserverToken, std::function<void()>> observers_;
  ObserverToken next_ = 1;
};

}  // namespace pavrel::testing
