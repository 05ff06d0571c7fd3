#include "app/ui/application_home.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/app_resources.h"

namespace pyxol {

ApplicationHome::ApplicationHome(AppResources& resources, QWidget* parent)
    : QWidget(parent), _resources(resources) {
    setObjectName(QStringLiteral("home"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(QStringLiteral("pyxol"), this);
    QFont font = title->font();
    font.setPixelSize(28);
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

ApplicationHome::~ApplicationHome() { _resources.store().dispose(); }

}  // namespace pyxol
