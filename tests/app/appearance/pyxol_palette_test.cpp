/*
 * Checks the colours derived from a theme against values worked out by hand, and follows the
 * wordmark from the choice of artwork to the pixels painted. The palette tests build a palette
 * from a preset or a partial theme and compare what it derives, including the scheme and the Qt
 * palette made from it. The wordmark tests use the same themes and paint into an image in memory.
 * No state is shared, so the tests can run in any order.
 */
#include "app/appearance/pyxol_palette.h"

#include <QImage>
#include <QPainter>

#include "app/appearance/pyxol_wordmark.h"
#include "tests/support/test_support.h"

using namespace pyxol;

namespace {

const AppThemeDefinition& presetById(const char* id) {
    for (const auto& theme : AppThemeDefinition::presets()) {
        if (theme.id() == id)
            return theme;
    }
    // A mistyped id ends the test with an error instead of quietly testing another theme.
    throw std::runtime_error("no preset");
}

// Allows one step per channel, alpha included, for rounding. On failure the full actual colour is
// printed.
void expectColorNear(const QColor& actual, const QColor& expected) {
    EXPECT_NEAR(actual.red(), expected.red(), 1) << actual.name(QColor::HexArgb).toStdString();
    EXPECT_NEAR(actual.green(), expected.green(), 1) << actual.name(QColor::HexArgb).toStdString();
    EXPECT_NEAR(actual.blue(), expected.blue(), 1) << actual.name(QColor::HexArgb).toStdString();
    EXPECT_NEAR(actual.alpha(), expected.alpha(), 1) << actual.name(QColor::HexArgb).toStdString();
}

TEST(PyxolPalette, DerivedColoursOfTheDarkPreset) {
    const PyxolPalette palette;  // no theme attached: the dark preset
    EXPECT_TRUE(palette.theme().isSameInstance(AppThemeDefinition::fallback()));
    EXPECT_EQ(palette.background(), QColor(0x0A, 0x16, 0x28));
    EXPECT_EQ(palette.error(), QColor(0xFF, 0x8B, 0x8B));
    // #0A1628 toward #1A2A3A.
    expectColorNear(palette.backgroundSecondary(), QColor(17, 31, 48));
    expectColorNear(palette.surfaceAlt(), QColor(18, 32, 49));
    // #00D9FF toward #F5F7FA by a quarter.
    expectColorNear(palette.primaryBright(), QColor(61, 224, 254));
    // 16% of #00D9FF over #1A2A3A, opaque.
    expectColorNear(palette.primaryContainer(), QColor(22, 70, 90));
}

TEST(PyxolPalette, MixAndComposite) {
    // Alpha is mixed like the other channels and the colours are not weighted by it; weighting
    // would give white at half alpha instead of grey.
    expectColorNear(PyxolPalette::mix(QColor(0, 0, 0, 0), QColor(255, 255, 255, 255), 0.5),
                    QColor(128, 128, 128, 128));
    EXPECT_EQ(PyxolPalette::mix(QColor(10, 20, 30), QColor(200, 100, 0), 0.0), QColor(10, 20, 30));
    EXPECT_EQ(PyxolPalette::mix(QColor(10, 20, 30), QColor(200, 100, 0), 1.0), QColor(200, 100, 0));
    // Over a translucent background the result keeps some transparency.
    const QColor over = PyxolPalette::compositeOver(QColor(255, 0, 0, 128), QColor(0, 0, 255, 128));
    // Two half-opaque layers: 0.5 + 0.5 * 0.5 = 0.75, about 192 of 255. Red lies on top and so
    // outweighs blue.
    EXPECT_NEAR(over.alpha(), 192, 1);
    EXPECT_GT(over.red(), over.blue());
    // Nothing is visible in either layer, so the combined alpha is zero and cannot be divided by.
    EXPECT_EQ(PyxolPalette::compositeOver(QColor(1, 2, 3, 0), QColor(0, 0, 0, 0)).alpha(), 0);
}

TEST(PyxolPalette, BrightnessAndTextOnAccent) {
    struct Case {
        const char* id;
        bool light;
        QColor onPrimary;
    };
    const std::vector<Case> cases = {
        {"pyxol-dark", false, Qt::black},   {"pyxol-light", true, Qt::white},
        {"pyxol-forest", false, Qt::black}, {"sakura", false, Qt::black},
        {"toxic-kiwi", false, Qt::black},   {"watermelon-neon", false, Qt::black},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const PyxolPalette palette(presetById(c.id));
        EXPECT_EQ(palette.isLight(), c.light);
        EXPECT_EQ(palette.onPrimary(), c.onPrimary);
        const PyxolColorScheme scheme = palette.colorScheme();
        EXPECT_EQ(scheme.light, c.light);
        EXPECT_EQ(scheme.onPrimary, c.onPrimary);
        EXPECT_EQ(scheme.secondary, palette.primaryBright());
        EXPECT_EQ(scheme.onSurfaceVariant, palette.muted());
        // Widgets drawn with the Qt palette see the same colours.
        const QPalette qt = palette.toQPalette();
        EXPECT_EQ(qt.color(QPalette::Window), palette.background());
        EXPECT_EQ(qt.color(QPalette::Text), palette.text());
        EXPECT_EQ(qt.color(QPalette::Highlight), palette.primary());
        EXPECT_EQ(qt.color(QPalette::HighlightedText), c.onPrimary);
        // Disabled text has to be told apart from normal text.
        EXPECT_NE(qt.color(QPalette::Disabled, QPalette::Text), palette.text());
    }
}

TEST(PyxolPalette, IncompleteThemeFallsBackToDarkColours) {
    const PyxolPalette palette(
        AppThemeDefinition("x", "X", ThemeColors{{"background", 0xFF102030u}}));
    // The one colour given is kept; just the missing ones come from the dark preset.
    EXPECT_EQ(palette.background(), QColor(0x10, 0x20, 0x30));
    EXPECT_EQ(palette.text(), PyxolPalette().text());
}

TEST(PyxolWordmark, ArtworkFollowsTheResolvedLogoColour) {
    const AppThemeDefinition& dark = presetById("pyxol-dark");
    struct Case {
        const char* what;
        AppThemeDefinition theme;
        Argb background;
        const char* asset;
        std::optional<QColor> tint;
    };
    // Without a logo colour the background passed in decides, not the theme: the same dark theme
    // gets either artwork. An explicit colour sets the tint and overrides the background, so black
    // stays black even on dark.
    const std::vector<Case> cases = {
        {"dark background", dark, 0xFF0A1628u, pyxolWordmark::whiteArtwork, std::nullopt},
        {"light background", dark, 0xFFF0F5FAu, pyxolWordmark::blackArtwork, std::nullopt},
        {"explicit black", dark.copyWith({.logoColor = 0xFF000000u}), 0xFF0A1628u,
         pyxolWordmark::blackArtwork, QColor(Qt::black)},
        {"explicit colour", dark.copyWith({.logoColor = 0xFFFF0000u}), 0xFFF0F5FAu,
         pyxolWordmark::whiteArtwork, QColor(Qt::red)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LogoArtwork art = logoArtwork(c.theme, c.background);
        EXPECT_EQ(art.asset, QString::fromUtf8(c.asset));
        EXPECT_EQ(art.tint, c.tint);
        EXPECT_EQ(art.color, PyxolPalette(c.theme).logoColor(QColor::fromRgba(c.background)));
    }
}

TEST(PyxolWordmark, PaintsScaledDownInsideItsBounds) {
    QImage image(120, 40, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    const QRectF bounds(10, 5, 100, 30);  // narrower than the natural width
    const QSizeF natural = wordmarkNaturalSize();
    ASSERT_GT(natural.width(), bounds.width());

    QRectF markOnImage;
    {
        // The block ends the painter before the image is read.
        QPainter painter(&image);
        paintWordmark(painter, bounds, Qt::white, [&](QPainter& p, const QRectF& mark) {
            // The painter is scaled while the mark is drawn, so its rectangle is mapped to image
            // coordinates to compare it with the bounds.
            markOnImage = p.transform().mapRect(mark);
            p.fillRect(mark, Qt::red);
        });
    }
    EXPECT_TRUE(bounds.adjusted(-0.5, -0.5, 0.5, 0.5).contains(markOnImage));
    EXPECT_LT(markOnImage.width(), pyxolWordmark::markSize.width());
    // The ratio of the mark is kept.
    EXPECT_NEAR(markOnImage.width() / markOnImage.height(), 40.0 / 32.0, 0.01);

    int wordPixels = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 0)
                continue;
            // One pixel of slack leaves room for smoothed edges.
            EXPECT_TRUE(bounds.adjusted(-1, -1, 1, 1).contains(QPointF(x, y)));
            // Counts bright pixels to the right of the mark. The mark is pure red with no green,
            // so it cannot be taken for the white word.
            if (x > markOnImage.right() + 1 && pixel.red() > 200 && pixel.green() > 200) {
                ++wordPixels;
            }
        }
    }
    EXPECT_GT(wordPixels, 20);  // the word is drawn beside the mark, in its colour
}

}  // namespace
