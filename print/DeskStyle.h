#pragma once
// The fonts and the placement of the desk's windows, for every room that makes windows
// (the desk, the master windows, the call history).

#include <QFont>

class QTableView;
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

// Read-only whole-row grid with the given row height, no row header, no word wrap.
void SetUpGrid(QTableView* grid, int rowHeight);

} // namespace telvane
