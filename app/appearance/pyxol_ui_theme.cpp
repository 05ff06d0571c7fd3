#include "app/appearance/pyxol_ui_theme.h"

#include <QFontDatabase>
#include <QStringList>
#include <QVariant>

namespace pyxol {

namespace {

constexpr const char* kScopeProperty = "_pyxol_ui_theme";

// Holds the shared theme alive as long as the object it is attached to.
class ThemeHolder : public QObject {
public:
    ThemeHolder(std::shared_ptr<const PyxolUiTheme> theme, QObject* parent)
        : QObject(parent), theme(std::move(theme)) {}
    std::shared_ptr<const PyxolUiTheme> theme;
};

}  // namespace

PyxolUiTheme::PyxolUiTheme(PyxolPalette palette)
    : _palette(std::move(palette)), _qpalette(_palette.toQPalette()) {}

bool PyxolUiTheme::madeFrom(const AppThemeDefinition& theme) const {
    // Definitions are immutable values: the same identifier, name, colours and flags make the
    // same theme.
    const AppThemeDefinition& own = _palette.theme();
    return own.id() == theme.id() && own.toJsonText() == theme.toJsonText();
}

void PyxolUiTheme::registerBrandFont() {
    static const bool done = [] {
        // "PyxolBrand" is Inter (SIL Open Font License, Debian's fonts-inter) where it is
        // installed; DejaVu Sans, which also covers Cyrillic, everywhere else.
        QFont::insertSubstitutions(QString::fromLatin1(pyxolUiStyle::fontFamily),
                                   {QStringLiteral("Inter"), QStringLiteral("DejaVu Sans")});
        return true;
    }();
    (void)done;
}

QFont PyxolUiTheme::font(int pixelSize, QFont::Weight weight) {
    registerBrandFont();
    QFont font(QString::fromLatin1(pyxolUiStyle::fontFamily));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

void PyxolThemeScope::attach(QObject* root, std::shared_ptr<const PyxolUiTheme> theme) {
    if (!root)
        return;
    auto* previous = root->property(kScopeProperty).value<QObject*>();
    auto* holder = new ThemeHolder(std::move(theme), root);
    root->setProperty(kScopeProperty, QVariant::fromValue<QObject*>(holder));
    delete previous;
}

const PyxolUiTheme& PyxolThemeScope::theme(const QObject* context) {
    for (const QObject* at = context; at; at = at->parent()) {
        const QVariant value = at->property(kScopeProperty);
        if (value.isValid()) {
            if (auto* holder = static_cast<ThemeHolder*>(value.value<QObject*>()))
                return *holder->theme;
        }
    }
    static const PyxolUiTheme fallback{PyxolPalette()};
    return fallback;
}

}  // namespace pyxol
