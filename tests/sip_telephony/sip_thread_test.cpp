// The telephony thread on the real SIP stack against real peers: kamailio as registrar with
// digest authentication and sipp as caller or callee, from the sandbox's peer namespace.
// The test plays the agent's main thread on the real shared record and rings: it fills the
// settings, queues commands, collects results and statuses, and owns the arbiter's inbox.
#include "testkit/harness.h"
#include "testkit/sip_peers/sip_peers.h"

#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_log.h"
#include "sip_control/sip_policy.h"
#include "sip_control/sip_semaphore_ringbuffer.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace harness;
using namespace sippeers;

namespace
{

constexpr const char* kBcast = "2001";
constexpr const char* kTalk = "2002";
constexpr const char* kBcastPw = "bcast-secret-7";
constexpr const char* kTalkPw = "talk-secret-9";
constexpr const char* kCallWav = "/tmp/qel_audio/sip-call.wav";

log_out_s gLogAll{1, 1, 1, 1, 1, 1, {0, 0}};

void Copy(char* dst, std::size_t n, const std::string& s)
{
    std::memset(dst, 0, n);
    std::memcpy(dst, s.data(), std::min(n - 1, s.size()));
}

struct Settings {
    std::string bcastPw = kBcastPw;
    std::string talkPw = kTalkPw;
    int accounts = 1;
    std::uint16_t ring = 30, talk = 0, nortp = 30;
    std::string userAgent = "QEL KV-7MB301X";
    // PCMU, PCMA, G.722, L16: switch and priority.
    int flags[4] = {1, 1, 1, 0};
    int prio[4] = {1, 2, 3, 4};
    // What the main thread takes from the SIP and Audio screens.
    bool listen = true;
    std::string policyServer = kPeerIp;
    std::string callers; // factory: no direct caller
    bool talkBack = true;
};

class TelephonyThread : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox());
        ResetUnitState();
        (void)system("rm -rf /tmp/qel_audio /tmp/qel_sip");
        std::snprintf(cMyName, sizeof cMyName, "%s", "sip_thread_test");
        pLogOut = &gLogAll;
        gsem_sip = ComCreateSem(0, SIP_SEM_NAME);
        ASSERT_NE(gsem_sip, SEM_FAILED);
        createSemaphoreRingbufferCommand();
        createSemaphoreRingbufferStatus();
        ASSERT_NE(SipCreateSegment(), nullptr);
        arbiter_ = std::make_unique<Inbox>(PRICTL_QUE_ATTR);
        // The unused libraries' pages go as soon as the stack is quiet: every call here runs
        // on what is left.
        setenv("SIP_GIVE_BACK_QUIET_MS", "0", 1);
    }
    void TearDown() override
    {
        StopThread();
        SipDestroySegment();
        destroySemaphoreRingbufferCommand();
        destroySemaphoreRingbufferStatus();
        (void)ComDestrySem(gsem_sip, SIP_SEM_NAME);
        gsem_sip = nullptr;
        unsetenv("SIP_INVITE_TIMEOUT_MS");
        unsetenv("SIP_GIVE_BACK_QUIET_MS");
    }

    void Fill(const Settings& s)
    {
        sip_shm_s& r = *gsip_shm_ptr;
        std::string server = std::string(kPeerIp) + ":5060";
        Copy(r.sServerInfo.cServerIP, sizeof r.sServerInfo.cServerIP, server);
        Copy(r.sServerInfo.cIdentityCall, SIP_ACCOUNT_SIZE, kTalk);
        Copy(r.sServerInfo.cPasswordCall, SIP_ACCOUNT_SIZE, s.talkPw);
        Copy(r.sServerInfo.cIdentityBroadcast, SIP_ACCOUNT_SIZE, kBcast);
        Copy(r.sServerInfo.cPasswordBroadcast, SIP_ACCOUNT_SIZE, s.bcastPw);
        Copy(r.sServerInfo.cDisplayName, SIP_ACCOUNT_SIZE, "Unit");
        r.sServerInfo.nExpires = 60;
        r.sCodecInfo = {s.flags[0], s.flags[1], s.flags[2], s.flags[3],
                        s.prio[0],  s.prio[1],  s.prio[2],  s.prio[3]};
        Copy(r.p2p_display_name, SIP_ACCOUNT_SIZE, "unit-name");
        r.max_ring_time = s.ring;
        r.max_talk_time = s.talk;
        r.nortp_time = s.nortp;
        r.sip_status = 1;
        r.sip_account_status = s.accounts;
        r.sip_volume = 0;
        r.log_inf = gLogAll;
        Copy(r.ip_address, SIP_IP_ADDRESS_SIZE, kUnitIp);
        Copy(r.user_agent, SIP_USER_AGENT_SIZE, s.userAgent);
        Copy(r.version, SIP_VERSION_SIZE, "1.2.3");
        CmnNetList servers{}, callers{};
        ASSERT_TRUE(CmnParseNetList(s.policyServer.c_str(), &servers));
        ASSERT_TRUE(CmnParseNetList(s.callers.c_str(), &callers));
        SipSetCallPolicy(s.listen, servers, &callers);
        SipSetTalkBack(s.talkBack);
    }

    void StartThread()
    {
        SipClearRings();
        SipAppClearExit();
        ASSERT_EQ(pthread_create(&thread_, nullptr, sip_app_if_thread, nullptr), 0);
        running_ = true;
        auto until = Clock::now() + 10s;
        while (GetShmValueForOthers(SIP_SHM_KIND_SIP_APP_IF_START, 0) == SIP_APP_IF_START_WAIT &&
               Clock::now() < until)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(gsip_shm_ptr->sip_app_if_start, SIP_APP_IF_START_OK);
    }

    void StopThread()
    {
        if (!running_)
            return;
        (void)write_command(SIP_CTRL_EVENT_NOTIFY_EXIT);
        SipAppRequestExit();
        SipWakeApp();
        pthread_join(thread_, nullptr);
        running_ = false;
    }

    // The main thread's poll: collect a finished command, take one status.
    // Returns the event of the status, or 0.
    int Poll()
    {
        replyPrictlCommandResult();
        return read_status();
    }

    // Polls until the status event `ev` arrives; other events are kept in `seen_`.
    bool WaitEvent(int ev, std::chrono::milliseconds timeout = 5000ms)
    {
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (*it == ev) {
                pending_.erase(it);
                return true;
            }
        auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            int e = Poll();
            if (e == ev)
                return true;
            if (e)
                seen_.push_back(e);
            else
                std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Queues a command and waits for its answer to the arbiter: PRICTL_STATUS_OK/_NG.
    int Command(int cmd, std::chrono::milliseconds timeout = 12000ms)
    {
        if (write_command(cmd) != 0)
            return -2;
        SipWakeApp();
        auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            int e = Poll();
            if (e) {
                seen_.push_back(e);
                pending_.push_back(e);
            }
            // The answer's type is the status plus one.
            if (auto m = arbiter_->Expect(PRICTL_MSG_KIND_SIP_CTL_RESP, 5ms))
                return m->msg_type - 1;
        }
        return -1;
    }

    void SetInvite(const std::string& target)
    {
        std::memset(gsip_shm_ptr->invite_address, 0, SIP_INVITE_ADDRESS_SIZE);
        std::memcpy(gsip_shm_ptr->invite_address, target.data(), target.size());
        gsip_shm_ptr->payloadtype = static_cast<int>(target.size());
    }

    struct Reg {
        unsigned flag;
        std::string account;
        unsigned state;
    };
    // The next registration report to the arbiter.
    std::optional<Reg> NextReg(std::chrono::milliseconds timeout = 5000ms)
    {
        auto m = arbiter_->Expect(PRICTL_MSG_KIND_SIP_REG_INFO, timeout);
        if (!m)
            return std::nullopt;
        prictl_msg_sip_reg_info_s p{};
        std::memcpy(&p, m->data, sizeof p);
        return Reg{p.sipFlag, std::string(p.sipAccount, strnlen(p.sipAccount, sizeof p.sipAccount)),
                   p.sipState};
    }
    // Waits until both accounts reported `state` (other reports are skipped).
    bool BothReach(unsigned state, std::chrono::milliseconds timeout = 5000ms)
    {
        bool b = false, t = false;
        auto until = Clock::now() + timeout;
        while (!(b && t) && Clock::now() < until) {
            auto r = NextReg(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!r)
                break;
            if (r->state == state)
                (r->flag == PRICTL_SIP_FLAG_BROADCAST ? b : t) = true;
        }
        return b && t;
    }

    std::unique_ptr<Inbox> arbiter_;
    pthread_t thread_{};
    bool running_ = false;
    std::vector<int> seen_;    // every event the polls saw
    std::vector<int> pending_; // events seen while waiting for an answer, not yet waited for
};

std::vector<Account> Accounts()
{
    return {{kBcast, kBcastPw}, {kTalk, kTalkPw}, {"3001", "peer-pw"}};
}

TEST_F(TelephonyThread, RegistersBothAccountsAndSettingsChangesKeepOneBindingEach)
{
    Registrar reg(Accounts());
    ASSERT_TRUE(reg.Ready());
    Fill({});
    StartThread();
    // Each account goes REGISTERING -> REGISTERED at the arbiter, named by its user.
    std::vector<Reg> reports;
    auto until = Clock::now() + 5s;
    while (Clock::now() < until && reports.size() < 4)
        if (auto r = NextReg(until - Clock::now() > 0ms ? 1000ms : 1ms))
            reports.push_back(*r);
    ASSERT_EQ(reports.size(), 4u);
    for (unsigned flag : {PRICTL_SIP_FLAG_BROADCAST, PRICTL_SIP_FLAG_TALK}) {
        std::vector<unsigned> states;
        for (const auto& r : reports)
            if (r.flag == static_cast<unsigned>(flag)) {
                states.push_back(r.state);
                EXPECT_EQ(r.account, flag == PRICTL_SIP_FLAG_BROADCAST ? kBcast : kTalk);
            }
        EXPECT_EQ(states, (std::vector<unsigned>{PRICTL_SIP_REG_STATE_REGISTERING,
                                                 PRICTL_SIP_REG_STATE_REGISTERED}))
            << "flag " << flag;
    }
    EXPECT_EQ(reg.Bindings(kBcast), 1);
    EXPECT_EQ(reg.Bindings(kTalk), 1);

    // Settings changes re-register without piling up bindings or configurations; the
    // answer comes when the registrations are done, not after a fixed wait.
    for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        ASSERT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE), PRICTL_STATUS_OK) << i;
        EXPECT_LT(Clock::now() - t0, 3s) << i;
    }
    EXPECT_TRUE(BothReach(PRICTL_SIP_REG_STATE_REGISTERED));
    EXPECT_EQ(reg.Bindings(kBcast), 1);
    EXPECT_EQ(reg.Bindings(kTalk), 1);
    EXPECT_EQ(reg.AllBindings(), 2);
    EXPECT_EQ(gsip_shm_ptr->sip_app_if_server_info_setting_stat,
              SIP_SERVER_INFO_SETTING_STATUS_CMP);

    // A new broadcast account replaces the old one.
    Copy(gsip_shm_ptr->sServerInfo.cIdentityBroadcast, SIP_ACCOUNT_SIZE, "3001");
    Copy(gsip_shm_ptr->sServerInfo.cPasswordBroadcast, SIP_ACCOUNT_SIZE, "peer-pw");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET), PRICTL_STATUS_OK);
    auto settle = Clock::now() + 3s;
    while (reg.Bindings(kBcast) != 0 && Clock::now() < settle)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reg.Bindings(kBcast), 0);
    EXPECT_EQ(reg.Bindings("3001"), 1);
    EXPECT_EQ(reg.Bindings(kTalk), 1);

    // Nothing of the accounts was written anywhere outside memory.
    std::string rc = ReadFile("/etc/qel/sip/linphonerc");
    EXPECT_EQ(rc.find(kTalkPw), std::string::npos);
    EXPECT_EQ(rc.find("proxy_"), std::string::npos);
    struct stat st {
    };
    ASSERT_EQ(stat("/tmp/qel_sip", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TelephonyThread, WrongPasswordIsReportedAsRegistrationFailed)
{
    Registrar reg(Accounts());
    ASSERT_TRUE(reg.Ready());
    Settings s;
    s.bcastPw = "wrong";
    s.talkPw = "wrong-too";
    Fill(s);
    StartThread();
    EXPECT_TRUE(BothReach(PRICTL_SIP_REG_STATE_REGISTRATION_FAILED, 8000ms));
    EXPECT_EQ(reg.AllBindings(), 0);
}

// An incoming call as the arbiter would let it win: INVITE status, OK, connected, the
// caller's tone in the call output, BYE from the caller ends it.
// KiB of the file's own pages resident in the mappings of libraries named `prefix`*.
long LibraryFileKib(const std::string& prefix)
{
    std::ifstream in("/proc/self/smaps");
    long kib = 0;
    bool ours = false;
    for (std::string line; std::getline(in, line);) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > 8) {
            auto slash = line.rfind('/');
            ours =
                slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0;
        } else if (ours && line.rfind("Rss:", 0) == 0) {
            kib += std::atol(line.c_str() + 4);
        } else if (ours && line.rfind("Anonymous:", 0) == 0) {
            kib -= std::atol(line.c_str() + 10);
        }
    }
    return kib;
}

TEST_F(TelephonyThread, IncomingBroadcastCallIsAnsweredRecordedAndEndedByTheCaller)
{
    Registrar reg(Accounts());
    ASSERT_TRUE(reg.Ready());
    Fill({});
    StartThread();
    ASSERT_TRUE(BothReach(PRICTL_SIP_REG_STATE_REGISTERED));
    // The call below runs on a stack that has given back what the unit never runs.
    EXPECT_TRUE(WaitFor([] { return LibraryFileKib("libavcodec") == 0; }, 10000ms))
        << LibraryFileKib("libavcodec") << " KiB of the video codecs still mapped";

    SippRun run("uac_call.xml", std::string(kPeerIp) + ":5060", kBcast);
    run.holdMs = 1500;
    PeerProcess caller = StartSipp(run, SippDir() + "/call.log");
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
    EXPECT_EQ(sip_flag.load(), PRICTL_SIP_FLAG_BROADCAST);
    EXPECT_STREQ(gsip_shm_ptr->recv_sip_no, "sipp");
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK);
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
    auto connected = arbiter_->Expect(PRICTL_MSG_KIND_SIP_CONNECT_INFO, 1000ms);
    ASSERT_TRUE(connected);
    EXPECT_STREQ(reinterpret_cast<const char*>(connected->data), "sipp");
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED, 6000ms));
    EXPECT_EQ(caller.Wait(5000ms), 0) << Slurp(SippDir() + "/call.log");
    EXPECT_EQ(gsip_shm_ptr->recv_sip_no[0], '\0');

    // The call output holds more than silence: the caller's 1 kHz tone.
    std::string wav = ReadFile(kCallWav);
    ASSERT_GT(wav.size(), 44u + 8000u) << "no call audio";
    long energy = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
        auto v = static_cast<int16_t>(static_cast<uint8_t>(wav[i]) |
                                      (static_cast<uint8_t>(wav[i + 1]) << 8));
        energy += v < 0 ? -v : v;
    }
    EXPECT_GT(energy / static_cast<long>((wav.size() - 44) / 2), 300) << "call output is silent";
}

TEST_F(TelephonyThread, BusyDeclinesWith486AndASecondCallDuringACallGets486)
{
    Registrar reg(Accounts());
    ASSERT_TRUE(reg.Ready());
    Fill({});
    StartThread();
    ASSERT_TRUE(BothReach(PRICTL_SIP_REG_STATE_REGISTERED));

    // The arbiter refuses: the caller hears 486.
    {
        PeerProcess refused =
            StartSipp(SippRun("uac_busy.xml", std::string(kPeerIp) + ":5060", kTalk),
                      SippDir() + "/busy.log");
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
        EXPECT_EQ(sip_flag.load(), PRICTL_SIP_FLAG_TALK);
        EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_BUSY), PRICTL_STATUS_OK);
        EXPECT_EQ(refused.Wait(5000ms), 0) << Slurp(SippDir() + "/busy.log");
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
    }
    // BUSY without an incoming call is refused, and nothing reaches the stack.
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_BUSY), PRICTL_STATUS_NG);
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_NG);

    SippRun first("uac_call.xml", std::string(kPeerIp) + ":5060", kTalk);
    first.holdMs = 2500;
    PeerProcess caller = StartSipp(first, SippDir() + "/first.log");
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK);
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
    // A second caller straight to the unit while the call lives.
    SippRun second("uac_busy.xml", std::string(kUnitIp) + ":5060", kUnitIp);
    second.port = 5071;
    PeerProcess other = StartSipp(second, SippDir() + "/second.log");
    EXPECT_EQ(other.Wait(5000ms), 0) << Slurp(SippDir() + "/second.log");
    // No INVITE status for it: the main thread never hears of the second call.
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED, 6000ms));
    for (int e : seen_)
        EXPECT_NE(e, SIP_CTRL_STATUS_INVITE);
    EXPECT_EQ(caller.Wait(5000ms), 0) << Slurp(SippDir() + "/first.log");
}

// True while something of this namespace has the UDP port bound.
bool UdpBound(int port)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    std::string table = Slurp("/proc/net/udp") + Slurp("/proc/net/udp6");
    return table.find(hex) != std::string::npos;
}

// Only the SIP server and the listed direct callers are answered; anyone else hears 403 and
// the main thread never hears of the call, whatever sent-by host the caller claims. Switched
// off, the stack has no port at all.
TEST_F(TelephonyThread, OnlyTheServerAndListedCallersAreAnswered)
{
    struct Case {
        const char* what;
        std::string server;
        std::string callers;
        std::string via;
        bool answered;
    };
    const Case cases[] = {
        {"no caller listed, the server elsewhere", "192.168.10.99", "", kPeerIp, false},
        {"other callers listed", "192.168.10.99", "10.0.0.0/8, 192.168.10.7", kPeerIp, false},
        {"a listed host claimed in the Via", "192.168.10.99", "10.1.2.3", "10.1.2.3", false},
        {"the caller's network listed", "192.168.10.99", "192.168.10.0/24", kPeerIp, true},
        {"anyone, on purpose", "192.168.10.99", "0.0.0.0/0", kPeerIp, true},
        {"the SIP server itself", kPeerIp, "", kPeerIp, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.accounts = 0;
        s.policyServer = c.server;
        s.callers = c.callers;
        Fill(s);
        seen_.clear();
        pending_.clear();
        StartThread();
        if (c.answered) {
            SippRun run("uac_call.xml", std::string(kUnitIp) + ":5060", kUnitIp);
            run.holdMs = 300;
            PeerProcess caller = StartSipp(run, SippDir() + "/allowed.log");
            ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
            EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK);
            ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
            ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
            EXPECT_EQ(caller.Wait(5000ms), 0) << Slurp(SippDir() + "/allowed.log");
        } else {
            SippRun run("uac_forbidden.xml", std::string(kUnitIp) + ":5060", kUnitIp);
            run.keys["via"] = c.via;
            PeerProcess caller = StartSipp(run, SippDir() + "/refused.log");
            EXPECT_EQ(caller.Wait(5000ms), 0) << Slurp(SippDir() + "/refused.log");
            EXPECT_FALSE(WaitEvent(SIP_CTRL_STATUS_INVITE, 300ms))
                << "the call reached the arbiter";
        }
        StopThread();
    }

    Settings off;
    off.listen = false;
    off.accounts = 0;
    off.callers = "0.0.0.0/0";
    Fill(off);
    StartThread();
    EXPECT_FALSE(UdpBound(5060)) << "switched off, the stack still listens";
    StopThread();
    Fill(Settings{});
    StartThread();
    EXPECT_TRUE(UdpBound(5060));
}

TEST_F(TelephonyThread, DirectCallWithoutRegistrationIsAnswered)
{
    Settings s;
    s.accounts = 0;
    Fill(s);
    StartThread();
    SippRun run("uac_call.xml", std::string(kUnitIp) + ":5060", kUnitIp);
    run.holdMs = 300;
    PeerProcess caller = StartSipp(run, SippDir() + "/direct.log");
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK);
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
    EXPECT_EQ(caller.Wait(5000ms), 0) << Slurp(SippDir() + "/direct.log");
    EXPECT_TRUE(arbiter_->ExpectNone(PRICTL_MSG_KIND_SIP_REG_INFO, 50ms));
}

// True once the peer process has the UDP port bound in its own namespace.
bool PeerUdpBound(const PeerProcess& peer, int port, std::chrono::milliseconds timeout = 5000ms)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    std::string table = "/proc/" + std::to_string(peer.pid()) + "/net/udp";
    for (auto until = Clock::now() + timeout; Clock::now() < until;
         std::this_thread::sleep_for(20ms))
        if (Slurp(table).find(hex) != std::string::npos)
            return true;
    return false;
}

// True once a sipp message trace shows a re-INVITE from the unit after its hold that holds
// nothing any more: the call taken back.
bool TraceShowsResumed(const std::string& trace, std::chrono::milliseconds timeout = 10000ms)
{
    for (auto until = Clock::now() + timeout; Clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
        std::string t = Slurp(trace);
        std::size_t held = t.find("a=sendonly");
        std::size_t resume =
            held == std::string::npos ? std::string::npos : t.find("\nINVITE sip:", held);
        if (resume == std::string::npos)
            continue;
        std::string sdp = t.substr(resume, t.find("-----", resume) - resume);
        if (sdp.find("a=sendonly") == std::string::npos &&
            sdp.find("a=inactive") == std::string::npos)
            return true;
    }
    return false;
}

// A REFER is never followed: the call the stack starts on its own is ended before anyone
// answers it, and the answered call, put on hold by the stack for the transfer, goes on until
// the unit hangs up. Through the server or straight to the unit, it is the same.
TEST_F(TelephonyThread, ACallToATransferTargetIsEndedAndTheAnsweredCallGoesOn)
{
    Registrar reg(Accounts());
    ASSERT_TRUE(reg.Ready());
    struct Case {
        const char* what;
        bool registered;
    } cases[] = {{"through the server, to the talk account", true},
                 {"straight to the unit, no account", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        if (!c.registered)
            s.accounts = 0;
        Fill(s);
        seen_.clear();
        pending_.clear();
        StartThread();
        if (c.registered) {
            ASSERT_TRUE(BothReach(PRICTL_SIP_REG_STATE_REGISTERED));
        }

        SippRun target("uas_noanswer.xml");
        target.port = 5072;
        PeerProcess other = StartSipp(target, SippDir() + "/refer_target.log");
        ASSERT_TRUE(PeerUdpBound(other, 5072));

        const std::string trace = SippDir() + "/refer_msgs.log";
        unlink(trace.c_str());
        SippRun run("uac_refer.xml", std::string(c.registered ? kPeerIp : kUnitIp) + ":5060",
                    c.registered ? kTalk : kUnitIp);
        run.holdMs = 300;
        run.keys["refer_to"] = std::string("sip:4001@") + kPeerIp + ":5072";
        run.extra = {"-trace_msg", "-message_file", trace};
        PeerProcess caller = StartSipp(run, SippDir() + "/referrer.log");
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
        EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK);
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));

        // The target rang and heard CANCEL; the referrer was held and taken back.
        EXPECT_EQ(other.Wait(10000ms), 0) << Slurp(SippDir() + "/refer_target.log");
        EXPECT_TRUE(TraceShowsResumed(trace)) << Slurp(trace);
        EXPECT_STREQ(gsip_shm_ptr->recv_sip_no, "sipp") << "the answered call was dropped";
        for (int e : seen_)
            EXPECT_NE(e, SIP_CTRL_STATUS_TERMINATED);

        EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_BYE), PRICTL_STATUS_OK);
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
        EXPECT_EQ(caller.Wait(10000ms), 0) << Slurp(SippDir() + "/referrer.log") << Slurp(trace);
        StopThread();
    }
}

// Outgoing calls: the codec offer follows the priorities, a switched-off codec is absent;
// BYE ends the call; a server target without a registered talk account ends at once.
TEST_F(TelephonyThread, OutgoingCallOffersCodecsInPriorityOrderAndEndsOnBye)
{
    Settings s;
    s.accounts = 0;
    s.flags[0] = 1; // PCMU
    s.flags[1] = 1; // PCMA
    s.flags[2] = 0; // G.722 off
    s.prio[0] = 2;
    s.prio[1] = 1;
    s.prio[2] = 3;
    Fill(s);
    StartThread();

    SippRun callee("uas_answer.xml");
    callee.port = 5080;
    callee.holdMs = 100;
    callee.extra = {"-trace_msg", "-message_file", SippDir() + "/uas_msgs.log"};
    unlink((SippDir() + "/uas_msgs.log").c_str());
    PeerProcess phone = StartSipp(callee, SippDir() + "/uas.log");
    ASSERT_TRUE(PeerUdpBound(phone, 5080)) << Slurp(SippDir() + "/uas.log");
    SetInvite(std::string("sip:3001@") + kPeerIp + ":5080");
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_INVITE), PRICTL_STATUS_OK);
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
    EXPECT_EQ(sip_flag.load(), PRICTL_SIP_FLAG_TALK);
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_BYE), PRICTL_STATUS_OK);
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
    EXPECT_EQ(phone.Wait(5000ms), 0) << Slurp(SippDir() + "/uas.log");

    std::string msgs = Slurp(SippDir() + "/uas_msgs.log");
    std::size_t m = msgs.find("m=audio ");
    ASSERT_NE(m, std::string::npos) << msgs;
    std::string mline = msgs.substr(m, msgs.find('\n', m) - m);
    // The static payloads of the offer in order (dynamic ones such as telephone-event aside).
    std::vector<int> offered;
    std::istringstream words(mline.substr(mline.find("RTP/AVP") + 7));
    for (int pt; words >> pt;)
        if (pt < 96)
            offered.push_back(pt);
    EXPECT_EQ(offered, (std::vector<int>{8, 0})) << mline;

    // A bare number needs the talk account, which is not registered.
    SetInvite("1001");
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_INVITE), PRICTL_STATUS_OK);
    EXPECT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED, 1000ms));
}

// Two-way audio with a real phone: the unit hears the phone's tone; the phone hears the
// unit's microphone only on the model that has one, and never in a broadcast call.
TEST_F(TelephonyThread, OutgoingTalkCallCarriesTheMicrophoneOnlyOnTheMicrophoneModel)
{
    Settings s;
    s.accounts = 0;
    Fill(s);
    StartThread();
    Phone phone("/tmp/qel_phone", 5062, "/etc/qel/sip/mic.wav");
    ASSERT_TRUE(phone.Ready()) << Slurp("/tmp/qel_phone/baresip.log");
    // The Audio screen decides too: no talk-back (or the microphone muted) keeps it shut.
    struct Case {
        const char* model;
        bool talkBack;
        bool micHeard;
    } cases[] = {{"QEL KV-7MB301X", true, false},
                 {"QEL KV-7MB302X", true, true},
                 {"QEL KV-7MB302X", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.talkBack ? "" : ", no talk-back"));
        Copy(gsip_shm_ptr->user_agent, SIP_USER_AGENT_SIZE, c.model);
        SipSetTalkBack(c.talkBack);
        phone.ClearHeard();
        unlink(kCallWav);
        SetInvite(std::string("sip:3001@") + kPeerIp + ":5062");
        EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_INVITE), PRICTL_STATUS_OK);
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
        // Audio needs real time to flow: a second and a half of call.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_BYE), PRICTL_STATUS_OK);
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
        EXPECT_GT(WavLevel(ReadFile(kCallWav)), 300) << "the unit did not hear the phone";
        long heard = WavLevel(phone.Heard());
        if (c.micHeard)
            EXPECT_GT(heard, 300) << "the phone did not hear the microphone";
        else
            EXPECT_LT(heard, 100) << "the microphone was on";
    }
}

// On the microphone model an incoming talk call carries the microphone, a broadcast call
// (to the broadcast identity) never does.
TEST_F(TelephonyThread, BroadcastCallsNeverCarryTheMicrophone)
{
    Settings s;
    s.accounts = 0;
    s.userAgent = "QEL KV-7MB302X";
    Fill(s);
    StartThread();
    struct Case {
        const char* to;
        int flag;
        bool micHeard;
    } cases[] = {{kBcast, PRICTL_SIP_FLAG_BROADCAST, false}, {kTalk, PRICTL_SIP_FLAG_TALK, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        Phone phone("/tmp/qel_phone_in", 5064, "/etc/qel/sip/mic.wav",
                    std::string(c.to) + "@" + kUnitIp);
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE)) << Slurp("/tmp/qel_phone_in/baresip.log");
        EXPECT_EQ(sip_flag.load(), c.flag);
        EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK);
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_BYE), PRICTL_STATUS_OK);
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
        long heard = WavLevel(phone.Heard());
        if (c.micHeard)
            EXPECT_GT(heard, 300) << "the phone did not hear the microphone";
        else
            EXPECT_LT(heard, 100) << "the microphone was on in a broadcast call";
    }
}

TEST_F(TelephonyThread, UnansweredOutgoingCallIsCancelledAtTheInvitationTimeout)
{
    setenv("SIP_INVITE_TIMEOUT_MS", "600", 1);
    Settings s;
    s.accounts = 0;
    Fill(s);
    StartThread();
    SippRun callee("uas_noanswer.xml");
    callee.port = 5081;
    PeerProcess phone = StartSipp(callee, SippDir() + "/noanswer.log");
    ASSERT_TRUE(PeerUdpBound(phone, 5081)) << Slurp(SippDir() + "/noanswer.log");
    SetInvite(std::string("sip:3001@") + kPeerIp + ":5081");
    auto t0 = Clock::now();
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_INVITE), PRICTL_STATUS_OK);
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED, 4000ms));
    EXPECT_GE(Clock::now() - t0, 500ms);
    EXPECT_EQ(phone.Wait(5000ms), 0) << Slurp(SippDir() + "/noanswer.log");
}

// The invitation deadline belongs to the call the INVITE placed: an INVITE that placed
// nothing arms none, so an incoming call that waits for its manual answer past where that
// deadline would have been is still there to be answered.
TEST_F(TelephonyThread, TheInvitationDeadlineNeverEndsAnotherCall)
{
    setenv("SIP_INVITE_TIMEOUT_MS", "100", 1);
    Settings s;
    s.accounts = 0;
    Fill(s);
    StartThread();
    SippRun run("uac_call.xml", std::string(kUnitIp) + ":5060", kUnitIp);
    run.holdMs = 300;
    PeerProcess caller = StartSipp(run, SippDir() + "/deadline.log");
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
    // A bare number without a registered talk account: no call is placed.
    SetInvite("1001");
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_INVITE), PRICTL_STATUS_OK);
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED, 2000ms));
    seen_.clear();
    // Well past the deadline; the command's answer proves a loop pass came after it.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE), PRICTL_STATUS_OK);
    for (int e : seen_)
        EXPECT_NE(e, SIP_CTRL_STATUS_TERMINATED) << "the waiting call was ended";
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK) << "no call left to answer";
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
    ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
    EXPECT_EQ(caller.Wait(5000ms), 0) << Slurp(SippDir() + "/deadline.log");
}

// A settings change while the registrar's port is dropped: the command is answered, and an
// incoming call is relayed, answered and ended while the registrations are still unanswered;
// once the port is open again both accounts register.
TEST_F(TelephonyThread, ARegistrarThatNeverAnswersHoldsUpNothing)
{
    Registrar reg(Accounts());
    ASSERT_TRUE(reg.Ready());
    Fill({});
    StartThread();
    ASSERT_TRUE(BothReach(PRICTL_SIP_REG_STATE_REGISTERED));
    const auto bcastIds = reg.CallIds(kBcast), talkIds = reg.CallIds(kTalk);
    ASSERT_EQ(bcastIds.size(), 1u);
    ASSERT_EQ(talkIds.size(), 1u);
    auto firewall = [](const char* op) {
        PeerProcess p({"iptables", op, "INPUT", "-p", "udp", "--dport", "5060", "-j", "DROP"});
        return p.Wait(5000ms);
    };
    ASSERT_EQ(firewall("-I"), 0);
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE), PRICTL_STATUS_OK);

    SippRun run("uac_call.xml", std::string(kUnitIp) + ":5060", kUnitIp);
    run.holdMs = 300;
    PeerProcess caller = StartSipp(run, SippDir() + "/unanswered_reg.log");
    EXPECT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
    EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK);
    EXPECT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
    EXPECT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED));
    EXPECT_EQ(caller.Wait(5000ms), 0) << Slurp(SippDir() + "/unanswered_reg.log");
    // All the while the registrar had answered nothing.
    while (auto r = NextReg(0ms))
        EXPECT_NE(r->state, PRICTL_SIP_REG_STATE_REGISTERED) << "flag " << r->flag;

    ASSERT_EQ(firewall("-D"), 0);
    EXPECT_TRUE(BothReach(PRICTL_SIP_REG_STATE_REGISTERED, 40000ms));
    // The accounts registered again under their own Call-IDs: a REGISTER under a new one would
    // race the old configuration's un-REGISTER of the same contact, and the registrar drops the
    // binding whenever the un-REGISTER comes last.
    EXPECT_EQ(reg.CallIds(kBcast), bcastIds);
    EXPECT_EQ(reg.CallIds(kTalk), talkIds);
}

// The stack's own time-outs come from the settings: ringing without an answer, a call
// longer than the talk limit, and a call without RTP.
TEST_F(TelephonyThread, RingTalkAndNoRtpTimeOutsEndTheCall)
{
    Settings s;
    s.accounts = 0;
    s.ring = 1;
    s.talk = 1;
    s.nortp = 2;
    Fill(s);
    StartThread();

    struct Case {
        const char* what;
        const char* scenario;
        bool answer;
        int holdMs;
    } cases[] = {
        {"ring time-out", "uac_busy.xml", false, 0},
        {"talk time-out", "uac_call.xml", true, 6000},
        {"no-RTP time-out", "uac_silent.xml", true, 8000},
    };
    gsip_shm_ptr->max_talk_time = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The talk limit is lifted for the no-RTP case so that only RTP silence ends it.
        gsip_shm_ptr->max_talk_time = std::strcmp(c.what, "no-RTP time-out") == 0 ? 0 : 1;
        SippRun run(c.scenario, std::string(kUnitIp) + ":5060", kUnitIp);
        run.holdMs = c.holdMs;
        PeerProcess caller = StartSipp(run, SippDir() + "/timeout.log");
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_INVITE));
        auto t0 = Clock::now();
        if (c.answer) {
            EXPECT_EQ(Command(SIP_CTRL_EVENT_NOTIFY_OK), PRICTL_STATUS_OK);
            ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_CONNECTED));
        }
        ASSERT_TRUE(WaitEvent(SIP_CTRL_STATUS_TERMINATED, 6000ms));
        EXPECT_LT(Clock::now() - t0,
                  std::chrono::milliseconds(c.holdMs > 0 ? c.holdMs - 1000 : 4000));
        caller.Stop();
    }
}

TEST_F(TelephonyThread, ExitFlagEndsTheThreadWhenTheCommandRingIsFull)
{
    Settings s;
    s.accounts = 0;
    Fill(s);
    StartThread();
    // Fill the ring with commands nobody collects: the thread takes at most one.
    for (int i = 0; i < 4; ++i)
        (void)write_command(SIP_CTRL_EVENT_NOTIFY_CANCEL);
    EXPECT_EQ(write_command(SIP_CTRL_EVENT_NOTIFY_EXIT), -1);
    SipAppRequestExit();
    SipWakeApp();
    // Ended, not merely asked: the join is bounded far beyond any loaded machine's delay.
    struct timespec deadline {
    };
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    ASSERT_EQ(pthread_timedjoin_np(thread_, nullptr, &deadline), 0);
    running_ = false;
}

} // namespace
