// Creating a daemon's own shared-memory segment: a leftover is removed, the segment is
// created exclusively, sized, mapped shared and zeroed.
#pragma once

#include <cstddef>

// The zeroed mapping, or null after logging the failing step with ERR_OUT under `who`.
// The descriptor is not kept; the creator removes the name at exit.
void* CmnCreateSegment(const char* name, std::size_t size, const char* who) noexcept;
