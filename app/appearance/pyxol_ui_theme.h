#pragma once

#include <QFont>
#include <QObject>
#include <QPalette>

#include <memory>

#include "app/appearance/pyxol_palette.h"

namespace pyxol {

// The UI theme made from one palette: the palette itself, the toolkit palette the widgets draw
// with and the brand font. Made again only when the active theme changes; everything that
// shows colours reads them from the one theme attached to its place (PyxolThemeScope).
class PyxolUiTheme {
public:
    explicit PyxolUiTheme(PyxolPalette palette);

    const PyxolPalette& palette() const { return _palette; }
    const QPalette& qpalette() const { return _qpalette; }
    // Whether this theme was made from `theme` (the same definition, not just the same id).
    bool madeFrom(const AppThemeDefinition& theme) const;

    // The brand family ("PyxolBrand", resolved to the shipped font or the fallback) at a pixel
    // size and weight.
    static QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
    // Registers what "PyxolBrand" stands for. Safe to call more than once.
    static void registerBrandFont();

private:
    PyxolPalette _palette;
    QPalette _qpalette;
};

// Makes one UI theme reachable from a widget tree: any object finds the theme of its place by
// walking up its parents. With none attached, a theme over the dark preset is used.
class PyxolThemeScope {
public:
    static void attach(QObject* root, std::shared_ptr<const PyxolUiTheme> theme);
    static const PyxolUiTheme& theme(const QObject* context);
    static const PyxolPalette& palette(const QObject* context) { return theme(context).palette(); }
};

}  // namespace pyxol
