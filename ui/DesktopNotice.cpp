#include "ui/DesktopNotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace kv {

void NotifyDesktop(const QString& text) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // app name, id to replace (none), icon, summary, body, actions, hints, expiry (the
    // server's default)
    call << QStringLiteral("Kestrovan") << 0u << QString() << QStringLiteral("Kestrovan") << text
         << QStringList() << QVariantMap() << -1;
    bus.send(call);  // the reply, or the error of a bus without the service, is not awaited
}

}  // namespace kv
