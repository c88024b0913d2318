// The sample host (examples/sample-host) run with node as a user would, against a private
// sound server and a private X display: an application starts recording from the
// microphone, the prompt appears and Record is clicked, a tone plays on the speakers, the
// recording is paused over a second tone and resumed, and the stop button ends it. The WAV
// file must hold the first tone and not the second, for as long as the recording ran.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "overlay_harness.h"
#include "sound_server.h"

namespace pavrel::e2e {
namespace {

constexpr milliseconds kLimit{15000};
constexpr int kRate = 16000;
constexpr int kPlayRate = 48000;
constexpr Rgb kDesktop{0, 128, 96};
// The prompt page's Record button (examples/sample-host/prompt/prompt.html: x 292-380,
// y 14-54 of the panel) on the panel's documented place, x 400, y 12 on a 1280 × 800 screen.
constexpr Rgb kRecordRed{220, 60, 64};
constexpr int kRecordLeft = 400 + 292;
constexpr int kRecordX = 400 + 336;
constexpr int kRecordY = 12 + 34;
// The recording overlay's card colour, and its pause and stop buttons' centres from the
// panel's top-left corner (recording-overlay/overlay_layout.h, flipped to y downwards).
constexpr Rgb kCard{43, 47, 62};
constexpr std::pair<int, int> kCardPoint{146, 87};
constexpr std::pair<int, int> kPauseCentre{169, 66};
constexpr std::pair<int, int> kStopCentre{205, 66};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

template <typename T>
T field(const std::string& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Seconds of `samples` in which the tone is clearly there, in 100 ms windows.
double toneSeconds(const Samples& samples, double frequency) {
  const size_t window = kRate / 10;
  int windows = 0;
  for (size_t start = 0; start + window <= samples.size(); start += window) {
    if (toneDbfs(SampleView(samples).subspan(start, window), frequency, kRate) > -20) ++windows;
  }
  return windows * 0.1;
}

class SampleHost : public SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const CommandResult node = runCommand({{"node", "--version"}, {}, "/dev/null"}, kLimit);
    if (!node.succeeded()) GTEST_SKIP() << "node is not installed (scripts/setup installs nodejs)";
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    client = std::make_unique<XClient>(xvfb.display());
    ASSERT_TRUE(client->ok());
    client->paintRoot(kDesktop);
    client->movePointer(640, 400);
  }

  std::unique_ptr<RunningProgram> startHost(const std::string& wav) {
    Environment env = cleanToolEnvironment();
    for (const auto& [name, value] : server().clientEnvironment()) env[name] = value;
    env["DISPLAY"] = xvfb.display();
    env["WAYLAND_DISPLAY"] = std::nullopt;
    env["PAVREL_HELPERS_DIR"] = std::nullopt;
    return std::make_unique<RunningProgram>(RunningProgram::Options{
        {"node", PAVREL_SAMPLE_HOST_SCRIPT, "--helpers", PAVREL_HELPERS_BUILD_DIR, "--output", wav,
         "--detect-interval-ms", "500"},
        env,
        "/dev/null"});
  }

  // Waits for the host's progress line that starts with `text` and returns when it came.
  Clock::time_point waitForHost(RunningProgram& host, const std::string& text) {
    const auto index = host.waitForLineStartingWith("sample-host: " + text, kLimit);
    EXPECT_TRUE(index) << "no '" << text << "' from the sample host:\n" << host.errorText();
    return index ? host.lineTime(*index) : Clock::now();
  }

  void click(int x, int y) {
    client->movePointer(x, y);
    std::this_thread::sleep_for(50ms);
    client->button(true);
    client->button(false);
  }

  // Plays a tone on the speakers to its end, and a little longer, so that all of it has
  // passed through the capture.
  void playTone(double frequency, double seconds) {
    auto player = server().play("speakers", sine(frequency, kPlayRate, seconds, 0.5), kPlayRate);
    ASSERT_TRUE(player->waitForExit(kLimit));
    std::this_thread::sleep_for(400ms);
  }

  XvfbServer xvfb{1280, 800};
  std::unique_ptr<XClient> client;
};

TEST_P(SampleHost, RecordsAMeetingFromThePromptToTheStopButton) {
  TemporaryDirectory dir;
  const std::string wav = dir.path() + "/meeting.wav";
  auto host = startHost(wav);
  waitForHost(*host, "watching the microphone");

  // A call starts: an application records from the default source.
  auto caller = std::make_unique<RunningProgram>(
      RunningProgram::Options{{"parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1"},
                              server().clientEnvironment(),
                              "/dev/null"});
  waitForHost(*host, "meeting prompt shown");
  ASSERT_TRUE(client->waitForPixel(kRecordLeft + 4, kRecordY, kRecordRed, kLimit))
      << host->errorText();
  click(kRecordX, kRecordY);

  // The recording overlay's place, as the host reports it.
  const auto index = host->waitForLineStartingWith("sample-host: recording overlay at", kLimit);
  ASSERT_TRUE(index) << host->errorText();
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_EQ(std::sscanf(host->errorLines()[*index].c_str(),
                        "sample-host: recording overlay at x=%d y=%d width=%d height=%d", &x, &y,
                        &width, &height),
            4);
  ASSERT_TRUE(client->waitForPixel(x + kCardPoint.first, y + kCardPoint.second, kCard, kLimit));
  const Clock::time_point started = waitForHost(*host, "capture running");

  playTone(1000, 3.0);
  click(x + kPauseCentre.first, y + kPauseCentre.second);
  const Clock::time_point paused = waitForHost(*host, "paused");
  playTone(1500, 1.0);  // not recorded
  click(x + kPauseCentre.first, y + kPauseCentre.second);
  const Clock::time_point resumed = waitForHost(*host, "resumed");
  std::this_thread::sleep_for(500ms);
  const Clock::time_point stopped = Clock::now();
  click(x + kStopCentre.first, y + kStopCentre.second);

  const auto exit = host->waitForExit(kLimit);
  ASSERT_TRUE(exit) << host->errorText();
  EXPECT_EQ(exit->status, 0) << host->errorText();
  EXPECT_EQ(host->output(), wav + "\n");
  // The helpers ended with it: neither the detector nor the capture is still connected.
  const CommandResult clients = server().pactl({"list", "clients"});
  EXPECT_EQ(clients.out.find("com.pavrel."), std::string::npos) << clients.out;

  // A PCM WAV header whose sizes match the file: 16-bit mono at the output rate.
  const std::string bytes = readFile(wav);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(field<uint32_t>(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(field<uint32_t>(bytes, 16), 16u);
  EXPECT_EQ(field<uint16_t>(bytes, 20), 1);  // PCM
  EXPECT_EQ(field<uint16_t>(bytes, 22), 1);  // mono
  EXPECT_EQ(field<uint32_t>(bytes, 24), static_cast<uint32_t>(kRate));
  EXPECT_EQ(field<uint32_t>(bytes, 28), static_cast<uint32_t>(kRate * 2));
  EXPECT_EQ(field<uint16_t>(bytes, 32), 2);
  EXPECT_EQ(field<uint16_t>(bytes, 34), 16);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(field<uint32_t>(bytes, 40), bytes.size() - 44);

  // As long as it recorded, the pause left out; the first tone in it whole, the second not.
  const Samples samples = samplesFromBytes(std::string_view(bytes).substr(44));
  const double seconds = static_cast<double>(samples.size()) / kRate;
  const std::chrono::duration<double> recorded = (paused - started) + (stopped - resumed);
  // The capture tool's first samples come up to half a second after its ready line, while it
  // starts its streams; from then on they come in real time.
  EXPECT_GT(seconds, recorded.count() - 0.7) << host->errorText();
  EXPECT_LT(seconds, recorded.count() + 0.2) << host->errorText();
  EXPECT_NEAR(toneSeconds(samples, 1000), 3.0, 0.3);
  EXPECT_EQ(toneSeconds(samples, 1500), 0.0);
}

PAVREL_ON_EVERY_SOUND_SERVER(SampleHost);

}  // namespace
}  // namespace pavrel::e2e
