#include "app/ui/pyxol_application.h"

#include <QVBoxLayout>

#include "app/ui/application_bootstrap.h"

namespace pyxol {

PyxolApplication::PyxolApplication(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pyxolApplication"));
    setWindowTitle(QStringLiteral("pyxol"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _bootstrap = new ApplicationBootstrap(this);
    layout->addWidget(_bootstrap);
}

}  // namespace pyxol
