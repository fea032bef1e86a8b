#include "priority_control/prictl_PriorityTableControl.h"

#include "priority_control/prictl_priority.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

volatile sig_atomic_t g_RejectNewBroadcasting = 0;

void priTblSetBroadcastProhibidded(bool reject) noexcept
{
    g_RejectNewBroadcasting = reject ? 1 : 0;
    if (!reject)
        return;
    // Only open/fstat/ftruncate/close here: we may be inside a signal handler. A link planted
    // under the fixed name in /tmp is not followed.
    int fd = open(PRICTL_REJECT_ACK_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        (void)ftruncate(fd, 0);
    (void)close(fd);
}

int prictlDebug(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}

} // extern "C"
