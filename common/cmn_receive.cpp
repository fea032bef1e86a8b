#include "common/cmn_receive.h"

#include <cstdarg>
#include <cstdio>

namespace cmn
{

void LoopLog(LoopLine line, int level, const char* fmt, ...) noexcept
{
    char text[LOG_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n >= 0)
        line(level, text);
}

} // namespace cmn
