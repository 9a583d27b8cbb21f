/*
 * Paints the application icon in code, drawing the same shapes afresh for each of six sizes
 * instead of scaling one bitmap.
 */
#include "ui/AppIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kv {
namespace {

// A teal tile with a white chevron flying right over an amber trail: a file on its way.
QPixmap PaintEmblem(int size) {
    QPixmap pixmap(size, size);
    // A new QPixmap starts with undefined contents; this also leaves the corners outside the
    // rounded tile clear.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Coordinates below are on a 32 by 32 grid: size 16 scales them by 0.5, size 64 by 2.
    p.scale(size / 32.0, size / 32.0);

    QLinearGradient tile(0, 0, 0, 32);
    tile.setColorAt(0, QColor(0x23, 0x9a, 0xb5));
    tile.setColorAt(1, QColor(0x0d, 0x4f, 0x66));
    p.setPen(QPen(QColor(0x0a, 0x3c, 0x4d), 1));
    p.setBrush(tile);
    // The pen is 1 wide and centred on the edge, so an edge at 1.5 covers 1 to 2.
    p.drawRoundedRect(QRectF(1.5, 1.5, 29, 29), 6, 6);

    p.setPen(QPen(QColor(0xf5, 0xa6, 0x23), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(6, 16), QPointF(14, 16));
    p.setPen(QPen(QColor(0xf5, 0xa6, 0x23, 150), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 10.5), QPointF(13, 10.5));
    p.drawLine(QPointF(8, 21.5), QPointF(13, 21.5));

    QPainterPath chevron;
    chevron.moveTo(14, 7);
    chevron.lineTo(26, 16);
    chevron.lineTo(14, 25);
    // The notch that makes the triangle a chevron.
    chevron.lineTo(17.5, 16);
    chevron.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(chevron);
    return pixmap;
}

}  // namespace

QIcon AppIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(PaintEmblem(size));
    return icon;
}

}  // namespace kv
