// One scratch file per fuzzer process for readers that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace fuzz
{

inline const std::string& ScratchPath()
{
    static const std::string path = "/tmp/fuzz_input." + std::to_string(::getpid());
    return path;
}

// The bytes as the whole content of the scratch file; its path.
inline const char* WriteScratch(const std::uint8_t* data, std::size_t size)
{
    FILE* f = std::fopen(ScratchPath().c_str(), "wb");
    if (!f)
        __builtin_trap();
    if (size && std::fwrite(data, 1, size, f) != size)
        __builtin_trap();
    std::fclose(f);
    return ScratchPath().c_str();
}

} // namespace fuzz
