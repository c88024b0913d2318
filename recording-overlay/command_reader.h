#pragma once

#include <functional>
#include <thread>

#include "protocol.h"
#include "ui/application.h"

namespace pavrel::overlay {

// Reads command lines from `fd` until the end of input (or a read error), waiting as long as
// it takes. Each line (terminated by LF or CR LF; a last line without one counts too) that is
// a JSON object goes to `onCommand`, in order; other lines are skipped without a trace. Calls
// `onEnd` once at the end.
void readCommands(int fd, const std::function<void(Json)>& onCommand,
                  const std::function<void()>& onEnd);

// Runs readCommands on its own thread, handing every command and the end of input over to the
// application's main queue: `handle` runs there for each command, then `terminate`. The thread
// touches nothing but its own line; the caller joins or detaches it.
std::thread startCommandReader(int fd, ui::Application& application,
                               std::function<void(const Json&)> handle);

}  // namespace pavrel::overlay
