#pragma once

#include <QWidget>

#include "app/appearance/pyxol_palette.h"

namespace pyxol {

// The logo mark and the word "pyxol" in the theme's logo colour, scaled down to fit.
class PyxolWordmarkWidget : public QWidget {
    Q_OBJECT
public:
    explicit PyxolWordmarkWidget(PyxolPalette palette = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace pyxol
