#pragma once
#include <QString>

namespace kv {

// Shows text as a desktop notification through the freedesktop notification service of the
// session bus. Nothing happens, and nothing waits, where there is no bus or no such service.
void NotifyDesktop(const QString& text);

}  // namespace kv
