#pragma once

#include <QWidget>

namespace pyxol {

class ApplicationBootstrap;

// The application root: holds the start-up page, which becomes the home screen.
class PyxolApplication : public QWidget {
    Q_OBJECT
public:
    explicit PyxolApplication(QWidget* parent = nullptr);

    ApplicationBootstrap* bootstrap() const { return _bootstrap; }

private:
    ApplicationBootstrap* _bootstrap;
};

}  // namespace pyxol
