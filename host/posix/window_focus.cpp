/*
 * Asks the X server directly to focus a window, after checking that the display is X11 and that no
 * window manager is there to decide.
 */
#include "host/posix/window_focus.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace pyxol::host::posix {

namespace {

// Whether a window manager announces itself on the root window (_NET_SUPPORTING_WM_CHECK).
bool windowManagerRuns(xcb_connection_t* connection, xcb_window_t root) {
    static const char name[] = "_NET_SUPPORTING_WM_CHECK";
    // The 1 asks for an existing atom: if no client ever created the name, the reply is
    // XCB_ATOM_NONE and no manager runs.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, std::strlen(name), name), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t check = atom->atom;
    std::free(atom);
    if (check == XCB_ATOM_NONE)
        return false;
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (!property)
        return false;
    const bool present = xcb_get_property_value_length(property) > 0;
    std::free(property);
    return present;
}

}  // namespace

void focusWithoutWindowManager(QWidget* window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The server rejects focus on a window that is not viewable, hence the visibility test.
    if (!window || !x11 || !x11->connection() || !window->isVisible())
        return;
    xcb_connection_t* connection = x11->connection();
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem || windowManagerRuns(connection, screens.data->root))
        return;
    // XCB_CURRENT_TIME stands for the server's own clock, so the request cannot be dropped as
    // outdated.
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, xcb_window_t(window->winId()),
                        XCB_CURRENT_TIME);
    // Requests are buffered; without the flush this one could wait.
    xcb_flush(connection);
}

}  // namespace pyxol::host::posix
