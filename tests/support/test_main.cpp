#include <QCoreApplication>
#include <gtest/gtest.h>

// Tests run on a real Qt event loop: sockets, timers and queued signals behave as in the application.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
