/*
 * Opens and maps named shared memory, and copies blocks in and out of it under a cmn::SemGuard on
 * the caller's semaphore. ComCloseShm takes only the descriptor and the name, so it leaves the
 * mapping in place for the caller to unmap.
 */
#include "common/ComShmFunc.h"

#include "common/cmn_access.h"
#include "common/cmn_sem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {

void* ComOpenShm(int mode, const char* psName, std::size_t isSize, int* fd) noexcept
{
    int d =
        mode == 0 ? shm_open(psName, O_RDWR | O_CREAT, CMN_IPC_MODE) : shm_open(psName, O_RDWR, 0);
    // Stored before the checks, so the caller has the descriptor to close even when sizing or
    // mapping fails.
    if (fd)
        *fd = d;
    if (d < 0)
        return nullptr;
    if (ftruncate(d, static_cast<off_t>(isSize)) != 0)
        return nullptr;
    void* p = mmap(nullptr, isSize, PROT_READ | PROT_WRITE, MAP_SHARED, d, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void ComCloseShm(int fd, const char* psName) noexcept
{
    if (fd != -1)
        (void)close(fd);
    if (psName)
        (void)shm_unlink(psName);
}

int ReadShmData(void* pRdata, const void* pShm, std::size_t isSize, sem_t* pSem) noexcept
{
    if (!pRdata || !pShm || !pSem)
        return -2;
    cmn::SemGuard lock(pSem);
    memcpy(pRdata, pShm, isSize);
    return 0;
}

int WriteShmData(const void* pWdata, void* pShm, std::size_t isSize, sem_t* pSem) noexcept
{
    if (!pWdata || !pShm || !pSem)
        return -2;
    cmn::SemGuard lock(pSem);
    memcpy(pShm, pWdata, isSize);
    return 0;
}

} // extern "C"
