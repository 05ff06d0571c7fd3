#pragma once

#include <QWidget>

class QTimer;

namespace pyxol {

// A 24 x 24 circular progress indicator with a 2-pixel stroke.
class CircularProgress : public QWidget {
    Q_OBJECT
public:
    explicit CircularProgress(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer* _timer;
    int _angle = 0;
};

// Shown while the resources open: the wordmark, a 32-pixel gap and the progress indicator.
class SplashScreen : public QWidget {
    Q_OBJECT
public:
    explicit SplashScreen(QWidget* parent = nullptr);
};

// Shown for the rest of the run when the resources could not be opened. It offers no control:
// the user restarts the application.
class StartupErrorPage : public QWidget {
    Q_OBJECT
public:
    explicit StartupErrorPage(QWidget* parent = nullptr);
    // The page's text in the interface language reachable from `context`.
    static QString message(const QObject* context);
};

}  // namespace pyxol
