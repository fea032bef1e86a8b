/*
 * Builds a zeroed shared-memory segment from scratch, so that nothing of an earlier run is left in
 * it.
 */
#include "common/segment.h"

#include "common/cmn_raii.h"
#include "common/eqpmng_cmn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

void* CmnCreateSegment(const char* name, std::size_t size, const char* who) noexcept
{
    (void)shm_unlink(name);
    cmn::UniqueFd fd(shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
        ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_ERR, "shm_open failed. err=%s", strerror(errno));
        return nullptr;
    }
    // A new segment has length 0; touching the mapping without this step would raise SIGBUS.
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_ERR, "ftruncate failed. err=%s", strerror(errno));
        return nullptr;
    }
    // The mapping stays valid after the descriptor is closed.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        ERR_OUT(who, LOG_TYPE_DEVELOP, LOG_LV_ERR, "mmap failed");
        return nullptr;
    }
    memset(p, 0, size);
    return p;
}
