/*
 * Draws the interface's line icons from code and turns them into QIcon objects. paintIcon maps a
 * 24-unit grid onto the target box, sets one round pen and no fill, and then a switch draws the
 * chosen shape with small path helpers. The helpers and cases rely on that painter state, which is
 * saved on entry and restored at the end. makeIcon calls paintIcon on transparent pixmaps, once
 * per pixel density and mode.
 */
#include "app/ui/brand/pyxol_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>

namespace pyxol {

namespace {

// Icons are designed on a 24 x 24 grid and scaled into the box.
void strokePath(QPainter& p, const QPainterPath& path) {
    // Uses the painter's current pen and brush; under paintIcon's empty brush even a closed path
    // stays an outline.
    p.drawPath(path);
}

// Takes the centre and radius, so circle(12, 12, 9) spans 3 to 21 on both axes.
QPainterPath circle(qreal x, qreal y, qreal r) {
    QPainterPath path;
    path.addEllipse(QPointF(x, y), r, r);
    return path;
}

// The line is left open: a caller that wants a closed outline repeats the first point at the end,
// as the warning triangle does with (12, 3.5). An empty list gives an empty path.
QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& pt : points) {
        if (first)
            path.moveTo(pt);
        else
            path.lineTo(pt);
        first = false;
    }
    return path;
}

// The outline is mirrored about x = 12: the right side curves from (19, 11) to the tip at (12,
// 21), and the left side curves back up to (5, 11).
QPainterPath shieldPath() {
    QPainterPath path;
    path.moveTo(12, 3);
    path.lineTo(19, 6);
    path.lineTo(19, 11);
    path.cubicTo(19, 15.5, 16, 19, 12, 21);
    path.cubicTo(8, 19, 5, 15.5, 5, 11);
    path.lineTo(5, 6);
    path.closeSubpath();
    return path;
}

}  // namespace

void paintIcon(QPainter& p, PyxolIcon icon, const QRectF& box, const QColor& color,
               qreal strokeWidth) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The icon stays square and centred in a box of another shape: a 40 x 24 box at the origin
    // gives side 24 and a shift of 8 to the right.
    const qreal side = std::min(box.width(), box.height());
    p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    // Coordinates are grid units from here on. At side 48 the factor is 2, so a stroke width of 2
    // becomes a pen of 1 unit and still shows as 2 pixels. Below 12 the divisor stays at 12, so
    // strokes get thinner: at side 6 the same width becomes 4 units times 0.25, or 1 pixel.
    p.scale(side / 24.0, side / 24.0);
    // The stroke keeps its width in pixels whatever the icon's size.
    QPen pen(color, strokeWidth * 24.0 / std::max<qreal>(side, 12));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Dots need a fill and no outline, so that `r` is their full radius. The inner save and
    // restore bring back the pen and empty brush for strokes drawn after a dot.
    auto fillDot = [&](qreal x, qreal y, qreal r) {
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(x, y), r, r);
        p.restore();
    };
    // There is no default, so a value without a case draws nothing. Cases must leave with break,
    // not return, to reach the restore that matches the save above.
    switch (icon) {
        case PyxolIcon::plus:
            p.drawLine(QPointF(12, 5), QPointF(12, 19));
            p.drawLine(QPointF(5, 12), QPointF(19, 12));
            break;
        case PyxolIcon::more:
            fillDot(6, 12, 1.7);
            fillDot(12, 12, 1.7);
            fillDot(18, 12, 1.7);
            break;
        case PyxolIcon::moreVertical:
            fillDot(12, 6, 1.7);
            fillDot(12, 12, 1.7);
            fillDot(12, 18, 1.7);
            break;
        case PyxolIcon::menu:
            p.drawLine(QPointF(4, 7), QPointF(20, 7));
            p.drawLine(QPointF(4, 12), QPointF(20, 12));
            p.drawLine(QPointF(4, 17), QPointF(20, 17));
            break;
        case PyxolIcon::back:
            // The head's tip at (4, 12) is also the shaft's left end, so the two must move
            // together.
            strokePath(p, polyline({{11, 5}, {4, 12}, {11, 19}}));
            p.drawLine(QPointF(4, 12), QPointF(20, 12));
            break;
        case PyxolIcon::close:
            p.drawLine(QPointF(6, 6), QPointF(18, 18));
            p.drawLine(QPointF(18, 6), QPointF(6, 18));
            break;
        case PyxolIcon::chevronDown:
            strokePath(p, polyline({{6, 9}, {12, 15}, {18, 9}}));
            break;
        case PyxolIcon::chevronRight:
            strokePath(p, polyline({{9, 6}, {15, 12}, {9, 18}}));
            break;
        case PyxolIcon::refresh: {
            QPainterPath arc;
            // Arc angles are in degrees, counterclockwise from the right. Starting at 60 and
            // sweeping 280 ends at 340, which leaves an 80-degree gap on the right. arcMoveTo
            // comes first because arcTo would otherwise draw a line from the path's origin.
            arc.arcMoveTo(QRectF(5, 5, 14, 14), 60);
            arc.arcTo(QRectF(5, 5, 14, 14), 60, 280);
            p.drawPath(arc);
            strokePath(p, polyline({{15.5, 3.5}, {15.6, 7.1}, {19.2, 7.0}}));
            break;
        }
        case PyxolIcon::speed: {
            QPainterPath arc;
            // The negative sweep runs clockwise over the top, from (3, 14) to (21, 14). The box is
            // centred on (12, 14), which is where the needle and its hub start.
            arc.arcMoveTo(QRectF(3, 5, 18, 18), 180);
            arc.arcTo(QRectF(3, 5, 18, 18), 180, -180);
            p.drawPath(arc);
            p.drawLine(QPointF(12, 14), QPointF(16, 9.5));
            fillDot(12, 14, 1.6);
            break;
        }
        case PyxolIcon::info:
            strokePath(p, circle(12, 12, 9));
            p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
            fillDot(12, 7.8, 1.2);
            break;
        case PyxolIcon::headset: {
            QPainterPath arc;
            // The band ends at (4, 12) and (20, 12), on the outer top corners of the two ear pads.
            arc.arcMoveTo(QRectF(4, 4, 16, 16), 180);
            arc.arcTo(QRectF(4, 4, 16, 16), 180, -180);
            p.drawPath(arc);
            p.drawRoundedRect(QRectF(4, 12, 3.5, 6), 1.2, 1.2);
            p.drawRoundedRect(QRectF(16.5, 12, 3.5, 6), 1.2, 1.2);
            break;
        }
        case PyxolIcon::send:
            strokePath(p, polyline({{3, 11}, {21, 3}, {14, 21}, {11, 13}, {3, 11}}));
            p.drawLine(QPointF(11, 13), QPointF(21, 3));
            break;
        case PyxolIcon::link:
            // The halves overlap between x = 11.5 and 12.5. A radius of 3 is half their height,
            // which makes the ends semicircles.
            p.drawRoundedRect(QRectF(2.5, 9, 10, 6), 3, 3);
            p.drawRoundedRect(QRectF(11.5, 9, 10, 6), 3, 3);
            break;
        case PyxolIcon::globe:
            strokePath(p, circle(12, 12, 9));
            // The vertical radius of 9 equals the circle's, so the meridian touches it at top and
            // bottom.
            p.drawEllipse(QPointF(12, 12), 4, 9);
            p.drawLine(QPointF(3, 12), QPointF(21, 12));
            break;
        case PyxolIcon::shield:
            p.drawPath(shieldPath());
            break;
        case PyxolIcon::verifiedShield:
            p.drawPath(shieldPath());
            strokePath(p, polyline({{9, 12}, {11.2, 14.2}, {15.5, 9.8}}));
            break;
        case PyxolIcon::swap:
            p.drawLine(QPointF(4, 8), QPointF(19, 8));
            strokePath(p, polyline({{15, 4}, {19, 8}, {15, 12}}));
            p.drawLine(QPointF(5, 16), QPointF(20, 16));
            strokePath(p, polyline({{9, 12}, {5, 16}, {9, 20}}));
            break;
        case PyxolIcon::power: {
            QPainterPath arc;
            // The ring opens at the top, where the bar stands.
            arc.arcMoveTo(QRectF(4.5, 5, 15, 15), 125);
            // From 125 degrees a sweep of 290 ends at 415, the same as 55, so the 70-degree
            // opening is centred on 90, straight up.
            arc.arcTo(QRectF(4.5, 5, 15, 15), 125, 290);
            p.drawPath(arc);
            p.drawLine(QPointF(12, 3), QPointF(12, 11));
            break;
        }
        case PyxolIcon::stop:
            p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
            break;
        case PyxolIcon::check:
            strokePath(p, polyline({{5, 12.5}, {10, 17}, {19, 7}}));
            break;
        case PyxolIcon::home:
            strokePath(p, polyline({{4, 11}, {12, 4}, {20, 11}}));
            // The walls are left open at the top. At x = 6 the roof line passes at y = 9.25, so
            // wall tops at 9.5 meet it.
            strokePath(p, polyline({{6, 9.5}, {6, 20}, {18, 20}, {18, 9.5}}));
            break;
        case PyxolIcon::subscriptions:
            p.drawRoundedRect(QRectF(4, 5, 16, 5), 1.5, 1.5);
            p.drawRoundedRect(QRectF(4, 14, 16, 5), 1.5, 1.5);
            break;
        case PyxolIcon::servers:
            p.drawRoundedRect(QRectF(4, 4, 16, 7), 2, 2);
            p.drawRoundedRect(QRectF(4, 13, 16, 7), 2, 2);
            fillDot(8, 7.5, 1);
            fillDot(8, 16.5, 1);
            break;
        case PyxolIcon::settings: {
            strokePath(p, circle(12, 12, 3));
            QPainterPath gear;
            // Eight teeth stand 45 degrees apart. Each moveTo starts a separate piece, so
            // neighbouring teeth are not joined; the first runs from (18.2, 12) to (20.6, 12), and
            // its inner end sits on the ring of radius 6.2 drawn below.
            for (int i = 0; i < 8; ++i) {
                const double a = i * M_PI / 4;
                gear.moveTo(12 + 6.2 * std::cos(a), 12 + 6.2 * std::sin(a));
                gear.lineTo(12 + 8.6 * std::cos(a), 12 + 8.6 * std::sin(a));
            }
            p.drawPath(gear);
            strokePath(p, circle(12, 12, 6.2));
            break;
        }
        case PyxolIcon::tune:
            p.drawLine(QPointF(4, 7), QPointF(20, 7));
            p.drawLine(QPointF(4, 17), QPointF(20, 17));
            // The knobs keep the pen as well as the fill, and are drawn after the lines to cover
            // them. The brush needs no reset here, since the final restore drops it.
            p.setBrush(color);
            p.drawEllipse(QPointF(9, 7), 2.2, 2.2);
            p.drawEllipse(QPointF(15, 17), 2.2, 2.2);
            break;
        case PyxolIcon::palette:
            strokePath(p, circle(12, 12, 9));
            fillDot(8, 10, 1.4);
            fillDot(12, 7.5, 1.4);
            fillDot(16, 10, 1.4);
            fillDot(10, 15.5, 1.4);
            break;
        case PyxolIcon::pin:
            // The outline ends on its first point to close the head; the needle then drops from
            // the middle of its lower edge at y = 14.
            strokePath(p,
                       polyline({{9, 4}, {15, 4}, {14, 10}, {17, 14}, {7, 14}, {10, 10}, {9, 4}}));
            p.drawLine(QPointF(12, 14), QPointF(12, 21));
            break;
        case PyxolIcon::megaphone:
            strokePath(p,
                       polyline({{4, 10}, {4, 14}, {8, 14}, {17, 19}, {17, 5}, {8, 10}, {4, 10}}));
            strokePath(p, polyline({{8, 14}, {9.5, 19.5}}));
            break;
        case PyxolIcon::person:
            strokePath(p, circle(12, 8, 4));
            {
                // The shoulders are one open curve with no base line. Its top is at y = 16.75,
                // below the head, which ends at 12.
                QPainterPath body;
                body.moveTo(4.5, 20.5);
                body.cubicTo(5.5, 15.5, 18.5, 15.5, 19.5, 20.5);
                p.drawPath(body);
            }
            break;
        case PyxolIcon::card:
            p.drawRoundedRect(QRectF(3, 6, 18, 12), 2, 2);
            p.drawLine(QPointF(3, 10), QPointF(21, 10));
            p.drawLine(QPointF(6, 14.5), QPointF(10, 14.5));
            break;
        case PyxolIcon::external:
            // The frame stops at (18, 13) and (11, 6), leaving its top right corner free for the
            // arrow.
            strokePath(p, polyline({{18, 13}, {18, 19}, {5, 19}, {5, 6}, {11, 6}}));
            strokePath(p, polyline({{14, 4}, {20, 4}, {20, 10}}));
            p.drawLine(QPointF(20, 4), QPointF(11, 13));
            break;
        case PyxolIcon::arrowDown:
            p.drawLine(QPointF(12, 4), QPointF(12, 19));
            strokePath(p, polyline({{6, 13}, {12, 19}, {18, 13}}));
            break;
        case PyxolIcon::warning:
            strokePath(p, polyline({{12, 3.5}, {21, 19.5}, {3, 19.5}, {12, 3.5}}));
            p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
            fillDot(12, 16.8, 1.1);
            break;
        case PyxolIcon::code:
            strokePath(p, polyline({{8, 7}, {3, 12}, {8, 17}}));
            strokePath(p, polyline({{16, 7}, {21, 12}, {16, 17}}));
            break;
        case PyxolIcon::route: {
            strokePath(p, circle(6, 18, 2.5));
            strokePath(p, circle(18, 6, 2.5));
            QPainterPath way;
            // The way starts at x = 8.5 and ends at 15.5, on the rims of the two circles (6 + 2.5
            // and 18 - 2.5), so the line does not enter them. Changing a circle means moving these
            // ends too.
            way.moveTo(8.5, 18);
            way.lineTo(15, 18);
            way.cubicTo(19, 18, 19, 12, 15, 12);
            way.lineTo(9, 12);
            way.cubicTo(5, 12, 5, 6, 9, 6);
            way.lineTo(15.5, 6);
            p.drawPath(way);
            break;
        }
        case PyxolIcon::terminal:
            p.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2.5, 2.5);
            strokePath(p, polyline({{7, 9.5}, {10, 12}, {7, 14.5}}));
            p.drawLine(QPointF(12, 15), QPointF(17, 15));
            break;
        case PyxolIcon::chip:
            p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
            p.drawRect(QRectF(9.5, 9.5, 5, 5));
            // Each position gives one pin per side, eight in all. The pins end at 6 or start at
            // 18, exactly on the body's edges.
            for (const qreal at : {9.5, 14.5}) {
                p.drawLine(QPointF(at, 3), QPointF(at, 6));
                p.drawLine(QPointF(at, 18), QPointF(at, 21));
                p.drawLine(QPointF(3, at), QPointF(6, at));
                p.drawLine(QPointF(18, at), QPointF(21, at));
            }
            break;
        case PyxolIcon::search:
            strokePath(p, circle(10.5, 10.5, 6));
            // The handle starts about 6.4 units from the lens centre, just outside the radius of
            // 6, so it does not cross into the glass.
            p.drawLine(QPointF(15, 15), QPointF(20, 20));
            break;
        case PyxolIcon::file:
            // The sheet's slanted edge from (14, 3) to (18, 7) is the cut corner, and the second
            // line folds it. The `document` case repeats this sheet, with text lines in place of
            // the fold.
            strokePath(p, polyline({{14, 3}, {6, 3}, {6, 21}, {18, 21}, {18, 7}, {14, 3}}));
            strokePath(p, polyline({{14, 3}, {14, 7}, {18, 7}}));
            break;
        case PyxolIcon::document:
            strokePath(p, polyline({{14, 3}, {6, 3}, {6, 21}, {18, 21}, {18, 7}, {14, 3}}));
            p.drawLine(QPointF(9, 11), QPointF(15, 11));
            p.drawLine(QPointF(9, 14.5), QPointF(15, 14.5));
            p.drawLine(QPointF(9, 18), QPointF(13, 18));
            break;
        case PyxolIcon::qr:
            p.drawRect(QRectF(4, 4, 6, 6));
            p.drawRect(QRectF(14, 4, 6, 6));
            p.drawRect(QRectF(4, 14, 6, 6));
            fillDot(15, 15, 1.1);
            fillDot(19, 15, 1.1);
            fillDot(15, 19, 1.1);
            fillDot(19, 19, 1.1);
            break;
        case PyxolIcon::trash:
            p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
            strokePath(p, polyline({{9, 6.5}, {9.5, 3.5}, {14.5, 3.5}, {15, 6.5}}));
            // The bin is open at the top because the lid line at y = 6.5 already closes it.
            strokePath(p, polyline({{6, 6.5}, {7, 20.5}, {17, 20.5}, {18, 6.5}}));
            p.drawLine(QPointF(10, 10.5), QPointF(10, 16.5));
            p.drawLine(QPointF(14, 10.5), QPointF(14, 16.5));
            break;
        case PyxolIcon::wrench: {
            // One closed outline, so the order of points matters: one jaw, down the handle and
            // back up, the other jaw, then the notch between them.
            QPainterPath head;
            head.moveTo(14.5, 4);
            head.cubicTo(11.5, 5, 10.8, 8.4, 12.3, 10.6);
            head.lineTo(4.5, 18.4);
            head.lineTo(5.6, 19.5);
            head.lineTo(13.4, 11.7);
            head.cubicTo(15.6, 13.2, 19, 12.5, 20, 9.5);
            head.lineTo(17, 10);
            head.lineTo(14, 7);
            head.closeSubpath();
            p.drawPath(head);
            break;
        }
        case PyxolIcon::unlock:
            p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
            {
                QPainterPath shackle;
                // The left leg reaches the body at y = 11, while the right end stops at 6.5; that
                // gap is what makes the lock look open.
                shackle.moveTo(8, 11);
                shackle.lineTo(8, 7.5);
                shackle.cubicTo(8, 2.5, 16, 2.5, 16, 6.5);
                p.drawPath(shackle);
            }
            fillDot(12, 16, 1.3);
            break;
        case PyxolIcon::apps:
            for (const qreal x : {4.0, 14.0}) {
                for (const qreal y : {4.0, 14.0})
                    p.drawRoundedRect(QRectF(x, y, 6, 6), 1.5, 1.5);
            }
            break;
    }
    p.restore();
}

// Builds four pixmaps, two densities for each of two modes: size 24 gives 24 and 48 pixels. The
// colour is baked in, so a new colour needs a new icon.
QIcon makeIcon(PyxolIcon icon, const QColor& color, int size) {
    QIcon result;
    for (int scale : {1, 2}) {
        for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
            QPixmap pixmap(size * scale, size * scale);
            // Set before the painter is opened, so it works in logical units and the same `size`
            // box fits both densities.
            pixmap.setDevicePixelRatio(scale);
            // A new pixmap holds undefined pixels, so it is cleared before the strokes go on.
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            // The disabled look scales the colour's own alpha, so an ink at 0.5 drops to 0.19 and
            // not to a flat 0.38.
            QColor ink = color;
            if (mode == QIcon::Disabled)
                ink.setAlphaF(ink.alphaF() * 0.38);
            paintIcon(painter, icon, QRectF(0, 0, size, size), ink);
            // Painting has to end before the pixmap is handed over, as an active painter still
            // holds it.
            painter.end();
            result.addPixmap(pixmap, mode);
        }
    }
    return result;
}

}  // namespace pyxol
