/*
 * Creates or opens named POSIX semaphores, and closes and unlinks them, skipping either step when
 * its argument is null.
 */
#include "common/ComSemFunc.h"

#include "common/cmn_access.h"

#include <fcntl.h>

extern "C" {

sem_t* ComCreateSem(int mode, const char* psName) noexcept
{
    if (mode == 0) {
        (void)sem_unlink(psName);
        // Starts at 1, so the first sem_wait passes.
        return sem_open(psName, O_CREAT | O_EXCL, CMN_IPC_MODE, 1);
    }
    return sem_open(psName, 0);
}

int ComDestrySem(sem_t* ptSem, const char* psName) noexcept
{
    int rc = 0;
    if (ptSem)
        rc = sem_close(ptSem);
    if (psName)
        rc = sem_unlink(psName);
    return rc;
}

} // extern "C"
