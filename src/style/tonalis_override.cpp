/*
 * Splits the text at commas and converts the pieces to ints in order, stopping at the first that
 * fails.
 */
#include "style/tonalis_override.h"

#include <sstream>
#include <stdexcept>

namespace quillon::core {

bool parse_tonalis_override(const std::string& rest, std::vector<int>* values) {
  values->clear();
  static const char* const kBlank = " \t\n\r";
  std::istringstream in(rest);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    // Only a piece without any characters is skipped: "1,,2" gives 1 and 2, while "1, ,2" fails
    // with just 1 stored.
    if (piece.empty()) continue;
    const size_t first = piece.find_first_not_of(kBlank);
    // A piece of blanks only is kept as it is and fails below.
    if (first != std::string::npos) {
      const size_t last = piece.find_last_not_of(kBlank);
      piece = piece.substr(first, last - first + 1);
    }
    try {
      values->push_back(std::stoi(piece));
    } catch (const std::invalid_argument&) {
      return false;
    } catch (const std::out_of_range&) {
      return false;
    }
  }
  // Success does not mean there are numbers: "" and ",," also end here, with `values` empty.
  return true;
}

}  // namespace quillon::core
