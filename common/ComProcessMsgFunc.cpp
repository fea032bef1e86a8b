/*
 * Holds one POSIX message queue per process: opening recreates it and stores its descriptor,
 * without which reads return -1.
 */
#include "common/ComProcessMsgFunc.h"

#include "common/cmn_access.h"

#include <fcntl.h>
#include <mqueue.h>

namespace
{
mqd_t g_inbox = (mqd_t)-1;
}

extern "C" {

int OpenProcessRecvMsg(const char* FileName, long* size) noexcept
{
    (void)mq_unlink(FileName);
    struct mq_attr attr {
    };
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 256;
    // O_EXCL after the unlink ensures a new queue, so these attributes apply, not a leftover's.
    g_inbox = mq_open(FileName, O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK, CMN_IPC_MODE, &attr);
    if (g_inbox != (mqd_t)-1 && CmnPostersInbox(FileName))
        (void)CmnGiveToPosters(g_inbox, CMN_POST_INBOX_MODE);
    struct mq_attr got {
    };
    // Also catches a failed open, as mq_getattr rejects descriptor -1.
    if (mq_getattr(g_inbox, &got) != 0)
        return -1;
    if (size)
        *size = got.mq_msgsize;
    return 0;
}

int CloseProcessRecvMsg(const char* FileName) noexcept
{
    if (g_inbox != (mqd_t)-1)
        (void)mq_close(g_inbox);
    g_inbox = (mqd_t)-1;
    return mq_unlink(FileName);
}

int ReadRecvMsg(void* ptMsgArea, std::size_t iSize) noexcept
{
    if (g_inbox == (mqd_t)-1 || !ptMsgArea)
        return -1;
    // An empty queue gives -1 at once, as does an iSize below 256.
    return mq_receive(g_inbox, static_cast<char*>(ptMsgArea), iSize, nullptr) >= 0 ? 0 : -1;
}

} // extern "C"
