// Giving back the pages of libraries the unit never runs: only a mapping that holds nothing
// but its file's own contents goes, and what it showed reads back the same afterwards.
#include "sip_control/sip_stack_pages.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

namespace
{

constexpr std::size_t kPages = 16;

// KiB resident of the mapping that begins at `at`, or -1 when there is none.
long ResidentKib(const void* at)
{
    char want[32];
    // The kernel pads addresses to eight digits: a 32-bit process's low ones start with zeros.
    std::snprintf(want, sizeof want, "%08lx-", reinterpret_cast<unsigned long>(at));
    std::ifstream in("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(want, 0) == 0)
            inside = true;
        else if (inside && line.rfind("Rss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    }
    return -1;
}

enum class Kind {
    ReadOnly,  // text or constants of a library, as loaded
    Relocated, // written once, then made read-only, as the loader leaves relocations
    Writable,  // a library's data
};

struct Mapping {
    std::string path;
    unsigned char* at = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0; // in the file
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping()
    {
        if (at)
            munmap(at, size);
        if (!path.empty())
            unlink(path.c_str());
    }
};

unsigned char Pattern(std::size_t i)
{
    return static_cast<unsigned char>(i * 7 + i / 4096);
}

// Maps the file from page `fromPage` on, as the loader maps a library's later segments.
void MapFile(Mapping& m, const std::string& path, Kind kind, std::size_t fromPage)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    m.offset = fromPage * page;
    m.size = kPages * page - m.offset;
    std::vector<unsigned char> bytes(kPages * page);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = Pattern(i);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    m.path = path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const int prot = kind == Kind::ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* at = mmap(nullptr, m.size, prot, MAP_PRIVATE, fd, static_cast<off_t>(m.offset));
    close(fd);
    ASSERT_NE(at, MAP_FAILED) << path;
    m.at = static_cast<unsigned char*>(at);
    for (std::size_t i = 0; i < m.size; i += page)
        (void)*static_cast<volatile unsigned char*>(m.at + i);
    if (kind != Kind::ReadOnly)
        m.at[page] = 0xA5; // a page of its own, found nowhere in the file
    if (kind == Kind::Relocated) {
        ASSERT_EQ(mprotect(m.at, m.size, PROT_READ), 0);
    }
}

TEST(StackPages, OnlyPagesTheFileHoldsAreGivenBack)
{
    const std::string dir = "/tmp/qel_stack_pages." + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct {
        const char* file;
        Kind kind;
        std::size_t fromPage;
        bool givenBack;
    } cases[] = {
        {"libqelvideo.so.3", Kind::ReadOnly, 0, true},
        {"libqelvideo-2.so", Kind::ReadOnly, 3, true},
        {"ld-qelloader.so.2", Kind::ReadOnly, 0, true},
        // What the loader relocated exists only in this process.
        {"libqelrelro.so.1", Kind::Relocated, 3, false},
        {"libqeldata.so.1", Kind::Writable, 3, false},
        {"libqelcalldata.so.1", Kind::Relocated, 0, false},
        // Kept by name, the libraries the calls run through: their code and constants stay,
        // the tables at the file's start that linked them go.
        {"libqelcall.so.1", Kind::ReadOnly, 2, false},
        {"libqelcall-tables.so.1", Kind::ReadOnly, 0, true},
        // Not a library: a file some other part of the process maps.
        {"qelsettings.bin", Kind::ReadOnly, 0, false},
        {"libqel.dat", Kind::ReadOnly, 0, false},
    };
    std::vector<std::unique_ptr<Mapping>> maps;
    for (const auto& c : cases) {
        maps.push_back(std::make_unique<Mapping>());
        MapFile(*maps.back(), dir + "/" + c.file, c.kind, c.fromPage);
        if (maps.size() == 1 && ResidentKib(maps.back()->at) <= 0) {
            // Pages just read and not counted: a user-mode emulator makes up this process's
            // smaps, and its page map is the emulator's own. Nothing here can be judged.
            maps.clear();
            (void)rmdir(dir.c_str());
            GTEST_SKIP() << "this process's smaps does not count its own pages (an emulator)";
        }
        ASSERT_GT(ResidentKib(maps.back()->at), 0) << c.file;
    }
    constexpr std::array<std::string_view, 2> keep = {"libqelcall", "libnone"};
    const sip::PagesGivenBack back = sip::GiveBackLibraryPages(keep);
    EXPECT_GE(back.mappings, 4u);

    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t n = 0; n < maps.size(); ++n) {
        const auto& c = cases[n];
        const Mapping& m = *maps[n];
        const long kib = ResidentKib(m.at);
        if (c.givenBack)
            EXPECT_EQ(kib, 0) << c.file;
        else
            EXPECT_EQ(kib, static_cast<long>(m.size / 1024)) << c.file;
        // Whatever went, every byte reads as before, the process's own page too.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < m.size; ++i) {
            const unsigned char want =
                c.kind != Kind::ReadOnly && i == page ? 0xA5 : Pattern(m.offset + i);
            wrong += m.at[i] != want;
        }
        EXPECT_EQ(wrong, 0u) << c.file;
    }
    maps.clear();
    (void)rmdir(dir.c_str());
}

} // namespace
