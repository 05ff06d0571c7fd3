#pragma once

#include <QWidget>

namespace pyxol {

class AppResources;

// The home screen. Its controller owns all long-lived state; the vault is closed when the home
// screen goes away.
class ApplicationHome : public QWidget {
    Q_OBJECT
public:
    ApplicationHome(AppResources& resources, QWidget* parent = nullptr);
    ~ApplicationHome() override;

private:
    AppResources& _resources;
};

}  // namespace pyxol
