#include <QApplication>
#include <gtest/gtest.h>

// Every test program runs inside one QApplication (offscreen in CI), so
// tests can use event loops, timers, workers and widgets alike.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
