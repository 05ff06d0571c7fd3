#include "app/ui/pyxol_application.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include "app/appearance/appearance_controller.h"
#include "app/appearance/pyxol_ui_theme.h"
#include "app/l10n/app_language_controller.h"
#include "app/ui/application_bootstrap.h"
#include "app/ui/brand/pyxol_components.h"
#include "app/ui/brand/pyxol_style.h"

namespace pyxol {

PyxolApplication::PyxolApplication(Messenger* messenger, QWidget* parent)
    : QWidget(parent),
      _appearance(new AppearanceController(this)),
      _theme(std::make_shared<const PyxolUiTheme>(PyxolPalette(_appearance->active()))),
      _language(new AppLanguageController(this)) {
    setObjectName(QStringLiteral("pyxolApplication"));
    setWindowTitle(QStringLiteral("pyxol"));
    PyxolUiTheme::registerBrandFont();
    // The whole interface draws through the product's style; it is the only UI in the process.
    if (!qobject_cast<PyxolStyle*>(QApplication::style()))
        QApplication::setStyle(new PyxolStyle());
    _themeBuilds = 1;
    PyxolThemeScope::attach(this, _theme);
    setPalette(_theme->qpalette());
    setFont(PyxolUiTheme::font(14));
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The language follows the system until the user's choice is read from the vault.
    AppLanguageScope::attach(this, _language);
    // The appearance controller shows the dark preset until the home screen binds it to the
    // stored choice; every change of the active theme reaches the splash, the pages and the
    // gradient behind them.
    AppAppearanceScope::attach(this, _appearance);
    connect(_appearance, &AppearanceController::changed, this,
            [this] { setTheme(_appearance->active()); });
    applyLocale();
    _bootstrap = new ApplicationBootstrap(messenger, this);
    layout->addWidget(_bootstrap);
    connect(_language, &AppLanguageController::choiceChanged, this, [this] {
        applyLocale();
        _bootstrap->rebuild();
    });
}

PyxolApplication::~PyxolApplication() = default;

void PyxolApplication::applyLocale() {
    setLocale(_language->interfaceLocale());
}

void PyxolApplication::setTheme(const AppThemeDefinition& theme, bool animate) {
    if (_theme->madeFrom(theme))
        return;
    // The old frame fades out over the new one.
    QLabel* curtain = nullptr;
    if (animate && isVisible() && !reducedMotion() && width() > 0 && height() > 0) {
        curtain = new QLabel(this);
        curtain->setPixmap(grab());
        curtain->setGeometry(rect());
        curtain->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    _theme = std::make_shared<const PyxolUiTheme>(PyxolPalette(theme));
    ++_themeBuilds;
    PyxolThemeScope::attach(this, _theme);
    setPalette(_theme->qpalette());
    update();
    Q_EMIT themeChanged();
    if (curtain) {
        curtain->show();
        curtain->raise();
        auto* effect = new QGraphicsOpacityEffect(curtain);
        curtain->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity", curtain);
        fade->setDuration(pyxolUiStyle::themeChangeMilliseconds);
        fade->setStartValue(1.0);
        fade->setEndValue(0.0);
        connect(fade, &QPropertyAnimation::finished, curtain, &QObject::deleteLater);
        fade->start();
    }
}

void PyxolApplication::paintEvent(QPaintEvent*) {
    // Every page sits on the vertical gradient from background to backgroundSecondary.
    const PyxolPalette& palette = _theme->palette();
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, palette.background());
    gradient.setColorAt(1, palette.backgroundSecondary());
    painter.fillRect(rect(), gradient);
}

}  // namespace pyxol
