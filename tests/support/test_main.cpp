#include <QApplication>

#include <gtest/gtest.h>

// Every test binary gets one Qt application object for the whole run: coroutine waits, timers
// and queued replies all need its event loop.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName("pyxol-tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
