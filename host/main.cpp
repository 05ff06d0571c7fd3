#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include "engine/app_entry.h"
#include "engine/method_channel.h"
#include "host/native_channel_host.h"
#include "host/posix/controller_client.h"
#include "host/posix/instance_channel.h"
#include "host/posix/native_services.h"
#include "host/posix/restart_wait.h"
#include "host/posix/termination_signals.h"
#include "host/posix/user_secret_store.h"
#include "host/posix/window_focus.h"
#include "host/startup_arguments.h"

namespace {

constexpr std::chrono::milliseconds handOverLimit{5000};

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

// Start-up tests follow the host through standard output; nothing is printed otherwise. Links
// are never printed, only their size.
void reportHostEvent(const std::string& text) {
    static const bool wanted = !qEnvironmentVariableIsEmpty("PYXOL_REPORT_HOST_EVENTS");
    if (!wanted)
        return;
    std::printf("pyxol-host: %s\n", text.c_str());
    std::fflush(stdout);
}

void warnHandOverFailed() {
    const QString text = QString::fromUtf8(
        "Не удалось передать ссылку в Pyxol. Откройте приложение и повторите попытку.");
    std::fprintf(stderr, "pyxol: %s\n", text.toUtf8().constData());
    if (QGuiApplication::platformName() != QLatin1String("offscreen") &&
        QGuiApplication::platformName() != QLatin1String("minimal")) {
        QMessageBox::warning(nullptr, QStringLiteral("Pyxol"), text);
    }
}

void bringToFront(QWidget* window) {
    if (!window)
        return;
    // The application takes the handed-over link when its window becomes active; one that is
    // active already hears it at once.
    const bool wasActive = window->isActiveWindow() && !window->isMinimized();
    if (window->isMinimized())
        window->showNormal();
    else if (window->isVisible())
        window->show();
    window->raise();
    window->activateWindow();
    pyxol::host::posix::focusWithoutWindowManager(window);
    if (wasActive) {
        QEvent activated(QEvent::WindowActivate);
        QCoreApplication::sendEvent(window, &activated);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pyxol"));
    QApplication::setApplicationDisplayName(QStringLiteral("pyxol"));
    QApplication::setApplicationVersion(QStringLiteral(PYXOL_VERSION));
    pyxol::host::quitOnTerminationSignals();

    // Arguments as the system gave them (what Qt took for itself is already removed).
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);

    const auto socketPath = pyxol::host::instanceSocketPath();

    // A lone deep link goes to the running copy, if there is one of this very program.
    if (pyxol::host::wantsHandOver(arguments)) {
        if (arguments.front().size() > pyxol::host::deepLinkArgumentLimit)
            return 1;
        if (socketPath) {
            switch (pyxol::host::handOverLink(*socketPath, arguments.front(), handOverLimit)) {
                case pyxol::host::HandOverResult::handedOver:
                    return 0;
                case pyxol::host::HandOverResult::failed:
                    warnHandOverFailed();
                    return 1;
                case pyxol::host::HandOverResult::noRunningCopy:
                    break;
            }
        }
    }

    // After an elevated restart the new copy waits for the old one to end.
    if (!pyxol::host::consumeRestartArguments(
            arguments, static_cast<long>(::getpid()), [](long pid) {
                return pyxol::host::posix::waitForProcessEnd(pid, pyxol::host::restartWaitLimit);
            })) {
        return 1;
    }

    QWidget window(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window.setObjectName(QStringLiteral("pyxolMainWindow"));
    window.setWindowTitle(QStringLiteral("pyxol"));
    window.setGeometry(initialGeometry());
    // The application draws its own frame; the window can be neither resized nor maximised.
    window.setFixedSize(window.size());
    window.setWindowFlag(Qt::WindowMaximizeButtonHint, false);

    // The window closes for good only through the tray's exit path; hiding it to the tray
    // must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    pyxol::Messenger messenger;
    pyxol::host::NativeHostServices services;
    services.controller = [](std::uint32_t kind, std::int64_t generation,
                             const pyxol::EncodableMap& arguments) {
        static const pyxol::host::ControllerClient client;
        return client.request(kind, generation, arguments);
    };
    const QString secretFolder = pyxol::host::UserSecretStore::defaultFolder();
    services.secrets = std::make_shared<pyxol::host::UserSecretStore>(
        secretFolder, pyxol::host::keychainSecretKeySource(secretFolder));
    services.fallback = [](const pyxol::MethodCall& call,
                           const std::shared_ptr<pyxol::MethodReply>& reply) {
        return pyxol::host::handleNativeServiceCall(call, reply);
    };
    pyxol::host::registerNativeServices(messenger);
    auto channelHost =
        std::make_unique<pyxol::host::NativeChannelHost>(&messenger, &window, std::move(services));
    QObject::connect(&channelHost->tray(), &pyxol::host::TrayIcon::windowClosedForGood,
                     &application, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(channelHost.get(), &pyxol::host::NativeChannelHost::windowMethodCalled,
                     [](const std::string& method) { reportHostEvent("window-method " + method); });
    // Tests watch the icon come and go with the tray host.
    QTimer trayWatch;
    if (!qEnvironmentVariableIsEmpty("PYXOL_REPORT_HOST_EVENTS")) {
        auto inTray = std::make_shared<bool>(false);
        QObject::connect(&trayWatch, &QTimer::timeout, [&channelHost, inTray] {
            if (!channelHost || channelHost->tray().inTray() == *inTray)
                return;
            *inTray = !*inTray;
            reportHostEvent(*inTray ? "tray-icon" : "tray-gone");
        });
        trayWatch.start(100);
    }

    pyxol::host::InstanceServer instanceServer;
    QPointer<QWidget> windowRef(&window);
    auto* hostRef = channelHost.get();
    QObject::connect(&instanceServer, &pyxol::host::InstanceServer::linkReceived, &window,
                     [windowRef, hostRef](const std::string& link) {
                         hostRef->storePendingLink(link);
                         reportHostEvent("link-stored " + std::to_string(link.size()));
                         bringToFront(windowRef);
                     });
    QObject::connect(&instanceServer, &pyxol::host::InstanceServer::shutdownRequested, &window,
                     [hostRef] { hostRef->requestSetupExit(); });
    if (socketPath && instanceServer.listen(*socketPath))
        reportHostEvent("instance-ready");
    reportHostEvent("started");

    pyxol::AppEntryContext context;
    context.root = &window;
    context.arguments = pyxol::host::entryArguments(arguments);
    context.messenger = &messenger;
    bool shown = false;
    context.firstFrameDrawn = [&window, &shown] {
        if (shown)
            return;
        shown = true;
        window.show();
    };
    if (pyxolAppEntry(&context) != 0) {
        std::fprintf(stderr, "pyxol: the application failed to start\n");
        return 1;
    }
    const int code = application.exec();
    // The tray icon goes, both channels stop, undelivered answers are dropped.
    channelHost.reset();
    reportHostEvent("exited");
    return code;
}
