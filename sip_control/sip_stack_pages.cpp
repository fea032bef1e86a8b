#include "sip_control/sip_stack_pages.h"

#include "common/cmn_raii.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace sip
{

namespace
{

struct Candidate {
    unsigned long lo = 0, hi = 0;
};

bool IsKept(std::string_view base, std::span<const std::string_view> keep)
{
    for (std::string_view k : keep)
        if (!k.empty() && base.substr(0, k.size()) == k)
            return true;
    return false;
}

// A mapping header of smaps: "lo-hi perms offset dev inode [path]". A candidate is a
// read-only private mapping of a shared library: the whole library unless it is kept, and
// of a kept one the mapping at its start, the headers and the symbol and relocation tables
// the loader read to link it.
bool Header(const char* line, std::span<const std::string_view> keep, Candidate& out, bool& ok)
{
    unsigned long lo = 0, hi = 0, offset = 0;
    char perms[5] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %4s %lx %*s %*s %n", &lo, &hi, perms, &offset, &pathAt) < 4)
        return false;
    ok = false;
    if (pathAt <= 0 || hi <= lo || perms[1] != '-' || perms[3] != 'p')
        return true;
    std::string_view path(line + pathAt);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
        path.remove_suffix(1);
    if (path.empty() || path.front() != '/')
        return true;
    std::string_view base = path.substr(path.rfind('/') + 1);
    if (base.substr(0, 3) != "lib" && base.substr(0, 3) != "ld-")
        return true;
    if (base.find(".so") == std::string_view::npos)
        return true;
    if (IsKept(base, keep) && (offset != 0 || perms[2] != '-'))
        return true;
    out = Candidate{lo, hi};
    ok = true;
    return true;
}

// Of the pages of [lo, hi), how many are resident, or -1 when one of them is the process's
// own (written since it was mapped, or swapped): such a page exists nowhere else.
long ResidentFilePages(int pagemap, unsigned long lo, unsigned long hi, unsigned long page)
{
    constexpr std::uint64_t kPresent = 1ull << 63, kSwapped = 1ull << 62,
                            kFileOrShared = 1ull << 61;
    std::array<std::uint64_t, 512> entries{};
    long resident = 0;
    for (unsigned long at = lo / page; at < hi / page;) {
        const std::size_t want = std::min<std::size_t>(entries.size(), hi / page - at);
        const ssize_t got = pread(pagemap, entries.data(), want * sizeof entries[0],
                                  static_cast<off_t>(at * sizeof entries[0]));
        if (got <= 0 || got % static_cast<ssize_t>(sizeof entries[0]) != 0)
            return -1;
        const std::size_t n = static_cast<std::size_t>(got) / sizeof entries[0];
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t e = entries[k];
            if ((e & kSwapped) || ((e & kPresent) && !(e & kFileOrShared)))
                return -1;
            resident += (e & kPresent) != 0;
        }
        at += n;
    }
    return resident;
}

} // namespace

PagesGivenBack GiveBackLibraryPages(std::span<const std::string_view> keep) noexcept
{
    PagesGivenBack done;
    std::unique_ptr<FILE, int (*)(FILE*)> maps(std::fopen("/proc/self/maps", "re"), &std::fclose);
    cmn::UniqueFd pagemap(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    if (!maps || !pagemap)
        return done;
    std::vector<Candidate> found;
    try {
        found.reserve(1024);
    } catch (...) {
        return done;
    }
    Candidate cur;
    bool isCandidate = false;
    char line[4096];
    bool midLine = false;
    while (std::fgets(line, sizeof line, maps.get())) {
        const bool whole = std::strchr(line, '\n') != nullptr;
        if (midLine) {
            midLine = !whole;
            continue;
        }
        midLine = !whole;
        if (!Header(line, keep, cur, isCandidate) || !isCandidate)
            continue;
        try {
            found.push_back(cur);
        } catch (...) {
            break;
        }
    }
    const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    for (const Candidate& c : found) {
        const long resident = ResidentFilePages(pagemap.get(), c.lo, c.hi, page);
        if (resident <= 0)
            continue;
        if (madvise(reinterpret_cast<void*>(c.lo), c.hi - c.lo, MADV_DONTNEED) == 0) {
            ++done.mappings;
            done.kib += static_cast<std::size_t>(resident) * (page / 1024);
        }
    }
    return done;
}

} // namespace sip
