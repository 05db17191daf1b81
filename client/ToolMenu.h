#pragma once
// The external tools: up to four programs or documents from [Tool] of tsyslog.ini in the
// shared menu ToolPop (the main window's tool button, the caller pop-up's tool button and
// right click). Choosing one brings a window titled exactly like the tool forward, or
// else opens the tool's path; nothing is passed on its command line (the number goes by
// the clipboard).

#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <string>

class QAction;
class QMenu;

namespace telvane {

class ToolMenu : public QObject
{
    Q_OBJECT

public:
    // menu: ToolPop, owned by the caller and outliving this object.
    ToolMenu(std::string iniPath, QMenu* menu, QObject* parent = nullptr);

    // Empties the menu, then reads ToolPath1..4 / ToolName1..4; a tool with both a path
    // and a name gets an item (its position 0..3 as data).
    void BuildToolMenu();
    // Removes every item, last first.
    void ClearToolMenu();
    void ToolItemClick(QAction* item);

    std::array<std::string, 4> ToolPaths; // CP932
    std::array<std::string, 4> ToolNames; // CP932

    // How a tool is reached, replaceable in tests: bring a window of that title forward
    // (true when there was one), and open a path through the desktop.
    std::function<bool(const QString& title)> bringForward;
    std::function<void(const QString& path)> openPath;

private:
    std::string m_iniPath;
    QMenu* m_menu;
};

// A top-level window of the X display whose title is exactly `title`, made the active
// window (EWMH _NET_CLIENT_LIST, _NET_WM_NAME, _NET_ACTIVE_WINDOW). False when there is
// none, or no X display.
bool BringWindowForward(const QString& title);
// The shell's open verb: an executable file is started, any other path is opened with
// the desktop's application for it. A path in double quotes is taken without them; a
// program's bare name is looked up in the search path's absolute folders only, never in
// the working folder; an address with a scheme goes to the desktop.
void OpenWithShell(const QString& setting);

} // namespace telvane
