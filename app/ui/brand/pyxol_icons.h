#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

namespace pyxol {

// The product's line icons, drawn as paths so that they take any palette colour and size.
enum class PyxolIcon {
    plus,
    more,
    menu,
    back,
    close,
    chevronDown,
    chevronRight,
    refresh,
    speed,
    moreVertical,
    info,
    headset,
    send,
    link,
    globe,
    shield,
    verifiedShield,
    swap,
    power,
    stop,
    check,
    home,
    subscriptions,
    settings,
    tune,
    palette,
    pin,
    megaphone,
    person,
    card,
    external,
    arrowDown,
    warning,
    code,
    servers,
    route,
    terminal,
    chip,
    search,
    file,
    qr,
    trash,
    wrench,
    unlock,
    apps,
    document
};

void paintIcon(QPainter& painter, PyxolIcon icon, const QRectF& box, const QColor& color,
               qreal strokeWidth = 1.8);
// A QIcon of the line icon in one colour (and a dimmed colour for the disabled state).
QIcon makeIcon(PyxolIcon icon, const QColor& color, int size = 24);

}  // namespace pyxol
