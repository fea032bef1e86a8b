// The command and status rings in a real segment under the real named semaphores, the
// main thread's side and the telephony thread's side attached separately, as in the agent.
#include "testkit/harness.h"

#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "sip_control/sip_semaphore_ringbuffer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

using namespace harness;

namespace
{

class Rings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox());
        ResetUnitState();
        gsem_sip = ComCreateSem(0, SIP_SEM_NAME);
        ASSERT_NE(gsem_sip, SEM_FAILED);
        createSemaphoreRingbufferCommand();
        createSemaphoreRingbufferStatus();
        ASSERT_NE(gsem_sip_ringbuffer_command, nullptr);
        ASSERT_NE(gsem_sip_ringbuffer_status, nullptr);
        segment_ = SipCreateSegmentOwned();
        ASSERT_TRUE(segment_);
        gsip_shm_ptr = segment_.as<sip_shm_s>();
        ASSERT_EQ(SipAppAttachShared(), 0);
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
    }
    void TearDown() override
    {
        SipAppDetachShared();
        gsip_shm_ptr = nullptr;
        segment_.reset();
        destroySemaphoreRingbufferCommand();
        destroySemaphoreRingbufferStatus();
        (void)ComDestrySem(gsem_sip, SIP_SEM_NAME);
        gsem_sip = nullptr;
    }
    // The answer the arbiter got: PRICTL_STATUS_OK or _NG, or -1 for none.
    int Answer()
    {
        auto m = arbiter_->Expect(PRICTL_MSG_KIND_SIP_CTL_RESP, 2000ms);
        return m ? m->msg_type - 1 : -1;
    }
    std::unique_ptr<Inbox> arbiter_;
    cmn::Segment segment_;
};

struct Recorder {
    std::vector<int> seen;
    int ngFor = -1;
    static int Act(int command, void* ctx)
    {
        auto* r = static_cast<Recorder*>(ctx);
        r->seen.push_back(command);
        return command == r->ngFor ? -1 : 0;
    }
};

TEST_F(Rings, CommandRingKeepsOneSlotFreeAndAnswersEachFinishedCommandOnce)
{
    EXPECT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_OK), 0);
    EXPECT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_BYE), 0);
    EXPECT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_CANCEL), 0);
    EXPECT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE), 0);
    EXPECT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_BUSY), -1); // lost

    Recorder rec;
    rec.ngFor = SIP_CTRL_EVENT_NOTIFY_BYE;
    // Nothing is answered before the thread carried a command out.
    replyPrictlCommandResult();
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_SIP_CTL_RESP, 100ms));
    // The thread cannot take the next command before the main thread collected the result.
    EXPECT_EQ(read_command(Recorder::Act, &rec), 0);
    EXPECT_EQ(read_command(Recorder::Act, &rec), 0);
    EXPECT_EQ(rec.seen, std::vector<int>{SIP_CTRL_EVENT_NOTIFY_OK});
    replyPrictlCommandResult();
    EXPECT_EQ(Answer(), PRICTL_STATUS_OK);
    replyPrictlCommandResult(); // the slot is free: no second answer
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_SIP_CTL_RESP, 100ms));

    EXPECT_EQ(read_command(Recorder::Act, &rec), -1);
    replyPrictlCommandResult();
    EXPECT_EQ(Answer(), PRICTL_STATUS_NG);
    // A command without an action (CANCEL) is answered OK like any other.
    EXPECT_EQ(read_command(Recorder::Act, &rec), 0);
    replyPrictlCommandResult();
    EXPECT_EQ(Answer(), PRICTL_STATUS_OK);
    EXPECT_EQ(read_command(Recorder::Act, &rec), 0);
    replyPrictlCommandResult();
    EXPECT_EQ(Answer(), PRICTL_STATUS_OK);
    EXPECT_EQ(rec.seen, (std::vector<int>{SIP_CTRL_EVENT_NOTIFY_OK, SIP_CTRL_EVENT_NOTIFY_BYE,
                                          SIP_CTRL_EVENT_NOTIFY_CANCEL,
                                          SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE}));
}

TEST_F(Rings, ExitEndsTheThreadWithoutResultAndLeavesTheRingUsable)
{
    Recorder rec;
    ASSERT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_EXIT), 0);
    EXPECT_EQ(read_command(Recorder::Act, &rec), SIP_READ_COMMAND_EXIT);
    EXPECT_TRUE(rec.seen.empty());
    replyPrictlCommandResult();
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_SIP_CTL_RESP, 100ms));
    // The semaphore was released: the main thread can still queue (and clear) the ring.
    EXPECT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_OK), 0);
    SipClearRings();
    EXPECT_EQ(gsip_shm_ptr->command_wr_pt, 0);
    EXPECT_EQ(gsip_shm_ptr->command[0], 0);
}

TEST_F(Rings, StatusRingMapsStatusesToEventsAndKeepsOneSlotFree)
{
    const std::vector<std::pair<int, int>> table{
        {SIP_CALL_STATUS_INVITE, SIP_CTRL_STATUS_INVITE},
        {SIP_CALL_STATUS_RINGING, 0}, // consumed, no event
        {SIP_CALL_STATUS_CONNECTED, SIP_CTRL_STATUS_CONNECTED},
        {SIP_CALL_STATUS_BUSY, SIP_CTRL_STATUS_BUSY},
        {SIP_CALL_STATUS_TERMINATED, SIP_CTRL_STATUS_TERMINATED},
        {SIP_CALL_STATUS_RELEASED, SIP_CTRL_STATUS_RELEASED},
        {SIP_CALL_STATUS_PAUSED, 0},
        {SIP_CALL_STATUS_INVITE, SIP_CTRL_STATUS_INVITE},
        {SIP_CALL_STATUS_RELEASED, SIP_CTRL_STATUS_RELEASED},
    };
    for (auto [status, event] : table)
        ASSERT_EQ(write_status(status), 0);
    EXPECT_EQ(write_status(SIP_CALL_STATUS_BUSY), -1); // the tenth is lost
    EXPECT_EQ(gsip_shm_ptr->call_status, SIP_CALL_STATUS_BUSY);
    for (auto [status, event] : table)
        EXPECT_EQ(read_status(), event) << "status " << status;
    EXPECT_EQ(read_status(), 0);
    EXPECT_EQ(gsip_shm_ptr->status_rd_pt, gsip_shm_ptr->status_wr_pt);
}

TEST_F(Rings, MainGettersClearWhatTheyReportTelephonyGettersDoNot)
{
    set_shm_value_for_others(SIP_SHM_KIND_DISPLAY_STATUS, 0, SIP_DISPLAY_STATUS_BUSY);
    EXPECT_EQ(get_shm_value_for_others(SIP_SHM_KIND_DISPLAY_STATUS, 0), SIP_DISPLAY_STATUS_BUSY);
    EXPECT_EQ(GetShmValueForOthers(SIP_SHM_KIND_DISPLAY_STATUS, 0), SIP_DISPLAY_STATUS_BUSY);
    EXPECT_EQ(GetShmValueForOthers(SIP_SHM_KIND_DISPLAY_STATUS, 0), 0);

    // Position 1 of the display kind is the registration acknowledgement.
    set_shm_value_for_others(SIP_SHM_KIND_DISPLAY_STATUS, 1, SIP_DISPLAY_STATUS_ACK_RECIEVED);
    EXPECT_EQ(get_shm_value_for_others(SIP_SHM_KIND_DISPLAY_STATUS, 1), 1);
    set_shm_value_for_others(SIP_SHM_KIND_DISPLAY_STATUS, 1, SIP_DISPLAY_STATUS_BUSY);
    EXPECT_EQ(get_shm_value_for_others(SIP_SHM_KIND_DISPLAY_STATUS, 1), 0);

    set_shm_value_for_others(SIP_SHM_KIND_TRANSFER_STATUS, 0, SIP_TRANSFER_STATUS_TRYING);
    EXPECT_EQ(GetShmValueForOthers(SIP_SHM_KIND_TRANSFER_STATUS, 0), SIP_TRANSFER_STATUS_TRYING);
    EXPECT_EQ(GetShmValueForOthers(SIP_SHM_KIND_TRANSFER_STATUS, 0), 0);
    // The start flag is not cleared by reading; the unused kinds read 0 and write nothing.
    set_shm_value_for_others(SIP_SHM_KIND_SIP_APP_IF_START, 0, SIP_APP_IF_START_OK);
    EXPECT_EQ(GetShmValueForOthers(SIP_SHM_KIND_SIP_APP_IF_START, 0), SIP_APP_IF_START_OK);
    EXPECT_EQ(GetShmValueForOthers(SIP_SHM_KIND_SIP_APP_IF_START, 0), SIP_APP_IF_START_OK);
    SetShmValueForOthers(SIP_SHM_KIND_INVITE_ADDRESS, 0, 77);
    EXPECT_EQ(GetShmValueForOthers(SIP_SHM_KIND_INVITE_ADDRESS, 0), 0);
    // Slot positions outside a ring are refused, not written past it.
    SetShmValueForCommand(SIP_SHM_KIND_COMMAND, SIP_COMMAND_RING_SIZE, 9);
    EXPECT_EQ(gsip_shm_ptr->command_result[0], 0);
    SetShmValueForStatus(SIP_SHM_KIND_STATUS, -1, 9);
    EXPECT_EQ(GetShmValueForStatus(SIP_SHM_KIND_STATUS, SIP_STATUS_RING_SIZE), 0);
}

TEST_F(Rings, PointersOutOfRangeInTheSegmentEmptyTheRingInsteadOfWritingPastIt)
{
    gsip_shm_ptr->command_wr_pt = 4000;
    gsip_shm_ptr->status_rd_pt = -3;
    Recorder rec;
    EXPECT_EQ(read_command(Recorder::Act, &rec), 0);
    EXPECT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_OK), 0);
    EXPECT_EQ(gsip_shm_ptr->command_wr_pt, 1);
    EXPECT_EQ(read_command(Recorder::Act, &rec), 0);
    EXPECT_EQ(rec.seen, std::vector<int>{SIP_CTRL_EVENT_NOTIFY_OK});

    EXPECT_EQ(write_status(SIP_CALL_STATUS_INVITE), -1); // refused by the thread
    EXPECT_EQ(read_status(), 0);                         // repaired by the main thread
    EXPECT_EQ(write_status(SIP_CALL_STATUS_INVITE), 0);
    EXPECT_EQ(read_status(), SIP_CTRL_STATUS_INVITE);
}

TEST_F(Rings, TheSegmentIsNewPrivateAndZeroedOverAStaleOne)
{
    // A stale segment full of old values, readable by everyone.
    std::strcpy(gsip_shm_ptr->sServerInfo.cPasswordBroadcast, "old-secret");
    gsip_shm_ptr->nortp_time = 77;
    SipAppDetachShared();
    int fd = shm_open(SIP_SHM_NAME, O_RDWR, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    segment_.KeepName(); // left behind, as by a crashed agent
    segment_.reset();

    mode_t old = umask(0);
    segment_ = SipCreateSegmentOwned();
    umask(old);
    ASSERT_TRUE(segment_);
    gsip_shm_ptr = segment_.as<sip_shm_s>();
    struct stat st {
    };
    ASSERT_EQ(stat("/dev/shm/shm_sip_ctrl", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const sip_shm_s zero{};
    EXPECT_EQ(std::memcmp(gsip_shm_ptr, &zero, sizeof zero), 0);
    ASSERT_EQ(SipAppAttachShared(), 0);
}

TEST_F(Rings, ThreadsQueueAndCollectConcurrentlyWithoutLosingOrder)
{
    // A telephony thread carrying out commands while the main thread queues and collects.
    constexpr int kCommands = 200;
    std::atomic<bool> stop{false};
    Recorder rec;
    std::thread tel([&] {
        while (!stop.load()) {
            (void)read_command(Recorder::Act, &rec);
            (void)SipAppWaitWake(5);
        }
    });
    int queued = 0, answered = 0;
    auto deadline = Clock::now() + 20s;
    while (answered < kCommands && Clock::now() < deadline) {
        if (queued < kCommands && write_command(1 + queued % 29) == 0)
            ++queued;
        replyPrictlCommandResult();
        while (auto m = arbiter_->Expect(PRICTL_MSG_KIND_SIP_CTL_RESP, 1ms))
            ++answered;
    }
    stop = true;
    SipWakeApp();
    tel.join();
    EXPECT_EQ(answered, kCommands);
    ASSERT_EQ(rec.seen.size(), static_cast<std::size_t>(kCommands));
    for (int i = 0; i < kCommands; ++i)
        ASSERT_EQ(rec.seen[static_cast<std::size_t>(i)], 1 + i % 29);
}

} // namespace
