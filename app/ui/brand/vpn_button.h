#pragma once

#include <QAbstractButton>

#include "app/ui/home_presentation.h"

class QVariantAnimation;

namespace pyxol {

// The round connect button: a core with the power symbol inside a ring of 56 ticks. The ring
// shows the state (top and bottom lit: disconnected; left and right: connected; a running arc:
// connecting or disconnecting) and the core switches between its active and inactive look.
// The button itself is transparent and carries the action; it is disabled when there is none.
class VpnButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit VpnButton(QWidget* parent = nullptr);

    void setDiameter(int size);
    int diameter() const { return _size; }
    void setStatus(VpnStatus status);
    VpnStatus status() const { return _status; }

    // For tests and pictures: whether the busy animations run, and how far the active look is.
    bool isSpinning() const;
    double activeLook() const { return _active; }
    // Jumps every running transition to its end (pictures are taken in a settled state).
    void settle();

    QSize sizeHint() const override { return {_size, _size}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* event) override;

private:
    void updateLabel();

    int _size = 270;
    VpnStatus _status = VpnStatus::disconnected;
    double _active = 0;  // 0 inactive look … 1 active look
    double _turn = 0;    // indicator strokes: 0 vertical … 1 horizontal
    double _spin = 0;    // head of the running arc, in laps
    double _pulse = 0;   // glow ring 0 … 1
    bool _first = true;
    QVariantAnimation* _lookAnimation;
    QVariantAnimation* _turnAnimation;
    QVariantAnimation* _spinAnimation;
    QVariantAnimation* _pulseAnimation;
};

}  // namespace pyxol
