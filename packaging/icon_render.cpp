// Renders the application icon's SVG into the PNG sizes of the hicolor theme:
//   pyxol-icon-render SOURCE.svg OUTPUT_DIR SIZE...
// writes OUTPUT_DIR/<SIZE>x<SIZE>/apps/pyxol.png for each size.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
    // No display is needed to paint into an image.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen while this object is constructed, so the variable above has to
    // be set before it.
    QGuiApplication application(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: pyxol-icon-render SOURCE.svg OUTPUT_DIR SIZE...\n");
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "pyxol-icon-render: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString output = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        // Sizes are checked one at a time, so a bad one ends the run with 2 after the icons for
        // the sizes before it have been written.
        if (!ok || size < 8 || size > 1024) {
            std::fprintf(stderr, "pyxol-icon-render: bad size %s\n", argv[i]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels, and the SVG covers only what it draws, so the
        // rest must be cleared first.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
        // Painting ends before the save below, so the painter no longer holds the image.
        painter.end();
        // Both %2 markers take the same number: size 48 gives OUTPUT_DIR/48x48/apps.
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(output).arg(size);
        const QString file = dir + QStringLiteral("/pyxol.png");
        if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "pyxol-icon-render: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
