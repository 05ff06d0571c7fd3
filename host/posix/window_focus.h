#pragma once

class QWidget;

namespace pyxol::host::posix {

// Gives `window` the keyboard focus on an X11 display that has no window manager. Qt's own
// request there carries the time of the program's last X event, and the server ignores it when
// the focus moved since (another program took it): the window would come up without focus and
// never hear that it was brought to the front. With a window manager that manager decides, and
// this does nothing; on other platforms too.
void focusWithoutWindowManager(QWidget* window);

}  // namespace pyxol::host::posix
