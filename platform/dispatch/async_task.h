#pragma once

#include <functional>
#include <thread>

namespace pavrel::dispatch {

// Starts `task` on a thread of its own and returns at once. The task owns everything it
// needs; nothing waits for it (a start task may end the process from there).
inline void runAsyncTask(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

}  // namespace pavrel::dispatch
