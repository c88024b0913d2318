#pragma once

namespace pavrel::web::gtk {

// Chooses how WebKitGTK renders, before the first web view is made, so that a page draws the
// same on a desktop without a GPU or on a virtual X server as on any other: the program
// decides, not the environment it was started from.
void chooseWebKitRendering();

}  // namespace pavrel::web::gtk
