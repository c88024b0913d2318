#include "gtk/webkit_view.h"

#include <sys/stat.h>

#include <memory>

namespace pavrel::web::gtk {
namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* p) const { g_bytes_unref(p); }
};
using GBytesHandle = std::unique_ptr<GBytes, GBytesDeleter>;

// Why WebKit must not be handed the file: only a regular file has an end to read to. A FIFO
// would block its loader for ever, a device may never end, a folder would show as a listing.
// Looked at without opening it, which could block by itself. Nothing when it is a regular
// file or cannot be looked at: WebKit then reports what it finds, as for any other file.
std::optional<std::string> notAPageFile(const char* path) {
  struct stat info {};
  if (path == nullptr || stat(path, &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  return "Error opening file " + std::string(path) + ": Not a regular file";
}

}  // namespace

WebKitView::WebKitView(const WebViewSetup& setup, WebViewDelegate& delegate)
    : delegate_(delegate), content_(webkit_user_content_manager_new()) {
  const std::string signal = "script-message-received::" + setup.messageHandler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content_,
                                                              setup.messageHandler.c_str());
  WebKitUserScript* script =
      webkit_user_script_new(setup.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // A local page loads images, styles and scripts from any local folder, but its scripts must
  // not read local files nor reach other origins; these are WebKit's defaults, stated here
  // because they are what keeps a page from reading the user's files.
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
}

WebKitView::~WebKitView() {
  terminate();
  g_object_unref(view_);
  g_object_unref(content_);
}

void WebKitView::loadFile(const std::string& path) {
  if (pendingFailure_ != 0) g_source_remove(pendingFailure_);
  pendingFailure_ = 0;
  GFile* file = g_file_new_for_commandline_arg(path.c_str());
  GText uri(g_file_get_uri(file));
  GText localPath(g_file_get_path(file));
  g_object_unref(file);
  if (auto reason = notAPageFile(localPath.get())) {
    // Reported from the main loop, as WebKit reports its own failures.
    failure_ = std::move(*reason);
    pendingFailure_ = g_idle_add(&WebKitView::reportFailure, this);
    return;
  }
  webkit_web_view_load_uri(view_, uri.get());
}

void WebKitView::terminate() {
  // The page's end is no news for the delegate: a load cut short by it reports nothing.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  if (pendingFailure_ != 0) g_source_remove(pendingFailure_);
  pendingFailure_ = 0;
  // Kills the process outright; a page whose script loops for ever would otherwise keep it
  // running at full speed until WebKit's own ten-second exit timer after we are gone.
  webkit_web_view_terminate_web_process(view_);
}

gboolean WebKitView::reportFailure(gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  self->pendingFailure_ = 0;
  self->delegate_.navigationStarted();
  self->delegate_.navigationFailed(false, self->failure_);
  self->delegate_.navigationFinished();
  return G_SOURCE_REMOVE;
}

void WebKitView::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    self->delegate_.scriptMessage(std::nullopt);
    return;
  }
  // As bytes with their length, not as a C string: a NUL inside the message must not cut
  // "confirm\0evil" down to "confirm".
  const GBytesHandle bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const auto* chars =
      bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  self->delegate_.scriptMessage(chars != nullptr ? std::string(chars, size) : std::string());
}

void WebKitView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->delegate_.navigationStarted();
  if (event == WEBKIT_LOAD_FINISHED) self->delegate_.navigationFinished();
}

gboolean WebKitView::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error,
                                  gpointer data) {
  auto* self = static_cast<WebKitView*>(data);
  // Before the commit the page never arrived (started, or redirected on the way).
  const bool committed = event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED;
  self->delegate_.navigationFailed(committed, error != nullptr ? error->message : "");
  // Handled: WebKit draws no error page of its own into the panel.
  return TRUE;
}

}  // namespace pavrel::web::gtk
