#pragma once
// Asks an X window to close, as a window manager's close button does
// (WM_DELETE_WINDOW); kept apart because Xlib's macros clash with GoogleTest.

namespace tamboril::app::testing {

// False when `display` cannot be opened.
bool requestWindowClose(const char* display, unsigned long window);

}  // namespace tamboril::app::testing
