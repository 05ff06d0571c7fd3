/*
 * Turns the stored role colours of one theme into the colours widgets draw with. Role colours are
 * read through color(), and the derived shades are computed from them on each call by mix or
 * compositeOver, so nothing is cached and no order of calls matters. colorScheme and toQPalette
 * collect these results into a plain struct and a QPalette.
 */
#include "app/appearance/pyxol_palette.h"

#include <algorithm>
#include <cmath>

namespace pyxol {

namespace {

// Rounds to the nearest integer: 16 toward 36 by 0.25 gives 21. The clamp matters when t lies
// outside 0 to 1: 200 toward 250 by 2 would be 300 and becomes 255.
int mixChannel(int a, int b, double t) {
    return std::clamp(static_cast<int>(std::lround(a + (b - a) * t)), 0, 255);
}

double luminanceOf(const QColor& color) {
    return AppThemeDefinition::luminance(color.rgba());
}

}  // namespace

PyxolPalette::PyxolPalette() : _theme(AppThemeDefinition::fallback()) {}

PyxolPalette::PyxolPalette(AppThemeDefinition theme) : _theme(std::move(theme)) {}

QColor PyxolPalette::color(ThemeRole role) const {
    return toColor(_theme.color(role));
}

QColor PyxolPalette::backgroundSecondary() const {
    return mix(background(), surface(), 0.45);
}

QColor PyxolPalette::surfaceAlt() const {
    return mix(background(), surface(), 0.5);
}

QColor PyxolPalette::primaryBright() const {
    return mix(primary(), text(), 0.25);
}

// Blended here so that an opaque surface gives an opaque colour. A primary channel of 200 over a
// surface channel of 20 gives 200 * 0.16 + 20 * 0.84 = 48.8, rounded to 49.
QColor PyxolPalette::primaryContainer() const {
    QColor tint = primary();
    tint.setAlphaF(0.16f);
    return compositeOver(tint, surface());
}

bool PyxolPalette::isLight() const {
    return luminanceOf(background()) > 0.4;
}

QColor PyxolPalette::onPrimary() const {
    return luminanceOf(primary()) > 0.4 ? QColor(Qt::black) : QColor(Qt::white);
}

PyxolColorScheme PyxolPalette::colorScheme() const {
    PyxolColorScheme scheme;
    scheme.light = isLight();
    scheme.primary = primary();
    scheme.onPrimary = onPrimary();
    scheme.secondary = primaryBright();
    scheme.surface = surface();
    scheme.onSurface = text();
    scheme.onSurfaceVariant = muted();
    scheme.outline = border();
    scheme.primaryContainer = primaryContainer();
    scheme.error = error();
    scheme.background = background();
    scheme.backgroundSecondary = backgroundSecondary();
    return scheme;
}

QPalette PyxolPalette::toQPalette() const {
    const QColor window = background();
    const QColor card = surface();
    const QColor field = surfaceAlt();
    const QColor ink = text();
    const QColor quiet = muted();

    // The arguments are, in order, window text, button, light, dark, mid, text, bright text, base
    // and window. Bright text is replaced by the error colour below.
    QPalette palette(ink, card, mix(card, ink, 0.2), mix(card, window, 0.5), border(), ink, ink,
                     field, window);
    palette.setColor(QPalette::AlternateBase, backgroundSecondary());
    palette.setColor(QPalette::ToolTipBase, card);
    palette.setColor(QPalette::ToolTipText, ink);
    palette.setColor(QPalette::PlaceholderText, quiet);
    palette.setColor(QPalette::Highlight, primary());
    palette.setColor(QPalette::HighlightedText, onPrimary());
    palette.setColor(QPalette::Link, primary());
    palette.setColor(QPalette::LinkVisited, primaryBright());
    palette.setColor(QPalette::BrightText, error());
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0, isLight() ? 60 : 120));

    // Disabled text stays readable but clearly inactive: the secondary text colour pulled
    // halfway to the background.
    const QColor disabledText = mix(quiet, window, 0.5);
    // Has to follow the calls above: setColor without a group writes all groups and would
    // overwrite these disabled colours.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                     QPalette::HighlightedText, QPalette::PlaceholderText}) {
        palette.setColor(QPalette::Disabled, role, disabledText);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, mix(primary(), window, 0.5));
    palette.setColor(QPalette::Disabled, QPalette::Button, mix(card, window, 0.5));
    return palette;
}

QColor PyxolPalette::logoColor(std::optional<QColor> background) const {
    // The ground is only what the theme resolves the logo colour against; it is not blended into
    // the result.
    const Argb ground = background ? toArgb(*background) : _theme.color(ThemeRole::background);
    return toColor(_theme.resolveLogoColor(ground));
}

QColor PyxolPalette::mix(const QColor& a, const QColor& b, double t) {
    return QColor(mixChannel(a.red(), b.red(), t), mixChannel(a.green(), b.green(), t),
                  mixChannel(a.blue(), b.blue(), t), mixChannel(a.alpha(), b.alpha(), t));
}

QColor PyxolPalette::compositeOver(const QColor& foreground, const QColor& background) {
    const double fa = foreground.alphaF();
    const double ba = background.alphaF();
    // Source-over coverage: two layers of alpha 0.5 give 0.5 + 0.5 * 0.5 = 0.75.
    const double outAlpha = fa + ba * (1 - fa);
    // Two fully transparent colours would otherwise lead to a division by zero below.
    if (outAlpha <= 0)
        return QColor(0, 0, 0, 0);
    auto channel = [&](int f, int b) {
        // QColor holds channels not multiplied by alpha, so the weighted sum is divided by the
        // resulting alpha. For 200 over 100, both at alpha 0.5, that is (100 + 25) / 0.75, rounded
        // to 167.
        return std::clamp(static_cast<int>(std::lround((f * fa + b * ba * (1 - fa)) / outAlpha)), 0,
                          255);
    };
    return QColor(channel(foreground.red(), background.red()),
                  channel(foreground.green(), background.green()),
                  channel(foreground.blue(), background.blue()),
                  std::clamp(static_cast<int>(std::lround(outAlpha * 255)), 0, 255));
}

}  // namespace pyxol
