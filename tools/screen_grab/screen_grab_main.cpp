// pyxol-screen-grab OUT.png: writes what the X screen named by DISPLAY shows right now (the root
// window, menus and tooltips included) to a PNG file. Exits 0 on success, 1 otherwise.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pyxol-screen-grab OUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "pyxol-screen-grab: no screen\n");
        return 1;
    }
    const QPixmap picture = screen->grabWindow(0);
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "pyxol-screen-grab: could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
