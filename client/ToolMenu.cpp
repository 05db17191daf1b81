#include "ToolMenu.h"

#include "Cp932Qt.h"
#include "IniFile.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace telvane {
namespace {

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <class T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A window's title: _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1).
QString windowTitle(xcb_connection_t* c, xcb_window_t w, xcb_atom_t netWmName, xcb_atom_t utf8)
{
    XcbReply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, netWmName, utf8, 0, 1024), nullptr));
    if (r && r->type == utf8 && xcb_get_property_value_length(r.get()) > 0)
        return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(r.get())),
                                 xcb_get_property_value_length(r.get()));
    r.reset(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024), nullptr));
    if (r && xcb_get_property_value_length(r.get()) > 0)
        return QString::fromLatin1(static_cast<const char*>(xcb_get_property_value(r.get())),
                                   xcb_get_property_value_length(r.get()));
    return QString();
}

} // namespace

bool BringWindowForward(const QString& title)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t* c = x11->connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return false;
    const xcb_atom_t clientList = atom(c, "_NET_CLIENT_LIST");
    const xcb_atom_t netWmName = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
    XcbReply<xcb_get_property_reply_t> list(xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!list || list->format != 32)
        return false;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    const int count = xcb_get_property_value_length(list.get()) / 4;
    for (int i = 0; i < count; ++i) {
        if (windowTitle(c, windows[i], netWmName, utf8) != title)
            continue;
        // Source indication 2: a request on the user's behalf, which window managers honour
        // without their focus-stealing rules.
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = windows[i];
        ev.type = active;
        ev.data.data32[0] = 2;
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(c);
        return true;
    }
    return false;
}

void OpenWithShell(const QString& setting)
{
    // A path in double quotes (as paths with blanks are written on Windows) is the path
    // without them.
    QString path = setting.trimmed();
    if (path.size() >= 2 && path.startsWith(QLatin1Char('"')) && path.endsWith(QLatin1Char('"')))
        path = path.mid(1, path.size() - 2);
    // A program's name alone is looked up on the search path, and an address with a
    // scheme ("https://…", "mailto:…") goes to the desktop as it stands, as a shell would
    // take them. A one-letter scheme is a drive letter, not an address.
    const QUrl url(path);
    if (url.scheme().size() > 1) {
        QDesktopServices::openUrl(url);
        return;
    }
    QFileInfo info(path);
    if (!path.contains(QLatin1Char('/'))) {
        // Only the search path's absolute folders: a file of that name in the desk's
        // working folder (an empty or "." entry) is never the tool.
        QStringList folders;
        for (const QString& folder :
             QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            if (QDir::isAbsolutePath(folder))
                folders << folder;
        }
        const QString found = QStandardPaths::findExecutable(path, folders);
        if (found.isEmpty()) {
            qWarning("ToolMenu: %s is not on the search path", qPrintable(path));
            return;
        }
        info.setFile(found);
    }
    if (info.isFile() && info.isExecutable()) {
        // The program's own folder as working folder, like a shortcut started from there.
        QProcess::startDetached(info.absoluteFilePath(), {}, info.absolutePath());
        return;
    }
    // The result is not examined: whatever the desktop reports is all.
    QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
}

ToolMenu::ToolMenu(std::string iniPath, QMenu* menu, QObject* parent)
    : QObject(parent), bringForward(&BringWindowForward), openPath(&OpenWithShell),
      m_iniPath(std::move(iniPath)), m_menu(menu)
{
}

void ToolMenu::ClearToolMenu()
{
    const QList<QAction*> items = m_menu->actions();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        m_menu->removeAction(*it);
        delete *it;
    }
}

void ToolMenu::BuildToolMenu()
{
    ClearToolMenu();
    const IniFile ini(m_iniPath);
    for (int n = 1; n <= 4; ++n) {
        const std::size_t i = std::size_t(n - 1);
        ToolPaths[i] = ini.readString("Tool", "ToolPath" + std::to_string(n));
        ToolNames[i] = ini.readString("Tool", "ToolName" + std::to_string(n));
        if (ToolPaths[i].empty() || ToolNames[i].empty())
            continue;
        // The name as it stands: "&" is no mnemonic here.
        auto* item = new QAction(
            fromCp932(ToolNames[i]).replace(QLatin1Char('&'), QLatin1String("&&")), m_menu);
        item->setObjectName(QStringLiteral("Tool%1").arg(n));
        item->setData(n - 1);
        connect(item, &QAction::triggered, this, [this, item] { ToolItemClick(item); });
        m_menu->addAction(item);
    }
}

void ToolMenu::ToolItemClick(QAction* item)
{
    const int position = item->data().toInt();
    if (position < 0 || position > 3)
        return;
    const std::size_t i = std::size_t(position);
    if (bringForward && bringForward(fromCp932(ToolNames[i])))
        return;
    if (openPath)
        openPath(fromCp932(ToolPaths[i]));
}

} // namespace telvane
