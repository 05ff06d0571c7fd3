#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cstdio>

#include "engine/app_entry.h"
#include "engine/method_channel.h"
#include "host/posix/native_services.h"

namespace {

// The window opens at (10, 10) with 1280 x 820 logical pixels, clamped to the screen's
// available area minus 20 in each direction.
QRect initialGeometry() {
    QRect wanted(10, 10, 1280, 820);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        wanted.setWidth(std::max(1, std::min(wanted.width(), available.width() - 20)));
        wanted.setHeight(std::max(1, std::min(wanted.height(), available.height() - 20)));
        wanted.moveTopLeft(available.topLeft() + QPoint(10, 10));
    }
    return wanted;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pyxol"));
    QApplication::setApplicationDisplayName(QStringLiteral("pyxol"));
    QApplication::setApplicationVersion(QStringLiteral(PYXOL_VERSION));

    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window.setObjectName(QStringLiteral("pyxolMainWindow"));
    window.setWindowTitle(QStringLiteral("pyxol"));
    window.setGeometry(initialGeometry());

    pyxol::Messenger messenger;
    pyxol::host::registerNativeServices(messenger);
    pyxol::AppEntryContext context;
    context.root = &window;
    for (int i = 1; i < argc; ++i) context.arguments.emplace_back(argv[i]);
    context.messenger = &messenger;
    bool shown = false;
    context.firstFrameDrawn = [&window, &shown] {
        if (shown) return;
        shown = true;
        window.show();
    };
    if (pyxolAppEntry(&context) != 0) {
        std::fprintf(stderr, "pyxol: the application failed to start\n");
        return 1;
    }
    return application.exec();
}
