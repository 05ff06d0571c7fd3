#pragma once

#include <optional>

#include <qcoro/qcorotask.h>

#include "app/base/app_theme_definition.h"
#include "app/ui/brand/pyxol_dialog.h"

class QLineEdit;
class QSlider;

namespace pyxol {

class ThemedLabel;

// "Выбрать цвет": a swatch, the colour as "#RRGGBB" and three sliders for red, green and blue.
// "Применить цвет" returns the colour; it is enabled while the text is six hex digits.
class ColorPickerDialog : public PyxolDialog {
    Q_OBJECT
public:
    ColorPickerDialog(QWidget* parent, Argb initial);

    // The colour the user applied, or none.
    static QCoro::Task<std::optional<Argb>> pick(QWidget* parent, Argb initial);

    Argb color() const { return _color; }
    bool valid() const { return _valid; }
    QLineEdit* hexField() const { return _hex; }
    QSlider* channel(int index) const { return _sliders[index]; }  // 0 red, 1 green, 2 blue
    QPushButton* applyButton() const { return _apply; }

private:
    void setColor(Argb color, bool rewriteText);
    void textEdited(const QString& text);

    Argb _color;
    bool _valid = true;
    bool _syncing = false;
    QWidget* _swatch;
    QLineEdit* _hex;
    ThemedLabel* _hint;
    QSlider* _sliders[3];
    ThemedLabel* _sliderLabels[3];
    QPushButton* _apply;
};

}  // namespace pyxol
