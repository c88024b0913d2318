/*
 * Reads a compositor's screen back as RGB pixels, by two routes that both end in a Screenshot. For
 * KWin a single bus call passes the write end of a pipe, and the raw 32-bit rows that arrive there
 * are checked and converted. For Mutter a long-lived object first starts PipeWire and its session
 * manager, then opens a screen cast over the bus and waits for the stream's node number. Each
 * later capture runs a short GStreamer pipeline against that node, so it depends on the
 * environment, size and node that the start stored. Failures on both routes carry a negative
 * status and a message instead of pixels.
 */
#include "screen_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

namespace pavrel::e2e {
namespace {

using MessagePtr = std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)>;

// Closes its descriptor when the scope ends, whichever return is taken; -1 means it owns nothing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A status that is not negative becomes -EIO, so a failed shot can never carry the 0 that ok()
// looks for.
Screenshot failed(int status, std::string message) {
  Screenshot shot;
  shot.status = status < 0 ? status : -EIO;
  shot.error = std::move(message);
  return shot;
}

// The bus error has text when the other side or sd-bus supplied one; otherwise the negative errno
// is put into words.
std::string messageOf(const sd_bus_error& failure, int status) {
  return failure.message != nullptr ? failure.message : std::strerror(-status);
}

// The unsigned entries of an a{sv} answer; the others are skipped.
int readUnsigneds(sd_bus_message* reply, std::map<std::string, uint32_t>& values) {
  // Entering a container gives a positive number when there is one, 0 at the end of the array and
  // a negative errno on failure, so r both drives the loop and tells afterwards why it stopped.
  int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    if ((r = sd_bus_message_read(reply, "s", &key)) < 0 ||
        (r = sd_bus_message_peek_type(reply, nullptr, &contents)) < 0) {
      return r;
    }
    // Peeking at a variant yields the signature of what it holds, so the type is known before
    // anything is consumed. An entry of another type must still be skipped whole, or the exit
    // below would fail on unread data.
    if (contents != nullptr && std::strcmp(contents, "u") == 0) {
      uint32_t value = 0;
      if ((r = sd_bus_message_read(reply, "v", "u", &value)) < 0) return r;
      values[key] = value;
    } else if ((r = sd_bus_message_skip(reply, "v")) < 0) {
      return r;
    }
    // The dictionary entry has to be left before the next one can be entered.
    if ((r = sd_bus_message_exit_container(reply)) < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// Everything until the writer closes its end, or nothing when it stalls for `timeout`.
int readAll(int fd, std::string& data, std::chrono::milliseconds timeout) {
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The timeout starts again on every round: it limits how long the writer may stay silent, not
    // how long the whole transfer takes.
    const int polled = poll(&ready, 1, int(timeout.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return polled < 0 ? -errno : -ETIMEDOUT;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    // A read of 0 bytes is the end of the data, which comes only when no write end is open any
    // more.
    if (got == 0) return 0;
    data.append(buffer, size_t(got));
  }
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // For "/usr/bin:/bin" the first round tests characters 0 to 7 and moves start to 9; the second
  // ends at 13, the string's size, and start becomes 14, which ends the loop.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Match callback for the stream's signal: it stores the node number through the user data pointer,
// and that store is what ends the wait in MutterScreen::start.
int streamAdded(sd_bus_message* message, void* node, sd_bus_error*) {
  return sd_bus_message_read(message, "u", static_cast<unsigned*>(node));
}

}  // namespace

Screenshot captureKWinWorkspace(const std::string& busAddress) {
  int r = 0;
  std::string error;
  const BusConnection bus = connectToBus(busAddress, r, error);
  if (!bus) return failed(r, error);
  sd_bus* raw = bus.get();
  int ends[2];
  // Close-on-exec keeps programs started meanwhile from inheriting the write end, which would hold
  // back the end of the data.
  if (pipe2(ends, O_CLOEXEC) != 0) return failed(-errno, std::strerror(errno));
  Fd readEnd{ends[0]};
  Fd writeEnd{ends[1]};
  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(raw, &call, "org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                     "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
  MessagePtr request(call, sd_bus_message_unref);
  // Without the cursor, and in device pixels: the screen as the panels drew it.
  if (r >= 0) {
    r = sd_bus_message_append(call, "a{sv}", 2, "include-cursor", "b", 0, "native-resolution", "b",
                              1);
  }
  // The message takes its own duplicate of the descriptor, so writeEnd remains ours to close.
  if (r >= 0) r = sd_bus_message_append(call, "h", writeEnd.fd);
  if (r < 0) return failed(r, std::string("cannot build the call: ") + std::strerror(-r));
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  sd_bus_message* answer = nullptr;
  // The limit is in microseconds: 10 seconds.
  r = sd_bus_call(raw, call, 10'000'000, &failure, &answer);
  MessagePtr reply(answer, sd_bus_message_unref);
  if (r < 0) {
    // The text is copied into the shot before the error that owns it is freed.
    Screenshot shot = failed(r, "CaptureWorkspace: " + messageOf(failure, r));
    sd_bus_error_free(&failure);
    return shot;
  }
  // KWin writes the image after it answers, and the end of the data shows only once every
  // copy of the write end is closed: ours, and the one the request message holds.
  close(writeEnd.fd);
  // Otherwise the destructor would close the same number again, by then perhaps another file's.
  writeEnd.fd = -1;
  request.reset();
  std::map<std::string, uint32_t> values;
  if ((r = readUnsigneds(answer, values)) < 0) {
    return failed(r, "CaptureWorkspace's answer: " + std::string(std::strerror(-r)));
  }
  std::string data;
  if ((r = readAll(readEnd.fd, data, std::chrono::seconds(5))) < 0) {
    return failed(r, "reading the image: " + std::string(std::strerror(-r)));
  }
  // A key missing from the answer reads as 0, so a missing width, height or stride is turned down
  // by the check below.
  const uint32_t width = values["width"];
  const uint32_t height = values["height"];
  const uint32_t stride = values["stride"];
  const uint32_t format = values["format"];
  // A row must hold 4 bytes per pixel and the data must hold every row: 1920x1080 with a stride of
  // 7680 needs 8294400 bytes.
  if (width == 0 || height == 0 || stride < width * 4 || data.size() < size_t(stride) * height) {
    return failed(-EPROTO, "an image of " + std::to_string(data.size()) + " bytes for " +
                               std::to_string(width) + "x" + std::to_string(height) + ", stride " +
                               std::to_string(stride));
  }
  // QImage's formats: 4-6 are 32-bit ARGB words (B, G, R, A in memory on this little-endian
  // machine), 16-19 are R, G, B, A bytes.
  bool bgra = format >= 4 && format <= 6;
  if (!bgra && !(format >= 16 && format <= 19)) {
    return failed(-EPROTO, "an image in QImage format " + std::to_string(format));
  }
  Screenshot shot;
  shot.width = int(width);
  shot.height = int(height);
  shot.pixels.reserve(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    // Rows are found by the stride, which may exceed the pixels: with width 2 and stride 12, row 1
    // starts at byte 12 and the 4 padding bytes before it are never read.
    const auto* row = reinterpret_cast<const unsigned char*>(data.data()) + size_t(y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * 4;
      // The fourth byte of each pixel is dropped in both layouts.
      shot.pixels.push_back(bgra ? Rgb{p[2], p[1], p[0]} : Rgb{p[0], p[1], p[2]});
    }
  }
  return shot;
}

std::string MutterScreen::unavailable() {
  for (const char* program : {"pipewire", "wireplumber", "gst-launch-1.0"}) {
    if (!onPath(program)) return std::string(program) + " is not installed";
  }
  // The plugin is a library that GStreamer loads, not a program, so a search of PATH would not
  // find it.
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstpipewire.so")) {
    return "GStreamer's PipeWire plugin (gstreamer1.0-pipewire) is not installed";
  }
  return "";
}

// Each step needs the one before: PipeWire's socket, the session manager, the bus session, the
// stream, its signal and finally its node. An early return destroys the half-built screen, which
// stops whatever was already running.
std::unique_ptr<MutterScreen> MutterScreen::start(const Environment& env, int width, int height,
                                                  std::string& error) {
  namespace fs = std::filesystem;
  std::unique_ptr<MutterScreen> screen(new MutterScreen);
  screen->width_ = width;
  screen->height_ = height;
  // Both variables read from env must be present and set: at() throws for a missing one.
  const fs::path runtime = *env.at("XDG_RUNTIME_DIR");
  const fs::path folder = runtime.parent_path();
  screen->env_ = env;
  screen->env_["HOME"] = (folder / "home").string();
  screen->env_["XDG_CONFIG_HOME"] = (folder / "config").string();
  screen->env_["XDG_STATE_HOME"] = (folder / "state").string();
  screen->env_["XDG_DATA_HOME"] = (folder / "data").string();
  // No hardware: this stack must not open the machine's sound cards, cameras or Bluetooth.
  const fs::path config = folder / "config/wireplumber";
  fs::create_directories(config / "main.lua.d");
  fs::create_directories(config / "bluetooth.lua.d");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // wireplumber starts.
  std::ofstream(config / "main.lua.d/60-pavrel-no-hardware.lua")
      << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
         "libcamera_monitor.enabled = false\n";
  std::ofstream(config / "bluetooth.lua.d/60-pavrel-no-hardware.lua")
      << "bluez_monitor.enabled = false\n";
  RunningProgram::Options options;
  options.env = screen->env_;
  // With a parent-death signal the kernel terminates the daemon if the test process dies without
  // running destructors.
  options.argv = {"setpriv", "--pdeathsig", "TERM", "--", "pipewire"};
  screen->pipewire_ = std::make_unique<RunningProgram>(options);
  // One deadline covers the wait for the socket and the later wait for the stream, 10 seconds in
  // all.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(runtime / "pipewire-0")) {
    if (Clock::now() > deadline || screen->pipewire_->waitForExit(milliseconds(0))) {
      error = "pipewire did not start: " + screen->pipewire_->errorText();
      return nullptr;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  options.argv = {"setpriv", "--pdeathsig", "TERM", "--", "wireplumber"};
  screen->sessionManager_ = std::make_unique<RunningProgram>(options);

  int r = 0;
  screen->bus_ = connectToBus(*env.at("DBUS_SESSION_BUS_ADDRESS"), r, error);
  if (!screen->bus_) return nullptr;
  sd_bus* raw = screen->bus_.get();
  // The cast lasts as long as this connection: mutter ends it when its caller goes away.
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  // Makes one blocking method call. When `object` is given, the object path in the reply is copied
  // there, because the string read belongs to the reply released below. On failure `error` names
  // the method and the result is false.
  const auto call = [&](const char* path, const char* interface, const char* method,
                        std::string* object, const char* types, auto... args) {
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(raw, "org.gnome.Mutter.ScreenCast", path, interface, method, &failure,
                           &reply, types, args...);
    const char* answer = nullptr;
    if (r >= 0 && object != nullptr && (r = sd_bus_message_read(reply, "o", &answer)) >= 0) {
      *object = answer;
    }
    sd_bus_message_unref(reply);
    if (r < 0) {
      error = std::string(method) + ": " + messageOf(failure, r);
      sd_bus_error_free(&failure);
    }
    return r >= 0;
  };
  std::string session;
  std::string stream;
  if (!call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
            &session, "a{sv}", 0) ||
      // The primary monitor (no connector named), without the pointer drawn into it.
      !call(session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", &stream,
            "sa{sv}", "", 1, "cursor-mode", "u", 0u)) {
    return nullptr;
  }
  // The match is in place before Start is called, so the signal cannot slip past. The address of
  // node_ stays valid after the return, as the object lives on the heap and only its owner moves.
  r = sd_bus_match_signal(raw, nullptr, nullptr, stream.c_str(),
                          "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", streamAdded,
                          &screen->node_);
  if (r < 0) {
    error = std::string("cannot listen for the stream: ") + std::strerror(-r);
    return nullptr;
  }
  if (!call(session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr, "")) {
    return nullptr;
  }
  while (screen->node_ == 0) {
    if ((r = sd_bus_process(raw, nullptr)) < 0 || Clock::now() > deadline) {
      error = "mutter announced no stream: " + std::string(r < 0 ? std::strerror(-r) : "timed out");
      return nullptr;
    }
    // 0 means nothing was left to process; the wait is cut at 100 ms so that the deadline is
    // looked at again. After a positive result the loop goes straight on to the next message.
    if (r == 0) sd_bus_wait(raw, 100'000);
  }
  return screen;
}

MutterScreen::~MutterScreen() {
  // The cast ends first, then the session manager, then the daemon both relied on. Spelling it out
  // keeps this order even if the members are rearranged.
  bus_.reset();
  sessionManager_.reset();
  pipewire_.reset();
}

Screenshot MutterScreen::capture() {
  RunningProgram::Options options;
  options.env = env_;
  // One buffer makes the pipeline end after a single frame. The pixels go to standard output, so
  // -q is needed to keep the tool's own progress messages out of them.
  options.argv = {"gst-launch-1.0",         "-q", "pipewiresrc",  "path=" + std::to_string(node_),
                  "num-buffers=1",          "!",  "videoconvert", "!",
                  "video/x-raw,format=RGB", "!",  "fdsink",       "fd=1"};
  const CommandResult taken = runCommand(options, std::chrono::seconds(10));
  const size_t size = size_t(width_) * size_t(height_) * 3;
  if (!taken.exit || taken.exit->status != 0 || taken.out.size() != size) {
    // No exit means the time ran out. An exit without a status also compares unequal to 0 and is
    // reported as -EINTR; a plain exit code is negated, and a wrong byte count gives -EPROTO.
    const int status = !taken.exit               ? -ETIMEDOUT
                       : taken.exit->status != 0 ? -taken.exit->status.value_or(EINTR)
                                                 : -EPROTO;
    return failed(status, "gst-launch-1.0 gave " + std::to_string(taken.out.size()) +
                              " bytes for " + std::to_string(width_) + "x" +
                              std::to_string(height_) + ": " + taken.err);
  }
  Screenshot shot;
  shot.width = width_;
  shot.height = height_;
  shot.pixels.reserve(size / 3);
  const auto* bytes = reinterpret_cast<const unsigned char*>(taken.out.data());
  for (size_t i = 0; i < size; i += 3)
    shot.pixels.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
  return shot;
}

}  // namespace pavrel::e2e
