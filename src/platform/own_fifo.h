#pragma once
// The FIFOs that test hooks read (the page driver, the MIDI test source) are
// named in the environment, and whoever can write to one steers the
// application. So a FIFO is only opened when it is the user's own and nobody
// else may write to it: the path itself is a FIFO (not a symbolic link to
// one), owned by the effective user, with neither group nor others allowed to
// write. The open file is checked again, so that a path swapped between the
// check and the open is refused too.

#include <string>

namespace tamboril::platform {

struct OwnFifo {
  int read_fd = -1;  // non-blocking, close-on-exec; -1 when refused
  // A writer end of our own, never written to: without it the reading end
  // sees the end of input whenever the last writer closes. -1 when refused.
  int hold_fd = -1;
  std::string refusal;  // why not, such as "is not a FIFO"; empty when opened
};

// Opens the FIFO at `path` for reading when it passes the rules above. The
// caller closes both descriptors.
OwnFifo open_own_fifo(const std::string& path);

}  // namespace tamboril::platform
