// The device manager's start-up list: every line of any content, and the program path an
// entry gives.
#include "equipment_manage/eqpmnt_fnc.h"

#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    char line[EQPMNG_LIST_LINE_SIZE];
    char path[EQPMNG_LIST_LINE_SIZE];
    while (EqpmntReadLine(f, line, sizeof line)) {
        if (!EqpmntStartupEntry(line, path, sizeof path))
            continue;
        // A path to start: not empty, and no blank, comment or line end in it.
        if (path[0] == '\0' || std::strpbrk(path, " #\t\r\n") || line[0] == '#')
            __builtin_trap();
    }
    std::fclose(f);
    return 0;
}
