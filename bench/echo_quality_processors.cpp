/*
 * Runs whole far and near signals through one canceller and returns the cleaned near signal with
 * the CPU time spent. Each run builds a fresh canceller, so no adaptation carries over from an
 * earlier one, and the clock starts only after that setup. The WebRTC half is compiled in by a
 * build flag; otherwise stubs take its place and haveWebRtc tells the caller not to count on a
 * result.
 */
#include "echo_quality_processors.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#include "echo_canceller.h"

#ifdef PAVREL_HAVE_WEBRTC
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#endif

namespace pavrel::bench {

namespace {

double threadCpuSeconds() {
  // This clock counts the calling thread only: waiting is left out, and so is work done on other
  // threads.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

Processed runEchoCanceller(const Pcm& far, const Pcm& near, int rate,
                           const std::string& delaySetting) {
  // The delay setting is in the environment only while the constructor runs, so it has to be
  // picked up there. The two alignment variables are cleared first so that values from the
  // caller's shell cannot change the result.
  setenv("PAVREL_AEC_DELAY", delaySetting.c_str(), 1);
  unsetenv("PAVREL_AEC_ALIGN");
  unsetenv("PAVREL_AEC_ALIGN_THRESH");
  system_audio::EchoCanceller canceller(rate, 2048, true);
  unsetenv("PAVREL_AEC_DELAY");
  Processed result;
  const double start = threadCpuSeconds();
  result.out = canceller.processSync(far, near);
  result.cpuSeconds = threadCpuSeconds() - start;
  return result;
}

#ifdef PAVREL_HAVE_WEBRTC

bool haveWebRtc() {
  return true;
}

Processed runWebRtc(const Pcm& far, const Pcm& near, int rate) {
  webrtc::Config config;
  // The config takes ownership of the option objects.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->Enable(true);
  const auto frame = static_cast<size_t>(rate / 100);
  auto farFrame = std::make_unique<webrtc::AudioFrame>();
  auto nearFrame = std::make_unique<webrtc::AudioFrame>();
  for (auto* f : {farFrame.get(), nearFrame.get()}) {
    f->sample_rate_hz_ = rate;
    f->num_channels_ = 1;
    f->samples_per_channel_ = frame;
  }
  Processed result;
  // Only whole frames are kept: at 16000 Hz a frame is 160 samples, so 1000 far samples give 960
  // out. If near is shorter, the rest stays zero.
  result.out.assign(far.size() / frame * frame, 0);
  const double start = threadCpuSeconds();
  for (size_t at = 0; at + frame <= far.size() && at + frame <= near.size(); at += frame) {
    std::copy_n(far.data() + at, frame, farFrame->data_);
    std::copy_n(near.data() + at, frame, nearFrame->data_);
    // The far frame goes in before the near frame that may hold its echo. The stream delay must be
    // set again before every ProcessStream call, which then cleans nearFrame in place.
    apm->ProcessReverseStream(farFrame.get());
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(nearFrame.get());
    std::copy_n(nearFrame->data_, frame, result.out.data() + at);
  }
  result.cpuSeconds = threadCpuSeconds() - start;
  return result;
}

#else

bool haveWebRtc() {
  return false;
}

Processed runWebRtc(const Pcm&, const Pcm&, int) {
  return {};
}

#endif

}  // namespace pavrel::bench
