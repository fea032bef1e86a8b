#include "sip_control/sip_stack_pages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <vector>

namespace sip
{

namespace
{

struct Candidate {
    unsigned long lo = 0, hi = 0;
    std::size_t rssKib = 0;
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
    out = Candidate{lo, hi, 0};
    ok = true;
    return true;
}

long Field(const char* line, const char* name)
{
    const std::size_t n = std::strlen(name);
    if (std::strncmp(line, name, n) != 0)
        return -1;
    return std::strtol(line + n, nullptr, 10);
}

} // namespace

PagesGivenBack GiveBackLibraryPages(std::span<const std::string_view> keep) noexcept
{
    PagesGivenBack done;
    std::unique_ptr<FILE, int (*)(FILE*)> smaps(std::fopen("/proc/self/smaps", "re"), &std::fclose);
    if (!smaps)
        return done;
    std::vector<Candidate> found;
    try {
        found.reserve(512);
    } catch (...) {
        return done;
    }
    Candidate cur;
    bool open = false;
    long rss = -1;
    char line[4096];
    bool midLine = false;
    while (std::fgets(line, sizeof line, smaps.get())) {
        const bool whole = std::strchr(line, '\n') != nullptr;
        if (midLine) {
            midLine = !whole;
            continue;
        }
        midLine = !whole;
        if (Header(line, keep, cur, open)) {
            rss = -1;
            continue;
        }
        if (!open)
            continue;
        if (long v = Field(line, "Rss:"); v >= 0)
            rss = v;
        // The field that says whether relocations or a debugger wrote a page of it: such a
        // page exists nowhere else, so the whole mapping stays.
        if (long v = Field(line, "Anonymous:"); v >= 0) {
            if (v == 0 && rss > 0) {
                cur.rssKib = static_cast<std::size_t>(rss);
                try {
                    found.push_back(cur);
                } catch (...) {
                    break;
                }
            }
            open = false;
        }
    }
    for (const Candidate& c : found)
        if (madvise(reinterpret_cast<void*>(c.lo), c.hi - c.lo, MADV_DONTNEED) == 0) {
            ++done.mappings;
            done.kib += c.rssKib;
        }
    return done;
}

} // namespace sip
