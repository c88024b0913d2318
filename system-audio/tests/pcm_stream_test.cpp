/*
 * Checks the raw PCM side of the program: which output rate the environment selects and which
 * rates are refused, how samples become bytes on a descriptor, and which buffers can be viewed as
 * 16-bit samples. The rate tests set the variable before each call, since the functions take no
 * argument. The write tests replace descriptor 1, directly or through a capture.
 */
#include "pcm_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <optional>
#include <string>
#include <vector>

#include "testing/fd_capture.h"
#include "testing/scoped_env.h"

namespace pavrel::system_audio {
namespace {

using testing::FdCapture;
using testing::ScopedEnv;

TEST(OutputSampleRate, ReadsTheWholeTextAsANumberElseDefault) {
  // The whole text must parse, so a leading or trailing space or a unit gives the default. Signs,
  // exponents and hexadecimal floats do parse: 0x1p4 is 1 * 2^4 = 16.
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 16000}, {"", 16000},      {" 48000", 16000},    {"48000Hz", 16000},
      {"fast", 16000},       {"48000", 48000}, {"44100.5", 44100.5}, {"4.8e4", 48000},
      {"+8000", 8000},       {"0x1p4", 16},    {"48000 ", 16000},
  };
  for (const auto& [text, expected] : cases) {
    ScopedEnv env("PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", text);
    EXPECT_EQ(outputSampleRate(), expected) << (text ? "\"" + *text + "\"" : "unset");
  }
}

TEST(OutputSampleRate, UnusableRatesAreRefusedWithTheirValue) {
  // The accepted range is 8000 to 192000 with both ends included; infinity and NaN fall outside
  // it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"16000", true},       {"8000", true},      {"192000", true}, {"44100.5", true},
      {"7999.9", false},     {"192000.1", false}, {"1", false},     {"0", false},
      {"-16000", false},     {"inf", false},      {"nan", false},   {"1e9", false},
      {"2147483647", false}, {"1e300", false},    {"bogus", true},  // unparsable falls back to
                                                                    // 16000
  };
  for (const auto& [text, usable] : cases) {
    ScopedEnv env("PAVREL_SYSTEM_AUDIO_SAMPLE_RATE", text);
    Status status = checkOutputSampleRate();
    EXPECT_EQ(status.ok(), usable) << text;
    if (!status.ok()) {
      EXPECT_NE(status.error().description.find("PAVREL_SYSTEM_AUDIO_SAMPLE_RATE=" + text),
                std::string::npos)
          << status.error().description;
    }
  }
}

TEST(WritePcm16, WritesLittleEndianSamplesBackToBack) {
  FdCapture out(1);
  writePcm16(STDOUT_FILENO, std::vector<int16_t>{1, -1, 256});
  writePcm16(STDOUT_FILENO, std::vector<int16_t>{});
  writePcm16(STDOUT_FILENO, std::vector<int16_t>(160, 0x0102));
  const std::string bytes = out.finish();
  ASSERT_EQ(bytes.size(), 6u + 320u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("\x01\x00\xff\xff\x00\x01", 6));
  EXPECT_EQ(bytes[6], '\x02');  // low byte first
  EXPECT_EQ(bytes[7], '\x01');
}

TEST(WritePcm16, AClosedPipeEndsTheProcessEvenFromAThreadBlockingSignals) {
  // The tested statement starts a thread, so this style runs it in a freshly executed process
  // instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        std::thread writer([] {
          // With SIGPIPE blocked in the writing thread, a plain write() would only return an
          // error. The process must still die by the signal; if writePcm16 merely returned,
          // _exit(0) would fail the test.
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          const int16_t samples[4] = {1, 2, 3, 4};
          writePcm16(STDOUT_FILENO, samples);
        });
        writer.join();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

TEST(Int16Samples, ViewsSixteenBitFramesOnly) {
  const auto mono16 = audio::AudioFormat{audio::CommonFormat::Int16, 16000, 1, true};
  auto buffer = audio::PcmBuffer::create(mono16, 512);
  ASSERT_TRUE(buffer);
  // The length is set below the capacity of 512, so the view must follow the length. The last
  // sample is 440 - 200 = 240.
  buffer->setFrameLength(441);
  for (int i = 0; i < 441; ++i) buffer->int16ChannelData()[i] = static_cast<int16_t>(i - 200);
  const auto chunk = int16Samples(*buffer);
  ASSERT_EQ(chunk.size(), 441u);
  EXPECT_EQ(chunk.front(), -200);
  EXPECT_EQ(chunk.back(), 240);

  buffer->setFrameLength(0);
  EXPECT_TRUE(int16Samples(*buffer).empty());

  const auto float32 = audio::AudioFormat{audio::CommonFormat::Float32, 16000, 1, true};
  auto floats = audio::PcmBuffer::create(float32, 441);
  ASSERT_TRUE(floats);
  floats->setFrameLength(441);
  EXPECT_TRUE(int16Samples(*floats).empty());
}

}  // namespace
}  // namespace pavrel::system_audio
