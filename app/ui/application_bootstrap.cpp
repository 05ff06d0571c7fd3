#include "app/ui/application_bootstrap.h"

#include <QDir>
#include <QPointer>
#include <QStackedLayout>
#include <QStandardPaths>

#include <cstdio>

#include "app/ui/app_opening.h"
#include "app/ui/app_resources.h"
#include "app/ui/application_home.h"
#include "app/ui/startup_screens.h"

namespace pyxol {

ApplicationBootstrap::ApplicationBootstrap(Messenger* messenger, QWidget* parent)
    : QWidget(parent), _messenger(messenger), _pages(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("applicationBootstrap"));
    _pages->setContentsMargins(0, 0, 0, 0);
    showStage();
    if (!_started) {
        _started = true;
        QCoro::connect(run(), this, [] {});
    }
}

ApplicationBootstrap::~ApplicationBootstrap() {
    // The home screen closes the vault when it goes; it must go before the resources do.
    delete _current;
    _current = nullptr;
}

QString ApplicationBootstrap::supportDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QCoro::Task<std::unique_ptr<AppResources>> ApplicationBootstrap::open(QString supportDirectory,
                                                                      Messenger* messenger) {
    auto opening = openAppResources(std::move(supportDirectory), messenger);
    co_return co_await std::move(opening);
}

QCoro::Task<void> ApplicationBootstrap::run() {
    QPointer<ApplicationBootstrap> self(this);
    std::unique_ptr<AppResources> opened;
    try {
        opened = co_await open(supportDirectory(), _messenger);
    } catch (const VaultKeyStoreError& error) {
        // Say on the console what keeps the vault key away and what the user can change. The
        // message names the store or the file and its mode, never a key.
        std::fprintf(stderr, "pyxol: the vault key is not available: %s\n", error.what());
        if (!error.code().startsWith(QLatin1String("key_file")))
            std::fprintf(stderr,
                         "pyxol: without a Secret Service, name a key file of yours with mode "
                         "0600 in %s\n",
                         VaultKeyStore::keyFileVariable);
    } catch (...) {
        // The reason is neither shown nor logged (the log may not exist yet); the data on disk
        // is untouched.
    }
    if (!self)
        co_return;
    _resources = std::move(opened);
    _stage = _resources ? Stage::opened : Stage::failed;
    showStage();
}

QString ApplicationBootstrap::currentPageName() const {
    return _current ? _current->objectName() : QString();
}

void ApplicationBootstrap::showStage() {
    // The home screen owns the controller and closes the vault when it goes, so it is built once
    // and never replaced; it follows language and theme changes by itself.
    if (_stage == Stage::opened && qobject_cast<ApplicationHome*>(_current))
        return;
    QWidget* next = nullptr;
    switch (_stage) {
        case Stage::opening:
            next = new SplashScreen(this);
            break;
        case Stage::failed:
            next = new StartupErrorPage(this);
            break;
        case Stage::opened: {
            ApplicationHomeOptions options = ApplicationHome::defaultOptions();
            if (!options.messenger)
                options.messenger = _messenger;
            next = new ApplicationHome(*_resources, this, std::move(options));
            break;
        }
    }
    _pages->addWidget(next);
    _pages->setCurrentWidget(next);
    delete _current;
    _current = next;
    Q_EMIT pageChanged(_current->objectName());
}

}  // namespace pyxol
