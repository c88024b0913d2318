#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "web_view.h"

namespace pavrel::web::gtk {

// A WebKitGTK web view with a transparent background, its user script and message handler,
// reporting to a delegate that must outlive it. Put widget() into a window to show it. Its web
// process ends with it.
class WebKitView : public WebView {
 public:
  WebKitView(const WebViewSetup& setup, WebViewDelegate& delegate);
  ~WebKitView() override;
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  void loadFile(const std::string& path) override;
  void terminate() override;

 private:
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean reportFailure(gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer self);

  WebViewDelegate& delegate_;
  WebKitUserContentManager* content_;  // owned
  WebKitWebView* view_;                // owned (a sunk reference)
  // A file refused before WebKit saw it: why, and the idle source that reports it.
  std::string failure_;
  guint pendingFailure_ = 0;
};

}  // namespace pavrel::web::gtk
