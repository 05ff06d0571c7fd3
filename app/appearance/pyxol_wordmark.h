#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>

#include "app/base/app_theme_definition.h"

class QPainter;

namespace pyxol {

// The product's wordmark: the logo mark and, beside it, the word "pyxol".
namespace pyxolWordmark {
inline constexpr QSize markSize{40, 32};
inline constexpr int gap = 6;
inline constexpr int fontPixelSize = 28;
inline constexpr const char* word = "pyxol";
inline constexpr const char* accessibleLabel = "pyxol";
inline constexpr const char* blackArtwork = "assets/brand/mark-black.svg";
inline constexpr const char* whiteArtwork = "assets/brand/mark-white.svg";
}  // namespace pyxolWordmark

// Which artwork the logo mark shows on a background, and the tint laid over it. The black
// artwork is used when the resolved colour is exactly black, the white one otherwise; only an
// explicit logo colour tints the artwork (keeping its shape, replacing its colours).
struct LogoArtwork {
    QString asset;               // one of the two artwork paths above
    QColor color;                // the resolved logo colour (also the word's colour)
    std::optional<QColor> tint;  // set only for a theme with an explicit logo colour
};
LogoArtwork logoArtwork(const AppThemeDefinition& theme, Argb background);

// The word's font: the brand family, bold, 28 pixels.
QFont wordmarkFont();
// The wordmark's size before any scaling.
QSizeF wordmarkNaturalSize(const QFont& font = wordmarkFont());

// Paints the wordmark centred in `bounds`, scaled down (never up) to fit. `drawMark` draws the
// mark's artwork into the rectangle it is given (the caller owns SVG rendering); the word is
// drawn in `color`.
void paintWordmark(QPainter& painter, const QRectF& bounds, const QColor& color,
                   const std::function<void(QPainter&, const QRectF&)>& drawMark,
                   const QFont& font = wordmarkFont());

}  // namespace pyxol
