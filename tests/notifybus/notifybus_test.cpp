// libNotifyBus against the real event inbox, the real semaphore and the real
// system-information file, and loaded by the system's Python through ctypes.
#include "common/inbox.h"
#include "event_control/libNotifyBus.h"
#include "testkit/harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harness;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace
{

// Both names come from the library's header, so the helpers below look at the same file and
// semaphore as the calls under test, even when the header's constants change.
constexpr const char* kInfoFile = LIB_NOTIFY_BUS_SYSTEM_INFO_FILE;
constexpr const char* kSem = LIB_NOTIFY_BUS_SEM_NAME;

// Opens without O_CREAT, so asking the question cannot create the semaphore. Closing drops just
// this handle; the name stays for the other users.
bool SemExists()
{
    sem_t* s = sem_open(kSem, 0);
    if (s == SEM_FAILED)
        return false;
    sem_close(s);
    return true;
}

// Reads the count without taking it: 1 means free, 0 means held. The -100 stands for "could not be
// opened" and lies far from the counts the tests expect, so a removed semaphore cannot pass for a
// held one.
int SemValue()
{
    sem_t* s = sem_open(kSem, 0);
    if (s == SEM_FAILED)
        return -100;
    int v = -100;
    sem_getvalue(s, &v);
    sem_close(s);
    return v;
}

// Clears the whole field first and copies at most N - 1 characters, so the text is terminated even
// when it is cut. The zeroed tail matters where records are compared byte for byte with a received
// payload.
template <std::size_t N> void Put(char (&field)[N], const char* text)
{
    memset(field, 0, N);
    memcpy(field, text, strnlen(text, N - 1));
}

// The values sit where a conversion would go wrong: 65535 needs all 16 bits of the ID, the
// attenuation is negative, and two accounts are empty, which the file has to represent in some
// visible way.
event_system_info_s SampleInfo()
{
    event_system_info_s r{};
    Put(r.terminalName, "Hall A");
    r.terminalID = 65535;
    Put(r.sipCallingAccount, "");
    Put(r.sipBroadcastAccount, "bc@pbx");
    Put(r.ipAddress, "192.168.10.50");
    Put(r.macAddress, "02-00-00-00-00-32");
    r.sipCallingState = 1;
    r.sipBroadcastState = 2;
    r.status = LIB_NOTIFY_BUS_EVENT_STATUS_INFO_REV_MULTICAST;
    r.statusPattern = 7;
    r.statusSchedule = 0;
    r.volumeMax = 61;
    r.volumeAttenuation = -12;
    Put(r.sipAccount, "");
    r.statusMulticast = 5;
    return r;
}

// Compares texts up to their terminator and numbers one by one instead of using memcmp, because
// the records read back are often prefilled with junk that may remain behind a terminator. EXPECT
// lets one run report every field that differs.
void ExpectSameInfo(const event_system_info_s& got, const event_system_info_s& want)
{
    EXPECT_STREQ(got.terminalName, want.terminalName);
    EXPECT_EQ(got.terminalID, want.terminalID);
    EXPECT_STREQ(got.sipCallingAccount, want.sipCallingAccount);
    EXPECT_STREQ(got.sipBroadcastAccount, want.sipBroadcastAccount);
    EXPECT_STREQ(got.ipAddress, want.ipAddress);
    EXPECT_STREQ(got.macAddress, want.macAddress);
    EXPECT_EQ(got.sipCallingState, want.sipCallingState);
    EXPECT_EQ(got.sipBroadcastState, want.sipBroadcastState);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.statusPattern, want.statusPattern);
    EXPECT_EQ(got.statusSchedule, want.statusSchedule);
    EXPECT_EQ(got.volumeMax, want.volumeMax);
    EXPECT_EQ(got.volumeAttenuation, want.volumeAttenuation);
    EXPECT_STREQ(got.sipAccount, want.sipAccount);
    EXPECT_EQ(got.statusMulticast, want.statusMulticast);
}

// The tests share one process and so one copy of the library's state. Deinitialising both before
// and after each test keeps a test that stopped at a failed ASSERT from handing an initialised
// library or an old information file to the next one.
class NotifyBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A failed ASSERT leaves SetUp at once, and googletest then skips the test body.
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        (void)LibNotifyBusDeInit();
        ResetUnitState();
        unlink(kInfoFile);
    }
    void TearDown() override
    {
        (void)LibNotifyBusDeInit();
        ResetUnitState();
        unlink(kInfoFile);
    }
};

// ---------------------------------------------------------------- messages

TEST_F(NotifyBus, RefusedArgumentsSendNothing)
{
    // The inbox has to exist here: a client that wrongly accepted its argument would then really
    // post, and the quiet check at the end would see it.
    Inbox inbox(EVENT_QUE_ATTR);
    // The numbers bracket the accepted ranges: screens 0 and 23 lie just outside 1 to 22,
    // broadcasts 0 and 3 just outside 1 to 2. The library is not initialised in this test, so -2
    // from the two information calls also shows that the null check comes before the -1 for an
    // absent semaphore.
    const std::pair<const char*, std::function<int()>> cases[] = {
        {"start pattern 0", [] { return SendStartRealTimeEvent(0, -3); }},
        {"stop pattern 0", [] { return SendStopRealTimeEvent(0, 0); }},
        {"screen 0", [] { return SendUpdateSettingToEvent(0); }},
        {"screen 23", [] { return SendUpdateSettingToEvent(23); }},
        {"screen huge", [] { return SendUpdateSettingToEvent(0xFFFFFFFFu); }},
        {"broadcast 0", [] { return SendEndBroadcast(0); }},
        {"broadcast 3", [] { return SendEndBroadcast(3); }},
        {"null playing state", [] { return SendPlayingState(nullptr); }},
        {"null level state", [] { return SendHwLevelState(nullptr); }},
        {"null edge", [] { return SendHwEdgeState(nullptr); }},
        {"null blink end", [] { return SendHwBlinkEnd(nullptr); }},
        {"null debug data", [] { return EventDebug(nullptr, 4); }},
        {"null info get", [] { return GetSystemInfo(nullptr); }},
        {"null info set", [] { return SetSystemInfo(nullptr); }},
    };
    for (const auto& [name, send] : cases)
        EXPECT_EQ(send(), -2) << name;
    EXPECT_TRUE(inbox.ExpectNone(0, 200ms));
}

// The envelope fields that differ between clients; ExpectHeader checks the constant ones itself.
struct Header {
    std::uint32_t kind;
    std::uint16_t proc;
    std::uint16_t type;
};

// dat_size is expected to be 0 even when a payload follows, so a receiver has to tell the
// payload's layout from msg_kind and cannot use the size. The send time may differ by five seconds
// either way, which leaves room for a slow machine.
void ExpectHeader(const common_msg_s& m, const Header& h, const char* what)
{
    const auto now = static_cast<long long>(time(nullptr));
    EXPECT_EQ(m.msg_kind, h.kind) << what;
    EXPECT_EQ(m.snd_proc, h.proc) << what;
    EXPECT_EQ(m.snd_type, 0) << what;
    EXPECT_EQ(m.msg_type, h.type) << what;
    EXPECT_EQ(m.dat_size, 0) << what;
    EXPECT_LE(std::llabs(now - m.snd_time), 5) << what;
}

TEST_F(NotifyBus, WebAndArbiterClientsFillTheirEnvelopes)
{
    Inbox inbox(EVENT_QUE_ATTR);
    event_msg_play_state_s state{};
    state.pattern = 12;
    state.rcv_multicast[4] = 1;
    state.volumeAttenuation = -7;
    Put(state.sipAccount, "talk@pbx");

    struct Case {
        const char* what;
        std::function<int()> send;
        Header header;
        std::vector<std::uint8_t> payload;
    };
    // Takes the record's raw memory, since the clients are expected to put the struct into the
    // data area unchanged. The expected bytes therefore depend on the same struct layout the
    // library was built with.
    auto bytes = [](const auto& rec) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&rec);
        return std::vector<std::uint8_t>(p, p + sizeof rec);
    };
    const Case cases[] = {
        {"playing state",
         [&] { return SendPlayingState(&state); },
         {EVENT_KIND_PLAY_STATE, 1, 0},
         bytes(state)},
        {"real-time start",
         [] { return SendStartRealTimeEvent(5, -3); },
         {EVENT_KIND_RUN_EVENT, 13, 1},
         bytes(event_run_event_s{5, -3})},
        {"real-time stop",
         [] { return SendStopRealTimeEvent(100, 6); },
         {EVENT_KIND_RUN_EVENT, 13, 2},
         bytes(event_run_event_s{100, 6})},
        {"screen 1",
         [] { return SendUpdateSettingToEvent(1); },
         {EVENT_KIND_UPDATE_SETTING, 13, 0},
         bytes(event_update_setting_s{1})},
        {"screen 22",
         [] { return SendUpdateSettingToEvent(22); },
         {EVENT_KIND_UPDATE_SETTING, 13, 0},
         bytes(event_update_setting_s{22})},
        {"broadcast all",
         [] { return SendEndBroadcast(1); },
         {EVENT_KIND_BROADCAST_END, 13, 0},
         bytes(event_broadcast_end_s{1})},
        {"broadcast SIP",
         [] { return SendEndBroadcast(2); },
         {EVENT_KIND_BROADCAST_END, 13, 0},
         bytes(event_broadcast_end_s{2})},
        {"LED blink",
         [] { return SendControlLedBlink(); },
         {EVENT_KIND_CONTROL_LED_BLINK, 13, 0},
         {}},
        {"debug, four of eight bytes",
         [] {
             // Eight bytes go in but the expected payload holds four: EventDebug cuts longer data.
             // The next case gives two bytes, and the zeros expected behind them show that it does
             // not read past a shorter buffer.
             const std::uint8_t d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
             return EventDebug(d, sizeof d);
         },
         {EVENT_KIND_DEBUG, 999, 0},
         {1, 2, 3, 4}},
        {"debug, only the two bytes given",
         [] {
             const std::uint8_t d[2] = {7, 3};
             return EventDebug(d, sizeof d);
         },
         {EVENT_KIND_DEBUG, 999, 0},
         {7, 3}},
    };
    // Each message is taken before the next is sent, so a failure names the right client. The
    // ASSERTs stop the loop because a lost or leftover message would shift all later comparisons.
    for (const auto& c : cases) {
        ASSERT_EQ(c.send(), 0) << c.what;
        auto m = inbox.Expect(1000ms);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(inbox.lastSize(), sizeof(common_msg_s)) << c.what;
        ExpectHeader(*m, c.header, c.what);
        // The expected data is padded with zeros to the full data area, so leftover bytes behind a
        // short payload fail too. For the two-byte debug case that means 7, 3 and then zeros to
        // the end.
        std::vector<std::uint8_t> want(CMN_MSG_DATA_SIZE, 0);
        std::copy(c.payload.begin(), c.payload.end(), want.begin());
        EXPECT_EQ(memcmp(m->data, want.data(), want.size()), 0) << c.what;
    }
}

// The hardware messages are longer than the harness's envelope: receive them whole.
class RawEventInbox
{
  public:
    RawEventInbox() : q_(CmnCreateInbox(EVENT_QUE_ATTR)) {}
    // Unlinking removes the queue's name as well as the handle, so a later test that expects no
    // inbox does not find this one.
    ~RawEventInbox()
    {
        if (q_ != (mqd_t)-1)
            mq_close(q_);
        mq_unlink(EVENT_QUE_NAME);
    }
    // Waits up to two seconds for one message and returns exactly the bytes received. A timeout or
    // an error gives an empty vector, which the caller's size check turns into a failure.
    std::vector<std::uint8_t> Take()
    {
        // The buffer must be at least as large as the queue's message size; with a smaller one
        // mq_timedreceive fails with EMSGSIZE, however short the waiting message is.
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(EVENT_QUE_ATTR.msgsize));
        struct timespec dl {
        };
        // mq_timedreceive takes an absolute CLOCK_REALTIME time, not a duration, hence now plus
        // two seconds.
        clock_gettime(CLOCK_REALTIME, &dl);
        dl.tv_sec += 2;
        ssize_t n =
            mq_timedreceive(q_, reinterpret_cast<char*>(buf.data()), buf.size(), nullptr, &dl);
        buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buf;
    }

  private:
    mqd_t q_;
};

TEST_F(NotifyBus, HardwareMessagesAre1216BytesWithTheirWholePayload)
{
    RawEventInbox inbox;
    event_msg_hw_level_state_s level{};
    // Every slot gets its own name and a flag that alternates 0, 1, 0, 1, so a payload that is cut
    // short or shifted by a slot cannot match.
    for (int i = 0; i < HW_READ_LEVEL_COUNT; ++i) {
        snprintf(level.readHwDataAll.readHwData[i].funcName, HW_FUNC_NAME_SIZE, "LINE_%02d", i);
        level.readHwDataAll.readHwData[i].isActive = static_cast<std::uint32_t>(i % 2);
    }
    event_msg_hw_edge_state_s edge{};
    Put(edge.funcName, "CNT_IN_1");
    // A name field filled to the end travels cut to 11 characters and terminated.
    event_msg_hw_blink_end_s blink{};
    // Twelve characters fill the field and leave no terminator, which is why this uses memcpy and
    // not Put, as Put would already cut the text.
    memcpy(blink.funcName, "SIDELED0XXXX", sizeof blink.funcName);

    struct Case {
        const char* what;
        std::function<int()> send;
        std::uint32_t kind;
        std::vector<std::uint8_t> payload;
    };
    const auto* lp = reinterpret_cast<const std::uint8_t*>(&level);
    // Arrays of 12 rather than plain literals, so the comparison includes the zero fill:
    // "CNT_IN_1" is 8 characters and 4 zeros, and the cut blink name is 11 characters and its
    // terminator.
    const char edgeWant[12] = "CNT_IN_1";
    const char blinkWant[12] = "SIDELED0XXX";
    const Case cases[] = {
        {"level", [&] { return SendHwLevelState(&level); }, EVENT_KIND_HW_LEVEL_STATE,
         std::vector<std::uint8_t>(lp, lp + sizeof level)},
        {"edge", [&] { return SendHwEdgeState(&edge); }, EVENT_KIND_HW_EDGE_STATE,
         std::vector<std::uint8_t>(edgeWant, edgeWant + 12)},
        {"blink end", [&] { return SendHwBlinkEnd(&blink); }, EVENT_KIND_HW_BLINK_END,
         std::vector<std::uint8_t>(blinkWant, blinkWant + 12)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.send(), 0) << c.what;
        auto raw = inbox.Take();
        // The size has to be asserted before the copy below, which reads sizeof m bytes from a
        // vector that is empty after a timeout.
        ASSERT_EQ(raw.size(), EVENT_HW_MSG_SIZE) << c.what;
        hw_msg_s m;
        memcpy(&m, raw.data(), sizeof m);
        EXPECT_EQ(m.msg_kind, c.kind) << c.what;
        EXPECT_EQ(m.snd_proc, 13) << c.what;
        EXPECT_EQ(m.snd_type, 0) << c.what;
        EXPECT_EQ(m.msg_type, 0) << c.what;
        EXPECT_EQ(m.dat_size, 0) << c.what;
        std::vector<std::uint8_t> want(EVENT_HW_MSG_DATA_SIZE, 0);
        std::copy(c.payload.begin(), c.payload.end(), want.begin());
        EXPECT_EQ(memcmp(m.data, want.data(), want.size()), 0) << c.what;
    }
}

// No inbox is created here, so opening the queue fails. That gives -1, apart from the -2 for
// refused arguments, and a caller can tell an absent receiver from its own mistake.
TEST_F(NotifyBus, WithoutTheInboxClientsReturnMinusOne)
{
    const std::uint8_t d[4] = {1, 0, 0, 0};
    // Capturing starts before the calls because EventDebug reports its failure on standard output,
    // and that text is checked as well as the return value.
    CaptureStdout();
    EXPECT_EQ(SendControlLedBlink(), -1);
    EXPECT_EQ(SendStartRealTimeEvent(5, 0), -1);
    EXPECT_EQ(EventDebug(d, sizeof d), -1);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("<EventDebug>eventMsgSend error[-1]\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------- system information

TEST_F(NotifyBus, SystemInfoRoundTrip)
{
    ASSERT_EQ(LibNotifyBusInitMaster(), 0);
    event_system_info_s rec = SampleInfo();
    ASSERT_EQ(SetSystemInfo(&rec), 0);
    // The caller's empty accounts now hold a single space, as written.
    EXPECT_STREQ(rec.sipCallingAccount, " ");
    EXPECT_STREQ(rec.sipAccount, " ");
    EXPECT_STREQ(rec.sipBroadcastAccount, "bc@pbx");
    // Fifteen columns in one line without a line end. An empty account is written as a single
    // space so that its column is not empty; the hand-written files below show the reader stopping
    // at an empty first column.
    EXPECT_EQ(ReadFile(kInfoFile),
              "Hall A,65535, ,bc@pbx,192.168.10.50,02-00-00-00-00-32,1,2,4,7,0,61,-12, ,5");

    event_system_info_s got;
    // Junk in every byte, so a field that GetSystemInfo forgets to set cannot look right by luck.
    memset(&got, 0x5A, sizeof got);
    ASSERT_EQ(GetSystemInfo(&got), 0);
    // Compared with a new sample, not with rec, whose empty accounts now hold a space: this proves
    // that the space is read back as an empty text.
    ExpectSameInfo(got, SampleInfo());
    // Back at 1, so the write and the read each gave back what they took.
    EXPECT_EQ(SemValue(), 1);
}

TEST_F(NotifyBus, TextsWithCommasKeepTheOtherColumnsInPlace)
{
    ASSERT_EQ(LibNotifyBusInitMaster(), 0);
    // Characters that would upset the line are written as a percent sign and two hex digits:
    // "Hall,East" becomes "Hall%2CEast". The percent sign must be escaped too; a name that really
    // reads "%2C literal" is stored as "%252C literal", otherwise it would come back with a comma.
    struct Case {
        const char* name;
        const char* account;
        const char* inFile; // how the name is written
    } cases[] = {
        {"Hall,East", "a,b@pbx", "Hall%2CEast"},
        {"50% volume", "x", "50%25 volume"},
        {" Lobby", "y", "%20Lobby"},
        {",,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,", "z", nullptr},
        {"%2C literal", "w", "%252C literal"},
        // Line ends and other control characters would break the one line.
        {"Hall\nEast", "a\r\nb", "Hall%0AEast"},
        {"\ttab\x7f", "\x1b[2J", "%09tab%7F"},
    };
    for (const auto& c : cases) {
        event_system_info_s rec = SampleInfo();
        Put(rec.terminalName, c.name);
        Put(rec.sipAccount, c.account);
        // Copied before the call, because SetSystemInfo changes the empty calling account in the
        // caller's record to a space.
        event_system_info_s want = rec;
        ASSERT_EQ(SetSystemInfo(&rec), 0) << c.name;
        std::string file = ReadFile(kInfoFile);
        if (c.inFile) {
            // rfind with start 0 can match just at the beginning, so this asks whether the line
            // starts with the escaped name followed directly by the ID column.
            EXPECT_EQ(file.rfind(std::string(c.inFile) + ",65535,", 0), 0u) << file;
        }
        // Still one line of fifteen columns.
        EXPECT_EQ(std::count(file.begin(), file.end(), ','), 14) << file;
        EXPECT_TRUE(std::none_of(file.begin(), file.end(), [](char ch) {
            // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as
            // control characters.
            return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
        })) << file;
        event_system_info_s got{};
        ASSERT_EQ(GetSystemInfo(&got), 0) << c.name;
        Put(want.sipCallingAccount, "");
        ExpectSameInfo(got, want);
    }
}

TEST_F(NotifyBus, FilesWrittenByHandReadBounded)
{
    ASSERT_EQ(LibNotifyBusInitMaster(), 0);
    const std::string longText(300, 'x');
    // The fourteen columns behind the name. The leading comma lets each case put its own name in
    // front, or none at all.
    const std::string tail = ",7,a,b,10.0.0.1,02-00-00-00-00-01,1,1,0,3,0,61,-12,c,2";
    // Whatever the content, reading succeeds and columns that were not reached come back as 0 or
    // empty. A name of 40 characters is just cut and the later columns still arrive, while one of
    // 300 exceeds the column limit and the rest is lost. Numbers wrap at 16 bits: 65537 becomes 1,
    // and 40000 becomes 40000 - 65536 = -25536.
    struct Case {
        const char* what;
        std::string content;
        const char* name;
        int id;
        const char* ip;
        int attenuation;
        const char* account;
    } cases[] = {
        {"full line", "Unit" + tail, "Unit", 7, "10.0.0.1", -12, "c"},
        {"columns missing at the end", "Unit,9", "Unit", 9, "", 0, ""},
        {"empty first column stops the scan", tail, "", 0, "", 0, ""},
        {"empty file", "", "", 0, "", 0, ""},
        {"name longer than its field", std::string(40, 'n') + tail,
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 7, "10.0.0.1", -12, "c"},
        {"column longer than 254", longText + tail, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0, "", 0,
         ""},
        {"all long columns",
         longText + "," + longText + "," + longText + "," + longText + "," + longText,
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0, "", 0, ""},
        {"numbers wrap like their fields", "Unit,65537,a,b,ip,mac,0,0,0,0,0,0,40000,c,0", "Unit", 1,
         "ip", 40000 - 65536, "c"},
    };
    for (const auto& c : cases) {
        WriteFile(kInfoFile, c.content);
        event_system_info_s got;
        memset(&got, 0x5A, sizeof got);
        ASSERT_EQ(GetSystemInfo(&got), 0) << c.what;
        EXPECT_STREQ(got.terminalName, c.name) << c.what;
        EXPECT_EQ(got.terminalID, c.id) << c.what;
        EXPECT_STREQ(got.ipAddress, c.ip) << c.what;
        EXPECT_EQ(got.volumeAttenuation, c.attenuation) << c.what;
        EXPECT_STREQ(got.sipAccount, c.account) << c.what;
        // Every text field comes back terminated.
        EXPECT_LT(strnlen(got.macAddress, sizeof got.macAddress), sizeof got.macAddress);
        EXPECT_LT(strnlen(got.sipBroadcastAccount, 32), 32u);
    }
}

TEST_F(NotifyBus, ReadsAndWritesNeedTheSemaphoreAndTheFile)
{
    event_system_info_s rec = SampleInfo();
    // Not initialised: nothing is touched.
    EXPECT_EQ(SetSystemInfo(&rec), -1);
    EXPECT_FALSE(FileExists(kInfoFile));
    EXPECT_EQ(GetSystemInfo(&rec), -1);

    ASSERT_EQ(LibNotifyBusInitMaster(), 0);
    // The semaphore exists now but the file does not. A failing read must leave the caller's
    // record byte for byte as it was, so it is filled with a pattern and compared whole.
    event_system_info_s untouched;
    memset(&untouched, 0xAB, sizeof untouched);
    event_system_info_s got = untouched;
    EXPECT_EQ(GetSystemInfo(&got), -1);
    EXPECT_EQ(memcmp(&got, &untouched, sizeof got), 0);
    // Released on the failing path too.
    EXPECT_EQ(SemValue(), 1);

    // A file that cannot be created: the folder is in its place.
    ASSERT_EQ(mkdir(kInfoFile, 0700), 0);
    EXPECT_EQ(SetSystemInfo(&rec), -1);
    EXPECT_EQ(SemValue(), 1);
    // The fixture's unlink does not remove a directory, so it has to go here or the following
    // tests could not write their file.
    rmdir(kInfoFile);
}

TEST_F(NotifyBus, TheSemaphoreSerialisesTheFile)
{
    ASSERT_EQ(LibNotifyBusInitMaster(), 0);
    sem_t* other = sem_open(kSem, 0);
    ASSERT_NE(other, SEM_FAILED);
    // Takes the count from 1 to 0, so the library's own wait in the writer thread has to block.
    ASSERT_EQ(sem_wait(other), 0); // the web server is reading

    // 99 is none of the results the library gives here, so it means "has not returned yet". It is
    // atomic because the writer stores it while this thread reads.
    std::atomic<int> result{99};
    std::thread writer([&] {
        event_system_info_s rec = SampleInfo();
        result = SetSystemInfo(&rec);
    });
    // Gives the writer time to reach the semaphore. A slow machine cannot cause a false failure,
    // since a writer that has not got there also leaves 99 and no file.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(result.load(), 99);
    EXPECT_FALSE(FileExists(kInfoFile));
    // Must come before the join, which would otherwise wait forever for a blocked writer. The
    // checks above are EXPECTs for a related reason: leaving the test with the thread unjoined
    // would terminate the process.
    sem_post(other);
    writer.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(FileExists(kInfoFile));
    sem_close(other);
}

TEST_F(NotifyBus, OnlyTheMasterRemovesTheSemaphore)
{
    CaptureStdout();
    // A slave does not create the semaphore, so without a master its initialisation fails and the
    // log line names the mode.
    EXPECT_EQ(LibNotifyBusInitSlave(), -1);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out.rfind("ERROR :libNotifyBus : LibNotifyBusInit : ", 0), 0u) << out;
    EXPECT_NE(out.find(" : failed to create sem mode[1]\n"), std::string::npos) << out;

    // io_event is master; a web-server process comes, writes and ends.
    ASSERT_EQ(LibNotifyBusInitMaster(), 0);
    EXPECT_EQ(SemValue(), 1);
    // The child inherits a copy of the master's library state. Its slave initialisation has to
    // replace that role, or its deinit would remove the semaphore the parent still uses.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        event_system_info_s rec = SampleInfo();
        int init = LibNotifyBusInitSlave();
        int set = SetSystemInfo(&rec);
        int deinit = LibNotifyBusDeInit();
        // A failed EXPECT in the child would not reach the parent, so the three results travel as
        // the exit code. _exit also skips the exit handlers and stdio buffers copied from the test
        // program.
        _exit(init == 0 && set == 0 && deinit == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(SemExists());
    event_system_info_s got{};
    EXPECT_EQ(GetSystemInfo(&got), 0);
    EXPECT_STREQ(got.terminalName, "Hall A");

    EXPECT_EQ(LibNotifyBusDeInit(), 0);
    EXPECT_FALSE(SemExists());
    // The file the child wrote is still there, so the -1 comes from the removed semaphore alone.
    EXPECT_EQ(GetSystemInfo(&got), -1);
}

// ---------------------------------------------------------------- the web server's view

TEST_F(NotifyBus, PythonLoadsTheStagedLibraryThroughCtypes)
{
    Inbox inbox(EVENT_QUE_ATTR);
    ASSERT_EQ(LibNotifyBusInitMaster(), 0);
    event_system_info_s rec = SampleInfo();
    // The comma makes the name pass through the escaping on its way to Python, which must print it
    // unescaped.
    Put(rec.terminalName, "Hall,East");
    ASSERT_EQ(SetSystemInfo(&rec), 0);

    Daemon::Options o;
    o.path = QEL_TEST_PYTHON;
    o.args = {QEL_NOTIFYBUS_PY, std::string(kAppDir) + "/libNotifyBus.so"};
#ifdef QEL_PY_PRELOAD
    // The library under test needs its preload ahead of everything else in the interpreter's
    // process. Leak detection is off because memory that Python itself keeps until exit would
    // otherwise turn into a failing exit code.
    o.env = {{"LD_PRELOAD", QEL_PY_PRELOAD}, {"ASAN_OPTIONS", "detect_leaks=0"}};
#endif
    Daemon py(o);
    auto rc = py.WaitExit(10000ms);
    // The script's whole output is collected first, so that each failure below can show it.
    std::string all;
    for (const auto& l : py.Lines())
        all += l + "\n";
    ASSERT_TRUE(rc) << all;
    EXPECT_EQ(*rc, 0) << all;
    // The field values must match the record written above, and the size ties the script's idea of
    // the struct to the C layout: a field of the wrong width would move those behind it. The last
    // two entries check which symbols the shared library exposes.
    for (const char* line :
         {"sizeof=180", "start=0", "refused=-2", "init=0", "get=0", "terminalName=Hall,East",
          "terminalID=65535", "volumeAttenuation=-12", "sipCallingAccount=", "statusMulticast=5",
          "deinit=0", "LOG_OUT=not exported", "eventMsgSend=exported"})
        EXPECT_TRUE(py.HasLine(line)) << line << "\n" << all;

    // The start that Python reported as 0 must really have arrived, with the negative gain intact.
    // The quiet check afterwards shows that the call refused with -2 posted nothing.
    auto m = inbox.Expect(EVENT_KIND_RUN_EVENT, 2000ms);
    ASSERT_TRUE(m);
    ExpectHeader(*m, {EVENT_KIND_RUN_EVENT, 13, 1}, "from Python");
    event_run_event_s run;
    memcpy(&run, m->data, sizeof run);
    EXPECT_EQ(run.pattern, 5u);
    EXPECT_EQ(run.digitalGain, -3);
    EXPECT_TRUE(inbox.ExpectNone(0, 200ms));
    // The web server ended as a slave: io_event keeps its semaphore.
    EXPECT_TRUE(SemExists());
}

} // namespace
