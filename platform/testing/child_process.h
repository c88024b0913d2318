#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pavrel::testing {

struct ChildResult {
  std::string out;            // everything the program wrote to standard output
  std::string err;            // and to standard error
  std::optional<int> status;  // exit status, when it exited
  std::optional<int> signal;  // the signal that ended it, when one did
  bool timedOut = false;      // killed after the time limit
};

struct ChildOptions {
  std::vector<std::string> argv;                          // argv[0] is the program's path
  std::map<std::string, std::optional<std::string>> env;  // set a value, or nullopt to unset
  std::chrono::milliseconds timeout{30000};
};

// Runs a program as the host would: its own environment changes, standard input from
// /dev/null, both output streams collected. Waits for it to end or kills it at the limit.
ChildResult runChild(const ChildOptions& options);

}  // namespace pavrel::testing
