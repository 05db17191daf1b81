#pragma once
// What the desk client asks of the desktop it runs on: fonts and placement (DeskStyle.h)
// and whether windows can be made see-through.

#include "DeskStyle.h"

#include <QIcon>

namespace telvane {

// True when a compositing manager runs on the display, so that window opacity shows:
// an X11 display with an owner of the _NET_WM_CM_S<n> selection, or Wayland. False on
// bare X servers and under the offscreen platform.
bool HasLayeredWindows();

} // namespace telvane

namespace telvane {
// The program's picture: window icon and tray icon.
QIcon AppIcon();
} // namespace telvane
