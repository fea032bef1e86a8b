#include "priority_control/prictl_priority.h"

#include "clients/mon_if/mon_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "priority_control/prictl_EventControl.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mqueue.h>
#include <new>

extern "C" {

mqd_t gmqd = (mqd_t)-1;
char* gprecv_buf = nullptr;
long grecv_buf_sz = 0;

} // extern "C"

namespace
{

bool g_loop = true;

} // namespace

const std::array<func_table_s, PRICTL_FNC_TBL_ROWS> fnc_tbl{{
    {0x02000005, prictlRtpReception},
    {0x02000006, prictlRtpParamChange},
    {0x10000008, prictlOnvifReception},
    {0x0F000011, prictlRtpSendReq},
    {0x04020012, prictlRtpPlayReply},
    {0x04020013, prictlRtpSendReply},
    {0x05000014, prictlRtspResult},
    {0x05020016, prictlRtspSendReply},
    {0x0F000017, prictlRtspSendReq},
    {0x0800000A, prictlSipNotifyStatus},
    {0x1500001A, prictlSipControl},
    {0x0802001B, prictlSipControlResponse},
    {0x0D000002, prictlPlay},
    {0x0D000005, prictlLoadUpdateSetting},
    {0x0F000001, prictlRecvNotifyBgmStatus},
    {0x06000001, prictlRecvNotifySipRegInfo},
    {0x06000002, prictlRecvNotifySipConnectInfo},
    {0xFF000000, prictlDebug},
}};

const func_table_s* prictlFindHandler(unsigned int kind) noexcept
{
    for (const auto& row : fnc_tbl)
        if (row.msg_kind == kind)
            return &row;
    return nullptr;
}

extern "C" {

int prictlPriorityInit() noexcept
{
    gmqd = CmnCreateInbox(PRICTL_QUE_ATTR);
    if (gmqd == (mqd_t)-1) {
        int e = errno;
        PRI_LOG(LOG_LV_ERR, "failed in making of a message queue[%s]:%d: %s", PRICTL_QUE_NAME, e,
                strerror(e));
        return -1;
    }
    struct mq_attr attr {
    };
    attr.mq_maxmsg = PRICTL_QUE_ATTR.maxmsg;
    attr.mq_msgsize = PRICTL_QUE_ATTR.msgsize;
    if (mq_getattr(gmqd, &attr) != 0) {
        int e = errno;
        PRI_LOG(LOG_LV_ERR, "Buffer Size failed in acquisition:%d: %s", e, strerror(e));
        attr.mq_msgsize = PRICTL_QUE_ATTR.msgsize;
    }
    gprecv_buf = new (std::nothrow) char[attr.mq_msgsize];
    if (!gprecv_buf) {
        int e = errno;
        PRI_LOG(LOG_LV_NOTICE, "failed in the merit of the buffer for message store:%d: %s", e,
                strerror(e));
        return -1;
    }
    grecv_buf_sz = attr.mq_msgsize;

    if (EqpmngInitFailureInfo(false) != 0) {
        PRI_LOG(LOG_LV_ERR, "failed to init failure info");
        return -1;
    }
    // Without settings the arbiter still builds its tables: it must answer every message
    // (missing priorities rank last) rather than sit silent behind a damaged file.
    int rc = 0;
    if (InitSettingPrictlProcess() != 0) {
        PRI_LOG(LOG_LV_ERR, "failed to init master setting");
        rc = -1;
    } else if (LoadMasterSettingPriorityProcess() != 0) {
        PRI_LOG(LOG_LV_ERR, "failed to read master setting");
        rc = -1;
    } else {
        ONVIF_DATA onvif{};
        if (GetOnvifData(&onvif) == 0 && onvif.Act == 1 && prictlReflectSettingNvtd() == -1) {
            PRI_LOG(LOG_LV_ERR, "failed to start nvtd");
            rc = -1;
        }
    }
    prictlInitControloutTable();
    return rc;
}

int prictlReflectSettingNvtd() noexcept
{
    // Both results are ignored: the ONVIF server is outside the system and reports nothing.
    (void)system("python3 /home/root/QEL_R8KM/Webserver/ReflectUserIdOnvif.py;");
    (void)system("killall -q nvtd; cd /etc/qel/onvif; nvtd &");
    return 0;
}

int prictlPriorityDataSync() noexcept
{
    if (LoadReferencePrioritySetting() != 0) {
        PRI_LOG(LOG_LV_ERR, "failed to read master setting");
        return -1;
    }
    const EVENT_DATA& ev = GetPriorityProcessSetting()->eventScreen;
    PRI_LOG(LOG_LV_NOTICE,
            "eventScreen : Ctlin = %d, Ctlin2 = %d, Pa = %d, Talk = %d, Realtime = %d", ev.Ctlin,
            ev.Ctlin2, ev.Pa, ev.Talk, ev.Realtime);
    return 0;
}

int prictlPriorityMain() noexcept
{
    g_loop = true;
    while (g_loop) {
        ssize_t n = mq_receive(gmqd, gprecv_buf, static_cast<std::size_t>(grecv_buf_sz), nullptr);
        if (n < 0) {
            int e = errno;
            PRI_LOG(LOG_LV_ERR, "failed in the merit of the message[%s]:%d: %s", PRICTL_QUE_NAME, e,
                    strerror(e));
            return -1;
        }
        if (n == 0)
            continue;
        // A short message is dropped before anything reads its payload.
        if (static_cast<std::size_t>(n) < sizeof(common_msg_s)) {
            PRI_LOG(LOG_LV_ERR, "message too short(%zd bytes), dropped", n);
            continue;
        }
        common_msg_s msg;
        memcpy(&msg, gprecv_buf, sizeof msg);

        char head[CMN_NAME_SIZE];
        PrnQueHead(&msg, head);

        if (msg.msg_kind == PRICTL_KIND_EXIT) {
            PRI_LOG(LOG_LV_WARNING, "process is ended");
            (void)RTPRcvExit();
            (void)RTPMonExit();
            g_loop = false;
            continue;
        }
        const func_table_s* row = prictlFindHandler(msg.msg_kind);
        if (!row) {
            PRI_LOG(LOG_LV_WARNING, "abnormal message was received[%#x](%d, %d)", msg.msg_kind,
                    msg.data[0], msg.data[1]);
            continue;
        }
        if (row->pfunc(&msg, static_cast<std::size_t>(grecv_buf_sz)) != 0)
            PRI_LOG(LOG_LV_ERR, "failed in processing(msg_kind[%#x])", msg.msg_kind);
        if (prictlSendPlayingState() != 0)
            PRI_LOG(LOG_LV_WARNING, "failed to prictlSendPlayingState");
    }
    return 0;
}

void prictlPriorityFinal() noexcept
{
    delete[] gprecv_buf;
    gprecv_buf = nullptr;
    grecv_buf_sz = 0;
    if (gmqd != (mqd_t)-1)
        (void)mq_close(gmqd);
    gmqd = (mqd_t)-1;
    (void)mq_unlink(PRICTL_QUE_NAME);
    EqpmngDeInitFailureInfo(false);
}

} // extern "C"
