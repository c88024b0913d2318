#pragma once

#include <memory>
#include <string>

#include "audio/screen_capture.h"
#include "pulse/pulse_connection.h"

namespace pavrel::pulse {

// Display capture as the sound server can give it: the "displays" are the server's sinks, the
// default sink first; a stream is a record stream of its own, on its own connection and
// mainloop thread, on that sink's monitor in float32 at the configured rate and channel count.
// The mainloop thread is the stream's sample-handler queue.
//
// The stream is connected with PA_STREAM_DONT_MOVE: when its sink goes away the server kills
// it instead of moving it onto a microphone, and the stream reports that it stopped with an
// error, as it does when the connection to the server is lost. Starting again is its owner's
// decision.
class PulseScreenCapture : public audio::ScreenCapture {
 public:
  explicit PulseScreenCapture(ClientIdentity identity);

  Status shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                          audio::ShareableContent* content) override;
  std::unique_ptr<audio::CaptureStream> makeStream(
      const audio::ContentFilter& filter, const audio::StreamConfiguration& configuration,
      std::shared_ptr<audio::StreamDelegate> delegate) override;

 private:
  const ClientIdentity identity_;
  PulseConnection queries_;
};

}  // namespace pavrel::pulse
