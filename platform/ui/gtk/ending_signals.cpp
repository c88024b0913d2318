/*
 * Watches the three signals through the GLib main loop, so the last step runs as an ordinary
 * callback, free of the limits on signal handlers.
 */
#include "gtk/ending_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <utility>

#include "io/stream_write.h"

namespace pavrel::ui::gtk {

EndingSignals::EndingSignals(std::function<void()> lastStep) : lastStep_(std::move(lastStep)) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (size_t i = 0; i < watches_.size(); ++i) {
    watches_[i] = Watch{this, signals[i], 0};
    // GLib keeps this element's address for the callback, so the array must stay in place until
    // the source is removed.
    watches_[i].source = g_unix_signal_add(signals[i], &EndingSignals::onSignal, &watches_[i]);
  }
}

EndingSignals::~EndingSignals() {
  for (const Watch& watch : watches_) {
    if (watch.source != 0) g_source_remove(watch.source);
  }
}

gboolean EndingSignals::onSignal(gpointer data) {
  const auto* watch = static_cast<const Watch*>(data);
  if (watch->owner->lastStep_) watch->owner->lastStep_();
  io::endProcessBySignal(watch->signal);
  return G_SOURCE_CONTINUE;
}

}  // namespace pavrel::ui::gtk
