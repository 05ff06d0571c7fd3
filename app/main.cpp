#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/base/app_identity.h"
#include "app/ui/application_bootstrap.h"
#include "app/ui/application_home.h"
#include "app/ui/pyxol_application.h"
#include "app/ui/windows_window_frame.h"
#include "engine/app_entry.h"

namespace {

// Start-up tests read which page is shown from standard output; nothing is printed otherwise.
void reportPagesIfAsked(pyxol::ApplicationBootstrap* bootstrap) {
    if (qEnvironmentVariableIsEmpty("PYXOL_REPORT_PAGES"))
        return;
    auto print = [](const QString& name) {
        std::printf("pyxol-page: %s\n", name.toUtf8().constData());
        std::fflush(stdout);
    };
    QObject::connect(bootstrap, &pyxol::ApplicationBootstrap::pageChanged, bootstrap, print);
    print(bootstrap->currentPageName());

    // Where the named buttons and text fields of every shown window are, whenever that
    // changes: tests click them by name. Disabled ones carry a "!" before their name.
    auto* watch = new QTimer(bootstrap);
    auto last = std::make_shared<QString>();
    QObject::connect(watch, &QTimer::timeout, bootstrap, [last] {
        QString line = QStringLiteral("pyxol-controls:");
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible())
                continue;
            for (QWidget* w : top->findChildren<QWidget*>()) {
                if (w->objectName().isEmpty() || !w->isVisible() || w->visibleRegion().isEmpty())
                    continue;
                if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLineEdit*>(w) &&
                    !qobject_cast<QPlainTextEdit*>(w))
                    continue;
                const QPoint c = w->mapToGlobal(w->rect().center());
                line += QStringLiteral(" %1%2=%3,%4")
                            .arg(w->isEnabled() ? QString() : QStringLiteral("!"), w->objectName())
                            .arg(c.x())
                            .arg(c.y());
            }
        }
        if (line == *last)
            return;
        *last = line;
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    });
    watch->start(250);
}

QCoro::Task<void> start(pyxol::AppEntryContext context) {
    QPointer<QWidget> root(context.root);
    co_await pyxol::initializeAppIdentity();
    if (!root)
        co_return;
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // A link the program was started with is handled once the home screen is up.
    if (context.arguments.size() == 1 &&
        QString::fromStdString(context.arguments.front())
            .startsWith(QLatin1String("pyxol://"), Qt::CaseInsensitive)) {
        pyxol::ApplicationHome::defaultOptions().controllerOptions.initialLink =
            QString::fromStdString(context.arguments.front());
    }
    auto* application = new pyxol::PyxolApplication(context.messenger, root);
    // The window has no system title bar: the frame adds its buttons and the drag.
    layout->addWidget(new pyxol::WindowsWindowFrame(application, context.messenger, root));
    reportPagesIfAsked(application->bootstrap());
    // Draw the first frame before the host shows the window, so it never shows an empty one.
    root->ensurePolished();
    (void)root->grab();
    if (context.firstFrameDrawn)
        context.firstFrameDrawn();
}

}  // namespace

extern "C" int pyxolAppEntry(pyxol::AppEntryContext* context) {
    if (!context || !context->root)
        return 1;
    QCoro::connect(start(*context), context->root, [] {});
    return 0;
}
