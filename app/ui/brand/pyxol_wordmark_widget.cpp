#include "app/ui/brand/pyxol_wordmark_widget.h"

#include <QPainter>
#include <QSvgRenderer>

#include "app/appearance/pyxol_ui_theme.h"
#include "app/appearance/pyxol_wordmark.h"

// The brand artwork is compiled into the UI library; make sure its resources are registered even
// when the library is linked statically.
static void registerBrandResources() {
    Q_INIT_RESOURCE(brand);
}

namespace pyxol {

void paintLogoMark(QPainter& painter, const QRectF& box, const AppThemeDefinition& theme,
                   Argb background) {
    registerBrandResources();
    const LogoArtwork artwork = logoArtwork(theme, background);
    QSvgRenderer renderer(QStringLiteral(":/") + artwork.asset.section('/', 1));
    if (!artwork.tint) {
        renderer.render(&painter, box);
        return;
    }
    // Tinting keeps the artwork's shape and replaces its colours.
    QImage image(box.size().toSize() * 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter ip(&image);
        renderer.render(&ip);
        ip.setCompositionMode(QPainter::CompositionMode_SourceIn);
        ip.fillRect(image.rect(), *artwork.tint);
    }
    painter.drawImage(box, image);
}

PyxolWordmarkWidget::PyxolWordmarkWidget(PyxolPalette palette, QWidget* parent) : QWidget(parent) {
    (void)palette;  // the palette of the widget's place is used, so theme changes reach it
    registerBrandResources();
    setObjectName(QStringLiteral("wordmark"));
    setAccessibleName(QString::fromLatin1(pyxolWordmark::accessibleLabel));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize PyxolWordmarkWidget::sizeHint() const {
    return wordmarkNaturalSize().toSize() + QSize(2, 2);
}

void PyxolWordmarkWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The palette of the wordmark's place, so that a theme change recolours it.
    const PyxolPalette& palette = PyxolThemeScope::palette(this);
    const LogoArtwork artwork =
        logoArtwork(palette.theme(), PyxolPalette::toArgb(palette.background()));
    auto drawMark = [&](QPainter& p, const QRectF& box) {
        paintLogoMark(p, box, palette.theme(), PyxolPalette::toArgb(palette.background()));
    };
    paintWordmark(painter, QRectF(rect()), artwork.color, drawMark);
}

}  // namespace pyxol
