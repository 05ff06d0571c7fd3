#pragma once

#include <QWidget>

class QPainter;

#include "app/appearance/pyxol_palette.h"

namespace pyxol {

// The logo mark and the word "pyxol" in the theme's logo colour, scaled down to fit.
// Draws the logo mark of `theme` on `background` into `box`: the black or white artwork, tinted
// only when the theme has its own logo colour.
void paintLogoMark(QPainter& painter, const QRectF& box, const AppThemeDefinition& theme,
                   Argb background);

class PyxolWordmarkWidget : public QWidget {
    Q_OBJECT
public:
    explicit PyxolWordmarkWidget(PyxolPalette palette = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace pyxol
