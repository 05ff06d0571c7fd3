/*
 * Chooses the logo artwork and its colours for a background, and paints the mark with the word
 * beside it. Painting lays everything out at the size wordmarkNaturalSize() gives and leaves the
 * fitting to the painter's transform, so spacing is changed there and in the layout together.
 */
#include "app/appearance/pyxol_wordmark.h"

#include <QFontMetricsF>
#include <QPainter>

#include "app/appearance/pyxol_palette.h"

#include <algorithm>

namespace pyxol {

LogoArtwork logoArtwork(const AppThemeDefinition& theme, Argb background) {
    const Argb resolved = theme.resolveLogoColor(background);
    LogoArtwork art;
    art.color = QColor::fromRgba(resolved);
    art.asset = QString::fromUtf8(resolved == 0xFF000000u ? pyxolWordmark::blackArtwork
                                                          : pyxolWordmark::whiteArtwork);
    // An explicit red logo colour therefore gives the white artwork with a red tint.
    if (theme.logoColor())
        art.tint = QColor::fromRgba(*theme.logoColor());
    return art;
}

QFont wordmarkFont() {
    QFont font(QString::fromUtf8(pyxolUiStyle::fontFamily));
    font.setPixelSize(pyxolWordmark::fontPixelSize);
    font.setBold(true);
    return font;
}

QSizeF wordmarkNaturalSize(const QFont& font) {
    const QFontMetricsF metrics(font);
    const QString word = QString::fromUtf8(pyxolWordmark::word);
    const double width =
        pyxolWordmark::markSize.width() + pyxolWordmark::gap + metrics.horizontalAdvance(word);
    const double height = std::max<double>(pyxolWordmark::markSize.height(), metrics.height());
    return {width, height};
}

void paintWordmark(QPainter& painter, const QRectF& bounds, const QColor& color,
                   const std::function<void(QPainter&, const QRectF&)>& drawMark,
                   const QFont& font) {
    const QSizeF natural = wordmarkNaturalSize(font);
    if (natural.isEmpty() || bounds.isEmpty())
        return;
    // The 1.0 caps the scale: bounds half the natural width but tall enough give 0.5, larger
    // bounds give 1.
    const double scale =
        std::min({1.0, bounds.width() / natural.width(), bounds.height() / natural.height()});
    painter.save();
    painter.translate(bounds.center());
    painter.scale(scale, scale);
    // Runs after the scaling, so the offset is in unscaled units and the wordmark's centre lands
    // on the centre of the bounds.
    painter.translate(-natural.width() / 2, -natural.height() / 2);

    const QRectF markRect(0, (natural.height() - pyxolWordmark::markSize.height()) / 2,
                          pyxolWordmark::markSize.width(), pyxolWordmark::markSize.height());
    // Shares the painter with the word: state the callback leaves changed, such as a transform,
    // also affects the text below.
    if (drawMark)
        drawMark(painter, markRect);

    const double textLeft = pyxolWordmark::markSize.width() + pyxolWordmark::gap;
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRectF(textLeft, 0, natural.width() - textLeft, natural.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(pyxolWordmark::word));
    painter.restore();
}

}  // namespace pyxol
