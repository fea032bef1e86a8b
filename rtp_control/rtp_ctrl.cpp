#include "rtp_control/rtp_ctrl.h"
#include "rtp_control/rtp_rules.h"

#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"
#include "common/cmn_receive.h"
#include "common/cmn_table.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "rtp_control/rtp_config.h"
#include "rtp_control/rtp_log.h"
#include "rtp_control/rtp_play.h"
#include "settings/py_interpreter.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
char cMyName[CMN_NAME_SIZE];
// Null until RtpCtrlRun binds it to the switches in the shared segment.
const log_out_s* pLogOut = nullptr;
}

namespace
{

constexpr const char* kUnit = "rtp_ctrl";

// Lets a handler end the loop and set its result. HandleExit, the only one to clear running, also
// overwrites result, so a failed start earlier on does not show in the value returned after an
// exit.
struct Loop {
    bool running = true;
    int result = 0;
};

void HandleExit(const common_msg_s&, Loop& loop)
{
    RTP_LOG(LOG_LV_WARNING, "process is ended");
    loop.running = false;
    loop.result = 0;
    // The stop needs the stored port and address, so the target is cleared only afterwards.
    RtpPlayState_s* st = RtpGetPlayState();
    if (stopRtpPlaySend(st->mport_rtpplay, st->maddr_rtpplay) != RTP_SUCCESS)
        loop.result = -1;
    RtpClearPlayTarget();
    RTP_LOG(LOG_LV_NOTICE, "stopRtpPlay");
}

void HandlePlay(const common_msg_s& msg, Loop& loop)
{
    RtpPlayState_s* st = RtpGetPlayState();
    // Any type other than start counts as a stop. The target is cleared and a reply sent even when
    // the stop fails.
    if (msg.msg_type != RTPRCV_STATUS_START) {
        rtpplayret rc = stopRtpPlaySend(st->mport_rtpplay, st->maddr_rtpplay);
        RtpClearPlayTarget();
        (void)PriCtlPlayReply(rc == RTP_SUCCESS ? 0 : 1);
        RTP_LOG(LOG_LV_NOTICE, "stopRtpPlay");
        return;
    }
    rtprcv_msgdata_playstart_s req{};
    memcpy(&req, msg.data, sizeof req);
    RTP_LOG(LOG_LV_NOTICE,
            "Revival starting(address(%d.%d.%d.%d) port[%d] volume[%d] payload[%d] delay[%d] )",
            req.address[0], req.address[1], req.address[2], req.address[3], req.port, req.volume,
            req.payloadtype, req.delay);
    // The request carries the volume in tenths: 25 becomes 2.5.
    double volume = req.volume * 0.1;
    RTP_LOG(LOG_LV_NOTICE, "volume2=%f", volume);
    char addr[RTP_ADDR_TEXT_SIZE];
    RtpAddressText(req.address, addr);
    rtpcodec codec{};
    // Preset to failure, so a payload type that initRtpcodec refuses takes the same path as a
    // failed start and is still answered.
    rtpplayret rc = RTP_FAILURE;
    if (initRtpcodec(&codec, req.payloadtype) == 0)
        rc = startRtpPlay(addr, req.port, &codec, volume, req.delay, &st->mport_rtpplay,
                          st->maddr_rtpplay);
    if (rc == RTP_FAILURE) {
        RTP_LOG(LOG_LV_NOTICE, "RTP制御： startRtpPlay Err");
        loop.result = -1;
        (void)PriCtlPlayReply(1);
    } else {
        (void)PriCtlPlayReply(0);
    }
    RTP_LOG(LOG_LV_NOTICE, "startRtpPlay");
}

void HandleSend(const common_msg_s& msg, Loop& loop)
{
    rtp_msgdata_send_start_s req{};
    memcpy(&req, msg.data, sizeof req);
    // The path is outside input: without a terminator inside its field it is refused.
    bool pathOk = memchr(req.path, '\0', sizeof req.path) != nullptr;
    if (!pathOk)
        req.path[sizeof req.path - 1] = '\0';
    const char* what =
        msg.msg_type == RTPRCV_STATUS_START ? "Transmission starting" : "Transmission end";
    RTP_LOG(LOG_LV_NOTICE, "%s(address(%d.%d.%d.%d) port[%d] payload[%d] path[%s])", what,
            req.address[0], req.address[1], req.address[2], req.address[3], req.port,
            req.payloadtype, pathOk ? req.path : "");

    if (msg.msg_type != RTPRCV_STATUS_START) {
        // Only the sender ends; the play rules are not the transmission's.
        rtpplayret rc = stopRtpSend();
        (void)PriCtlSendReply(rc == RTP_SUCCESS ? 0 : 1);
        RTP_LOG(LOG_LV_NOTICE, "stopRtpSend");
        return;
    }
    char addr[RTP_ADDR_TEXT_SIZE];
    RtpAddressText(req.address, addr);
    rtpcodec codec{};
    // A refused path or an unknown payload type leaves this at failure, so the requester gets a
    // reply of 1 and nothing is started.
    rtpplayret rc = RTP_FAILURE;
    if (!pathOk)
        RTP_LOG(LOG_LV_ERR, "path without terminator refused");
    else if (initRtpcodec(&codec, req.payloadtype) == 0)
        rc = startRtpSend(req.path, addr, req.port, req.payloadtype, codec.cname, codec.clkrate,
                          codec.channel, &RtpGetPlayState()->pid_rtpsend);
    if (rc == RTP_FAILURE) {
        RTP_LOG(LOG_LV_NOTICE, "RTP Ctrl： startRtpSend Err");
        loop.result = -1;
        (void)PriCtlSendReply(1);
    } else {
        (void)PriCtlSendReply(0);
    }
    RTP_LOG(LOG_LV_NOTICE, "startRtpSend");
}

// Sends no reply and leaves the loop's result alone; a failed update is only logged.
void HandleUpdate(const common_msg_s& msg, Loop&)
{
    int rc = rtprcvUpdateSetting(&msg);
    if (rc == -1)
        RTP_LOG(LOG_LV_ERR, "%s : %s : %d : rtprcvUpdateSetting error(%d)", kUnit, "main", __LINE__,
                rc);
}

struct Row {
    std::uint32_t kind;
    void (*handler)(const common_msg_s&, Loop&);
};
constexpr std::array<Row, 3> kDispatch{{
    {RTPRCV_KIND_PLAY_START, HandlePlay},
    {RTPRCV_KIND_UPDATE_SETTING, HandleUpdate},
    {RTPRCV_KIND_SEND_START, HandleSend},
}};
static_assert(cmn::UniqueKeys(kDispatch, &Row::kind) && cmn::AllSet(kDispatch, &Row::handler));

// The player's part of the receive loop.
struct RtpInbox {
    static void Line(int level, const char* text) { RTP_LOG(level, "%s", text); }
    static constexpr auto& kTable = kDispatch;
    static constexpr auto kKind = &Row::kind;
    static constexpr std::uint32_t kExitKind = RTPRCV_KIND_EXIT;

    Loop loop;

    bool Running() const { return loop.running; }
    void ReceiveFailed(const cmn::InboxEnd& in, int e)
    {
        RTP_LOG(LOG_LV_ERR, "fail in the merit of the message[%s]:%d: %s", in.name, e, strerror(e));
    }
    cmn::Next Exit(const cmn::Received& r)
    {
        HandleExit(r.msg, loop);
        return cmn::Next::kStop;
    }
    void Unknown(const cmn::Received&) { RTP_LOG(LOG_LV_WARNING, "abnormal message was received"); }
    cmn::Next Handle(const Row& row, const cmn::Received& r)
    {
        row.handler(r.msg, loop);
        return loop.running ? cmn::Next::kGoOn : cmn::Next::kStop;
    }
    int Result() const { return loop.result; }
};

} // namespace

int RtpCtrlReceiveLoop(mqd_t q, char* buf, std::size_t size) noexcept
{
    RtpInbox d;
    return cmn::ReceiveLoop(d, {q, RTPRCV_QUE_NAME, buf, size});
}

namespace
{

// The settings read, then every channel's pipeline under its sender guard; false when the
// settings cannot be read at all.
bool StartPlaying()
{
    if (InitSettingRtpCtrlProcess() == -1) {
        RTP_LOG(LOG_LV_ERR, "failed to init master setting");
        return false;
    }
    if (LoadMasterSettingRtpCtrlProcess() == -1)
        RTP_LOG(LOG_LV_ERR, "failed to read master setting");

    RtpClearPlayTarget();
    RtpGetPlayState()->pid_rtpsend = -1;
    // Before any pipeline runs: a channel's listed senders are the only ones it can hear.
    (void)RtpApplySenderGuards(GetRtpCtrlProcessSetting());
    RtpStartAllPipelines();
    return true;
}

// The device manager's start-up handshake: true when every process started, so that the
// player takes messages; *syncRc is the data synchronisation's result.
bool JoinDeviceManager(int* syncRc)
{
    bool started = false;
    int rc = EqpmngInitNotification();
    if (rc == 0) {
        RTP_LOG(LOG_LV_WARNING, "Initializing process completion");
        started = true;
    } else if (rc == 1) {
        RTP_LOG(LOG_LV_WARNING, "process is ended because I failed in a start of other processes");
    } else if (rc == -1) {
        RTP_LOG(LOG_LV_ERR, "Initialization error termination");
    } else {
        RTP_LOG(LOG_LV_ERR, "abnormal message was received");
    }
    *syncRc = EqpmngDataNotification();
    if (*syncRc != 0)
        RTP_LOG(LOG_LV_ERR, "Data Synchronization error termination(%d)", *syncRc);
    else
        RTP_LOG(LOG_LV_WARNING, "Data Synchronization process completion");
    return started;
}

} // namespace

int RtpCtrlRun(int argc, char** argv) noexcept
{
    CmnProgramName(argc, argv, "mcast_player", cMyName);
    pLogOut = nullptr;
    // The audio scripts' GStreamer finds its plugins in the registry written with the image
    // instead of scanning them all at a fresh unit's first pipeline.
    if (access(RTP_GST_REGISTRY, R_OK) == 0)
        (void)setenv("GST_REGISTRY", RTP_GST_REGISTRY, 0);

    settings::PyInterpreter interpreter;

    cmn::Segment segment = CmnCreateSegment(RTP_SHM_NAME, sizeof(rtp_ctrl_shm_s), cMyName);
    if (!segment)
        return -1;
    // The player leaves its switches in place at exit.
    segment.KeepName();
    cmn::LogBinding logBinding(
        pLogOut, CmnLoadLogSwitches(RTP_LOG_CONF, &segment.as<rtp_ctrl_shm_s>()->log_inf, cMyName));

    cmn::MqDesc inbox(CmnCreateInbox(RTPRCV_QUE_ATTR), RTPRCV_QUE_NAME);
    if (!inbox) {
        int e = errno;
        RTP_LOG(LOG_LV_ERR, "failed in making of a message queue[%s]:%d: %s", RTPRCV_QUE_NAME, e,
                strerror(e));
        return -1;
    }
    struct mq_attr attr {
    };
    long size = RTPRCV_QUE_ATTR.msgsize;
    if (mq_getattr(inbox.get(), &attr) != 0) {
        int e = errno;
        RTP_LOG(LOG_LV_ERR, "failed in the merit of the buffer size:%d: %s", e, strerror(e));
    } else {
        size = attr.mq_msgsize;
    }
    std::vector<char> buf = CmnReceiveBuffer(static_cast<std::size_t>(size));
    if (buf.empty()) {
        RTP_LOG(LOG_LV_ERR, "failed in the merit of the buffer for message store:%d: %s", ENOMEM,
                strerror(ENOMEM));
        return -1;
    }

    if (EqpmngInitFailureInfo(false) == -1) {
        RTP_LOG(LOG_LV_ERR, "failed to init failure info");
        return -1;
    }
    struct FailureInfo {
        ~FailureInfo() { EqpmngDeInitFailureInfo(false); }
    } failureInfo;

    if (!StartPlaying())
        return -1;

    int syncRc = 0;
    bool loopOk = JoinDeviceManager(&syncRc);

    RTP_LOG(LOG_LV_NOTICE, "Message reception waiting(loop_flg:%d)", loopOk ? 1 : 0);
    int result = syncRc;
    if (loopOk)
        result = RtpCtrlReceiveLoop(inbox.get(), buf.data(), buf.size());
    RtpRuleFeedStop();
    return result;
}
