#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace pyxol::host {

// The notification-area icon of the main window, its menu, and every request to close the
// window. Close requests become the action "close" (the application decides), until exit() lets
// the next one through for good. Where the desktop has no tray, minimize() minimises the window
// to the task bar instead of hiding it; the icon shows up as soon as a tray appears.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    enum Command {
        toggleWindow = 45001,
        connectCommand = 45002,
        disconnectCommand = 45003,
        exitCommand = 45004
    };
    static constexpr int tooltipLimit = 127;

    using ActionSender = std::function<void(const std::string& action)>;
    TrayIcon(QWidget* window, ActionSender send);
    ~TrayIcon() override;

    void update(bool connected, bool busy, bool canConnect, const QString& label, bool russian);
    void show();
    void minimize();
    void exit();

    bool exiting() const { return _exiting; }
    QString toolTip() const { return _tooltip; }
    // Whether the icon sits in a tray right now.
    bool inTray() const;

    // Builds the menu for the current state (what the user sees on a right click).
    std::unique_ptr<QMenu> buildMenu();
    // Carries out a menu command as if the user had chosen it.
    void runCommand(int command, bool windowWasShown);

Q_SIGNALS:
    // The window was let close for good: the program should end.
    void windowClosedForGood();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showMenu();
    bool windowShown() const;

    QPointer<QWidget> _window;
    ActionSender _send;
    QSystemTrayIcon _icon;
    std::unique_ptr<QMenu> _menu;
    QString _tooltip = QStringLiteral("Pyxol");
    bool _exiting = false;
    bool _connected = false;
    bool _busy = false;
    bool _canConnect = false;
    bool _russian = true;
};

}  // namespace pyxol::host
