// Posts one envelope to a queue of a running unit: qmsg QUEUE KIND [TYPE [BYTE...]]
#include "common/eqpmng_cmn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>

// Fills a zeroed envelope from the command line and sends it once. Numbers are parsed with base 0,
// so 0x10 equals 16 and 010 is 8. Exits with 2 on too few arguments and 1 when opening or sending
// fails.
int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s QUEUE KIND [TYPE [BYTE...]]   e.g. qmsg /PRICTL_IFRecv 0x02000005 1\n",
                argv[0]);
        return 2;
    }
    common_msg_s m{};
    m.snd_time = static_cast<msg_time_t>(time(nullptr));
    m.msg_kind = static_cast<std::uint32_t>(strtoul(argv[2], nullptr, 0));
    if (argc > 3)
        m.msg_type = static_cast<std::uint16_t>(strtoul(argv[3], nullptr, 0));
    for (int i = 4; i < argc && i - 4 < static_cast<int>(sizeof m.data); ++i)
        m.data[i - 4] = static_cast<std::uint8_t>(strtoul(argv[i], nullptr, 0));
    // O_NONBLOCK makes a full queue an error instead of a hang; without O_CREAT, a missing queue
    // is reported and not created.
    mqd_t q = mq_open(argv[1], O_WRONLY | O_NONBLOCK);
    if (q == (mqd_t)-1) {
        fprintf(stderr, "qmsg: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    int rc = mq_send(q, reinterpret_cast<const char*>(&m), sizeof m, 0);
    if (rc != 0)
        fprintf(stderr, "qmsg: send: %s\n", strerror(errno));
    mq_close(q);
    return rc == 0 ? 0 : 1;
}
