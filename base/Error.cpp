#include "base/Error.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr int kBufSize = 4096;
thread_local char t_buf[kBufSize];
} // namespace

const char* format_message(const char* fmt, ...)
{
    int n = std::snprintf(t_buf, kBufSize, "Error: %s", fmt);
    if (n < 0) n = 0;
    if (n + 1 >= kBufSize) n = kBufSize - 2;
    char* area = t_buf + n + 1;
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(area, kBufSize - (n + 1), t_buf, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    return area;
}

const char* errorFormat(const char* fmt)
{
    std::snprintf(t_buf, kBufSize, "Error: %s", fmt);
    return t_buf;
}
