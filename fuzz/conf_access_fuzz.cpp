// The flat JSON reader, the KEY=value reader and the line rewrite, on any file content and
// any key. Input: one byte of mode, one byte of key length, the key, the file.
#include "fuzz/temp_file.h"
#include "settings/ComConfAccess.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned mode = data[0] % 3;
    std::size_t keyLen = data[1] % 40;
    data += 2;
    size -= 2;
    if (keyLen > size)
        keyLen = size;
    const std::string key(reinterpret_cast<const char*>(data),
                          strnlen(reinterpret_cast<const char*>(data), keyLen));
    const char* path = fuzz::WriteScratch(data + keyLen, size - keyLen);

    // Guard bytes after a small output show any write past its size.
    char out[24 + 8];
    std::memset(out, 0x5A, sizeof out);
    int rc = -1;
    switch (mode) {
    case 0:
        rc = ConfReadJson(path, key.c_str(), out, 24);
        break;
    case 1:
        rc = ConfRead(path, key.c_str(), out, 24);
        break;
    default:
        // The value is the key turned around: any text, line ends included.
        rc = ConfWrite(path, key.c_str(), std::string(key.rbegin(), key.rend()).c_str());
        if (rc == 0 && ConfRead(path, key.c_str(), out, 24) != 0 && !key.empty() &&
            key.find_first_of(" \r\n#") == std::string::npos)
            __builtin_trap(); // a rewritten item must be found again
        break;
    }
    if (mode < 2 && rc == 0 && strnlen(out, 24) == 24)
        __builtin_trap();
    for (std::size_t i = 24; i < sizeof out; ++i)
        if (static_cast<unsigned char>(out[i]) != 0x5A)
            __builtin_trap();
    return 0;
}
