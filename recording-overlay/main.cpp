#include <unistd.h>

#include <string>

#include "command_reader.h"
#include "io/stream_write.h"
#include "overlay_controller.h"
#include "ui/gtk/icon_theme_symbols.h"
#include "ui/gtk/main_loop_application.h"
#include "ui/gtk/popup_panel.h"
#include "ui/gtk/x11_screens.h"

int main() {
  using namespace pavrel;
  if (const Status opened = ui::gtk::MainLoopApplication::initialise(); !opened.ok()) {
    io::writeStderrLine("PavrelRecordingOverlay: " + opened.error().description);
    return 1;
  }
  ui::gtk::MainLoopApplication application;
  ui::gtk::X11Screens screens;
  ui::gtk::PopupPanelFactory panels(screens);
  ui::gtk::IconThemeSymbols symbols;
  overlay::OverlayController controller(application, panels, screens, symbols);
  screens.onLayoutChanged([&controller] { controller.screensChanged(); });

  // Never destroyed: the detached reader may use it until _exit below.
  overlay::CommandBacklog backlog(overlay::kMaxWaitingCommands, overlay::kMaxWaitingCommandBytes);
  overlay::startCommandReader(STDIN_FILENO, application, backlog,
                              [&controller](const overlay::Json& c) { controller.handle(c); })
      .detach();

  const int status = application.run();
  // The reader may still be blocked reading standard input: end here, without running
  // destructors under it. Events were written unbuffered, so nothing is lost.
  _exit(status);
}
