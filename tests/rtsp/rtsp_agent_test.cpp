// The RTSP agent: its records, the command ring, the handlers against a real ring and a real
// arbiter inbox, and the whole agent process with the test in streamd's place.
#include "testkit/harness.h"

#include "RtspProcess/rtsp_outside.h"
#include "RtspProcess/rtsp_process.h"
#include "RtspProcess/rtsp_ring.h"
#include "RtspProcess/rtsp_thread.h"
#include "clients/Process_if/Process_if.h"
#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "common/cmn_daemon.h"
#include "common/cmn_raii.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <functional>
#include <sstream>
#include <iostream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace harness;

namespace
{

// The agent is the built program, started with kApp as its directory. kConf is the server file it
// rewrites there, so the process fixture saves the text before a test and puts it back afterwards.
const std::string kApp = kAppDir;
const std::string kAgent = kApp + "/rtsp_agent";
const std::string kConf = kApp + "/Rtsp.conf";
constexpr int kReplyOk = 1, kReplyNg = 2; // msg_type of the agent's replies

void RemoveAgentNames()
{
    mq_unlink(RTSP_QUE_NAME);
    shm_unlink(RTSP_SHM_NAME);
    sem_unlink(RTSP_SEM_NAME);
    shm_unlink(RTSP_CTRL_SHM_NAME);
    sem_unlink(RTSP_CTRL_SEM_NAME);
    sem_unlink(RTSP_EVENT_SEM_NAME);
}

// Looks at the file behind a POSIX shared memory name instead of opening it, so the check cannot
// create or hold the object. The name brings its own leading slash.
bool ShmExists(const char* name)
{
    return access((std::string("/dev/shm") + name).c_str(), F_OK) == 0;
}

// Linux keeps a named semaphore as "sem." plus the name without its slash, so "/x" is looked up as
// /dev/shm/sem.x. The name must therefore start with a slash.
bool SemExists(const char* name)
{
    return access((std::string("/dev/shm/sem.") + (name + 1)).c_str(), F_OK) == 0;
}

// A ring of our own: the segment and semaphore the main thread would create.
class Ring
{
  public:
    Ring()
    {
        sem_ = cmn::SemHandle(ComCreateSem(0, RTSP_SEM_NAME), RTSP_SEM_NAME);
        seg_ = CmnCreateSegment(RTSP_SHM_NAME, sizeof(shm_Rtsp_s), "test");
        // The view works on the segment and semaphore that this object owns, so neither it nor a
        // copy of it may be used after the Ring is gone.
        view = RtspShmView(seg_.as<shm_Rtsp_s>(), sem_.get());
    }
    shm_Rtsp_s* raw() { return seg_.as<shm_Rtsp_s>(); }
    RtspShmView view;

  private:
    cmn::SemHandle sem_;
    cmn::Segment seg_;
};

TEST(RtspLayout, RecordsAndValuesAreThoseTheOtherSideReads)
{
    EXPECT_EQ(sizeof(shm_Rtsp_s), 108u);
    EXPECT_EQ(offsetof(shm_Rtsp_s, command_rd_pt), 48u);
    EXPECT_EQ(offsetof(shm_Rtsp_s, volume), 64u);
    EXPECT_EQ(sizeof(rtsp_ctrl_shm_s), 24u);
    EXPECT_EQ(offsetof(rtsp_ctrl_shm_s, rtsp_state), 4u);
    EXPECT_EQ(offsetof(rtsp_ctrl_shm_s, number_of_streams), 8u);
    EXPECT_EQ(offsetof(rtsp_ctrl_shm_s, event), 12u);
    EXPECT_EQ(offsetof(rtsp_ctrl_shm_s, onvif_flag), 16u);
    EXPECT_EQ(offsetof(rtsp_ctrl_shm_s, volume), 20u);
    // streamd is written against these numbers.
    const int commands[] = {START_STREAM, STOP_STREAM, KILL_RTSP_PROCESS, VOLUME_CHANGE, NONE};
    const int events[] = {DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, AFTER_TEARDOWN, RTSP_IDLE};
    // Each name must equal its position in the list, for example KILL_RTSP_PROCESS 2 and RTSP_IDLE
    // 6. A value inserted in the middle shifts those after it and fails here.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(commands[i], i);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(events[i], i);
    EXPECT_EQ(D_RTSP_CTRL_EVENT_NOTIFY_OK, 4);
    EXPECT_EQ(D_RTSP_CTRL_COMMAND_RESULT_OK, 2);
}

class RtspInProcess : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Checked first, because the steps that follow reset unit state and remove system-wide
        // names. The assertion leaves SetUp before either happens.
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        RemoveAgentNames();
    }
    void TearDown() override { RemoveAgentNames(); }
};

TEST_F(RtspInProcess, RingHoldsFourCommandsAndIsAnsweredInOrder)
{
    Ring r;
    const D_RTSP_CTRL_EVENT in[] = {D_RTSP_CTRL_EVENT_VOLUME_CHANGE, D_RTSP_CTRL_EVENT_NOTIFY_OK,
                                    D_RTSP_CTRL_EVENT_NOTIFY_CANCEL,
                                    D_RTSP_CTRL_EVENT_CONF_INFO_SET};
    for (auto e : in)
        ASSERT_EQ(r.view.WriteCommand(e), 0);
    // The ring has five slots but holds four commands. After four writes the write index is 4 and
    // the read index 0; one more would wrap the write index to 0, and equal indices already mean
    // empty.
    EXPECT_EQ(r.view.WriteCommand(D_RTSP_CTRL_EVENT_NOTIFY_EXIT), -1) << "a fifth fitted";

    for (int i = 0; i < 4; ++i) {
        int event = -1, slot = -1;
        ASSERT_TRUE(r.view.PendingCommand(&event, &slot)) << i;
        EXPECT_EQ(event, in[i]);
        EXPECT_EQ(slot, i);
        // Answering and acknowledging are separate steps. SetResult marks the slot as done but
        // leaves the read index where it is; Acknowledge clears the slot and moves the index on to
        // the next command.
        r.view.SetResult(slot, D_RTSP_CTRL_COMMAND_RESULT_OK);
        // An answered slot is not executed twice before the main thread acknowledged it.
        EXPECT_FALSE(r.view.PendingCommand(&event, &slot));
        EXPECT_TRUE(r.view.Acknowledge());
        EXPECT_EQ(r.raw()->command[i], D_RTSP_CTRL_EVENT_NONE);
        if (i < 3) {
            EXPECT_EQ(r.raw()->command[i + 1], in[i + 1]) << "the next slot was touched";
        }
    }
    // Empty: nothing pending, nothing to acknowledge, the indices wrap on.
    int event, slot;
    EXPECT_FALSE(r.view.PendingCommand(&event, &slot));
    EXPECT_FALSE(r.view.Acknowledge());
    EXPECT_EQ(r.raw()->command_rd_pt, 4);
    // The read index is 4 here and the ring empty, so this command goes into slot 4, the last one,
    // and the write index wraps to 0.
    ASSERT_EQ(r.view.WriteCommand(D_RTSP_CTRL_EVENT_NOTIFY_OK), 0);
    EXPECT_EQ(r.raw()->command_wr_pt, 0);
}

// streamd writes a request while the agent takes the previous one: the last request written
// must always reach the agent (a lost TEARDOWN would leave ONVIF playing for ever).
TEST(RtspEvent, TakingTheEventNeverLosesTheLastRequest)
{
    rtsp_ctrl_shm_s ctrl{};
    ctrl.event = RTSP_IDLE;
    std::atomic<bool> stop{false};
    std::atomic<int> lastTaken{RTSP_IDLE};
    std::thread agent([&] {
        while (!stop.load()) {
            int flag;
            int e = RtspTakeEvent(&ctrl, &flag);
            if (e != RTSP_IDLE)
                lastTaken.store(e);
        }
    });
    int lost = 0;
    for (int round = 0; round < 20000 && lost == 0; ++round) {
        std::atomic_ref<int>(ctrl.event).store(DESCRIBE);
        std::atomic_ref<int>(ctrl.event).store(TEARDOWN);
        // Taken, or lost: then it never arrives. The bound only ends a round that lost it, so
        // it can be far beyond what a loaded machine takes to schedule the agent.
        auto end = Clock::now() + 10000ms;
        while (lastTaken.load() != TEARDOWN && Clock::now() < end)
            std::this_thread::yield();
        if (lastTaken.load() != TEARDOWN)
            ++lost;
        lastTaken.store(RTSP_IDLE);
    }
    stop.store(true);
    agent.join();
    EXPECT_EQ(lost, 0);
}

TEST_F(RtspInProcess, StartStateWaitIsBounded)
{
    Ring r;
    auto t0 = Clock::now();
    EXPECT_FALSE(RtspWaitThreadStart(r.view, 200ms));
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 200ms);
    // Bounded at all: nothing else would ever end this wait.
    EXPECT_LT(waited, 30s);

    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        r.view.Set(D_RTSP_KIND_APP_IF_START, RTSP_THREAD_IF_START_OK);
    });
    EXPECT_TRUE(RtspWaitThreadStart(r.view, 5000ms));
    late.join();
    r.view.Set(D_RTSP_KIND_APP_IF_START, RTSP_THREAD_IF_START_ERROR);
    EXPECT_FALSE(RtspWaitThreadStart(r.view, 5000ms));
}

TEST_F(RtspInProcess, OutsideProgramsRunInTheirOwnDirectoryWithABound)
{
    char before[PATH_MAX];
    ASSERT_TRUE(getcwd(before, sizeof before));
    ASSERT_EQ(system("rm -rf /tmp/rtsp_outside && mkdir -p /tmp/rtsp_outside"), 0);
    std::atomic<bool> stop{false};
    const char* const pwd[] = {"/bin/sh", "-c", "pwd > here", nullptr};
    EXPECT_EQ(RtspRunOutside(pwd, "/tmp/rtsp_outside", 5000ms, stop), 0);
    EXPECT_EQ(ReadFile("/tmp/rtsp_outside/here"), "/tmp/rtsp_outside\n");
    char after[PATH_MAX];
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(after, before) << "the caller's directory moved";

    const char* const status[] = {"/bin/sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(RtspRunOutside(status, nullptr, 5000ms, stop), 3);
    const char* const missing[] = {"/nonexistent/streamd", nullptr};
    EXPECT_EQ(RtspRunOutside(missing, nullptr, 5000ms, stop), 127);

    // A program that never returns is ended at the bound, or sooner when the exit is asked:
    // well before its own 60 s, however loaded the machine.
    const char* const hang[] = {"/bin/sh", "-c", "sleep 60", nullptr};
    auto t0 = Clock::now();
    EXPECT_EQ(RtspRunOutside(hang, nullptr, 200ms, stop), -2);
    EXPECT_LT(Clock::now() - t0, 30s);
    std::thread asker([&] {
        std::this_thread::sleep_for(100ms);
        stop.store(true);
    });
    t0 = Clock::now();
    EXPECT_EQ(RtspRunOutside(hang, nullptr, 60000ms, stop), -2);
    EXPECT_LT(Clock::now() - t0, 30s);
    asker.join();
}

// The main thread's handlers against a real ring and the arbiter's inbox owned by the test.
class RtspHandlers : public RtspInProcess
{
  protected:
    void SetUp() override
    {
        RtspInProcess::SetUp();
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        ring_ = std::make_unique<Ring>();
        agent_.ring = ring_->view;
        // STANDBY is the state in which settings and volume notices are carried out. While
        // initializing they are only acknowledged, which has its own test.
        agent_.state = D_RTSP_ST_STANDBY;
    }
    void TearDown() override
    {
        // The ring and the inbox are closed before the base class removes the names.
        ring_.reset();
        arbiter_.reset();
        RtspInProcess::TearDown();
    }
    int Reply()
    {
        auto m = arbiter_->Expect(PRICTL_MSG_KIND_RTSP_SEND_REPLY, 2000ms);
        // -1 stands for no reply within 2 s. It equals neither reply value, so a missing answer
        // fails the comparison in the test.
        return m ? m->msg_type : -1;
    }
    common_msg_s Notice(std::uint16_t type, const void* data = nullptr, std::size_t n = 0)
    {
        return MakeMsg(RTSP_MSG_KIND_NOTICE, type, data, n);
    }
    std::unique_ptr<Inbox> arbiter_;
    std::unique_ptr<Ring> ring_;
    RtspAgent agent_;
};

TEST_F(RtspHandlers, StartAndStopAreAnsweredNgWhenTheFullRingDroppedThem)
{
    // Fills the ring to its limit of four, so each notice that follows finds no room.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(agent_.ring.WriteCommand(D_RTSP_CTRL_EVENT_VOLUME_CHANGE), 0);
    for (std::uint16_t type : {RTSP_MSG_TYPE_OK, RTSP_MSG_TYPE_CANCEL}) {
        // Dispatch still returns 0 for a dropped command: the message was understood, and the
        // sender learns of the loss from the NG reply alone.
        EXPECT_EQ(RtspDispatch(agent_, Notice(type)), 0);
        EXPECT_EQ(Reply(), kReplyNg) << "type " << type;
    }
    // Room again: the same notices are queued and answered OK.
    agent_.ring.SetResult(0, D_RTSP_CTRL_COMMAND_RESULT_OK);
    ASSERT_TRUE(agent_.ring.Acknowledge());
    EXPECT_EQ(RtspDispatch(agent_, Notice(RTSP_MSG_TYPE_OK)), 0);
    EXPECT_EQ(Reply(), kReplyOk);
    // Slots 0 to 3 were used by the fill, so the first command after room was made sits in slot 4.
    EXPECT_EQ(ring_->raw()->command[4], D_RTSP_CTRL_EVENT_NOTIFY_OK);
}

TEST_F(RtspHandlers, ArbiterOnvifControlIsAStartOrStopNotice)
{
    struct Case {
        std::uint16_t type;
        int result;
        int queued; // -1: nothing
    } cases[] = {
        {RTSP_STATUS_START, 0, D_RTSP_CTRL_EVENT_NOTIFY_OK},
        {RTSP_STATUS_END, 0, D_RTSP_CTRL_EVENT_NOTIFY_CANCEL},
        {7, -1, -1},
    };
    for (const Case& c : cases) {
        // Remembers where the next command must land. Nothing is acknowledged between the cases,
        // so START goes into slot 0 and END into slot 1. The unknown type 7 must leave the index
        // at 2, and it gets no reply at all, not even NG.
        int wr = ring_->raw()->command_wr_pt;
        Rtsp_msg_onvif_control_s flag{RTSP_CTRL_ONVIF_FLAG_OBSRV};
        EXPECT_EQ(
            RtspDispatch(agent_, MakeMsg(RTSP_ONVIF_CONTROL_MSG_KIND, c.type, &flag, sizeof flag)),
            c.result)
            << "type " << c.type;
        if (c.queued < 0) {
            EXPECT_EQ(ring_->raw()->command_wr_pt, wr);
            EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_RTSP_SEND_REPLY, 200ms));
        } else {
            EXPECT_EQ(ring_->raw()->command[wr], c.queued);
            EXPECT_EQ(Reply(), kReplyOk);
        }
    }
}

TEST_F(RtspHandlers, InitializingOnlyAcknowledgesSettingsAndVolume)
{
    agent_.state = D_RTSP_ST_INITIALIZE;
    Rtsp_msg_setting_file_info_s rec{};
    memcpy(rec.cPort, "8554", 5);
    memcpy(rec.cPayloadType, "8", 2);
    for (std::uint16_t type : {RTSP_MSG_TYPE_CONF_INFO_SET, RTSP_MSG_TYPE_VOLUME_SET}) {
        EXPECT_EQ(RtspDispatch(agent_, Notice(type, &rec, sizeof rec)), 0);
        EXPECT_EQ(Reply(), kReplyOk);
    }
    // The OK replies above do not mean that anything was done: neither the ring nor the settings
    // record in the segment changed. A start notice is different and is queued even in this state.
    EXPECT_EQ(ring_->raw()->command_wr_pt, 0) << "queued while initializing";
    EXPECT_EQ(ring_->raw()->tSettingFileInfo.iPort, 0);
    EXPECT_EQ(RtspDispatch(agent_, Notice(RTSP_MSG_TYPE_OK)), 0);
    EXPECT_EQ(Reply(), kReplyOk);
    EXPECT_EQ(ring_->raw()->command[0], D_RTSP_CTRL_EVENT_NOTIFY_OK);
    // A message kind the dispatcher does not know is refused with -1.
    EXPECT_EQ(RtspDispatch(agent_, MakeMsg(0x01010099)), -1);
}

// The two texts come from a command line and are written into the server's file as lines.
TEST_F(RtspHandlers, SettingsTextsAreCheckedBeforeTheyReachTheFile)
{
    const std::string dir = "/tmp/rtsp_conf_test";
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    char before[PATH_MAX];
    ASSERT_TRUE(getcwd(before, sizeof before));
    // The handler opens Rtsp.conf relative to the current directory, so the test moves into a
    // scratch one. The old directory is restored at the end because the tests that follow share
    // this process.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const std::string initial = "# server\nPORT=554\nCODEC=0\n";
    struct Case {
        const char* what;
        std::array<char, 5> port;
        std::array<char, 8> payload;
        bool accepted;
        const char* file; // when accepted
    } cases[] = {
        {"plain", {'8', '5', '5', '4', 0}, {'9', '6', 0}, true, "# server\nPORT=8554\nCODEC=96\n"},
        {"bounds", {'1', 0}, {'0', 0}, true, "# server\nPORT=1\nCODEC=0\n"},
        {"unterminated, in range",
         {'6', '5', '5', '3', '5'},
         {'0', '0', '0', '0', '0', '1', '2', '7'},
         true,
         "# server\nPORT=65535\nCODEC=127\n"},
        {"port 0", {'0', 0}, {'0', 0}, false, nullptr},
        {"port above 65535", {'6', '5', '5', '3', '6'}, {'0', 0}, false, nullptr},
        {"payload 128", {'5', '5', '4', 0}, {'1', '2', '8', 0}, false, nullptr},
        {"line end in the port", {'5', '5', '4', '\n', 0}, {'0', 0}, false, nullptr},
        {"line end in the payload",
         {'5', '5', '4', 0},
         {'0', '\n', 'X', '=', '1', 0},
         false,
         nullptr},
        {"sign", {'-', '1', 0}, {'0', 0}, false, nullptr},
        {"empty port", {0}, {'0', 0}, false, nullptr},
        {"empty payload", {'5', '5', '4', 0}, {0}, false, nullptr},
        {"trailing text", {'5', '5', '4', 'x', 0}, {'0', 0}, false, nullptr},
    };
    for (const Case& c : cases) {
        // Each row starts from the same file text and a cleared record, so a value left by an
        // accepted row cannot make a later one pass.
        WriteFile("Rtsp.conf", initial);
        ring_->raw()->tSettingFileInfo = {};
        // The 13 bytes are the port text in 5 followed by the payload text in 8. In the
        // unterminated row "65535" fills its field with no end mark and the digits of "00000127"
        // follow directly, so a reader that ignored the field size would run on into them. The
        // leading zeros are gone from the file: CODEC=127.
        unsigned char raw[13];
        memcpy(raw, c.port.data(), 5);
        memcpy(raw + 5, c.payload.data(), 8);
        EXPECT_EQ(RtspDispatch(agent_, Notice(RTSP_MSG_TYPE_CONF_INFO_SET, raw, sizeof raw)), 0);
        if (c.accepted) {
            EXPECT_EQ(ReadFile("Rtsp.conf"), c.file) << c.what;
            // An accepted change gets no reply from the handler itself; it stores the values and
            // queues a command. Only a refusal is answered here, with NG.
            EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_RTSP_SEND_REPLY, 100ms)) << c.what;
            EXPECT_NE(ring_->raw()->tSettingFileInfo.iPort, 0) << c.what;
            // Answers and acknowledges the queued command so that accepted rows do not fill the
            // ring.
            agent_.ring.SetResult(ring_->raw()->command_rd_pt, D_RTSP_CTRL_COMMAND_RESULT_OK);
            (void)agent_.ring.Acknowledge();
        } else {
            EXPECT_EQ(ReadFile("Rtsp.conf"), initial) << c.what;
            EXPECT_EQ(Reply(), kReplyNg) << c.what;
            EXPECT_EQ(ring_->raw()->tSettingFileInfo.iPort, 0) << c.what;
        }
    }
    ASSERT_EQ(chdir(before), 0);
}

// The agent process, with the test in streamd's and the arbiter's place.
class RtspAgentProcess : public RtspInProcess
{
  protected:
    void SetUp() override
    {
        RtspInProcess::SetUp();
        Screen("Onvif", "{\n    \"au_onvifact\": 0\n}\n");
        Screen("Audio", "{\n    \"input_vol_onvif\": -6\n}\n");
        savedConf_ = ReadFile(kConf);
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
    }
    void TearDown() override
    {
        if (HasFailure() && agent_)
            for (const auto& l : agent_->Lines())
                std::cout << "agent: " << l << "\n";
        if (agent_ && !agent_->WaitExit(0ms)) {
            (void)Post(RTSP_QUE_NAME, MakeMsg(RTSP_MSG_KIND_EXIT));
            if (!agent_->WaitExit(3000ms))
                agent_->Signal(SIGKILL);
        }
        agent_.reset();
        manager_.reset();
        ctrlMap_.reset();
        ctrlSem_.reset();
        eventSem_.reset();
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            WriteFile(it->first, it->second);
        WriteFile(kConf, savedConf_);
        arbiter_.reset();
        (void)system("rm -rf /tmp/fake_streamd");
        RtspInProcess::TearDown();
    }
    void Screen(const std::string& screen, const std::string& json)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        saved_.emplace_back(path, ReadFile(path));
        WriteFile(path, json);
    }
    void Start(std::map<std::string, std::string> env = {})
    {
        env["EQPMNG_HANDSHAKE_TIMEOUT"] = "10";
        manager_ = std::make_unique<DeviceManagerSide>();
        agent_ = std::make_unique<Daemon>(Daemon::Options{kAgent, {}, kApp, env});
        ASSERT_TRUE(manager_->WakeUp(1, 10000ms)) << "no handshake";
    }
    // Attaches as streamd does.
    void AttachCtrl()
    {
        ASSERT_TRUE(WaitFor([] { return ShmExists(RTSP_CTRL_SHM_NAME); }, 5000ms));
        int fd = shm_open(RTSP_CTRL_SHM_NAME, O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void* p = mmap(nullptr, sizeof(rtsp_ctrl_shm_s), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        ctrlMap_ = cmn::Mapping(p, sizeof(rtsp_ctrl_shm_s));
        ctrl_ = ctrlMap_.as<rtsp_ctrl_shm_s>();
        ctrlSem_ = cmn::SemHandle(sem_open(RTSP_CTRL_SEM_NAME, 0));
        ASSERT_TRUE(ctrlSem_);
        eventSem_ = cmn::SemHandle(sem_open(RTSP_EVENT_SEM_NAME, 0));
        ASSERT_TRUE(eventSem_);
    }
    int Field(int& f) { return std::atomic_ref<int>(f).load(); }
    // A client's request, written and announced as streamd does.
    void Event(int event)
    {
        std::atomic_ref<int>(ctrl_->event).store(event);
        ASSERT_EQ(sem_post(eventSem_.get()), 0);
    }
    // The next command streamd would be woken for; taken (the slot set back to NONE) as
    // streamd takes it when the test plays a running server (ack_).
    std::optional<int> NextCommand(std::chrono::milliseconds timeout = 3000ms)
    {
        struct timespec ts {
        };
        clock_gettime(CLOCK_REALTIME, &ts);
        long long ns = ts.tv_nsec + timeout.count() * 1000000LL;
        ts.tv_sec += ns / 1000000000LL;
        ts.tv_nsec = ns % 1000000000LL;
        if (sem_timedwait(ctrlSem_.get(), &ts) != 0)
            return std::nullopt;
        if (!ack_)
            return Field(ctrl_->rtsp_command);
        // Taken, as streamd takes it.
        return std::atomic_ref<int>(ctrl_->rtsp_command).exchange(NONE);
    }

    std::unique_ptr<DeviceManagerSide> manager_;
    std::unique_ptr<Inbox> arbiter_;
    std::unique_ptr<Daemon> agent_;
    cmn::Mapping ctrlMap_;
    cmn::SemHandle ctrlSem_;
    cmn::SemHandle eventSem_;
    rtsp_ctrl_shm_s* ctrl_ = nullptr;
    bool ack_ = false;
    std::vector<std::pair<std::string, std::string>> saved_;
    std::string savedConf_;
};

TEST_F(RtspAgentProcess, WithoutOnvifAudioEveryCommandStillReachesTheSegment)
{
    // The agent looks at the event on its own only after a minute: what it reports below
    // it took because streamd's announcement woke it.
    Start({{"RTSP_EVENT_POLL_MS", "60000"}});
    AttachCtrl();
    // Exactly the two volume sends of the start-up woke streamd: the semaphore began at 0.
    ASSERT_TRUE(agent_->WaitLine("<RtspThread> VOLUME CHG!!!", 5000ms));
    EXPECT_EQ(NextCommand(), VOLUME_CHANGE);
    EXPECT_EQ(NextCommand(), VOLUME_CHANGE);
    EXPECT_EQ(NextCommand(300ms), std::nullopt) << "streamd was woken once more";
    EXPECT_EQ(Field(ctrl_->volume), -6);
    EXPECT_EQ(Field(ctrl_->event), RTSP_IDLE);
    EXPECT_FALSE(agent_->HasLine("starting streamd"));

    // Permission and its withdrawal, also through the arbiter's resume kind.
    struct Step {
        std::function<int()> send;
        int command;
    } steps[] = {
        {[] { return SendRtspStartMsgReception(); }, START_STREAM},
        {[] { return SendRtspStopMsgReception(); }, STOP_STREAM},
        {[] { return SendOnvifControl(RTSP_STATUS_START, RTSP_CTRL_ONVIF_FLAG_OBSRV); },
         START_STREAM},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(s.send(), 0);
        auto reply = arbiter_->Expect(PRICTL_MSG_KIND_RTSP_SEND_REPLY, 3000ms);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->msg_type, kReplyOk);
        EXPECT_EQ(NextCommand(), s.command);
    }
    EXPECT_FALSE(agent_->HasLine("invalid kind message"));

    // The volume screen changed: the new value reaches streamd.
    WriteFile("/mnt/data/config/Config_Audio.json", "{\n    \"input_vol_onvif\": 4\n}\n");
    ASSERT_EQ(SendRtspVolumeChangeMsgReception(), 0);
    EXPECT_EQ(NextCommand(), VOLUME_CHANGE);
    EXPECT_EQ(Field(ctrl_->volume), 4);

    // A client describes (asking for the back channel), then tears down.
    std::atomic_ref<int>(ctrl_->onvif_flag).store(1);
    Event(DESCRIBE);
    auto start = arbiter_->Expect(PRICTL_MSG_KIND_ONVIF_RECEPTION, 3000ms);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->msg_type, 1);
    prictl_msgdata_onvif_control_s flag{};
    memcpy(&flag, start->data, sizeof flag);
    EXPECT_EQ(flag.onvif_flag, 1);
    EXPECT_TRUE(WaitFor([&] { return Field(ctrl_->event) == RTSP_IDLE; }, 10000ms));
    Event(PLAY);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Field(ctrl_->event), PLAY) << "other requests are left as they are";
    Event(TEARDOWN);
    auto end = arbiter_->Expect(PRICTL_MSG_KIND_ONVIF_RECEPTION, 3000ms);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->msg_type, 2);

    // New server settings are written into the agent's own file.
    Rtsp_msg_setting_file_info_s rec{};
    memcpy(rec.cPort, "8554", 5);
    memcpy(rec.cPayloadType, "8", 2);
    ASSERT_EQ(SendStreamdInfo(&rec), 0);
    ASSERT_TRUE(agent_->WaitLine("<RtspThread> CONF_INFO CHG!!!", 3000ms));
    std::string conf = ReadFile(kConf);
    EXPECT_NE(conf.find("PORT=8554\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("CODEC=8\n"), std::string::npos) << conf;

    // The exit: streamd is told to end, the agent ends and removes its names.
    ASSERT_EQ(SendRtspProEndMsgReception(), 0);
    EXPECT_EQ(NextCommand(), KILL_RTSP_PROCESS);
    EXPECT_EQ(agent_->WaitExit(3000ms), 0);
    EXPECT_TRUE(agent_->HasLine("RTSP：process end"));
    for (const char* n : {RTSP_SHM_NAME, RTSP_CTRL_SHM_NAME})
        EXPECT_FALSE(ShmExists(n)) << n;
    for (const char* n : {RTSP_SEM_NAME, RTSP_CTRL_SEM_NAME, RTSP_EVENT_SEM_NAME})
        EXPECT_FALSE(SemExists(n)) << n;
    EXPECT_NE(mq_unlink(RTSP_QUE_NAME), 0) << "inbox left behind";
}

// The arbiter's inbox is full when a client describes or tears down: the report is sent
// again until taken, in order; a start and its end that were both refused are neither sent.
TEST_F(RtspAgentProcess, ReportsTheFullArbiterInboxRefusedAreSentAgainInOrder)
{
    struct Case {
        const char* what;
        std::vector<int> events;
        std::vector<int> reported; // msg_type: 1 start, 2 end
    } cases[] = {
        {"a start", {DESCRIBE}, {1}},
        {"an end", {TEARDOWN}, {2}},
        {"an end, then the next client's start", {TEARDOWN, DESCRIBE}, {2, 1}},
        {"a start and its end", {DESCRIBE, TEARDOWN}, {}},
    };
    Start();
    AttachCtrl();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t refused = 0;
        for (const auto& l : agent_->Lines())
            refused += l.find("not taken by the arbiter") != std::string::npos;
        int filled = 0;
        while (Post(PRICTL_QUE_NAME, MakeMsg(0x7F000001)) == 0)
            ++filled;
        ASSERT_GT(filled, 0);
        for (int ev : c.events) {
            std::atomic_ref<int>(ctrl_->event).store(ev);
            ASSERT_TRUE(WaitFor([&] { return Field(ctrl_->event) == RTSP_IDLE; }, 3000ms));
        }
        if (!c.reported.empty()) {
            ASSERT_TRUE(WaitFor(
                [&] {
                    std::size_t n = 0;
                    for (const auto& l : agent_->Lines())
                        n += l.find("not taken by the arbiter") != std::string::npos;
                    return n > refused;
                },
                3000ms))
                << "the full inbox was not noticed";
        }
        // The inbox is emptied: what was refused arrives now, in order.
        for (int want : c.reported) {
            auto got = arbiter_->Expect(PRICTL_MSG_KIND_ONVIF_RECEPTION, 3000ms);
            ASSERT_TRUE(got) << "a refused report was lost";
            EXPECT_EQ(got->msg_type, static_cast<std::uint32_t>(want));
        }
        EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_ONVIF_RECEPTION, 500ms));
    }
}

// The server the agent starts is watched: an earlier one is ended before the first start, one
// that dies while a client streams is reported ended and started again, and the new one is
// told nothing meant for the old one.
TEST_F(RtspAgentProcess, StreamdIsSupervised)
{
    const std::string dir = "/tmp/fake_streamd";
    ASSERT_EQ(system(("mkdir -p " + dir + "/bin && cp /bin/sleep " + dir + "/bin/streamd").c_str()),
              0);
    // Detaches like the real one: the launcher returns, the server runs on under its name.
    WriteFile(dir + "/streamd", "#!/bin/sh\n"
                                "d=/tmp/fake_streamd\n"
                                "$d/bin/streamd 600 </dev/null >/dev/null 2>&1 &\n"
                                "echo $! > $d/server.tmp && mv $d/server.tmp $d/server\n");
    ASSERT_EQ(chmod((dir + "/streamd").c_str(), 0755), 0);
    auto serverPid = [&] {
        return static_cast<pid_t>(std::atoi(ReadFile(dir + "/server").c_str()));
    };

    pid_t earlier = fork();
    if (earlier == 0) {
        execl((dir + "/bin/streamd").c_str(), "streamd", "600", nullptr);
        _exit(127);
    }
    ASSERT_GT(earlier, 0);
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile("/proc/" + std::to_string(earlier) + "/comm") == "streamd\n"; },
        3000ms));
    Screen("Onvif", "{\n    \"au_onvifact\": 1\n}\n");
    Start({{"RTSP_STREAMD_DIR", dir}, {"RTSP_STREAMD_BACKOFF_MS", "100"}});
    int status = 0;
    ASSERT_EQ(waitpid(earlier, &status, 0), earlier);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the earlier server runs on";
    ASSERT_TRUE(WaitFor([&] { return FileExists(dir + "/server"); }, 5000ms));
    EXPECT_TRUE(agent_->HasLine("ending an earlier streamd[" + std::to_string(earlier) + "]"));
    pid_t first = serverPid();
    ASSERT_GT(first, 1);
    AttachCtrl();
    ack_ = true;
    EXPECT_EQ(NextCommand(), VOLUME_CHANGE);
    EXPECT_EQ(NextCommand(), VOLUME_CHANGE);

    // A client streams with permission; the permission's wake-up is still unread.
    std::atomic_ref<int>(ctrl_->event).store(DESCRIBE);
    auto start = arbiter_->Expect(PRICTL_MSG_KIND_ONVIF_RECEPTION, 3000ms);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->msg_type, 1u);
    ASSERT_EQ(SendRtspStartMsgReception(), 0);
    ASSERT_TRUE(agent_->WaitLine("<RtspThread> THREAD NOTIFY OK!!!", 3000ms));

    unlink((dir + "/server").c_str());
    ASSERT_EQ(kill(first, SIGKILL), 0);
    auto end = arbiter_->Expect(PRICTL_MSG_KIND_ONVIF_RECEPTION, 3000ms);
    ASSERT_TRUE(end) << "the stream of the dead server was not reported ended";
    EXPECT_EQ(end->msg_type, 2u);
    ASSERT_TRUE(WaitFor([&] { return FileExists(dir + "/server"); }, 5000ms))
        << "not started again";
    ASSERT_TRUE(agent_->WaitLine("started again", 3000ms));
    pid_t second = serverPid();
    EXPECT_NE(second, first);
    // The new server is woken once, for the volume; the old permission is not its.
    EXPECT_EQ(NextCommand(), VOLUME_CHANGE);
    EXPECT_EQ(NextCommand(300ms), std::nullopt);

    // A stop and a volume change in a row: the change waits until the stop was taken.
    auto volumeSends = [&] {
        std::size_t n = 0;
        for (const auto& l : agent_->Lines())
            n += l.find("VOLUME CHG!!!") != std::string::npos;
        return n;
    };
    const std::size_t before = volumeSends();
    ASSERT_EQ(SendRtspStopMsgReception(), 0);
    ASSERT_EQ(SendRtspVolumeChangeMsgReception(), 0);
    ack_ = false;
    EXPECT_EQ(NextCommand(), STOP_STREAM);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(volumeSends(), before) << "written over the unread stop";
    EXPECT_EQ(Field(ctrl_->rtsp_command), STOP_STREAM);
    std::atomic_ref<int>(ctrl_->rtsp_command).store(NONE);
    EXPECT_EQ(NextCommand(), VOLUME_CHANGE);
    EXPECT_FALSE(agent_->HasLine("written over"));

    ASSERT_EQ(SendRtspProEndMsgReception(), 0);
    EXPECT_EQ(agent_->WaitExit(5000ms), 0);
    (void)kill(second, SIGKILL);
}

// streamd's start never returns: the ring fills, the exit finds no room, and the agent
// must still end, with its names removed and the hanging start ended.
TEST_F(RtspAgentProcess, ExitEndsAnAgentWhoseStreamdStartHangs)
{
    ASSERT_EQ(system("mkdir -p /tmp/fake_streamd"), 0);
    // It notes what a new server finds in the segment and where it runs, then hangs.
    WriteFile("/tmp/fake_streamd/streamd",
              "#!/bin/sh\n"
              "d=/tmp/fake_streamd\n"
              "od -An -tu4 -N4 /dev/shm/shm_rtsp_ctrl > $d/seen.tmp\n"
              "od -An -tu4 -j12 -N4 /dev/shm/shm_rtsp_ctrl >> $d/seen.tmp\n"
              "pwd >> $d/seen.tmp\n"
              "mv $d/seen.tmp $d/seen\n"
              "echo hanging streamd $$ > $d/pid\n"
              "exec sleep 600\n");
    // The script moves its notes into place before it writes the pid file, so once that file
    // exists the notes are complete. Its final exec keeps the process id, so the noted pid is that
    // of the hanging sleep.
    ASSERT_EQ(chmod("/tmp/fake_streamd/streamd", 0755), 0);
    // ONVIF audio is switched on before the start, since this is what makes the agent launch
    // streamd, here from the directory given in the environment.
    Screen("Onvif", "{\n    \"au_onvifact\": 1\n}\n");
    Start({{"RTSP_STREAMD_DIR", "/tmp/fake_streamd"}});
    ASSERT_TRUE(WaitFor([] { return FileExists("/tmp/fake_streamd/pid"); }, 10000ms));
    // No command and no client request before the server was ever told anything; it runs in
    // its own directory while the agent stays in its own.
    std::istringstream seen(ReadFile("/tmp/fake_streamd/seen"));
    int command = -1, event = -1;
    std::string dir;
    seen >> command >> event >> dir;
    EXPECT_EQ(command, NONE);
    EXPECT_EQ(event, RTSP_IDLE);
    EXPECT_EQ(dir, "/tmp/fake_streamd");
    char cwd[PATH_MAX] = "";
    std::string link = "/proc/" + std::to_string(agent_->pid()) + "/cwd";
    ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
    // readlink adds no end mark, so the length it returned bounds the string. A failure gives an
    // empty string, which cannot match.
    EXPECT_EQ(std::string(cwd, n > 0 ? static_cast<std::size_t>(n) : 0), kApp);
    // The start-up volume change holds one slot: three notices fit, the fourth is answered NG.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(SendRtspStartMsgReception(), 0);
    std::vector<int> replies;
    for (int i = 0; i < 4; ++i) {
        auto m = arbiter_->Expect(PRICTL_MSG_KIND_RTSP_SEND_REPLY, 3000ms);
        replies.push_back(m ? m->msg_type : -1);
    }
    // Each send above returned 0 because it only posts the message; whether the command found a
    // slot shows in the reply alone.
    EXPECT_EQ(replies, (std::vector<int>{kReplyOk, kReplyOk, kReplyOk, kReplyNg}));

    auto t0 = Clock::now();
    // The ring is full, so the exit cannot travel as a command. The agent has to end by another
    // way, and well before the 600 s sleep does.
    ASSERT_EQ(SendRtspProEndMsgReception(), 0);
    EXPECT_EQ(agent_->WaitExit(5000ms), 0);
    EXPECT_LT(Clock::now() - t0, 5000ms);
    std::string pidText = ReadFile("/tmp/fake_streamd/pid");
    // The text is "hanging streamd" and a number, so the part after the last space is the pid;
    // atoi stops at the line end. The check that follows matters because 0 or a negative value
    // would make kill address a group of processes.
    pid_t pid = std::atoi(pidText.substr(pidText.rfind(' ') + 1).c_str());
    ASSERT_GT(pid, 1);
    // Signal 0 delivers nothing and only asks whether the process exists. A dead child that nobody
    // has collected still counts as existing, so this also needs the hanging start to be reaped.
    EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }, 2000ms)) << "the start still runs";
    EXPECT_FALSE(ShmExists(RTSP_SHM_NAME));
    EXPECT_FALSE(SemExists(RTSP_SEM_NAME));
    EXPECT_NE(mq_unlink(RTSP_QUE_NAME), 0) << "inbox left behind";
}

} // namespace
