#include "event_control/EventProcess.h"

#include "clients/pri_if/pri_if.h"
#include "common/cmn_raii.h"
#include "common/cmn_receive.h"
#include "common/cmn_table.h"
#include "common/eqpmng_if.h"
#include "common/inbox.h"
#include "event_control/EventFunc.h"
#include "event_control/EventLog.h"
#include "event_control/EventState.h"
#include "event_control/event_if.h"
#include "event_control/libNotifyBus.h"
#include "platform/boardio/libBoardIo.h"
#include "settings/py_interpreter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mqueue.h>

namespace
{

constexpr const char* kUnit = "EventProcess";

cmn::MqDesc g_inbox;
std::unique_ptr<settings::PyInterpreter> g_interpreter;
// Set once LibNotifyBusInitMaster has returned 0, so that a DeInit after an earlier failure leaves
// the bus alone.
bool g_busInit = false;

} // namespace

// ---- settings fan-out ----

int SendUpdateSettingToDummy(std::uint32_t screenId) noexcept
{
    // Returning 0 makes RecvUpdateSetting treat the screen as handled although nothing is reloaded
    // or forwarded.
    EV_LOG(LOG_LV_NOTICE, "ToDummy screenId = %d", static_cast<int>(screenId));
    return 0;
}

int SendUpdateSettingToPrictlRow(std::uint32_t screenId) noexcept
{
    return SendUpdateSettingToPrictl(screenId);
}

int SendUpdateSettingToEqpmngRow(std::uint32_t screenId) noexcept
{
    return SendUpdateSettingToEqpmng(screenId);
}

// Reloads just the section that belongs to the screen, writing into the settings object that
// GetSetting shares with the rest of the process. A screen without a case gives -1, which
// RecvUpdateSetting passes on, so a new table row pointing here needs a case as well.
int SendUpdateSettingToMe(std::uint32_t screenId) noexcept
{
    switch (screenId) {
    case LIB_NOTIFY_BUS_SCREEN_ID_SCHEDULE:
        (void)LoadMasterSettingSchedule(&GetSetting().scheduleScreen);
        break;
    case LIB_NOTIFY_BUS_SCREEN_ID_EVENT:
        (void)LoadMasterSettingEvent(&GetSetting().eventScreen);
        break;
    case LIB_NOTIFY_BUS_SCREEN_ID_GPIO:
        (void)LoadMasterSettingGpio(&GetSetting().gpioScreen);
        break;
    // The reload goes first, so that the mute is set when the new audio section is already held.
    case LIB_NOTIFY_BUS_SCREEN_ID_AUDIO:
        (void)LoadMasterSettingAudio(&GetSetting().audioScreen);
        (void)SetSpeakerMute();
        break;
    default:
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to load Config(screenID[%d])",
                 static_cast<int>(screenId));
        return -1;
    }
    EV_TRACE(kUnit, LOG_LV_ERR, "succeeded to load Config(screenID[%d])",
             static_cast<int>(screenId));
    return 0;
}

const std::array<UpdateSettingRow, 24> updateSettingTable = {{
    {LIB_NOTIFY_BUS_SCREEN_ID_LOGIN, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_INIT, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_STATUS, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_SCHEDULE, SendUpdateSettingToMe},
    {LIB_NOTIFY_BUS_SCREEN_ID_EVENT, SendUpdateSettingToMe},
    {LIB_NOTIFY_BUS_SCREEN_ID_EVENT, SendUpdateSettingToPrictlRow},
    {LIB_NOTIFY_BUS_SCREEN_ID_MEDIA, SendUpdateSettingToPrictlRow},
    {LIB_NOTIFY_BUS_SCREEN_ID_EQ, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_PATTERN, SendUpdateSettingToPrictlRow},
    {LIB_NOTIFY_BUS_SCREEN_ID_SETTING, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_NETWORK, SendUpdateSettingToEqpmngRow},
    {LIB_NOTIFY_BUS_SCREEN_ID_PRIORITY, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_AUDIO, SendUpdateSettingToMe},
    {LIB_NOTIFY_BUS_SCREEN_ID_AUDIO, SendUpdateSettingToPrictlRow},
    {LIB_NOTIFY_BUS_SCREEN_ID_SIP, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_ONVIF, SendUpdateSettingToPrictlRow},
    {LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_GPIO, SendUpdateSettingToMe},
    {LIB_NOTIFY_BUS_SCREEN_ID_APPLICATION, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_USER, SendUpdateSettingToEqpmngRow},
    {LIB_NOTIFY_BUS_SCREEN_ID_MAINTENANCE, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_LOG, SendUpdateSettingToDummy},
    {LIB_NOTIFY_BUS_SCREEN_ID_FAULTDETECTION, SendUpdateSettingToEqpmngRow},
    {LIB_NOTIFY_BUS_SCREEN_ID_OTHERS, SendUpdateSettingToEqpmngRow},
}};

// ---- handlers of this unit ----

namespace
{

// Copying with memcpy avoids alignment and aliasing trouble when reading a struct out of a byte
// buffer. T must be trivially copyable, and the message must hold at least the header plus
// sizeof(T), because no length is known here.
template <typename T> T Payload(const std::uint8_t* msg)
{
    T v;
    std::memcpy(&v, msg + CMN_MSG_HEAD_SIZE, sizeof v);
    return v;
}

std::uint16_t MsgType(const std::uint8_t* msg)
{
    std::uint16_t t;
    std::memcpy(&t, msg + offsetof(common_msg_s, msg_type), sizeof t);
    return t;
}

} // namespace

// Start and stop share one message kind and are told apart by msg_type in the header. Any nonzero
// result of the request becomes -1, while an unknown msg_type is logged and answered with 0.
int RecvRunEvent(const std::uint8_t* msg) noexcept
{
    const auto ev = Payload<event_run_event_s>(msg);
    const std::uint16_t type = MsgType(msg);
    if (type == EVENT_RUN_EVENT_START) {
        int rc = SendStartPlayPattern(ev.pattern, 0, ev.digitalGain);
        EV_LOG(LOG_LV_NOTICE, "SendStartPlayPattern(%u) digitalGain(%d)", ev.pattern,
               ev.digitalGain);
        if (rc != 0) {
            EV_LOG(LOG_LV_NOTICE, "%s -> SendStartPlayPattern : ret = %d", __func__, rc);
            return -1;
        }
        return 0;
    }
    if (type == EVENT_RUN_EVENT_STOP) {
        int rc = SendEndPlayPattern(ev.pattern, 0, ev.digitalGain);
        EV_LOG(LOG_LV_NOTICE, "SendEndPlayPattern(%u) digitalGain(%d)", ev.pattern, ev.digitalGain);
        if (rc != 0) {
            EV_LOG(LOG_LV_NOTICE, "%s -> SendEndPlayPattern : ret = %d", __func__, rc);
            return -1;
        }
        return 0;
    }
    EV_LOG(LOG_LV_NOTICE, "failed in Realtime Event I/F Error msg_type[%d]", type);
    return 0;
}

int RecvUpdateSetting(const std::uint8_t* msg) noexcept
{
    const std::uint32_t id = Payload<event_update_setting_s>(msg).screenId;
    EV_LOG(LOG_LV_NOTICE, "I/F Check screenId = %d", static_cast<int>(id));
    // Screen 0 is refused before the table is walked, so it can never match a zero-filled row.
    if (id == 0)
        return -1;
    int result = 0;
    // The walk goes on after a match and after a failure, because a screen may own several rows.
    // For EVENT, rows 4 and 5 both run; if row 4 fails, row 5 is still called and the result is
    // -1. A screen without a row returns 0.
    for (std::size_t i = 0; i < updateSettingTable.size(); ++i) {
        const UpdateSettingRow& row = updateSettingTable[i];
        if (row.screenId != id)
            continue;
        if (row.func(id) != 0) {
            EV_TRACE(kUnit, LOG_LV_ERR, "index[%04zu] screenID[%d]", i, static_cast<int>(id));
            result = -1;
        }
    }
    return result;
}

int RecvBroadcastEnd(const std::uint8_t* msg) noexcept
{
    const auto be = Payload<event_broadcast_end_s>(msg);
    int rc = PriCtlBroadcastEnd(be.broadcast_type);
    EV_LOG(LOG_LV_NOTICE, "PriCtlBroadcastEnd : ret = %d", rc);
    return rc;
}

int RecvControlLedBlink(const std::uint8_t*) noexcept
{
    // The message carries nothing that is read here; its arrival is the command. The flag is
    // raised before ControlStatusLed, which takes no arguments and so has to find the request in
    // the shared state.
    SetDoLumvexCommand(true);
    if (ControlStatusLed() == -1) {
        EV_TRACE(kUnit, LOG_LV_ERR, "failed to control LED");
        return -1;
    }
    return 0;
}

// Parameters 2 to 5 map to rows 0 to 3, so 3 selects row 1. Value 1 is left out because
// CatchDebugEvent uses it to stop the pulse. The result points into a static table, so it stays
// valid and must not be freed.
const PulseSetting_s* DebugPulseSetting(int param) noexcept
{
    // isEndLess follows valueRestore; the end is never reported.
    static constexpr PulseSetting_s kTable[] = {
        {false, true, false, 1000, 2000, 30000, false, false, LED_OFF},
        {true, false, true, 5000, 15000, 60000, true, false, LED_OFF},
        {true, false, true, 5000, 1000, 60000, true, false, LED_OFF},
        {false, true, true, 100, 200, 1000, true, false, LED_OFF},
    };
    if (param < 2 || param > 5)
        return nullptr;
    return &kTable[param - 2];
}

// The first payload byte selects the command and the second is its parameter, each 0 to 255.
// Unknown commands and parameters outside a command's range do nothing, and the result is 0 in
// every case.
int CatchDebugEvent(const std::uint8_t* msg) noexcept
{
    const std::uint8_t cmd = msg[CMN_MSG_HEAD_SIZE];
    const std::uint8_t param = msg[CMN_MSG_HEAD_SIZE + 1];
    // The position in this table is the parameter value of command 7, so 3 means LED_ON_GREEN.
    // Reordering the rows would change what senders get.
    static constexpr struct {
        _HW_LED_TYPE type;
        const char* name;
    } kColours[] = {
        {LED_OFF, "LED_OFF"},
        {LED_ON_RED, "LED_ON_RED"},
        {LED_ON_BLUE, "LED_ON_BLUE"},
        {LED_ON_GREEN, "LED_ON_GREEN"},
        {LED_ON_PINK, "LED_ON_PINK"},
        {LED_ON_YELLOW, "LED_ON_YELLOW"},
        {LED_ON_LIGHTBLUE, "LED_ON_LIGHTBLUE"},
        {LED_ON_WHITE, "LED_ON_WHITE"},
    };
    switch (cmd) {
    case 1:
        EV_LOG(LOG_LV_NOTICE, "SendStartPlayPattern : ret = %d", SendStartPlayPattern(param, 0, 0));
        break;
    case 2:
        EV_LOG(LOG_LV_NOTICE, "SendEndPlayPattern : ret = %d", SendEndPlayPattern(param, 0, 0));
        break;
    case 3:
        (void)WriteHw("CNT_OUT_0", 1);
        EV_LOG(LOG_LV_NOTICE, "D_HW_FUNC_CNT_OUT_0 : Make");
        break;
    case 4:
        (void)WriteHw("CNT_OUT_0", 0);
        EV_LOG(LOG_LV_NOTICE, "D_HW_FUNC_CNT_OUT_0 : Break");
        break;
    case 5:
        (void)WriteHw("STAT_LED_0", 1);
        EV_LOG(LOG_LV_NOTICE, "D_HW_FUNC_STAT_LED_0 : true");
        break;
    case 6:
        (void)WriteHw("STAT_LED_0", 0);
        EV_LOG(LOG_LV_NOTICE, "D_HW_FUNC_STAT_LED_0 : false");
        break;
    case 7:
        if (param < std::size(kColours)) {
            (void)WriteHwLed("SIDELED0", kColours[param].type);
            EV_LOG(LOG_LV_NOTICE, "D_HW_FUNC_SIDELED_0 : %s", kColours[param].name);
        }
        break;
    case 8:
        // 1 stops the pulse and 2 to 5 start one; for other values DebugPulseSetting returns null
        // and the output is left as it is.
        if (param == 1) {
            (void)StopPulseHw("CNT_OUT_0");
            EV_LOG(LOG_LV_NOTICE, "D_HW_FUNC_CNT_OUT_0 : Pulse Stop");
        } else if (const PulseSetting_s* p = DebugPulseSetting(param)) {
            (void)StartPulseHw("CNT_OUT_0", p);
            EV_LOG(LOG_LV_NOTICE,
                   "D_HW_FUNC_CNT_OUT_0 : Pulse Start : param = %d, %d, %d, %d, %d, %d, %d",
                   p->value1, p->value2, p->valueRestore, p->activeRangeMs, p->cycleMs,
                   static_cast<int>(p->timeoutMs), p->isEndLess);
        }
        break;
    default:
        break;
    }
    return 0;
}

// ---- frame ----

int Init() noexcept
{
    // Created first here and dropped last in DeInit, so the interpreter exists during all the
    // setting loads.
    g_interpreter = std::make_unique<settings::PyInterpreter>();
    SetDoLumvexCommand(false);
    SetIsPlayingBroadcast(false);

    // Comes before the first log line of Init, so that line already follows the configured
    // switches.
    LoadLogSwitches();

    mqd_t q = CmnCreateInbox(EVENT_QUE_ATTR);
    if (q == (mqd_t)-1) {
        EV_LOG(LOG_LV_ERR, "failed in making of a message queue[%s], num = %d, size = %d",
               EVENT_QUE_ATTR.name, static_cast<int>(EVENT_QUE_ATTR.maxmsg),
               static_cast<int>(EVENT_QUE_ATTR.msgsize));
        return -1;
    }
    // From here g_inbox owns the descriptor, so the early returns below need no close of their
    // own; DeInit does it.
    g_inbox = cmn::MqDesc(q, EVENT_QUE_ATTR.name);
    printf("mq_msgsize = %d\n", static_cast<int>(EVENT_QUE_ATTR.msgsize));

    if (LibNotifyBusInitMaster() != 0) {
        EV_LOG(LOG_LV_ERR, "failed to initialize WebUI I/F");
        return -1;
    }
    // Set before the next step that can fail, so that a failure from here on still releases the
    // bus.
    g_busInit = true;
    if (EqpmngInitFailureInfo(false) != 0) {
        EV_LOG(LOG_LV_ERR, "failed to init failure info");
        return -1;
    }
    // The short circuit skips the load when the preparation fails.
    if (InitSettingEventProcess() != 0 || LoadMasterSettingEventProcess(&GetSetting()) != 0) {
        EV_LOG(LOG_LV_ERR, "failed to read master setting");
        return -1;
    }
    DumpMasterSettingEventProcess(&GetSetting());
    // Comes last because the board callbacks it registers post to our inbox, which has to exist by
    // then.
    return InitHwLibrary();
}

// Called from the Teardown destructor, also when Init stopped halfway or was never reached. A step
// added here must therefore cope with its resource being absent.
void DeInit() noexcept
{
    g_inbox.reset();
    EqpmngDeInitFailureInfo(false);
    // Our own pulses and the library's thread end with us; the device manager finalises too.
    (void)FinalizeHwLibrary();
    // Only the creator removes the system-information semaphore.
    if (g_busInit)
        (void)LibNotifyBusDeInit();
    g_busInit = false;
    g_interpreter.reset();
}

// All three steps run even when an earlier one fails, so the log shows each outcome. A -1 from any
// of them makes the sequence -1, and EventProcessRun then does not enter the message loop.
int WakeupSequence() noexcept
{
    int r1 = EqpmngInitNotification();
    if (r1 != 0)
        EV_LOG(LOG_LV_ERR, "Initialization error termination(%d)", r1);
    else
        EV_LOG(LOG_LV_WARNING, "Initializing process completion");
    int r2 = LoadReferenceEventSetting();
    EV_LOG(LOG_LV_WARNING, "Data Synchronization process");
    int r3 = EqpmngDataNotification();
    if (r3 != 0)
        EV_LOG(LOG_LV_ERR, "Data Synchronization error termination(%d)", r3);
    else
        EV_LOG(LOG_LV_WARNING, "Data Synchronization process completion");
    return (r1 == -1 || r2 == -1 || r3 == -1) ? -1 : 0;
}

namespace
{

struct DispatchRow {
    std::uint32_t kind;
    // Smallest length in bytes a message of this kind must have before its handler may see it.
    std::size_t envelope;
    EventMsgHandler handler; // null: the process-end kind
};

constexpr std::array<DispatchRow, 10> kDispatch = {{
    {EVENT_KIND_PLAY_STATE, CMN_MSG_SIZE, RecvPlayState},
    {EVENT_KIND_HW_LEVEL_STATE, EVENT_HW_MSG_SIZE, RecvHwLevelEvent},
    {EVENT_KIND_HW_EDGE_STATE, EVENT_HW_MSG_SIZE, RecvHwEdgeEvent},
    {EVENT_KIND_HW_BLINK_END, EVENT_HW_MSG_SIZE, RecvHwBlinkEndEvent},
    {EVENT_KIND_PROCESS_END, CMN_MSG_SIZE, nullptr},
    {EVENT_KIND_RUN_EVENT, CMN_MSG_SIZE, RecvRunEvent},
    {EVENT_KIND_UPDATE_SETTING, CMN_MSG_SIZE, RecvUpdateSetting},
    {EVENT_KIND_BROADCAST_END, CMN_MSG_SIZE, RecvBroadcastEnd},
    {EVENT_KIND_CONTROL_LED_BLINK, CMN_MSG_SIZE, RecvControlLedBlink},
    {EVENT_KIND_DEBUG, CMN_MSG_SIZE, CatchDebugEvent},
}};
static_assert(cmn::UniqueKeys(kDispatch, &DispatchRow::kind));
static_assert(EVENT_HW_MSG_SIZE <= 2048 && CMN_MSG_SIZE <= EVENT_HW_MSG_SIZE);

// The event daemon's part of the receive loop: a message needs only its header to be looked
// up, since the hardware kinds carry the larger envelope; each row says how much its
// handler reads, and the handlers read the bytes as they came.
struct EventInbox {
    static void Line(int level, const char* text) { EV_LOG(level, "%s", text); }
    static constexpr auto& kTable = kDispatch;
    static constexpr auto kKind = &DispatchRow::kind;
    static constexpr std::size_t kLeast = CMN_MSG_HEAD_SIZE;
    static constexpr bool kLogHead = false;

    void TooShort(std::size_t len) { EV_LOG(LOG_LV_ERR, "message too short(%zu bytes)", len); }
    void Unknown(const cmn::Received& r)
    {
        EV_LOG(LOG_LV_ERR, "invalid kind message %d", static_cast<int>(r.msg.msg_kind));
    }
    cmn::Next Handle(const DispatchRow& row, const cmn::Received& r)
    {
        // A short message would make the handler read past what was sent.
        if (r.len < row.envelope) {
            EV_LOG(LOG_LV_ERR, "message too short(%zu bytes) kind[0x%x]", r.len, r.msg.msg_kind);
            return cmn::Next::kGoOn;
        }
        if (!row.handler) {
            EV_LOG(LOG_LV_WARNING, "process end");
            return cmn::Next::kStop;
        }
        if (row.handler(reinterpret_cast<const std::uint8_t*>(r.bytes)) == -1)
            EV_LOG(LOG_LV_NOTICE, "%s : %d", kUnit, __LINE__);
        return cmn::Next::kGoOn;
    }
};

} // namespace

int EventHandler() noexcept
{
    if (InitialHwDetection() == -1) {
        EV_LOG(LOG_LV_NOTICE, "failed to InitialHwDetection");
        return -1;
    }
    (void)StartHwContorl();

    alignas(8) static std::uint8_t buf[2048];
    EventInbox d;
    return cmn::ReceiveLoop(
        d, {g_inbox.get(), EVENT_QUE_ATTR.name, reinterpret_cast<char*>(buf), sizeof buf});
}

int EventProcessRun(int argc, char** argv) noexcept
{
    // Comes first because every later log line carries the stored process name.
    SetProcName(argc, argv);
    // Whatever Init reached is released on every way out.
    struct Teardown {
        Teardown() = default;
        // Copying is deleted because a second object would run DeInit twice.
        Teardown(const Teardown&) = delete;
        Teardown& operator=(const Teardown&) = delete;
        ~Teardown() { DeInit(); }
    } teardown;
    if (argc < 3) {
        // Without the model no board, LED or amplifier decision can be made.
        printf("Exec parameter error : %d\n", argc);
        return 0;
    }
    SetIdentity(argc, argv);

    // Stays -1 when Init or WakeupSequence fails; only the message loop replaces it with its own
    // result.
    int result = -1;
    if (Init() != 0) {
        ErrorLog(LOG_TYPE_DEVELOP, LOG_LV_ERR, "Initialization failed");
    } else {
        EV_LOG(LOG_LV_NOTICE, "Initialization succeeded");
        int rc = WakeupSequence();
        if (rc != 0) {
            EV_LOG(LOG_LV_ERR, "Wakeup Sequence error termination(%d)", rc);
        } else {
            EV_LOG(LOG_LV_WARNING, "Wakeup Sequence completion");
            result = EventHandler();
            if (result != 0)
                EV_LOG(LOG_LV_ERR, "Process communication abnormal termination");
            else
                EV_LOG(LOG_LV_NOTICE, "Process communication normal end");
        }
    }
    return result;
}
