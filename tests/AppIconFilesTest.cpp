#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>

#include "tests/QtApp.h"
#include "ui/AppIcon.h"

namespace {

const auto* const g_qt =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment<QGuiApplication>);

// The icon files installed for the desktop are the window's painted icon, pixel for pixel up
// to rounding: a change of the painting must be exported again.
TEST(AppIconFiles, MatchThePaintedIcon) {
    const QIcon painted = kv::AppIcon();
    for (int size : {16, 24, 32, 48, 64, 128}) {
        const QString path = QString(KV_SOURCE_DIR
                                     "/data/icons/hicolor/%1x%1/apps/"
                                     "org.kestrovan.Kestrovan.png")
                                 .arg(size);
        QImage file(path);
        ASSERT_FALSE(file.isNull()) << path.toStdString();
        file = file.convertToFormat(QImage::Format_ARGB32);
        QImage drawn = painted.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(file.size(), drawn.size()) << size;
        int worst = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                QRgb a = file.pixel(x, y), b = drawn.pixel(x, y);
                worst =
                    std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        EXPECT_LE(worst, 2) << "size " << size;
    }
}

}  // namespace
