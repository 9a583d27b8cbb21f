#pragma once
// One Qt application for a whole test run. It is never destroyed: Qt's own statics outlive it
// and would otherwise be torn down after it at exit.
#include <gtest/gtest.h>

#include <QCoreApplication>

template <class App>
void EnsureQtApplication() {
    static int argc = 1;
    static char name[] = "kestrovan-test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new App(argc, argv);
}

template <class App>
class QtApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { EnsureQtApplication<App>(); }
};
