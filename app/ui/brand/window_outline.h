#pragma once

#include <QtGlobal>

class QWidget;

namespace pyxol {

// Frameless pop-ups (dialogs, menus) draw rounded corners on a translucent window. Without a
// compositing manager (a bare X window manager, or none) the transparent corners come out as
// black squares; there the window is clipped to its rounded outline instead. With compositing
// (and on platforms that always compose) any clip is removed again. Call it whenever the window
// is shown or resized.
// `roundBottom` false keeps the bottom corners square (a sheet docked to the bottom edge).
void clipToRoundedOutline(QWidget* window, qreal radius, bool roundBottom = true);

// Whether translucent windows are composited on this display.
bool windowsComposited();

}  // namespace pyxol
