#include "app/ui/brand/window_outline.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace pyxol {

bool windowsComposited() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return true;  // Wayland, offscreen and the other platforms compose
    xcb_connection_t* connection = x11->connection();
    // The selection's atom never changes while the display is open: ask for it once. Whether a
    // compositor owns it can change at any time, so that is asked every time.
    static const xcb_atom_t selection = [connection] {
        // A compositing manager owns the selection _NET_WM_CM_S<screen> of the screen it serves.
        // Qt's windows live on the display's default screen: the number after the dot in
        // DISPLAY (":0.1"), else 0.
        int screen = 0;
        const QByteArray display = qgetenv("DISPLAY");
        const qsizetype colon = display.lastIndexOf(':');
        const qsizetype dot = display.lastIndexOf('.');
        if (colon >= 0 && dot > colon)
            screen = display.mid(dot + 1).toInt();
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr);
        const xcb_atom_t found = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(atom);
        return found;
    }();
    if (selection == XCB_ATOM_NONE)
        return true;
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool composited = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return composited;
}

void clipToRoundedOutline(QWidget* window, qreal radius, bool roundBottom) {
    if (!window || !window->isWindow())
        return;
    if (windowsComposited()) {
        if (!window->mask().isEmpty())
            window->clearMask();
        return;
    }
    QPainterPath outline;
    const QRectF box(window->rect());
    outline.addRoundedRect(box, radius, radius);
    QRegion region(outline.toFillPolygon().toPolygon(), Qt::WindingFill);
    if (!roundBottom)
        region += QRect(0, window->height() / 2, window->width(),
                        window->height() - window->height() / 2);
    window->setMask(region);
}

}  // namespace pyxol
