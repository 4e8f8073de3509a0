#pragma once
// The `run` command of the developer tool: a processor played by simulated
// audio devices (see headless_run.cpp).

#include <string>
#include <vector>

namespace tamboril::headless {

int run_command(const std::vector<std::string>& args);

}  // namespace tamboril::headless
