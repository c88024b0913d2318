#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_session.h"
#include "overlay_harness.h"
#include "running_program.h"

namespace pavrel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr Rgb kDesktop{0, 128, 96};
constexpr Rgb kBar{40, 90, 200};
constexpr Rgb kConfirm{30, 160, 60};
constexpr Rgb kConfirmHover{250, 200, 0};
constexpr Rgb kDismiss{160, 30, 60};
constexpr Rgb kStyled{120, 20, 180};

const std::string kReady = R"({"action":"ready"})";
const std::string kConfirmLine = R"({"action":"confirm"})";
const std::string kDismissLine = R"({"action":"dismiss"})";

// A prompt as a host would write it: a bar with a confirm button on the left half and a
// dismiss button on the right; the page's own background stays transparent.
constexpr const char* kTwoButtons = R"html(<!doctype html>
<html><head><style>
  html, body { margin: 0; background: transparent; }
  #bar { width: 480px; height: 68px; background: rgb(40, 90, 200); position: relative; }
  button { all: unset; position: absolute; top: 10px; width: 200px; height: 48px; }
  #confirm { left: 20px; background: rgb(30, 160, 60); }
  #confirm:hover { background: rgb(250, 200, 0); }
  #dismiss { left: 260px; background: rgb(160, 30, 60); }
</style></head><body><div id="bar">
  <button id="confirm" onclick="window.PavrelOverlay.confirm()"></button>
  <button id="dismiss" onclick="window.PavrelOverlay.dismiss()"></button>
</div></body></html>)html";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The processes whose parent is `parent`: WebKit's web and network processes.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(pid);
    }
  }
  closedir(proc);
  return children;
}

// The process's command name as the kernel keeps it (cut to 15 characters).
std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Ended: no such process, or one that only waits to be reaped by whoever adopted it.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Each test runs the overlay on its own 1280 × 800 Xvfb display with pages it writes into a
// folder of its own, and ends it as the host does, with SIGTERM.
class MeetingOverlayTest : public ::testing::Test {
 protected:
  // The desktop under the display: the bare X server, unless a suite runs on every desktop.
  virtual Desktop desktopKind() const { return Desktop::Bare; }
  // Device pixels to a point (GDK_SCALE); the screen is 1280 × 800 points whatever it is.
  virtual int scale() const { return 1; }

  void SetUp() override {
    if (const std::string why = desktopUnavailable(desktopKind()); !why.empty())
      GTEST_SKIP() << why;
    xvfb = std::make_unique<XvfbServer>(1280 * scale(), 800 * scale());
    ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
    std::string error;
    desktop = DesktopSession::start(desktopKind(), xvfb->display(), error);
    ASSERT_TRUE(desktop) << error;
    client = std::make_unique<XClient>(xvfb->display());
    ASSERT_TRUE(client->ok());
    client->paintRoot(kDesktop);
    ASSERT_TRUE(client->waitForPixel(0, 0, kDesktop)) << "the desktop was not painted";
    client->movePointer(640, 400);
    char pattern[] = "/tmp/meeting-overlay-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }

  void TearDown() override {
    if (overlay) stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void start(const std::vector<std::string>& args, const std::string& display = "") {
    RunningProgram::Options options;
    options.argv = {PAVREL_MEETING_OVERLAY_BIN};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"DISPLAY", display.empty() ? xvfb->display() : display},
                   {"WAYLAND_DISPLAY", std::nullopt}};
    if (scale() != 1) options.env["GDK_SCALE"] = std::to_string(scale());
    overlay = std::make_unique<RunningProgram>(options);
  }
  void startPage(const std::string& page) {
    start({(root / page).string(), "linux", "en", "meeting"});
  }

  // Ends the overlay with SIGTERM; WebKit's processes must end with it.
  void stop() {
    const std::vector<pid_t> helpers = childrenOf(overlay->pid());
    overlay->sendSignal(SIGTERM);
    const auto exit = overlay->waitForExit(5s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGTERM);
    expectGone(helpers);
    overlay.reset();
  }
  void expectGone(const std::vector<pid_t>& helpers, milliseconds within = 5s) {
    const auto deadline = Clock::now() + within;
    for (const pid_t helper : helpers) {
      while (!processGone(helper) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(processGone(helper)) << "WebKit process " << helper << " outlived the overlay";
      if (!processGone(helper)) kill(helper, SIGKILL);
    }
  }

  // One failure line on standard error (ending with `reason` when given), nothing on standard
  // output, nothing shown, and the overlay still running.
  void expectLoadFailure(const std::string& reason = "") {
    const auto line = overlay->waitForLineStartingWith("[meeting-overlay] ", 10s);
    ASSERT_TRUE(line.has_value()) << "no failure line";
    const std::string text = overlay->errorLines()[*line];
    EXPECT_TRUE(text.starts_with("[meeting-overlay] Failed to load HTML: ")) << text;
    EXPECT_TRUE(text.ends_with(reason)) << text;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(overlay->output(), "");
    EXPECT_EQ(overlay->errorLines().size(), 1u);
    EXPECT_EQ(client->pixel(640, 46), kDesktop);
    EXPECT_EQ(client->pixel(402, 14), kDesktop);
    EXPECT_FALSE(overlay->waitForExit(0ms).has_value()) << "the overlay must keep running";
  }

  std::vector<std::string> lines() const { return splitLines(overlay->output()); }
  bool waitForLines(size_t count, milliseconds timeout = 10s) {
    return overlay->waitForOutput(
        [count](std::string_view out) {
          return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= count;
        },
        timeout);
  }
  // Lines that arrive within a short while after those expected.
  void settle() { std::this_thread::sleep_for(400ms); }

  void click(int x, int y) {
    client->movePointer(x, y);
    std::this_thread::sleep_for(50ms);
    client->button(true);
    client->button(false);
  }

  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<XClient> client;
  std::unique_ptr<RunningProgram> overlay;
  fs::path root;
};

// What a desktop can break: where the panel is and how its corners look, whether it stays on
// top, takes clicks and leaves the focus where it was.
class MeetingOverlayDesktopTest : public MeetingOverlayTest,
                                  public ::testing::WithParamInterface<Desktop> {
 protected:
  Desktop desktopKind() const override { return GetParam(); }
};

TEST_P(MeetingOverlayDesktopTest, ShowsTheLoadedPageAtTheTopCentreWithRoundedCorners) {
  // The script holds the parser for a while: until the page has loaded nothing may show.
  writeFile(root / "pages/prompt.html",
            std::string(kTwoButtons) +
                "<script>const t = Date.now(); while (Date.now() - t < 1000) {}</script>");
  startPage("pages/prompt.html");
  int samplesBeforeReady = 0;
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    const Rgb seen = client->pixel(640, 17);
    if (!overlay->output().empty()) break;
    EXPECT_EQ(seen, kDesktop) << "shown before the page had loaded";
    ++samplesBeforeReady;
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_GT(samplesBeforeReady, 10);
  ASSERT_TRUE(waitForLines(1));
  settle();
  EXPECT_EQ(overlay->output(), kReady + "\n");
  EXPECT_EQ(overlay->errorText(), "");
  // 480 × 68 at (400, 12): the bar's edges, and the desktop just outside them.
  EXPECT_TRUE(client->waitForPixel(640, 17, kBar));
  EXPECT_EQ(client->pixel(400, 46), kBar);
  EXPECT_EQ(client->pixel(879, 46), kBar);
  EXPECT_EQ(client->pixel(640, 12), kBar);
  EXPECT_EQ(client->pixel(640, 79), kBar);
  EXPECT_EQ(client->pixel(399, 46), kDesktop);
  EXPECT_EQ(client->pixel(880, 46), kDesktop);
  EXPECT_EQ(client->pixel(640, 11), kDesktop);
  EXPECT_EQ(client->pixel(640, 80), kDesktop);
  EXPECT_EQ(client->pixel(520, 46), kConfirm);
  EXPECT_EQ(client->pixel(760, 46), kDismiss);
  // The corners (radius 12) show what is behind the panel.
  for (const auto& [x, y] : {std::pair{400, 12}, {879, 12}, {400, 79}, {879, 79}, {402, 14}}) {
    EXPECT_EQ(client->pixel(x, y), kDesktop) << x << "," << y;
  }
  EXPECT_EQ(client->pixel(406, 18), kBar);
}

// No window manager frames, moves or restacks the panel: it is where the host expects it, its
// outline a bounding shape only where no compositor blends its corners, and a window mapped
// later (framed, placed and focused by the window manager, if any) stays beneath it.
TEST_P(MeetingOverlayDesktopTest, StaysAnUnmanagedPanelAboveWindowsMappedAfterIt) {
  writeFile(root / "pages/prompt.html", kTwoButtons);
  startPage("pages/prompt.html");
  ASSERT_TRUE(waitForLines(1));
  ASSERT_TRUE(client->waitForPixel(640, 17, kBar));
  const auto window = waitForTopLevelOf(xvfb->display(), overlay->pid(), 5s);
  ASSERT_TRUE(window.has_value()) << "no window of the overlay's among the root's children";
  EXPECT_EQ((std::vector{window->x, window->y, window->width, window->height}),
            (std::vector{400, 12, 480, 68}));
  EXPECT_TRUE(window->overrideRedirect);
  EXPECT_EQ(window->shaped, !desktop->composited());

  constexpr Rgb kWhite{255, 255, 255};
  // Without a frame, so that its own white is what the corners show.
  client->makeWindow(300, 0, 700, 300, kWhite, false);
  EXPECT_TRUE(client->waitForPixel(640, 200, kWhite));
  EXPECT_TRUE(client->waitForPixel(640, 17, kBar));
  EXPECT_TRUE(client->waitForPixel(520, 46, kConfirm));
  // Its corners now show the new window.
  EXPECT_TRUE(client->waitForPixel(402, 14, kWhite));
}

class ScaledMeetingOverlayTest : public MeetingOverlayTest {
 protected:
  int scale() const override { return 2; }
};

// At GDK_SCALE=2 the panel is where it is at scale 1, in points: 480 × 68 points at (400, 12)
// are 960 × 136 device pixels at (800, 24). The page is drawn at device resolution (a
// half-pixel CSS line is one device pixel) and clicks land where the points are times two.
TEST_F(ScaledMeetingOverlayTest, IsPlacedInPointsDrawnAtDeviceResolutionAndClickedThere) {
  constexpr Rgb kHairline{250, 200, 0};
  writeFile(root / "pages/prompt.html",
            std::string(kTwoButtons) +
                R"html(<div style="position: absolute; left: 0; top: 4px; width: 480px; height: 0;
                       border-top: 0.5px solid rgb(250, 200, 0)"></div>)html");
  startPage("pages/prompt.html");
  ASSERT_TRUE(waitForLines(1));
  ASSERT_TRUE(client->waitForPixel(1280, 40, kBar));
  const auto window = waitForTopLevelOf(xvfb->display(), overlay->pid(), 5s);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ((std::vector{window->x, window->y, window->width, window->height}),
            (std::vector{800, 24, 960, 136}));
  EXPECT_EQ(client->pixel(800, 92), kBar);
  EXPECT_EQ(client->pixel(1759, 92), kBar);
  EXPECT_EQ(client->pixel(799, 92), kDesktop);
  EXPECT_EQ(client->pixel(1760, 92), kDesktop);
  EXPECT_EQ(client->pixel(1280, 159), kBar);
  EXPECT_EQ(client->pixel(1280, 160), kDesktop);
  EXPECT_EQ(client->pixel(800, 24), kDesktop);  // a rounded corner
  EXPECT_EQ(client->pixel(812, 36), kBar);
  EXPECT_EQ(client->pixels(1280, 31, 1, 3), (std::vector{kBar, kHairline, kBar}));

  click(1040, 92);
  ASSERT_TRUE(waitForLines(2));
  click(1520, 92);
  ASSERT_TRUE(waitForLines(3));
  settle();
  EXPECT_EQ(lines(), (std::vector{kReady, kConfirmLine, kDismissLine}));
}

// The page is drawn as laid out, top at the top: a page's upper half in one colour and its
// lower half in another (the panel's own drawing counts y upwards, the page must not).
TEST_F(MeetingOverlayTest, ThePageIsDrawnTheRightWayUp) {
  writeFile(root / "pages/halves.html", R"html(<!doctype html>
<html><head><style>
  html, body { margin: 0; background: transparent; }
  div { height: 34px; }
</style></head>
<body><div style="background: rgb(40, 90, 200)"></div><div style="background: rgb(160, 30, 60)"></div>
</body></html>)html");
  startPage("pages/halves.html");
  ASSERT_TRUE(waitForLines(1));
  // The panel spans y 12 to 79: the upper half ends at 45.
  EXPECT_TRUE(client->waitForPixel(640, 20, kBar));
  EXPECT_EQ(client->pixel(640, 40), kBar);
  EXPECT_EQ(client->pixel(640, 52), kDismiss);
  EXPECT_EQ(client->pixel(640, 74), kDismiss);
}

TEST_P(MeetingOverlayDesktopTest, ClicksReportDecisionsWithoutTakingTheFocus) {
  writeFile(root / "pages/prompt.html", kTwoButtons);
  const unsigned long focused = client->makeFocusedWindow();
  startPage("pages/prompt.html");
  ASSERT_TRUE(waitForLines(1));
  ASSERT_TRUE(client->waitForPixel(520, 46, kConfirm));

  // Hover reaches the page although another window has the focus.
  client->movePointer(520, 46);
  EXPECT_TRUE(client->waitForPixel(520, 46, kConfirmHover));
  click(520, 46);
  ASSERT_TRUE(waitForLines(2));
  EXPECT_EQ(overlay->output(), kReady + "\n" + kConfirmLine + "\n");
  EXPECT_EQ(overlay->output().size() - kReady.size() - 1, 21u);
  click(530, 40);
  ASSERT_TRUE(waitForLines(3));
  click(760, 46);
  click(700, 30);
  ASSERT_TRUE(waitForLines(5));
  settle();
  EXPECT_EQ(lines(), (std::vector{kReady, kConfirmLine, kConfirmLine, kDismissLine, kDismissLine}));
  // Each line came in one piece.
  for (const auto& arrival : overlay->outputArrivals()) {
    EXPECT_EQ(overlay->output()[arrival.size - 1], '\n');
  }
  // Clicks on the bar between the buttons say nothing; the panel stays, the focus too.
  click(640, 17);
  settle();
  EXPECT_EQ(lines().size(), 5u);
  EXPECT_EQ(client->pixel(760, 46), kDismiss);
  EXPECT_EQ(client->focusedWindow(), focused);
}

TEST_F(MeetingOverlayTest, AClosedOutputEndsItAtTheNextLine) {
  writeFile(root / "pages/prompt.html", kTwoButtons);
  startPage("pages/prompt.html");
  ASSERT_TRUE(waitForLines(1));
  ASSERT_TRUE(client->waitForPixel(520, 46, kConfirm));
  const std::vector<pid_t> helpers = childrenOf(overlay->pid());
  overlay->closeOutput();
  settle();
  EXPECT_FALSE(overlay->waitForExit(0ms).has_value()) << "nothing written yet, still running";
  click(520, 46);
  const auto exit = overlay->waitForExit(5s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGPIPE);
  expectGone(helpers);
  overlay.reset();
}

TEST_F(MeetingOverlayTest, IgnoresEveryOtherMessage) {
  writeFile(root / "pages/prompt.html", R"html(<!doctype html><body><script>
    const post = (m) => window.webkit.messageHandlers.overlay.postMessage(m);
    for (const m of ['Confirm', ' confirm', 'confirm ', 'yes', 'DISMISS', '', 1, {action: 'confirm'},
                     ['confirm'], null, true, 'confirm\u0000evil', 'dismiss\u0000',
                     '\u0000confirm', 'confirm\u0000']) {
      post(m);
    }
    // A last message that is written, to know the others have all been handled.
    addEventListener('load', () => setTimeout(() => window.PavrelOverlay.dismiss(), 200));
  </script></body>)html");
  startPage("pages/prompt.html");
  ASSERT_TRUE(waitForLines(2));
  settle();
  EXPECT_EQ(lines(), (std::vector{kReady, kDismissLine}));
}

TEST_F(MeetingOverlayTest, EachLoadedPageSaysReadyAgain) {
  writeFile(root / "pages/first.html", R"html(<!doctype html><body><script>
    addEventListener('load', () => setTimeout(() => { location.href = 'second.html'; }, 100));
  </script></body>)html");
  writeFile(root / "pages/second.html", kTwoButtons);
  startPage("pages/first.html");
  ASSERT_TRUE(waitForLines(2));
  EXPECT_TRUE(client->waitForPixel(520, 46, kConfirm));
  settle();
  EXPECT_EQ(lines(), (std::vector{kReady, kReady}));
}

TEST_F(MeetingOverlayTest, ParametersArriveExactlyAndNeverRun) {
  const std::vector<std::string> values = {
      "mac os & more=1+2 #frag %41",
      R"(zh-CN "quoted" 'single' \back\slash)",
      "</script><script>window.PavrelOverlay.dismiss()</script>\";window.PavrelOverlay."
      "dismiss();//\n\xe2\x80\xa8中文會議",
  };
  // The page compares what URLSearchParams gives with the values, read from a script in a
  // sibling folder; it confirms on a match and dismisses otherwise.
  writeFile(root / "assets/expected.js",
            "window.expected = " + nlohmann::json(values).dump(-1, ' ', true) + ";\n");
  writeFile(root / "pages/prompt.html", R"html(<!doctype html><body>
    <script src="../assets/expected.js"></script>
    <script>
    addEventListener('load', () => setTimeout(() => {
      const params = new URLSearchParams(window.PavrelOverlayParams);
      const got = [params.get('platform'), params.get('locale'), params.get('mode')];
      const same = [...params.keys()].join() === 'platform,locale,mode' &&
                   JSON.stringify(got) === JSON.stringify(window.expected);
      if (same) window.PavrelOverlay.confirm(); else window.PavrelOverlay.dismiss();
    }, 100));
    </script></body>)html");
  start({(root / "pages/prompt.html").string(), values[0], values[1], values[2]});
  ASSERT_TRUE(waitForLines(2));
  settle();
  EXPECT_EQ(lines(), (std::vector{kReady, kConfirmLine}));
}

TEST_F(MeetingOverlayTest, PagesLoadSiblingFilesButCannotReadThem) {
  writeFile(root / "assets/style.css", "#bar { background: rgb(120, 20, 180) !important; }");
  writeFile(root / "assets/secret.txt", "secret");
  writeFile(root / "pages/prompt.html", std::string(kTwoButtons) + R"html(
    <link rel="stylesheet" href="../assets/style.css">
    <script>
    function readSync(url) {
      try {
        const request = new XMLHttpRequest();
        request.open('GET', url, false);
        request.send();
        return request.responseText.includes('secret');
      } catch (e) { return false; }
    }
    addEventListener('load', async () => {
      let read = readSync('../assets/secret.txt') || readSync('file:///etc/hostname');
      try { read = read || (await (await fetch('../assets/secret.txt')).text()) === 'secret'; }
      catch (e) {}
      if (read) window.PavrelOverlay.dismiss(); else window.PavrelOverlay.confirm();
    });
    </script>)html");
  startPage("pages/prompt.html");
  ASSERT_TRUE(waitForLines(2));
  settle();
  auto got = lines();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector{kConfirmLine, kReady}));
  EXPECT_TRUE(client->waitForPixel(640, 17, kStyled));
}

TEST_F(MeetingOverlayTest, APageThatCannotBeLoadedIsReportedAndNeverShown) {
  // Something is there, so the overlay starts, but it cannot be read: a socket.
  const fs::path page = root / "socket.html";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", page.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  start({page.string(), "linux", "en", "meeting"});
  expectLoadFailure();
  close(fd);
}

TEST_F(MeetingOverlayTest, APathThatIsNoRegularFileFailsToLoadWithoutWaitingOnIt) {
  // A FIFO with no writer would block whoever opens it; a device may never end; a folder
  // would show as a listing and say ready.
  ASSERT_EQ(mkfifo((root / "fifo.html").c_str(), 0600), 0);
  fs::create_symlink(root / "fifo.html", root / "link-to-fifo.html");
  fs::create_directories(root / "folder.html");
  for (const fs::path& page : {root / "fifo.html", root / "link-to-fifo.html", root / "folder.html",
                               fs::path("/dev/zero")}) {
    SCOPED_TRACE(page);
    start({page.string(), "linux", "en", "meeting"});
    expectLoadFailure(page.string() + ": Not a regular file");
    stop();
  }
}

// What ends the overlay: the signal the host sends, SIGPIPE for the host closing its end of
// standard output (the next line then ends the overlay), 0 for the X display going away.
class MeetingOverlayEndingTest : public MeetingOverlayTest,
                                 public ::testing::WithParamInterface<int> {};

TEST_P(MeetingOverlayEndingTest, EndsTheWebProcessAtOnceEvenWhenThePageNeverYields) {
  // The decision is posted just before the loop: once its line is out, the script spins.
  writeFile(root / "pages/busy.html", R"html(<!doctype html><body><script>
    addEventListener('load', () => setTimeout(() => {
      window.PavrelOverlay.confirm();
      for (;;) {}
    }, 1000));
  </script></body>)html");
  const int how = GetParam();
  // A display of its own that can go away while the test's own X client stays.
  auto display = how == 0 ? std::make_unique<XvfbServer>(1280, 800) : nullptr;
  ASSERT_TRUE(!display || display->ok());
  start({(root / "pages/busy.html").string(), "linux", "en", "meeting"},
        display ? display->display() : "");
  ASSERT_TRUE(waitForLines(1));
  const std::vector<pid_t> helpers = childrenOf(overlay->pid());
  ASSERT_TRUE(std::any_of(helpers.begin(), helpers.end(), [](pid_t pid) {
    return commandOf(pid) == "WebKitWebProces";
  })) << "no web process among the overlay's children";
  if (how == SIGPIPE) {
    overlay->closeOutput();
  } else {
    ASSERT_TRUE(waitForLines(2));
    std::this_thread::sleep_for(300ms);
    if (how == 0) {
      display.reset();
    } else {
      overlay->sendSignal(how);
    }
  }
  const auto exit = overlay->waitForExit(5s);
  ASSERT_TRUE(exit.has_value());
  if (how == 0) {
    EXPECT_EQ(exit->status, 1);  // as GTK programs end without their display
  } else {
    EXPECT_EQ(exit->signal, how);
  }
  // Left to itself the web process would spin on for about ten seconds.
  expectGone(helpers, 2s);
  overlay.reset();
}

PAVREL_ON_EVERY_DESKTOP(MeetingOverlayDesktopTest);

INSTANTIATE_TEST_SUITE_P(HowItEnds, MeetingOverlayEndingTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGPIPE, 0),
                         [](const auto& param) {
                           return param.param == 0 ? std::string("DisplayLost")
                                                   : std::string(sigabbrev_np(param.param));
                         });

TEST(MeetingOverlayCommandLine, ExitsWithStatusTwoAndWritesNothing) {
  char pattern[] = "/tmp/meeting-overlay-cl-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string page = (dir / "prompt.html").string();
  writeFile(page, kTwoButtons);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {page, "linux", "en"},
      {page, "linux", "en", "meeting", "extra"},
      {(dir / "missing.html").string(), "linux", "en", "meeting"},
  };
  for (const auto& args : cases) {
    RunningProgram::Options options;
    options.argv = {PAVREL_MEETING_OVERLAY_BIN};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // No display at all: a bad command line must be refused before one is needed.
    options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    const CommandResult result = runCommand(options, 10s);
    ASSERT_TRUE(result.exit.has_value());
    EXPECT_EQ(result.exit->status, 2) << args.size() << " arguments";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pavrel::e2e
