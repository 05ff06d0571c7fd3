#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/ui/brand/pyxol_components.h"

class QLineEdit;
class QPushButton;

namespace pyxol {

class ProfileRepository;
class WindowsAppRouting;
class WindowsAppsModel;
class ChoiceSegments;

// "Приложения": which programs bypass the VPN and which use it in TUN mode. Names are typed,
// chosen as a file or picked from the running programs; nothing is stored until "Сохранить
// правила", which stores "windowsProcessRules", calls back and closes the screen.
class WindowsAppsScreen : public PageFrame {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> onSaved;
        std::function<void()> close;
        // The file picker: the chosen path, none when cancelled; throws when it cannot open.
        // Qt's own dialog when empty.
        std::function<std::optional<QString>(QWidget* parent)> chooseFile;
        // The running-applications dialog; the shared dialog when empty.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QStringList names)>
            chooseRunning;
    };

    WindowsAppsScreen(ProfileRepository& profiles, bool proxyModeSelected,
                      WindowsAppRouting* routing, Hooks hooks, QWidget* parent = nullptr);
    ~WindowsAppsScreen() override;

    WindowsAppsModel& model() { return *_model; }
    // The actions, as the buttons run them.
    void addTyped();
    void chooseFile();
    QCoro::Task<void> fromRunning();
    void save();
    // Draws the state again.
    void refresh();

    QLineEdit* nameField() const { return _name; }

private:
    std::shared_ptr<WindowsAppsModel> _model;
    bool _proxyMode;
    WindowsAppRouting* _routing;
    Hooks _hooks;
    QLineEdit* _name = nullptr;
};

}  // namespace pyxol
