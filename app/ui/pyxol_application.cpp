#include "app/ui/pyxol_application.h"

#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "app/appearance/pyxol_palette.h"

#include "app/l10n/app_language_controller.h"
#include "app/ui/application_bootstrap.h"

namespace pyxol {

PyxolApplication::PyxolApplication(Messenger* messenger, QWidget* parent)
    : QWidget(parent), _language(new AppLanguageController(this)) {
    setObjectName(QStringLiteral("pyxolApplication"));
    setWindowTitle(QStringLiteral("pyxol"));
    setPalette(_palette.toQPalette());
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The language follows the system until the user's choice is read from the vault.
    AppLanguageScope::attach(this, _language);
    _bootstrap = new ApplicationBootstrap(messenger, this);
    layout->addWidget(_bootstrap);
    connect(_language, &AppLanguageController::choiceChanged, _bootstrap,
            &ApplicationBootstrap::rebuild);
}

}  // namespace pyxol

namespace pyxol {

void PyxolApplication::paintEvent(QPaintEvent*) {
    // Every page sits on the vertical gradient from background to backgroundSecondary.
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, _palette.background());
    gradient.setColorAt(1, _palette.backgroundSecondary());
    painter.fillRect(rect(), gradient);
}

}  // namespace pyxol
