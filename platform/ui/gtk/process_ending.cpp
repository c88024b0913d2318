#include "gtk/process_ending.h"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <signal.h>

#include <utility>

#include "io/stream_write.h"

namespace pavrel::ui::gtk {
namespace {

// Xlib keeps one handler for the whole process and hands it no context.
ProcessEnding* current = nullptr;

}  // namespace

ProcessEnding::ProcessEnding(std::function<void()> lastStep) : lastStep_(std::move(lastStep)) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (size_t i = 0; i < watches_.size(); ++i) {
    watches_[i] = Watch{this, signals[i], 0};
    watches_[i].source = g_unix_signal_add(signals[i], &ProcessEnding::onSignal, &watches_[i]);
  }
  current = this;
  previousDisplayLoss_ = XSetIOErrorHandler(&ProcessEnding::onDisplayLost);
}

ProcessEnding::~ProcessEnding() {
  XSetIOErrorHandler(previousDisplayLoss_);
  current = nullptr;
  for (const Watch& watch : watches_) {
    if (watch.source != 0) g_source_remove(watch.source);
  }
}

void ProcessEnding::takeLastStep() {
  // Once: the step itself may run into the lost display again.
  if (stepTaken_) return;
  stepTaken_ = true;
  if (lastStep_) lastStep_();
}

gboolean ProcessEnding::onSignal(gpointer data) {
  const auto* watch = static_cast<const Watch*>(data);
  watch->owner->takeLastStep();
  io::endProcessBySignal(watch->signal);
  return G_SOURCE_CONTINUE;
}

int ProcessEnding::onDisplayLost(_XDisplay* display) {
  if (current == nullptr) return 0;
  current->takeLastStep();
  // GDK's handler says so on standard error and leaves with _exit(1).
  return current->previousDisplayLoss_ != nullptr ? current->previousDisplayLoss_(display) : 0;
}

}  // namespace pavrel::ui::gtk
