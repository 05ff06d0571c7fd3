/*
 * Lets the user choose an opaque colour by typing hex or moving three channel sliders, and returns
 * it to a coroutine caller. One stored colour feeds the swatch, the text and the sliders. Slider
 * moves and typed text that parses both end in setColor, which stores the colour and brings the
 * other controls in line. Text that does not parse leaves the colour alone and disables the apply
 * button.
 */
#include "app/ui/theme/color_picker_dialog.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/translation.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"

namespace pyxol {

namespace {

// The colour being chosen, outlined in the current theme's border colour.
class Swatch : public QWidget {
public:
    // Takes a function instead of a colour, so each paint reads the present value and the owner
    // only has to call update().
    Swatch(QWidget* parent, std::function<Argb()> color)
        : QWidget(parent), _color(std::move(color)) {
        setFixedHeight(56);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(PyxolThemeScope::palette(this).border(), 1));
        painter.setBrush(QColor::fromRgba(_color()));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }

private:
    std::function<Argb()> _color;
};

// Bit offset of each channel in 0xAARRGGBB: for 0xFF336699 the shifts 16, 8 and 0 give 0x33, 0x66
// and 0x99, that is 51, 102 and 153.
constexpr int channelShift[3] = {16, 8, 0};
const char* const channelName[3] = {"R", "G", "B"};

}  // namespace

ColorPickerDialog::ColorPickerDialog(QWidget* parent, Argb initial)
    : PyxolDialog(parent, pyxol::tr(parent, QStringLiteral("Выбрать цвет"))),
      _color(initial | 0xFF000000u) {
    setObjectName(QStringLiteral("colorPicker"));
    setFixedWidth(340);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    _swatch = new Swatch(content, [this] { return _color; });
    column->addWidget(_swatch);
    column->addWidget(
        new ThemedLabel(QStringLiteral("#RRGGBB"), 12, QFont::Normal, Ink::muted, content));
    _hex = new QLineEdit(content);
    _hex->setObjectName(QStringLiteral("hexField"));
    _hex->setMaxLength(7);
    _hex->setAccessibleName(QStringLiteral("#RRGGBB"));
    _hex->setFont(PyxolUiTheme::font(15));
    _hex->setMinimumHeight(44);
    column->addWidget(_hex);
    _hint = new ThemedLabel(pyxol::tr(parent, QStringLiteral("Введите # и 6 HEX-символов")), 12,
                            QFont::Normal, Ink::error, content);
    _hint->setObjectName(QStringLiteral("hexHint"));
    _hint->setWordWrap(true);
    _hint->hide();
    column->addWidget(_hint);
    for (int i = 0; i < 3; ++i) {
        auto* row = new QHBoxLayout();
        _sliderLabels[i] = new ThemedLabel({}, 13, QFont::DemiBold, Ink::text, content);
        _sliderLabels[i]->setMinimumWidth(52);
        row->addWidget(_sliderLabels[i]);
        _sliders[i] = new QSlider(Qt::Horizontal, content);
        _sliders[i]->setObjectName(QStringLiteral("channel") + QLatin1String(channelName[i]));
        _sliders[i]->setAccessibleName(QLatin1String(channelName[i]));
        _sliders[i]->setRange(0, 255);
        _sliders[i]->setSingleStep(1);
        _sliders[i]->setPageStep(16);
        _sliders[i]->setMinimumHeight(32);
        row->addWidget(_sliders[i], 1);
        column->addLayout(row);
        connect(_sliders[i], &QSlider::valueChanged, this, [this, i](int value) {
            // Set while setColor moves the sliders. Without this check their signals would call
            // setColor again with rewriteText on and overwrite what the user is typing.
            if (_syncing)
                return;
            // Clears one channel and keeps the rest: setting green of 0xFF336699 to 128 masks with
            // 0xFFFF00FF, leaving 0xFF330099, and the result is 0xFF338099.
            const Argb mask = ~(Argb(0xFF) << channelShift[i]);
            setColor((_color & mask) | (Argb(value & 0xFF) << channelShift[i]), true);
        });
    }
    column->addStretch(1);
    scroll->setWidget(content);
    // QScrollArea::setWidget turns autoFillBackground on, so it has to be switched off again here.
    content->setAutoFillBackground(false);
    // Scrolls only when the window is too low for the whole picker.
    const int windowHeight = parent ? parent->window()->height() : 800;
    // A window 500 high gives 280, one 300 high gives the floor of 160, and from 560 up it stays
    // at 340.
    scroll->setMinimumHeight(std::clamp(windowHeight - 220, 160, 340));
    body()->addWidget(scroll, 1);
    connect(_hex, &QLineEdit::textEdited, this, &ColorPickerDialog::textEdited);
    addButton(pyxol::tr(parent, QStringLiteral("Отмена")), int(ButtonKind::text),
              QDialog::Rejected);
    _apply = addButton(pyxol::tr(parent, QStringLiteral("Применить цвет")), int(ButtonKind::filled),
                       QDialog::Accepted);
    _apply->setObjectName(QStringLiteral("applyColor"));
    // Has to come last: setColor touches the sliders, the hint and the apply button.
    setColor(_color, true);
}

// Pass false for rewriteText when the colour came from the text field, so the cursor and the
// user's spelling stay as they are.
void ColorPickerDialog::setColor(Argb color, bool rewriteText) {
    _color = color | 0xFF000000u;
    _syncing = true;
    for (int i = 0; i < 3; ++i) {
        const int value = int((_color >> channelShift[i]) & 0xFF);
        _sliders[i]->setValue(value);
        _sliderLabels[i]->setText(
            QStringLiteral("%1  %2").arg(QLatin1String(channelName[i])).arg(value));
    }
    if (rewriteText)
        _hex->setText(formatThemeColor(_color));
    _syncing = false;
    _valid = true;
    _hint->hide();
    _apply->setEnabled(true);
    _swatch->update();
}

// Runs for user edits only, as setText does not emit textEdited. On bad text the swatch and
// sliders keep the last good colour.
void ColorPickerDialog::textEdited(const QString& text) {
    if (const auto parsed = parseThemeColor(text.toStdString())) {
        setColor(*parsed, false);
        return;
    }
    _valid = false;
    _hint->show();
    _apply->setEnabled(false);
}

QCoro::Task<std::optional<Argb>> ColorPickerDialog::pick(QWidget* parent, Argb initial) {
    QPointer<ColorPickerDialog> dialog = new ColorPickerDialog(parent, initial);
    auto showing = showDialog(dialog);
    const int result = co_await std::move(showing);
    // The dialog can be destroyed during the wait, for example together with its parent; that
    // counts as no choice.
    if (!dialog)
        co_return std::nullopt;
    const Argb chosen = dialog->color();
    dialog->deleteLater();
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return chosen;
}

}  // namespace pyxol
