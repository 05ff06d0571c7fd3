/*
 * Provides a row of buttons of which one is chosen, and maps the chosen button to a string value.
 * Labels, values and buttons correspond by position. Exclusivity comes from Qt's auto-exclusive
 * buttons, so the checked button itself is the state and no separate current value is kept.
 */
#include "app/ui/rules/rules_widgets.h"

#include <QHBoxLayout>
#include <QPainter>

#include "app/appearance/pyxol_ui_theme.h"

namespace pyxol {

namespace {

class Segment : public QAbstractButton {
public:
    Segment(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setCheckable(true);
        // Qt applies this among buttons with the same parent, so segments of one ChoiceSegments
        // exclude each other without affecting another row.
        setAutoExclusive(true);
        setAccessibleName(text);
        setFont(PyxolUiTheme::font(13, QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {QFontMetrics(font()).horizontalAdvance(text()) + 32, 40};
    }
    QSize minimumSizeHint() const override {
        // A text 100 wide asks for 132 and may shrink to 116. One 200 wide may shrink to 160,
        // where paintEvent() shortens it with an ellipsis.
        return {std::min(QFontMetrics(font()).horizontalAdvance(text()) + 16, 160), 40};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const PyxolPalette& p = PyxolThemeScope::palette(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset centres the one-pixel border on whole pixels and keeps it inside
        // the widget.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(isChecked() ? p.primary() : p.border(), 1));
        painter.setBrush(isChecked() ? p.primaryContainer() : p.surfaceAlt());
        painter.drawRoundedRect(r, 12, 12);
        painter.setPen(isChecked() ? p.primary() : p.muted());
        painter.setFont(font());
        const QString shown = QFontMetrics(font()).elidedText(text(), Qt::ElideRight, width() - 12);
        painter.drawText(rect(), Qt::AlignCenter, shown);
        if (hasFocus()) {
            painter.setPen(QPen(p.primary(), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), 11, 11);
        }
    }
};

}  // namespace

ChoiceSegments::ChoiceSegments(const QStringList& labels, const QStringList& values,
                               QWidget* parent)
    : QWidget(parent), _values(values) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Stops at the shorter list, so a label without a value, or a value without a label, gets no
    // button.
    for (qsizetype i = 0; i < labels.size() && i < values.size(); ++i) {
        auto* button = new Segment(labels[i], this);
        button->setObjectName(QStringLiteral("segment-") + values[i]);
        const QString value = values[i];
        // A change toggles two buttons, one off and one on; reporting just the one turned on gives
        // a single signal per change.
        connect(button, &QAbstractButton::toggled, this, [this, value](bool on) {
            if (on)
                Q_EMIT valueChanged(value);
        });
        row->addWidget(button, 1);
        _buttons.push_back(button);
    }
    // One segment is chosen from the start. This happens inside the constructor, before an owner
    // can connect, so the owner should read value() for the initial choice.
    if (!_buttons.empty())
        _buttons.front()->setChecked(true);
}

QString ChoiceSegments::value() const {
    for (std::size_t i = 0; i < _buttons.size(); ++i) {
        if (_buttons[i]->isChecked())
            return _values[qsizetype(i)];
    }
    return {};
}

// An unknown value leaves the choice as it is. A real change emits valueChanged() just as a click
// does, while setting the current value again emits nothing.
void ChoiceSegments::setValue(const QString& value) {
    if (QAbstractButton* button = segment(value))
        button->setChecked(true);
}

QAbstractButton* ChoiceSegments::segment(const QString& value) const {
    const qsizetype at = _values.indexOf(value);
    // The upper bound matters when there are more values than labels: such a value is found in the
    // list but has no button.
    return at < 0 || at >= qsizetype(_buttons.size()) ? nullptr : _buttons[std::size_t(at)];
}

}  // namespace pyxol
