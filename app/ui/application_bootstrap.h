#pragma once

#include <QString>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

class QStackedLayout;

namespace pyxol {

class AppResources;
class Messenger;

// The first page of the application: opens the resources once, strictly in order, and shows the
// splash while that runs, the start-up error page if it fails, and the home screen once it is
// done. Showing a page again never starts a second opening.
class ApplicationBootstrap : public QWidget {
    Q_OBJECT
public:
    enum class Stage { opening, opened, failed };

    // `messenger` reaches the host's native services; it may be null (no host).
    explicit ApplicationBootstrap(Messenger* messenger, QWidget* parent = nullptr);
    ~ApplicationBootstrap() override;

    Stage stage() const { return _stage; }
    AppResources* resources() const { return _resources.get(); }
    // The object name of the page being shown: "splash", "startupError" or "home".
    QString currentPageName() const;

    // The opening sequence. Fails when the vault cannot be opened.
    static QCoro::Task<std::unique_ptr<AppResources>> open(QString supportDirectory,
                                                           Messenger* messenger);
    // The per-user application-support directory.
    static QString supportDirectory();

Q_SIGNALS:
    void pageChanged(const QString& name);

public Q_SLOTS:
    // Builds the page for the current stage again (after a language or theme change). Never
    // starts a second opening.
    void rebuild() { showStage(); }

private:
    QCoro::Task<void> run();
    void showStage();

    Messenger* _messenger;
    Stage _stage = Stage::opening;
    bool _started = false;
    std::unique_ptr<AppResources> _resources;
    QStackedLayout* _pages;
    QWidget* _current = nullptr;
};

}  // namespace pyxol
