#pragma once
// Names offered for an audio export: the base name made from the current
// prompt's name, and the first file name in a folder that is still free.

#include <string>

namespace tamboril::app {

// The export base name for a prompt named `name` (UTF-8): "/", ":", line
// breaks and tabs become spaces; white space (space separators and tabs)
// and "." are trimmed from both ends; a result longer than 40 UTF-16 units
// is cut before the last space within the first 40 units, else after 40
// units, never inside a character; an empty result gives "Tamboril".
// Bytes that are not UTF-8 count as replacement characters.
std::string exportBaseName(const std::string& name);

// `base` + ".wav" when no such file is in `folder`, else the first free of
// `base` + " 2.wav", " 3.wav", ...
std::string freeExportFileName(const std::string& folder, const std::string& base);

}  // namespace tamboril::app
