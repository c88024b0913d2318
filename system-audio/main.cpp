/*
 * Turns the command line into strings and returns the capture tool's result as exit status.
 */
#include <string>
#include <vector>

#include "capture_tool.h"
#include "linux_capture_platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  pavrel::system_audio::LinuxCapturePlatform platform;
  pavrel::system_audio::CaptureTool tool(platform);
  return tool.run(args);
}
