#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/app_entry.h"

// Placeholder entry until the start-up sequence lands.
extern "C" int pyxolAppEntry(pyxol::AppEntryContext* context) {
    if (!context || !context->root) return 1;
    auto* layout = new QVBoxLayout(context->root);
    layout->addWidget(new QLabel(QStringLiteral("pyxol"), context->root));
    auto notify = context->firstFrameDrawn;
    QTimer::singleShot(0, context->root, [notify] {
        if (notify) notify();
    });
    return 0;
}
