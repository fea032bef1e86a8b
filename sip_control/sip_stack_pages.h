// The SIP stack's libraries as they come bring video, graphics and storage code the unit
// never runs; loading them reads and maps megabytes of their files. This gives back what
// the process holds of them only because they were loaded.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace sip
{

// The libraries registration, calls and their audio run through, and the program's own:
// their code and constants stay mapped. The stack's other libraries (video, graphics, storage,
// presence) are loaded by it but never run here.
inline constexpr std::array<std::string_view, 23> kStackLibrariesInUse = {
    "liblinphone", "libmediastreamer", "libortp",  "libbellesip", "libbelr",   "libbctoolbox",
    "libantlr3c",  "libopus",          "libspeex", "libgsm",      "libbcg729", "libspandsp",
    "libasound",   "libpulse",         "libmbed",  "libz.",       "libc.",     "libm.",
    "libstdc++",   "libgcc_s",         "ld-linux", "libpython",   "libexpat"};

struct PagesGivenBack {
    std::size_t mappings = 0;
    std::size_t kib = 0; // resident before they were given back
};

// Unmaps the resident pages of this process's read-only private mappings of shared
// libraries ("lib*.so*") that hold nothing but the file's own contents. Of a library whose
// file name begins with one of `keep`, only the mapping at the file's start (headers, symbol
// and relocation tables, read to link it) goes. A page touched again is read back from the
// file; a mapping with a page of its own (relocations) is never touched.
PagesGivenBack GiveBackLibraryPages(std::span<const std::string_view> keep) noexcept;

} // namespace sip
