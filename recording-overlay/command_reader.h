#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include "command_backlog.h"
#include "protocol.h"
#include "ui/application.h"

namespace pavrel::overlay {

// Bounds on what a host's command stream may cost; no command of this protocol comes near
// them. A longer line is skipped like any other unusable one.
inline constexpr size_t kMaxCommandLineBytes = size_t{1} << 20;
inline constexpr size_t kMaxWaitingCommands = 64;
inline constexpr size_t kMaxWaitingCommandBytes = size_t{1} << 20;

// Reads command lines from `fd` until the end of input (or a read error), waiting as long as
// it takes. Each line (terminated by LF or CR LF; a last line without one counts too) of at
// most `maxLineBytes` that is a JSON object goes to `onCommand` with the line's length, in
// order; other lines are skipped without a trace. Calls `onEnd` once at the end. Time is
// linear in the input, memory bounded by the line limit.
void readCommands(int fd, size_t maxLineBytes,
                  const std::function<void(Json command, size_t lineBytes)>& onCommand,
                  const std::function<void()>& onEnd);

// Runs readCommands on its own thread, handing every command and the end of input over to the
// application's main queue: `handle` runs there for each command, then `terminate`. Commands
// posted and not yet handled are counted in `backlog`, which holds the reader back when full.
// The thread touches nothing but its own line and the backlog; the caller joins or detaches
// it, and keeps the backlog alive as long as either thread may use it.
std::thread startCommandReader(int fd, ui::Application& application, CommandBacklog& backlog,
                               std::function<void(const Json&)> handle);

}  // namespace pavrel::overlay
