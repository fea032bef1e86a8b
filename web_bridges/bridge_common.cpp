/*
 * Holds what the bridges have in common: a log that owns its file descriptor, the closing result
 * line, and the conversion of argument text into addresses and numbers. The converters neither log
 * nor print; a refusal goes back as false, and the caller reports it. ToInt has no refusal at all,
 * so text without a number, or a null pointer, reads as 0. A bridge has to test ok() after
 * construction, since a failed open is shown there only.
 */
#include "web_bridges/bridge_common.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge
{

BridgeLog::BridgeLog(const char* name, bool append) noexcept
{
    // O_NONBLOCK: a FIFO planted under the name must not hang the bridge before the check.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = open(name, flags, 0600);
    if (fd < 0)
        return;
    struct stat st {
    };
    // The checks look at the opened descriptor, so the name cannot change meaning between check
    // and use. Truncation comes after them, which leaves the contents of a refused file intact. A
    // link count other than 1 means the file has a second name.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || fchmod(fd, 0600) != 0 ||
        (!append && ftruncate(fd, 0) != 0) || (append && lseek(fd, 0, SEEK_END) < 0)) {
        close(fd);
        return;
    }
    fd_ = fd;
}

BridgeLog::~BridgeLog()
{
    if (fd_ >= 0)
        close(fd_);
}

void BridgeLog::Write(const char* fmt, ...) noexcept
{
    if (fd_ < 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    (void)vdprintf(fd_, fmt, ap);
    va_end(ap);
}

void PrintResult(int code) noexcept
{
    printf("RESULT %d\n", code);
    fflush(stdout);
}

bool ConvertAddrress(const char* text, unsigned char (&out)[4]) noexcept
{
    if (!text)
        return false;
    unsigned char octets[4] = {};
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        int value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // Three digits cap value at 999, so the sum cannot overflow before the 255 test.
            if (++digits > 3)
                return false;
            value = value * 10 + (*p - '0');
            ++p;
        }
        if (digits == 0 || value > 255)
            return false;
        octets[part] = static_cast<unsigned char>(value);
        if (part < 3) {
            if (*p != '.')
                return false;
            ++p;
        }
    }
    if (*p != '\0')
        return false;
    memcpy(out, octets, sizeof octets);
    return true;
}

int ToInt(const char* text) noexcept
{
    if (!text)
        return 0;
    errno = 0;
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

bool ScaledVolume(const char* text, int& out) noexcept
{
    if (!text)
        return false;
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text)
        v = 0.0; // as atof: text that is no number reads as 0
    if (!std::isfinite(v))
        return false;
    // "1.2345" becomes 1234.5 and is stored as 1234.
    double scaled = v * 1000.0;
    // Cut toward zero as the int conversion does; only values that land inside int are defined.
    if (!(scaled > static_cast<double>(INT_MIN) - 1.0 &&
          scaled < static_cast<double>(INT_MAX) + 1.0))
        return false;
    out = static_cast<int>(scaled);
    return true;
}

} // namespace bridge
