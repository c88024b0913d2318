#pragma once

#include <functional>
#include <vector>

#include "application.h"

namespace pavrel::ui::testing {

// Keeps posted work until the test runs it; records termination.
class FakeApplication : public Application {
 public:
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }
  void terminate() override { ++terminations; }

  void runPosted() {
    auto batch = std::move(posted);
    posted.clear();
    for (auto& work : batch) work();
  }

  std::vector<std::function<void()>> posted;
  int terminations = 0;
};

}  // namespace pavrel::ui::testing
