#pragma once
// What the desk client asks of the desktop it runs on: fonts and whether windows can be
// made see-through.

#include <QFont>
#include <QIcon>

class QWidget;

namespace telvane {

// The window fonts: the family names the office machines use, then their substitutes
// here (IPA P Gothic / IPA Gothic), then a general Japanese font, so that no glyph falls
// back to a font without Japanese.
inline constexpr const char* kPGothicFamily = "ＭＳ Ｐゴシック";
inline constexpr const char* kGothicFamily = "ＭＳ ゴシック";
QFont PGothicFont(int pixelSize, bool bold = false);
QFont GothicFont(int pixelSize, bool bold = false);

// Makes every font asked for by the office names (also by windows outside the client,
// such as the broadcast window) resolve to the substitutes. Called once at start.
void InstallFontSubstitutions();

// Moves window so that it stands in the middle of the primary screen's free area (its
// current size; nothing happens without a screen).
void CentreOnScreen(QWidget& window);

// True when a compositing manager runs on the display, so that window opacity shows:
// an X11 display with an owner of the _NET_WM_CM_S<n> selection, or Wayland. False on
// bare X servers and under the offscreen platform.
bool HasLayeredWindows();

} // namespace telvane

namespace telvane {
// The program's picture: window icon and tray icon.
QIcon AppIcon();
} // namespace telvane
