#include <span>

#include "bridge.h"
#include "command_line.h"
#include "io/stream_write.h"
#include "page_script.h"
#include "panel_shape.h"
#include "placement.h"
#include "ui/gtk/main_loop_application.h"
#include "ui/gtk/popup_panel.h"
#include "ui/gtk/process_ending.h"
#include "ui/gtk/x11_screens.h"
#include "web/gtk/webkit_rendering.h"
#include "web/gtk/webkit_view.h"

int main(int argc, char** argv) {
  using namespace pavrel;
  const auto request =
      meeting::parseCommandLine(std::span<const char* const>(argv, argc).subspan(argc > 0));
  if (!request) return 2;

  web::gtk::chooseWebKitRendering();
  if (const Status opened = ui::gtk::MainLoopApplication::initialise(); !opened.ok()) {
    io::writeStderrLine("PavrelMeetingOverlay: " + opened.error().description);
    return 1;
  }
  ui::gtk::MainLoopApplication application;
  ui::gtk::X11Screens screens;
  meeting::Bridge bridge;
  const std::string script = meeting::overlayScriptSource(
      meeting::parameterText(request->platform, request->locale, request->mode));
  web::gtk::WebKitView view(web::WebViewSetup{script, "overlay"}, bridge);
  // Whatever ends the overlay ends the page's web process first: left to notice on its own, it
  // waits for the page's script, which may never yield, for seconds.
  const auto endPage = [&view] { view.terminate(); };
  ui::gtk::ProcessEnding ending(endPage);
  bridge.setLastStep(endPage);

  // Hidden until the bridge shows it once the page has loaded.
  meeting::RoundedPanelShape shape;
  ui::gtk::PopupPanel panel(meeting::kPanelSize, shape, screens, "");
  panel.setChild(view.widget());
  panel.setFrame(meeting::panelFrame(meeting::workAreaForPanel(screens)), false);
  bridge.setPanel(&panel);
  screens.onLayoutChanged([&] {
    if (const auto moved = meeting::frameAfterScreensChanged(panel.frame(), screens)) {
      panel.setFrame(*moved, false);
    }
  });

  view.loadFile(request->htmlPath);
  return application.run();
}
