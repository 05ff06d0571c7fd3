#pragma once

#include <QColor>
#include <QPalette>
#include <QSize>
#include <QString>

#include <optional>

#include "app/base/app_theme_definition.h"

namespace pyxol {

// The fixed shapes of the UI theme that goes with every palette.
namespace pyxolUiStyle {
inline constexpr const char* fontFamily = "PyxolBrand";
inline constexpr int cardRadius = 16;
inline constexpr int textFieldRadius = 12;
inline constexpr int dialogRadius = 24;
inline constexpr int buttonRadius = 12;
inline constexpr QSize filledButtonMinimum{48, 48};
inline constexpr QSize outlinedButtonMinimum{48, 44};
inline constexpr int themeChangeMilliseconds = 150;
}  // namespace pyxolUiStyle

// The toolkit-level colour scheme the UI theme is built on: roles the widgets ask for, with
// the theme's own colours laid over the ones derived from `primary`.
struct PyxolColorScheme {
    bool light = false;
    QColor primary;
    QColor onPrimary;
    QColor secondary;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor primaryContainer;
    QColor error;
    QColor background;           // page gradient top
    QColor backgroundSecondary;  // page gradient bottom
};

// The colours of one theme as every screen reads them: the nine roles and the few colours
// derived from them. A plain value; copies share the theme.
class PyxolPalette {
public:
    // Over the dark preset, the palette used where none is attached.
    PyxolPalette();
    explicit PyxolPalette(AppThemeDefinition theme);

    const AppThemeDefinition& theme() const { return _theme; }

    QColor color(ThemeRole role) const;
    QColor background() const { return color(ThemeRole::background); }
    QColor surface() const { return color(ThemeRole::surface); }
    QColor primary() const { return color(ThemeRole::primary); }
    QColor text() const { return color(ThemeRole::text); }
    QColor muted() const { return color(ThemeRole::muted); }
    QColor border() const { return color(ThemeRole::border); }
    QColor success() const { return color(ThemeRole::success); }
    QColor warning() const { return color(ThemeRole::warning); }
    QColor error() const { return color(ThemeRole::error); }

    // background toward surface by 0.45: the bottom of the page gradient.
    QColor backgroundSecondary() const;
    // background toward surface by 0.5: filled text fields.
    QColor surfaceAlt() const;
    // primary toward text by 0.25.
    QColor primaryBright() const;
    // primary at 16% opacity over surface.
    QColor primaryContainer() const;

    // Light when the background's relative luminance exceeds 0.4.
    bool isLight() const;
    // Black on a bright accent, white on a dark one.
    QColor onPrimary() const;

    PyxolColorScheme colorScheme() const;
    // A Qt palette for widgets that draw with the style's roles.
    QPalette toQPalette() const;

    // The logo mark's colour on `background` (the theme's background when none is given).
    QColor logoColor(std::optional<QColor> background = std::nullopt) const;

    // Per-channel linear interpolation a + (b − a)·t, alpha included.
    static QColor mix(const QColor& a, const QColor& b, double t);
    // `foreground` drawn over `background` with source-over compositing.
    static QColor compositeOver(const QColor& foreground, const QColor& background);
    static QColor toColor(Argb argb) { return QColor::fromRgba(argb); }
    static Argb toArgb(const QColor& color) { return color.rgba(); }

private:
    AppThemeDefinition _theme;
};

}  // namespace pyxol
