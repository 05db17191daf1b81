#include "Desktop.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace telvane {

bool HasLayeredWindows()
{
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland")))
        return true;
    if (platform != QLatin1String("xcb"))
        return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t* c = x11->connection();
    int screen = 0;
    if (const char* display = std::getenv("DISPLAY")) {
        const std::string d(display);
        // A dot counts only after the last colon: ":0.1" gives screen 1, while the dot in
        // "desk.local:0" belongs to the host name and leaves screen 0.
        if (const auto dot = d.rfind('.'); dot != std::string::npos && dot > d.rfind(':'))
            screen = std::atoi(d.c_str() + dot + 1);
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    // Each reply call waits for the X server and returns memory that the caller must free. The
    // atom is created if it does not exist yet; it then simply has no owner.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool composited = owner && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return composited;
}

} // namespace telvane

namespace telvane {

QIcon AppIcon()
{
    QIcon icon;
    // Each size is drawn afresh rather than scaled, so small icons stay sharp: at 16 pixels the
    // letter is 12 high and the corner radius 3.2.
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 128));
        p.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size / 5.0, size / 5.0);
        p.setPen(QColor(255, 255, 0));
        QFont f;
        f.setPixelSize(size * 3 / 4);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("T"));
        // Painting has to end before the icon takes the pixmap, as pixmap copies share their data.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

} // namespace telvane
