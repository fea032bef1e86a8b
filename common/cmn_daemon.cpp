/*
 * Provides the steps a daemon takes at start: a private umask and folder, its program name,
 * shared-memory segments, log switches and a receive buffer. CmnCreateSegment and CmnOpenSegment
 * both hand their mapping to a cmn::Segment, and the name stored there decides what teardown does:
 * a creator passes the name and so unlinks it, an opener passes null and only unmaps. The
 * descriptor is needed only until mmap has succeeded, as a mapping does not depend on it.
 */
#include "common/cmn_daemon.h"

#include "common/cmn_access.h"
#include "common/cmn_raii.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <new>
#include <unistd.h>
#include <utility>

namespace cmn
{

Segment::Segment(void* map, std::size_t size, const char* ownedName) noexcept
    : map_(map), size_(size)
{
    CopyText(name_.data(), name_.size(), ownedName);
}

Segment::Segment(Segment&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), size_(o.size_), name_(o.name_)
{
    // If the source kept the name, its destructor would unlink the segment while the new owner
    // still uses it.
    o.name_[0] = '\0';
}

Segment& Segment::operator=(Segment&& o) noexcept
{
    // Moving onto itself would otherwise unmap the segment and drop its name before they could be
    // taken over.
    if (this != &o) {
        reset();
        map_ = std::exchange(o.map_, nullptr);
        size_ = o.size_;
        name_ = o.name_;
        o.name_[0] = '\0';
    }
    return *this;
}

int Segment::Unlink() noexcept
{
    if (!name_[0])
        return 0;
    int rc = shm_unlink(name_.data());
    // Cleared even when shm_unlink fails, so that a later call or the destructor cannot remove a
    // segment created since under the same name.
    name_[0] = '\0';
    return rc;
}

void Segment::reset() noexcept
{
    if (map_)
        (void)munmap(map_, size_);
    map_ = nullptr;
    (void)Unlink();
}

} // namespace cmn

void CmnPrivateUmask() noexcept
{
    (void)umask(CMN_UMASK);
}

bool CmnPrivateDir(const char* path) noexcept
{
    if (!path || !*path)
        return false;
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {
    };
    // lstat looks at the entry itself, so a link fails S_ISDIR even when it leads to a folder.
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // A folder that already existed may have other permissions, and the umask may have cut those
    // of a new one; 0755, for example, is brought to 0700 here.
    return (st.st_mode & 0777) == 0700 || chmod(path, 0700) == 0;
}

bool CmnPlainFileOrNone(const char* path) noexcept
{
    struct stat st {
    };
    // Only ENOENT proves that nothing is there; after another error, such as a folder that cannot
    // be searched, the answer is false.
    if (!path || lstat(path, &st) != 0)
        return path && errno == ENOENT;
    return S_ISREG(st.st_mode);
}

void CmnProgramName(int argc, char* const* argv, const char* fallback, char* out,
                    std::size_t outSize) noexcept
{
    if (!out || outSize == 0)
        return;
    char work[CMN_NAME_SIZE];
    cmn::CopyText(work, sizeof work, argc > 0 && argv && argv[0] ? argv[0] : fallback);
    // Leaves an empty string in out should GetMyName write nothing.
    out[0] = '\0';
    GetMyName(work, out, outSize);
}

cmn::Segment CmnCreateSegment(const char* name, std::size_t size, const char* who) noexcept
{
    // The owner keeps the name in CMN_NAME_SIZE bytes, terminator included. A longer one would not
    // fit, and the owner could not unlink the right name later.
    if (!name || strlen(name) >= CMN_NAME_SIZE || size == 0) {
        ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_ERR, "shm_open failed. err=%s", strerror(EINVAL));
        return {};
    }
    (void)shm_unlink(name);
    cmn::UniqueFd fd(shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, CMN_IPC_MODE));
    if (!fd) {
        ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_ERR, "shm_open failed. err=%s", strerror(errno));
        return {};
    }
    // Segments may hold secrets: the mode must hold whatever the umask says.
    (void)fchmod(fd.get(), CMN_IPC_MODE);
    // Ours from here on: a failed later step removes the name again.
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_ERR, "ftruncate failed. err=%s", strerror(errno));
        (void)shm_unlink(name);
        return {};
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_ERR, "mmap failed");
        (void)shm_unlink(name);
        return {};
    }
    memset(p, 0, size);
    return cmn::Segment(p, size, name);
}

cmn::Segment CmnOpenSegment(const char* name, std::size_t size, bool resize,
                            const char* who) noexcept
{
    if (!name || size == 0)
        return {};
    cmn::UniqueFd fd(shm_open(name, O_RDWR | O_CLOEXEC, 0));
    if (!fd) {
        if (who)
            printf("%s：shm_open failed. err=%s\n", who, strerror(errno));
        return {};
    }
    // Without resize the caller must not ask for more than the segment holds: mmap would still
    // succeed, but touching a page wholly past the end raises SIGBUS.
    if (resize && ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        if (who)
            printf("%s：ftruncate failed. err=%s\n", who, strerror(errno));
        return {};
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        if (who)
            printf("%s：mmap failed\n", who);
        return {};
    }
    return cmn::Segment(p, size, nullptr);
}

const log_out_s* CmnLoadLogSwitches(const char* path, log_out_s* record, const char* who) noexcept
{
    // The reader itself turns every switch on when the file cannot be opened.
    if (ReadLogConfigFile(path, record) != 0) {
        ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_ERR, "ReadLogConfigFile failed");
        return nullptr;
    }
    const log_out_s& s = *record;
    ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_NOTICE,
            "Init Log[log_out:%d user:%d develop:%d level1:%d level2:%d level3:%d]", s.log_out,
            s.type_user, s.type_develop, s.level1, s.level2, s.level3);
    return record;
}

std::vector<char> CmnReceiveBuffer(std::size_t size) noexcept
{
    try {
        return std::vector<char>(size);
    } catch (const std::bad_alloc&) {
        return {};
    }
}
