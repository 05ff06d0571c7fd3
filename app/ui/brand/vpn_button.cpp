/*
 * Draws the round connect button and animates it between the VPN states. setStatus() is the one
 * entry for the state: it starts and stops four animations whose callbacks write plain numbers and
 * ask for a repaint, and paintEvent() derives the picture from these numbers, the status and the
 * diameter. Sizes are laid out for a 300 px button and scaled by one factor. The first status
 * appears settled; later ones can start a transition from the values on screen.
 */
#include "app/ui/brand/vpn_button.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <cmath>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_icons.h"

namespace pyxol {

namespace {

// Divisible by four, so that the ticks 0, 14, 28 and 42 fall exactly on top, right, bottom and
// left.
constexpr int kTicks = 56;

// parent owns the animation and is also the context of the connection, so apply is not called once
// the parent is gone and may capture it. The range 0 to 1 is a default; setStatus() sets its own
// range for the look and turn animations before starting them.
QVariantAnimation* makeAnimation(QObject* parent, int ms, QEasingCurve curve,
                                 std::function<void(double)> apply) {
    auto* animation = new QVariantAnimation(parent);
    animation->setDuration(ms);
    animation->setEasingCurve(curve);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    QObject::connect(animation, &QVariantAnimation::valueChanged, parent,
                     [apply](const QVariant& v) { apply(v.toDouble()); });
    return animation;
}

// Scales the colour's own alpha instead of replacing it: 0.5 on a colour with alpha 0.4 gives 0.2.
// The factor is clamped to the range 0 to 1 first.
QColor alpha(QColor c, double a) {
    c.setAlphaF(std::clamp(a, 0.0, 1.0) * c.alphaF());
    return c;
}

}  // namespace

VpnButton::VpnButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("connectButton"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    _lookAnimation = makeAnimation(this, 220, QEasingCurve::OutCubic, [this](double v) {
        _active = v;
        update();
    });
    _turnAnimation = makeAnimation(this, 520, QEasingCurve::InOutCubic, [this](double v) {
        _turn = v;
        update();
    });
    _spinAnimation = makeAnimation(this, 900, QEasingCurve::Linear, [this](double v) {
        _spin = v;
        update();
    });
    // A loop count of -1 repeats until stop(); with the linear curve one lap joins the next
    // without a change of speed.
    _spinAnimation->setLoopCount(-1);
    _pulseAnimation = makeAnimation(this, 1400, QEasingCurve::InOutSine, [this](double v) {
        _pulse = v < 0.5 ? v * 2 : (1 - v) * 2;  // forth and back
        update();
    });
    _pulseAnimation->setLoopCount(-1);
    setDiameter(_size);
    updateLabel();
}

void VpnButton::setDiameter(int size) {
    // At least 1, because paintEvent() places a gradient stop by dividing by a radius that scales
    // with the size; a size of 0 would give 0 / 0.
    _size = std::max(size, 1);
    setFixedSize(_size, _size);
    update();
}

bool VpnButton::isSpinning() const {
    return _spinAnimation->state() == QAbstractAnimation::Running;
}

// Only the two finite animations are moved, as the spin and pulse loops have no end. Setting the
// time to the full duration delivers the end value through the usual callback, so _active and
// _turn reach their targets.
void VpnButton::settle() {
    for (auto* a : {_lookAnimation, _turnAnimation}) {
        if (a->state() == QAbstractAnimation::Running)
            a->setCurrentTime(a->duration());
    }
}

// _first lets the opening call through even if it equals the default disconnected. After that a
// repeated status returns early, so reporting the same state again does not restart a transition.
void VpnButton::setStatus(VpnStatus status) {
    const bool first = _first;
    _first = false;
    if (!first && status == _status)
        return;
    const VpnStatus previous = _status;
    _status = status;
    const bool busy = status == VpnStatus::connecting || status == VpnStatus::disconnecting;
    if (first) {
        // The first state shown starts settled: the active look fully on for every state but
        // disconnected.
        _active = status == VpnStatus::disconnected ? 0 : 1;
        _turn = status == VpnStatus::connected ? 1 : 0;
    }
    if (status == VpnStatus::disconnected) {
        _spinAnimation->stop();
        _pulseAnimation->stop();
        _pulse = 0;
        // The fade is stopped before _active is set, since a running one would overwrite the 0 at
        // its next step. The active look therefore goes out at once, without a fade.
        _lookAnimation->stop();
        _active = 0;
    } else if (status == VpnStatus::connected) {
        _spinAnimation->stop();
        _pulseAnimation->stop();
        _pulse = 0;
        // The fade continues from the look reached so far: at _active 0.6 it runs from 0.6 to 1
        // instead of blinking back to 0.
        if (_active < 1 && !first) {
            _lookAnimation->stop();
            _lookAnimation->setStartValue(_active);
            _lookAnimation->setEndValue(1.0);
            _lookAnimation->start();
        }
    } else if (busy) {
        if (_active < 1) {
            _lookAnimation->stop();
            _lookAnimation->setStartValue(_active);
            _lookAnimation->setEndValue(1.0);
            _lookAnimation->start();
        }
        // Going from connecting to disconnecting leaves the loops running, so the arc does not
        // jump. Spin and pulse start and stop together, which is why testing the spin is enough.
        if (!isSpinning()) {
            _spinAnimation->start();
            _pulseAnimation->start();
        }
    }
    // The strokes turn only towards a settled state and hold still while busy. A turn reversed
    // halfway starts from where it is: _turn 0.5 goes from 0.5 back to 0.
    if (!first && (status == VpnStatus::connected || status == VpnStatus::disconnected) &&
        previous != status) {
        const double target = status == VpnStatus::connected ? 1.0 : 0.0;
        if (_turn != target) {
            _turnAnimation->stop();
            _turnAnimation->setStartValue(_turn);
            _turnAnimation->setEndValue(target);
            _turnAnimation->start();
        }
    }
    updateLabel();
    update();
}

void VpnButton::updateLabel() {
    // The name says what a press leads to; only connected gets the disconnect text, so both busy
    // states share the connect one.
    const QString label = _status == VpnStatus::connected ? QStringLiteral("Отключить")
                                                          : QStringLiteral("Подключить");
    setAccessibleName(pyxol::tr(this, label));
    setToolTip(QString());
}

void VpnButton::changeEvent(QEvent* event) {
    // The text is translated with this widget as context, so it is looked up again under a new
    // parent as well as after a change of language.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange)
        updateLabel();
    QAbstractButton::changeEvent(event);
}

// The widget is square but only the circle takes presses: at size 270 the limit is 135 px from the
// centre, while a corner lies about 191 px away.
bool VpnButton::hitButton(const QPoint& pos) const {
    const QPointF c = QRectF(rect()).center();
    const double dx = pos.x() - c.x(), dy = pos.y() - c.y();
    return std::sqrt(dx * dx + dy * dy) <= _size / 2.0;
}

void VpnButton::paintEvent(QPaintEvent*) {
    const PyxolPalette& p = PyxolThemeScope::palette(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The default 270 px gives k = 0.9, so the inner tick radius of 104 becomes 93.6 px.
    const double k = _size / 300.0;
    const QPointF c = QRectF(rect()).center();

    // The soft glow ring that pulses while busy.
    if (_pulse > 0) {
        painter.setPen(QPen(alpha(p.primary(), 0.05 * _pulse), 12 * k));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(c, 112 * k, 112 * k);
    }

    // Ring of ticks.
    const bool busy = _status == VpnStatus::connecting || _status == VpnStatus::disconnecting;
    for (int i = 0; i < kTicks; ++i) {
        double brightness = 0;
        if (busy) {
            const double head = _spin * kTicks;
            // How far tick i lies behind the head, wrapped round the ring. Adding kTicks keeps the
            // value positive: head 1 and tick 55 give fmod(2, 56) = 2 and a brightness of 0.33.
            // Three or more ticks behind is dark, and a tick just ahead wraps to nearly 56.
            double behind = std::fmod(head - i + kTicks, kTicks);
            brightness = std::max(0.0, 1.0 - behind / 3.0);
        } else if (_status == VpnStatus::connected) {
            brightness = (i == kTicks / 4 || i == 3 * kTicks / 4) ? 1 : 0;
        } else {
            brightness = (i == 0 || i == kTicks / 2) ? 1 : 0;
        }
        // Taking off a quarter turn puts tick 0 at the top; as y grows downwards, higher indices
        // go clockwise.
        const double angle = 2 * M_PI * i / kTicks - M_PI / 2;
        const double inner = 104 * k;
        const double outer = (i % 2 == 0 ? 118 : 114) * k;
        const QPointF dir(std::cos(angle), std::sin(angle));
        QColor ink =
            brightness > 0 ? alpha(p.primary(), 0.95 * brightness) : alpha(p.muted(), 0.28);
        // Below 0.25 the lit ink would have an alpha under 0.24, fainter than the 0.28 of an idle
        // tick, so the end of the tail takes the idle ink. A tick 2.5 behind the head, at 0.17, is
        // such a case.
        if (brightness > 0 && brightness < 0.25)
            ink = alpha(p.muted(), 0.28);
        painter.setPen(QPen(ink, std::max(1.5, 3 * k), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(c + dir * inner, c + dir * outer);
    }

    // Glow and core, cross-fading between the inactive and active looks.
    const double coreRadius = 124 * k / 2;
    auto drawGlow = [&](QColor colour, double opacity, double blur, double spread) {
        // The first stop lies on the edge of the core, so the colour fades outwards from there.
        // With k = 1, blur 34 and spread 4 the radius is 62 + 38 = 100 and the stop is at 0.62;
        // the even middle is painted over by the core.
        QRadialGradient glow(c, coreRadius + spread * k + blur * k);
        glow.setColorAt(coreRadius / (coreRadius + spread * k + blur * k), alpha(colour, opacity));
        glow.setColorAt(1.0, alpha(colour, 0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(c, coreRadius + (spread + blur) * k, coreRadius + (spread + blur) * k);
    };
    drawGlow(p.primary(), 0.12 * (1 - _active), 18, 1);
    drawGlow(p.primary(), 0.38 * _active, 34, 4);
    const QColor core = PyxolPalette::mix(p.surfaceAlt(), p.primary(), _active);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isEnabled() ? core : PyxolPalette::mix(core, p.background(), 0.3));
    painter.drawEllipse(c, coreRadius, coreRadius);
    const QColor symbol = PyxolPalette::mix(p.muted(), p.onPrimary(), _active);
    const double symbolSize = 48 * k;
    paintIcon(painter, PyxolIcon::power,
              QRectF(c.x() - symbolSize / 2, c.y() - symbolSize / 2, symbolSize, symbolSize),
              symbol, std::max(2.0, 3.2 * k));

    // Indicator strokes: a pair on each side of the core, turning a quarter when connected.
    painter.setPen(QPen(alpha(p.primary(), 0.4 + 0.55 * _active), std::max(1.0, 3 * k),
                        Qt::SolidLine, Qt::RoundCap));
    const double angle = _turn * M_PI / 2;
    const double half = 7 * k;
    for (int side : {-1, 1}) {
        for (int j : {0, 1}) {
            // The strokes sit 16 and 26 units outside the core, at radii 78 and 88. Even turned
            // horizontal, the outer one reaches only 95 and stays clear of the ticks, which begin
            // at 104.
            const QPointF centre = c + QPointF(side * (coreRadius + (16 + j * 10) * k), 0);
            const QPointF d(std::sin(angle) * half, std::cos(angle) * half);
            painter.drawLine(centre - d, centre + d);
        }
    }

    if (hasFocus()) {
        painter.setPen(QPen(alpha(p.primary(), 0.7), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(c, coreRadius + 4, coreRadius + 4);
    }
}

}  // namespace pyxol
