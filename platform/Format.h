#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kv {

// printf-style formatting into a fixed buffer, the way the program's texts are built.
__attribute__((format(printf, 1, 2))) inline std::string Format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

}  // namespace kv
