#pragma once
// Reads a boolean command-line flag from the raw arguments in every form the
// flag parser accepts: "--name" and "-name" (true), "--noname" (false),
// "--name=<value>" with true/false, t/f, yes/no, y/n or 1/0 in any case.
// Arguments after "--" are not flags; the last occurrence wins.

#include <string>
#include <vector>

namespace tamboril::app {

bool booleanFlagValue(const std::vector<std::string>& arguments, const std::string& name);

}  // namespace tamboril::app
