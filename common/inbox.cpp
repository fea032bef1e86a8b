/*
 * Replaces a daemon's inbox with a fresh queue and opens inboxes meant for posters to them.
 */
#include "common/inbox.h"

#include "common/cmn_access.h"

#include <fcntl.h>

mqd_t CmnCreateInbox(const cmn_inbox_attr_s& attr, int extraFlags) noexcept
{
    (void)mq_unlink(attr.name);
    struct mq_attr a {
    };
    a.mq_flags = 0;
    a.mq_maxmsg = attr.maxmsg;
    a.mq_msgsize = attr.msgsize;
    // O_EXCL fails rather than adopt a queue recreated since the unlink with other attributes.
    mqd_t q = mq_open(attr.name, O_RDONLY | O_CREAT | O_EXCL | extraFlags, CMN_IPC_MODE, &a);
    if (q != (mqd_t)-1 && CmnPostersInbox(attr.name))
        (void)CmnGiveToPosters(q, CMN_POST_INBOX_MODE);
    return q;
}
