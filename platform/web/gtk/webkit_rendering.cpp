#include "gtk/webkit_rendering.h"

#include <glib.h>

namespace pavrel::web::gtk {

void chooseWebKitRendering() {
  // Our pages are small static prompts: software rendering draws them at once everywhere,
  // while the accelerated paths need a GPU that a virtual X server (or a machine without
  // drivers) does not have, where they draw nothing or blank, and otherwise load the GL
  // driver (tens of megabytes per process) for nothing. Set, not defaulted: whatever the
  // caller's environment says about it does not apply to this program.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
}

}  // namespace pavrel::web::gtk
