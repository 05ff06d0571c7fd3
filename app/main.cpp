#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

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
