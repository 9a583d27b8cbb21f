#pragma once
#include <QIcon>

namespace kv {

// Icon resource 128, the application's emblem, painted in code at the usual sizes.
QIcon AppIcon();

}  // namespace kv
