#pragma once

#include <QWidget>

#include "app/appearance/pyxol_palette.h"

namespace pyxol {

class ApplicationBootstrap;
class AppLanguageController;
class Messenger;

// The application root: holds the start-up page, which becomes the home screen.
class PyxolApplication : public QWidget {
    Q_OBJECT
public:
    explicit PyxolApplication(Messenger* messenger, QWidget* parent = nullptr);

    ApplicationBootstrap* bootstrap() const { return _bootstrap; }
    AppLanguageController* language() const { return _language; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    PyxolPalette _palette;
    AppLanguageController* _language;
    ApplicationBootstrap* _bootstrap;
};

}  // namespace pyxol
