// The recording overlay's command parsing and handling. The input is a few command lines as a
// host might send them; each goes through parseCommandLine and then a controller with a fake
// panel and screens. Besides crashes and sanitizer reports it checks that a command is an
// object that can be written back out, that it is exactly what a JSON parser makes of a line
// that is UTF-8 and JSON, and that a text repaired once stays as it is.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "overlay_controller.h"
#include "protocol.h"
#include "ui/testing/fake_application.h"
#include "ui/testing/fake_panel.h"
#include "ui/testing/fake_screens.h"
#include "ui/testing/fake_symbols.h"

using namespace pavrel;
using overlay::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The controller writes bounds events to standard output: away from the fuzzer's report.
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ui::testing::FakeApplication application;
  ui::testing::FakePanelFactory panels;
  ui::testing::FakeScreens screens;
  screens.list = {ui::Screen{{0, 0, 1280, 800}, {0, 40, 1280, 760}}};
  screens.main = screens.list.front();
  screens.pointer = {640, 400};
  ui::testing::FakeSymbols symbols;
  overlay::OverlayController controller(application, panels, screens, symbols);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

    const std::string repaired = overlay::repairedUtf8(line);
    FUZZ_CHECK(overlay::repairedUtf8(repaired) == repaired);
    const auto command = overlay::parseCommandLine(line);
    if (repaired == line) {
      const Json direct = Json::parse(line, nullptr, false);
      if (direct.is_object()) FUZZ_CHECK(command && *command == direct);
    }
    if (!command) continue;
    FUZZ_CHECK(command->is_object());
    FUZZ_CHECK(overlay::eventLine(*command).has_value());
    for (const auto& item : command->items()) {
      if (const auto value = overlay::integerField(*command, item.key())) {
        FUZZ_CHECK(item.value().is_number());
        FUZZ_CHECK(item.value() == Json(*value));
      }
    }
    controller.handle(*command);
  }
  return 0;
}
