/*
 * Draws the two screens of startup: a splash with a turning arc and a page with an error text.
 * Both are laid out once, in their constructors; the arc alone moves, driven by a timer that steps
 * its angle and asks for a repaint.
 */
#include "app/ui/startup_screens.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/brand/pyxol_wordmark_widget.h"
#include "app/l10n/translation.h"

namespace pyxol {

CircularProgress::CircularProgress(QWidget* parent) : QWidget(parent), _timer(new QTimer(this)) {
    setFixedSize(24, 24);
    setAccessibleName(QStringLiteral("progress"));
    // 6 degrees every 16 ms make a full turn in 60 steps, about one second. The remainder brings
    // 354 back to 0.
    _timer->setInterval(16);
    connect(_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + 6) % 360;
        update();
    });
    _timer->start();
}

void CircularProgress::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::Highlight), 2.0);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The stroke sits inside the 24 x 24 box: inset by half its width.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    // drawArc counts in sixteenths of a degree, counterclockwise from three o'clock, so the
    // negated angle turns the arc clockwise. At 90 it starts at -1440, the lowest point; its
    // length of 4320 leaves a quarter of the circle open.
    painter.drawArc(box, -_angle * 16, 270 * 16);
}

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("splash"));
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    column->addWidget(new PyxolWordmarkWidget(PyxolPalette(), this), 0, Qt::AlignHCenter);
    column->addSpacing(32);
    column->addWidget(new CircularProgress(this), 0, Qt::AlignHCenter);
    column->addStretch(1);
}

QString StartupErrorPage::message(const QObject* context) {
    return pyxol::tr(context,
                     QStringLiteral("Не удалось открыть защищённое хранилище. Данные сохранены. "
                                    "Проверьте доступ к хранилищу учётных данных ОС и "
                                    "перезапустите приложение."));
}

StartupErrorPage::StartupErrorPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("startupError"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* text = new QLabel(message(this), this);
    text->setObjectName(QStringLiteral("startupErrorText"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(text);
    layout->addStretch(1);
}

}  // namespace pyxol
