/*
 * Raises real signals in the test process and checks what the bridge's callback sees: a running
 * count, on the thread that owns the application object, and only once an event loop runs. The
 * other case compares the SIGINT handler before and after a bridge's lifetime.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <vector>

#include "console/SignalBridge.h"
#include "tests/QtApp.h"

namespace {

// Registered during static initialisation, so gtest sets it up before the first test; gtest also
// owns the object.
const auto* const g_qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<QCoreApplication>);

TEST(SignalBridgeTest, SignalsArriveAsCountedCallsOnTheQtThread) {
    std::vector<int> counts;
    std::vector<bool> onQtThread;
    QEventLoop loop;
    kv::SignalBridge bridge([&](int count) {
        counts.push_back(count);
        onQtThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        if (counts.size() == 2) loop.quit();
    });
    // raise returns only after a handler has run, so the emptiness check below can tell a deferred
    // call from a direct one.
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(counts.empty());                          // nothing runs inside the handler
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);  // a broken bridge fails, not hangs
    loop.exec();
    EXPECT_EQ(counts, (std::vector<int>{1, 2}));
    EXPECT_EQ(onQtThread, (std::vector<bool>{true, true}));
}

TEST(SignalBridgeTest, OldHandlersReturnWhenTheBridgeGoes) {
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    {
        kv::SignalBridge bridge([](int) {});
    }
    struct sigaction after {};
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
