#pragma once

#include <optional>
#include <string>

namespace pavrel::web {

// What a web view reports about its page. Called on the main thread only.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;

  // The page posted a message to the handler the view was set up with: its text in UTF-8 when
  // the message is a string, whole (a NUL inside it stays), nothing for any other value (a
  // number, an object, null...).
  virtual void scriptMessage(const std::optional<std::string>& text) = 0;
  // A main-frame navigation started; a finish or failure of it follows.
  virtual void navigationStarted() = 0;
  // A main-frame navigation failed; `committed` says whether its content had begun to
  // arrive. A finish of the same navigation may still be reported after this.
  virtual void navigationFailed(bool committed, const std::string& description) = 0;
  // A main-frame navigation ended.
  virtual void navigationFinished() = 0;
};

// How a web view is made: a script run at document start in the top frame only, and the name
// of the message handler pages post to (window.webkit.messageHandlers.<name>.postMessage).
struct WebViewSetup {
  std::string userScript;
  std::string messageHandler;
};

// A view showing one local page. Local pages may load images, styles, scripts and frames from
// other local files, but their scripts cannot read local files.
class WebView {
 public:
  virtual ~WebView() = default;
  // Starts loading the file at `path` (absolute, or relative to the working directory). Any
  // path that is not a regular file (a folder, a FIFO, a device, a socket) fails to load, as
  // an unreadable file does, without the view ever waiting on it.
  virtual void loadFile(const std::string& path) = 0;
  // Ends the page's web process at once, even while a script of the page never yields (a
  // process left to end by itself would first wait for that script for seconds). The view
  // shows and reports nothing more afterwards. For a program about to end.
  virtual void terminate() = 0;
};

}  // namespace pavrel::web
