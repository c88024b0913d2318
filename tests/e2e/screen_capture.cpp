#include "screen_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

namespace pavrel::e2e {
namespace {

using BusPtr = std::unique_ptr<sd_bus, void (*)(sd_bus*)>;
using MessagePtr = std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

Screenshot failed(int status, std::string message) {
  Screenshot shot;
  shot.status = status < 0 ? status : -EIO;
  shot.error = std::move(message);
  return shot;
}

std::string messageOf(const sd_bus_error& failure, int status) {
  return failure.message != nullptr ? failure.message : std::strerror(-status);
}

// The unsigned entries of an a{sv} answer; the others are skipped.
int readUnsigneds(sd_bus_message* reply, std::map<std::string, uint32_t>& values) {
  int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    if ((r = sd_bus_message_read(reply, "s", &key)) < 0 ||
        (r = sd_bus_message_peek_type(reply, nullptr, &contents)) < 0) {
      return r;
    }
    if (contents != nullptr && std::strcmp(contents, "u") == 0) {
      uint32_t value = 0;
      if ((r = sd_bus_message_read(reply, "v", "u", &value)) < 0) return r;
      values[key] = value;
    } else if ((r = sd_bus_message_skip(reply, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(reply)) < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// Everything until the writer closes its end, or nothing when it stalls for `timeout`.
int readAll(int fd, std::string& data, std::chrono::milliseconds timeout) {
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, int(timeout.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return polled < 0 ? -errno : -ETIMEDOUT;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) return 0;
    data.append(buffer, size_t(got));
  }
}

}  // namespace

Screenshot captureKWinWorkspace(const std::string& busAddress) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return failed(r, std::string("sd_bus_new: ") + std::strerror(-r));
  BusPtr bus(raw, [](sd_bus* b) { sd_bus_flush_close_unref(b); });
  if ((r = sd_bus_set_address(raw, busAddress.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(raw, 1)) < 0 || (r = sd_bus_start(raw)) < 0) {
    return failed(r, "cannot connect to the session bus: " + std::string(std::strerror(-r)));
  }
  int ends[2];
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
  if (r >= 0) r = sd_bus_message_append(call, "h", writeEnd.fd);
  if (r < 0) return failed(r, std::string("cannot build the call: ") + std::strerror(-r));
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  sd_bus_message* answer = nullptr;
  r = sd_bus_call(raw, call, 10'000'000, &failure, &answer);
  MessagePtr reply(answer, sd_bus_message_unref);
  if (r < 0) {
    Screenshot shot = failed(r, "CaptureWorkspace: " + messageOf(failure, r));
    sd_bus_error_free(&failure);
    return shot;
  }
  // KWin writes the image after it answers, and the end of the data shows only once every
  // copy of the write end is closed: ours, and the one the request message holds.
  close(writeEnd.fd);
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
  const uint32_t width = values["width"];
  const uint32_t height = values["height"];
  const uint32_t stride = values["stride"];
  const uint32_t format = values["format"];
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
    const auto* row = reinterpret_cast<const unsigned char*>(data.data()) + size_t(y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * 4;
      shot.pixels.push_back(bgra ? Rgb{p[2], p[1], p[0]} : Rgb{p[0], p[1], p[2]});
    }
  }
  return shot;
}

}  // namespace pavrel::e2e
