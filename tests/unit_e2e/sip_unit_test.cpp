// The whole unit with its SIP agent: device_manager starts every daemon of the start-up
// list, kamailio in the peer namespace holds the broadcast and talk accounts with digest
// authentication, sipp calls the unit through it, and the test watches what the peers and
// a listener would notice.
#include "testkit/unit_e2e.h"
#include "testkit/sip_peers/sip_peers.h"

#include "clients/sip_if/sip_if.h"
#include "common/eqpmng_if.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace harness;
using namespace sippeers;
using namespace e2e;

namespace
{

constexpr const char* kBcastPw = "Bc4st-pw-e2e";
constexpr const char* kTalkPw = "T4lk-pw-e2e";

// What the unit's process named `comm` maps, or "" when there is none.
std::string MapsOf(const std::string& comm)
{
    for (pid_t pid : UnitProcesses()) {
        std::string c = ReadFile("/proc/" + std::to_string(pid) + "/comm");
        if (c == comm + "\n")
            return ReadFile("/proc/" + std::to_string(pid) + "/maps");
    }
    return "";
}

// Files under a folder (recursively) that hold `needle`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& needle)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        struct stat st {
        };
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            for (auto& f : FilesHolding(path, needle))
                out.push_back(f);
        } else if (S_ISREG(st.st_mode) && st.st_size < (1 << 22) &&
                   ReadFile(path).find(needle) != std::string::npos) {
            out.push_back(path);
        }
    }
    closedir(d);
    return out;
}

// Page() sends audiotestsrc's own tone to either.
const Chan kLow{3, "239.0.1.33", 5108, 440.0};  // ranks below SIP
const Chan kHigh{5, "239.0.1.55", 5310, 440.0}; // ranks above SIP

// The player's rule that keeps the channel silent is in place.
bool Dropped(const Chan& c)
{
    return DropRules(c) > 0;
}

// A live PCMU tone from the peer to one channel.
std::unique_ptr<PeerProcess> Page(const Chan& c)
{
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{"gst-launch-1.0",
                                 "-q",
                                 "audiotestsrc",
                                 "is-live=true",
                                 "!",
                                 "audioconvert",
                                 "!",
                                 "audioresample",
                                 "!",
                                 "audio/x-raw,rate=8000,channels=1",
                                 "!",
                                 "mulawenc",
                                 "!",
                                 "rtppcmupay",
                                 "!",
                                 "udpsink",
                                 "host=" + c.ip,
                                 "port=" + std::to_string(c.port),
                                 "multicast-iface=eth1-peer",
                                 "auto-multicast=true",
                                 "ttl-mc=4"});
}

class SipUnit : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
        (void)system("rm -rf /tmp/qel_audio /tmp/qel_sip");
        unlink(kSystemInfo.c_str());
        WriteScreen("SIP", std::string("{\n    \"act\": 1,\n    \"serip\": \"") + kPeerIp +
                               "\",\n    \"serport\": 5060,\n    \"userid\": \"2002\",\n"
                               "    \"callpass\": \"" +
                               kTalkPw +
                               "\",\n    \"displayname\": \"Unit\",\n"
                               "    \"register_expiry\": 60,\n    \"ringtime\": 20\n}\n");
    }
    void TearDown() override
    {
        if (manager_ && !manager_->WaitExit(0ms)) {
            (void)Post(EQPMNG_QUE_NAME, MakeMsg(EQPMNG_KIND_EXIT));
            (void)manager_->WaitExit(5000ms);
        }
        manager_.reset();
        for (pid_t pid : UnitProcesses())
            kill(pid, SIGKILL);
        (void)system("iptables -F INPUT; rm -rf /run/qel_mcast");
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            WriteFile(it->first, it->second);
        unlink(kSystemInfo.c_str());
        ResetUnitState();
    }
    void WriteScreen(const std::string& screen, const std::string& json)
    {
        std::string path = "/mnt/data/config/Config_" + screen + ".json";
        saved_.emplace_back(path, ReadFile(path));
        WriteFile(path, json);
    }
    void StartUnit()
    {
        manager_ = std::make_unique<Daemon>(
            Daemon::Options{kManager, {}, kApp, {{"EQPMNG_HANDSHAKE_TIMEOUT", "20"}}});
        ASSERT_TRUE(manager_->WaitLine("equipment manage start", 30000ms)) << Output();
    }
    std::string Output() const
    {
        std::string all;
        for (auto& l : manager_->Lines())
            all += l + "\n";
        return all;
    }

    std::vector<std::pair<std::string, std::string>> saved_;
    std::unique_ptr<Daemon> manager_;
};

TEST_F(SipUnit, RegistersAnswersABroadcastCallAndKeepsThePasswordsPrivate)
{
    Registrar reg({{"2001", kBcastPw}, {"2002", kTalkPw}, {"3001", "peer-pw"}});
    ASSERT_TRUE(reg.Ready());
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_TRUE(WaitFor([&] { return reg.Bindings("2002") == 1; }, 10000ms))
        << "the talk account never registered";
    // The agent's start-up announcement must not overwrite a registration the thread already
    // reported: the status shows the talk account registered (seventh column, 3) and keeps it.
    auto talkState = [] {
        std::vector<std::string> f(1);
        for (char c : ReadFile(kSystemInfo))
            if (c == ',')
                f.emplace_back();
            else
                f.back().push_back(c);
        return f.size() == 15 ? f[6] : std::string();
    };
    EXPECT_TRUE(WaitFor([&] { return talkState() == "3"; }, 5000ms)) << ReadFile(kSystemInfo);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(talkState(), "3") << ReadFile(kSystemInfo);
    // The broadcast account comes from the server-information command of the web bridge.
    ASSERT_EQ(SipPriCtlSendServerInfo("192.168.10.1:5060", "2001", kBcastPw), 0);
    ASSERT_TRUE(WaitFor([&] { return reg.Bindings("2001") == 1; }, 10000ms))
        << "the broadcast account never registered";
    EXPECT_TRUE(manager_->WaitLine("@@@@@@Broadcast registration okay", 3000ms));
    EXPECT_TRUE(manager_->WaitLine("@@@@@@Sip call registration okay", 3000ms));

    // A caller reaches the broadcast account through the registrar: answered, the caller's
    // tone is in the call output, the caller's BYE ends it.
    SippRun run("uac_call.xml", std::string(kPeerIp) + ":5060", "2001");
    run.holdMs = 1500;
    PeerProcess caller = StartSipp(run, SippDir() + "/e2e_call.log");
    EXPECT_EQ(caller.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_call.log");
    EXPECT_GT(WavLevel(ReadFile("/tmp/qel_audio/sip-call.wav")), 300)
        << "no caller audio in the output";
    EXPECT_TRUE(manager_->WaitLine("MUTE MICROPHONE FOR BROADCAST", 1000ms));
    EXPECT_EQ(reg.AllBindings(), 2);

    // SIP settings changes (as the web bridge posts them) re-register both accounts: the
    // broadcast account of the server-information command survives them, and the registrar
    // keeps exactly one binding of each, however many changes come.
    auto count = [&](const std::string& text) {
        int n = 0;
        for (auto& l : manager_->Lines())
            n += l.find(text) != std::string::npos;
        return n;
    };
    for (int i = 0; i < 10; ++i) {
        int before = count("Call account sip:2002@");
        ASSERT_EQ(Post(SIP_QUE_NAME, MakeMsg(SIP_MSG_KIND_PRICTL, SIP_MSG_TYPE_CONFIG_CHANGE)), 0);
        ASSERT_TRUE(WaitFor([&] { return count("Call account sip:2002@") > before; }, 5000ms))
            << "change " << i;
    }
    EXPECT_TRUE(
        WaitFor([&] { return reg.Bindings("2001") == 1 && reg.Bindings("2002") == 1; }, 5000ms));
    EXPECT_EQ(reg.AllBindings(), 2);

    // Disabling ends the telephony thread; enabling starts a new one on the same SIP port
    // only after the old one let go of it, and the accounts register again.
    int ends = count("<sip_app_if_thread>END"), okays = count("@@@@@@Sip call registration okay");
    ASSERT_EQ(Post(SIP_QUE_NAME, MakeMsg(SIP_MSG_KIND_DISABLE)), 0);
    ASSERT_TRUE(WaitFor([&] { return count("<sip_app_if_thread>END") > ends; }, 5000ms));
    // Switched off, the unit leaves the registrar nothing to send calls to.
    EXPECT_TRUE(WaitFor([&] { return reg.AllBindings() == 0; }, 5000ms)) << reg.AllBindings();
    // and gives the stack's memory back: the same process starts again in place without it,
    // keeping its inbox and the broadcast account of the command (registered again below).
    const pid_t agent = PidOf("sip_agent");
    ASSERT_TRUE(WaitFor(
        [&] { return count("started again in place without the telephony stack") == 1; }, 10000ms));
    EXPECT_EQ(PidOf("sip_agent"), agent);
    const std::string off = MapsOf("sip_agent");
    EXPECT_NE(off, "");
    EXPECT_EQ(off.find("/liblinphone.so"), std::string::npos);
    EXPECT_EQ(off.find("/sip_telephony.so"), std::string::npos);
    ASSERT_EQ(Post(SIP_QUE_NAME, MakeMsg(SIP_MSG_KIND_ENABLE)), 0);
    EXPECT_TRUE(WaitFor([&] { return count("@@@@@@Sip call registration okay") > okays; }, 5000ms));
    EXPECT_TRUE(WaitFor([&] { return reg.AllBindings() == 2; }, 5000ms)) << reg.AllBindings();

    // A direct call to the unit's own address is answered too.
    SippRun direct("uac_call.xml", std::string(kUnitIp) + ":5060", kUnitIp);
    direct.holdMs = 300;
    PeerProcess p2p = StartSipp(direct, SippDir() + "/e2e_direct.log");
    EXPECT_EQ(p2p.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_direct.log");

    // The stack came through the agent's module, which served the thread of the re-enable
    // too, and brought none of its media plugins (a video display with a GUI toolkit).
    const std::string maps = MapsOf("sip_agent");
    EXPECT_NE(maps.find("/sip_telephony.so"), std::string::npos);
    EXPECT_NE(maps.find("/liblinphone.so"), std::string::npos);
    EXPECT_EQ(maps.find("/mediastreamer/plugins/"), std::string::npos);

    // No password anywhere a log, another program or another user could read it.
    std::string out = Output();
    for (const char* pw : {kBcastPw, kTalkPw}) {
        SCOPED_TRACE(pw);
        EXPECT_EQ(out.find(pw), std::string::npos) << "password in the daemons' output";
        EXPECT_EQ(ReadFile(kSystemInfo).find(pw), std::string::npos);
        EXPECT_EQ(ReadFile("/etc/qel/sip/linphonerc").find(pw), std::string::npos);
        EXPECT_EQ(FilesHolding("/tmp/qel_sip", pw), std::vector<std::string>{});
        EXPECT_EQ(FilesHolding(kApp, pw), std::vector<std::string>{});
    }
    struct stat st {
    };
    ASSERT_EQ(stat("/dev/shm/shm_sip_ctrl", &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the segment with the passwords is open to others";
    ASSERT_EQ(stat("/tmp/qel_sip", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A refused password reaches the arbiter, and from it the event daemon's playing state, as a
// failed registration of the talk account.
TEST_F(SipUnit, WrongPasswordShowsAsRegistrationFailed)
{
    Registrar reg({{"2001", kBcastPw}, {"2002", "another-password"}, {"3001", ""}});
    ASSERT_TRUE(reg.Ready());
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    EXPECT_TRUE(manager_->WaitLine("sipCallingState = 4", 10000ms));
    EXPECT_EQ(reg.Bindings("2002"), 0);
}

// Arbitration of incoming calls against multicast pages, with the real player and sniffers:
// a call outranks the lower page, which stops and resumes after the call; a higher page
// makes the unit refuse the call with 486.
TEST_F(SipUnit, IncomingCallsAreJudgedAgainstPlayingPages)
{
    Registrar reg({{"2001", kBcastPw}, {"2002", kTalkPw}, {"3001", "peer-pw"}});
    ASSERT_TRUE(reg.Ready());
    std::string mul = "{\n    \"mul_act\": 1,\n    \"mul_beepsel\": \"Beep1\"";
    for (int n = 1; n <= 10; ++n) {
        const Chan* c = n == kLow.no ? &kLow : n == kHigh.no ? &kHigh : nullptr;
        std::string ip = c ? c->ip : "239.0.1." + std::to_string(n);
        int port = c ? c->port : 5004 + 2 * (n - 1);
        mul += ",\n    \"mul_en" + std::to_string(n) + "\": " + (c ? "1" : "0") +
               ",\n    \"mul_ip" + std::to_string(n) + "\": \"" + ip + "\",\n    \"mul_port" +
               std::to_string(n) + "\": " + std::to_string(port) + ",\n    \"mul_cod" +
               std::to_string(n) + "\": 0,\n    \"mul_beep" + std::to_string(n) + "\": 0";
    }
    WriteScreen("Multicast", mul + "\n}\n");
    // Slot 1 is SIP, slots 3..12 channels 1..10; the lower number wins.
    WriteScreen("Priority",
                "{\n    \"pri_type1\": 20,\n    \"pri_type5\": 30,\n    \"pri_type7\": 10\n}\n");
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_TRUE(WaitFor([&] { return reg.Bindings("2002") == 1; }, 10000ms));
    ASSERT_TRUE(WaitFor([] { return Dropped(kLow) && Dropped(kHigh); }, 10000ms))
        << Shell("iptables -S INPUT");

    // The lower page plays; the call stops it and is answered; its end lets the page resume.
    auto low = Page(kLow);
    ASSERT_TRUE(WaitFor([] { return !Dropped(kLow); }, 6000ms)) << "the page never played";
    SippRun run("uac_call.xml", std::string(kPeerIp) + ":5060", "2002");
    run.holdMs = 2000;
    PeerProcess caller = StartSipp(run, SippDir() + "/e2e_pre.log");
    EXPECT_TRUE(WaitFor([] { return Dropped(kLow); }, 5000ms)) << "the page kept playing";
    EXPECT_EQ(caller.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_pre.log");
    EXPECT_TRUE(WaitFor([] { return !Dropped(kLow); }, 5000ms)) << "the page did not resume";
    low->Stop();
    ASSERT_TRUE(WaitFor([] { return Dropped(kLow); }, 6000ms));

    // The higher page plays: the caller hears 486 and the page goes on.
    auto high = Page(kHigh);
    ASSERT_TRUE(WaitFor([] { return !Dropped(kHigh); }, 6000ms)) << "the page never played";
    PeerProcess refused = StartSipp(SippRun("uac_busy.xml", std::string(kPeerIp) + ":5060", "2002"),
                                    SippDir() + "/e2e_busy.log");
    EXPECT_EQ(refused.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_busy.log");
    EXPECT_FALSE(Dropped(kHigh));
    high->Stop();
}

// A caller that is neither the SIP server nor listed hears 403 and the page plays on; once
// the SIP screen lists it, its direct call is answered and outranks the page.
TEST_F(SipUnit, UnknownCallersAreRefusedAndThePageGoesOn)
{
    std::string mul = "{\n    \"mul_act\": 1,\n    \"mul_en3\": 1,\n    \"mul_ip3\": \"" + kLow.ip +
                      "\",\n    \"mul_port3\": " + std::to_string(kLow.port) +
                      ",\n    \"mul_cod3\": 0\n}\n";
    WriteScreen("Multicast", mul);
    WriteScreen("Priority", "{\n    \"pri_type1\": 20,\n    \"pri_type5\": 30\n}\n");
    // The server is another host; no direct caller is listed (the factory list).
    auto sip = [](const char* extra) {
        return std::string("{\n    \"act\": 1,\n    \"serip\": \"192.168.10.99\",\n"
                           "    \"serport\": 5060") +
               extra + "\n}\n";
    };
    WriteScreen("SIP", sip(""));
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_TRUE(WaitFor([] { return Dropped(kLow); }, 10000ms)) << Shell("iptables -S INPUT");
    auto low = Page(kLow);
    ASSERT_TRUE(WaitFor([] { return !Dropped(kLow); }, 6000ms)) << "the page never played";

    SippRun refused("uac_forbidden.xml", std::string(kUnitIp) + ":5060", kUnitIp);
    refused.keys["via"] = kPeerIp;
    PeerProcess stranger = StartSipp(refused, SippDir() + "/e2e_forbidden.log");
    EXPECT_EQ(stranger.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_forbidden.log");
    EXPECT_TRUE(manager_->WaitLine("refused with 403", 3000ms));
    EXPECT_FALSE(Dropped(kLow)) << "a refused call stopped the page";
    EXPECT_FALSE(manager_->HasLine("PRICTL_SIP_STAT_INVITE"))
        << "the refused call reached the arbiter";

    // Listed: the same caller is answered and its call outranks the page.
    WriteFile("/mnt/data/config/Config_SIP.json", sip(",\n    \"callers\": \"192.168.10.1\""));
    ASSERT_EQ(system((kApp + "/web_sip_cmd CONFIG_CHANGE >/dev/null").c_str()), 0);
    ASSERT_TRUE(manager_->WaitLine("1 direct caller entries", 5000ms));
    SippRun run("uac_call.xml", std::string(kUnitIp) + ":5060", kUnitIp);
    run.holdMs = 1000;
    PeerProcess caller = StartSipp(run, SippDir() + "/e2e_listed.log");
    EXPECT_TRUE(WaitFor([] { return Dropped(kLow); }, 5000ms)) << "the call did not play";
    EXPECT_EQ(caller.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_listed.log");
    EXPECT_TRUE(WaitFor([] { return !Dropped(kLow); }, 5000ms)) << "the page did not resume";
    low->Stop();
}

// A pattern started by a contact input calls the peer through the registrar; the peer
// answers and later hangs up, and the unit is idle again.
TEST_F(SipUnit, ContactInputPatternCallsThePeerThroughTheRegistrar)
{
    Registrar reg({{"2001", kBcastPw}, {"2002", kTalkPw}, {"3001", ""}});
    ASSERT_TRUE(reg.Ready());
    // Contact input 1, edge-triggered, starts pattern 7, which calls 3001.
    WriteScreen("GPIO", "{\n    \"gpi_inact1\": 1,\n    \"gpi_insig1\": 2\n}\n");
    WriteScreen("Event", "{\n    \"eve_ctlin\": 7\n}\n");
    WriteScreen("Pattern", "{\n    \"pat_patname7\": \"call\",\n    \"pat_patoptype7\": 2,\n"
                           "    \"pat_1st_callpri7\": \"3001\"\n}\n");
    (void)Shell("cd " + kApp + " && ./board remove");
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_TRUE(WaitFor([&] { return reg.Bindings("2002") == 1; }, 10000ms));

    SippRun callee("uas_hangup.xml");
    callee.keys = {{"unit", std::string("sip:2002@") + kUnitIp + ":5060"}};
    callee.port = 5082;
    callee.holdMs = 1000;
    PeerProcess phone = StartSipp(callee, SippDir() + "/e2e_uas.log");
    SippRun registration("register.xml", std::string(kPeerIp) + ":5060");
    registration.keys = {
        {"user", "3001"}, {"pass", "peer-pw"}, {"contact", "sip:3001@192.168.10.1:5082"}};
    registration.port = 5083;
    PeerProcess registering = StartSipp(registration, SippDir() + "/e2e_reg.log");
    ASSERT_EQ(registering.Wait(5000ms), 0) << Slurp(SippDir() + "/e2e_reg.log");
    ASSERT_EQ(reg.Bindings("3001"), 1);
    (void)Shell("cd " + kApp + " && ./board set CNT_IN_0 1");
    EXPECT_EQ(phone.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_uas.log");
    EXPECT_TRUE(manager_->WaitLine("CallConnected", 1000ms));
    EXPECT_TRUE(manager_->WaitLine("CallEnd msg", 3000ms));
    // The arbiter hears the end of the call.
    EXPECT_TRUE(manager_->WaitLine("SIP TERMINATE status", 3000ms));
    (void)Shell("cd " + kApp + " && ./board set CNT_IN_0 0");
    (void)Shell("cd " + kApp + " && ./board remove");
}

} // namespace

namespace
{

// Multicast screen with only `chans` enabled (the others at their factory groups, disabled).
std::string MulticastScreen(std::initializer_list<const Chan*> chans)
{
    std::string mul = "{\n    \"mul_act\": 1,\n    \"mul_beepsel\": \"Beep1\"";
    for (int n = 1; n <= 10; ++n) {
        const Chan* c = nullptr;
        for (const Chan* x : chans)
            if (x->no == n)
                c = x;
        std::string ip = c ? c->ip : "239.0.1." + std::to_string(n);
        int port = c ? c->port : 5004 + 2 * (n - 1);
        mul += ",\n    \"mul_en" + std::to_string(n) + "\": " + (c ? "1" : "0") +
               ",\n    \"mul_ip" + std::to_string(n) + "\": \"" + ip + "\",\n    \"mul_port" +
               std::to_string(n) + "\": " + std::to_string(port) + ",\n    \"mul_cod" +
               std::to_string(n) + "\": 0,\n    \"mul_beep" + std::to_string(n) + "\": 0";
    }
    return mul + "\n}\n";
}

// With the SIP function switched off, a contact input's calling pattern is refused by the
// agent; the pattern does not hold the unit, and a lower page plays.
TEST_F(SipUnit, ACallingPatternTheAgentRefusesLeavesTheUnitFree)
{
    WriteScreen("Multicast", MulticastScreen({&kLow}));
    WriteScreen("Priority", "{\n    \"pri_type1\": 20,\n    \"pri_type5\": 30\n}\n");
    WriteScreen("GPIO", "{\n    \"gpi_inact1\": 1,\n    \"gpi_insig1\": 2\n}\n");
    WriteScreen("Event", "{\n    \"eve_ctlin\": 7\n}\n");
    WriteScreen("Pattern", "{\n    \"pat_patname7\": \"call\",\n    \"pat_patoptype7\": 2,\n"
                           "    \"pat_1st_callpri7\": \"3001\"\n}\n");
    (void)Shell("cd " + kApp + " && ./board remove");
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_TRUE(WaitFor([] { return Dropped(kLow); }, 10000ms)) << Shell("iptables -S INPUT");
    ASSERT_TRUE(manager_->WaitLine("SIP_APP_IF Init OK!", 10000ms));
    ASSERT_EQ(Post(SIP_QUE_NAME, MakeMsg(SIP_MSG_KIND_DISABLE)), 0);
    ASSERT_TRUE(manager_->WaitLine("<sip_app_if_thread>END", 10000ms));

    (void)Shell("cd " + kApp + " && ./board set CNT_IN_0 1");
    EXPECT_TRUE(manager_->WaitLine("calling pattern 7 ended", 5000ms));
    auto low = Page(kLow);
    EXPECT_TRUE(WaitFor([] { return !Dropped(kLow); }, 6000ms)) << "the page waited for the call";
    low->Stop();
    (void)Shell("cd " + kApp + " && ./board set CNT_IN_0 0");
    (void)Shell("cd " + kApp + " && ./board remove");
}

} // namespace

namespace
{

// The SIP screen saved through the web console's own form, with the registrar on port 5070:
// both accounts register there, and a calling pattern's INVITE goes out as the talk account.
TEST_F(SipUnit, AConsoleSaveKeepsTheServersPortForBothAccountsAndCalls)
{
    Registrar reg({{"2001", kBcastPw}, {"2002", kTalkPw}, {"3001", ""}}, 5070);
    ASSERT_TRUE(reg.Ready());
    WriteScreen("GPIO", "{\n    \"gpi_inact1\": 1,\n    \"gpi_insig1\": 2\n}\n");
    WriteScreen("Event", "{\n    \"eve_ctlin\": 7\n}\n");
    WriteScreen("Pattern", "{\n    \"pat_patname7\": \"call\",\n    \"pat_patoptype7\": 2,\n"
                           "    \"pat_1st_callpri7\": \"3001\"\n}\n");
    (void)Shell("cd " + kApp + " && ./board remove");
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_TRUE(manager_->WaitLine("SIP_APP_IF Init OK!", 10000ms));

    std::string notices =
        Shell(std::string("python3 ") + QEL_CONSOLE_FORM + " https://" + kUnitIp +
              " SIP Adm1n-pw-e2e serport=5070 no=2001 pass=" + kBcastPw + " 2>&1");
    ASSERT_NE(notices.find("SERVERINFO"), std::string::npos) << notices;
    EXPECT_EQ(notices.find(kBcastPw), std::string::npos) << "the password in the notices";
    EXPECT_TRUE(
        WaitFor([&] { return reg.Bindings("2001") == 1 && reg.Bindings("2002") == 1; }, 15000ms))
        << "broadcast " << reg.Bindings("2001") << ", talk " << reg.Bindings("2002");

    SippRun callee("uas_hangup.xml");
    callee.keys = {{"unit", std::string("sip:2002@") + kUnitIp + ":5060"}};
    callee.port = 5082;
    callee.holdMs = 500;
    std::string trace = SippDir() + "/e2e_port_msgs.log";
    unlink(trace.c_str());
    callee.extra = {"-trace_msg", "-message_file", trace};
    PeerProcess phone = StartSipp(callee, SippDir() + "/e2e_port_uas.log");
    SippRun registration("register.xml", std::string(kPeerIp) + ":5070");
    registration.keys = {
        {"user", "3001"}, {"pass", "peer-pw"}, {"contact", "sip:3001@192.168.10.1:5082"}};
    registration.port = 5083;
    PeerProcess registering = StartSipp(registration, SippDir() + "/e2e_port_reg.log");
    ASSERT_EQ(registering.Wait(5000ms), 0) << Slurp(SippDir() + "/e2e_port_reg.log");
    (void)Shell("cd " + kApp + " && ./board set CNT_IN_0 1");
    EXPECT_EQ(phone.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_port_uas.log");
    std::string msgs = Slurp(trace);
    std::size_t invite = msgs.find("INVITE sip:3001@");
    ASSERT_NE(invite, std::string::npos) << msgs;
    std::size_t from = msgs.find("\nFrom:", invite);
    ASSERT_NE(from, std::string::npos) << msgs;
    std::string fromLine = msgs.substr(from + 1, msgs.find('\n', from + 1) - from - 1);
    EXPECT_NE(fromLine.find("<sip:2002@192.168.10.1"), std::string::npos) << fromLine;
    (void)Shell("cd " + kApp + " && ./board set CNT_IN_0 0");
    (void)Shell("cd " + kApp + " && ./board remove");
}

} // namespace

namespace
{

int CountLines(const Daemon& d, const std::string& text)
{
    int n = 0;
    for (auto& l : d.Lines())
        n += l.find(text) != std::string::npos;
    return n;
}

// The broadcast account set by the server-information command (as a console save sends it)
// is still registered after the SIP agent died and the unit was started again.
TEST_F(SipUnit, TheBroadcastAccountSurvivesARestartOfTheAgent)
{
    Registrar reg({{"2001", kBcastPw}, {"2002", kTalkPw}, {"3001", ""}});
    ASSERT_TRUE(reg.Ready());
    WriteScreen("SIP", std::string("{\n    \"act\": 1,\n    \"serip\": \"") + kPeerIp +
                           "\",\n    \"serport\": 5060,\n    \"no\": 2001,\n    \"pass\": \"" +
                           kBcastPw + "\",\n    \"userid\": \"2002\",\n    \"callpass\": \"" +
                           kTalkPw +
                           "\",\n    \"displayname\": \"Unit\",\n"
                           "    \"register_expiry\": 60,\n    \"ringtime\": 20\n}\n");
    saved_.emplace_back(kApp + "/SipSever.conf", ReadFile(kApp + "/SipSever.conf"));
    WriteFile(kApp + "/SipSever.conf", "sip_serip=\nsip_no=\nsip_g711uon=ON\nsip_g711aon=ON\n"
                                       "sip_g722on=ON\nsip_1644kon=OFF\n");
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_FALSE(manager_->HasLine("restored"));
    ASSERT_TRUE(manager_->WaitLine("SIP_APP_IF Init OK!", 10000ms));
    ASSERT_EQ(SipPriCtlSendServerInfo("192.168.10.1:5060", "2001", kBcastPw), 0);
    ASSERT_TRUE(manager_->WaitLine("@@@@@@Broadcast registration okay", 10000ms));

    int okays = CountLines(*manager_, "@@@@@@Broadcast registration okay");
    int talks = CountLines(*manager_, "@@@@@@Sip call registration okay");
    pid_t agent = -1;
    for (pid_t pid : UnitProcesses())
        if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "sip_agent\n")
            agent = pid;
    ASSERT_GT(agent, 1);
    ASSERT_EQ(kill(agent, SIGKILL), 0);
    ASSERT_TRUE(manager_->WaitLine("process ended", 10000ms));
    EXPECT_TRUE(manager_->WaitLine("broadcast account 2001 restored", 30000ms));
    EXPECT_TRUE(
        WaitFor([&] { return CountLines(*manager_, "@@@@@@Broadcast registration okay") > okays; },
                30000ms))
        << "the broadcast account did not register again";
    EXPECT_TRUE(
        WaitFor([&] { return CountLines(*manager_, "@@@@@@Sip call registration okay") > talks; },
                10000ms));
    EXPECT_EQ(Output().find(kBcastPw), std::string::npos) << "password in the daemons' output";
    EXPECT_EQ(ReadFile(kApp + "/SipSever.conf").find(kBcastPw), std::string::npos);
}

} // namespace

namespace
{

// Column 9 of the status file: what plays (1 a SIP call).
std::string WhatPlays()
{
    std::vector<std::string> f(1);
    for (char c : ReadFile(kSystemInfo))
        if (c == ',')
            f.emplace_back();
        else
            f.back().push_back(c);
    return f.size() == 15 ? f[8] : std::string();
}

// A call placed with the console's Call holds the unit as any call does: a lower page that
// starts during it waits and plays once the console hangs up; a higher page ends the call.
TEST_F(SipUnit, AConsoleCallHoldsTheUnitUntilItEndsOrAHigherPageComes)
{
    Registrar reg({{"2001", kBcastPw}, {"2002", kTalkPw}, {"3001", ""}});
    ASSERT_TRUE(reg.Ready());
    WriteScreen("Multicast", MulticastScreen({&kLow, &kHigh}));
    // Slot 1 is SIP, 5 channel 3 (below it), 7 channel 5 (above it).
    WriteScreen("Priority",
                "{\n    \"pri_type1\": 20,\n    \"pri_type5\": 30,\n    \"pri_type7\": 10\n}\n");
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_TRUE(WaitFor([&] { return reg.Bindings("2002") == 1; }, 10000ms));
    ASSERT_TRUE(WaitFor([] { return Dropped(kLow) && Dropped(kHigh); }, 10000ms))
        << Shell("iptables -S INPUT");
    SippRun registration("register.xml", std::string(kPeerIp) + ":5060");
    registration.keys = {
        {"user", "3001"}, {"pass", "peer-pw"}, {"contact", "sip:3001@192.168.10.1:5082"}};
    registration.port = 5083;
    PeerProcess registering = StartSipp(registration, SippDir() + "/e2e_ccall_reg.log");
    ASSERT_EQ(registering.Wait(5000ms), 0) << Slurp(SippDir() + "/e2e_ccall_reg.log");

    const std::string console = std::string("python3 ") + QEL_CONSOLE_FORM + " https://" + kUnitIp +
                                " /operation Adm1n-pw-e2e action=";
    auto consoleCall = [&] {
        std::string notices = Shell(console + "call target=3001 2>&1");
        EXPECT_NE(notices.find("web_sip_cmd CALL 3001: sent"), std::string::npos) << notices;
    };
    // The phone answers and stays in the call until the unit hangs up.
    SippRun callee("uas_answer.xml");
    callee.port = 5082;
    callee.holdMs = 200;

    // The console calls the phone; a lower page that starts during the call waits.
    int connected = CountLines(*manager_, "CallConnected");
    {
        PeerProcess phone = StartSipp(callee, SippDir() + "/e2e_ccall_uas1.log");
        consoleCall();
        ASSERT_TRUE(
            WaitFor([&] { return CountLines(*manager_, "CallConnected") > connected; }, 15000ms))
            << Slurp(SippDir() + "/e2e_ccall_uas1.log");
        EXPECT_TRUE(WaitFor([] { return WhatPlays() == "1"; }, 3000ms)) << WhatPlays();
        int waits = CountLines(*manager_, "RTP：PRITBL_STS_WAIT");
        auto low = Page(kLow);
        ASSERT_TRUE(
            WaitFor([&] { return CountLines(*manager_, "RTP：PRITBL_STS_WAIT") > waits; }, 8000ms))
            << "the page's start was never judged";
        EXPECT_TRUE(Dropped(kLow)) << "the page plays over the call";
        EXPECT_EQ(WhatPlays(), "1");
        // The console hangs up: the phone hears BYE and the page plays.
        std::string notices = Shell(console + "hangup 2>&1");
        EXPECT_NE(notices.find("web_sip_cmd CANCEL: sent"), std::string::npos) << notices;
        EXPECT_EQ(phone.Wait(15000ms), 0) << Slurp(SippDir() + "/e2e_ccall_uas1.log");
        EXPECT_TRUE(WaitFor([] { return !Dropped(kLow); }, 5000ms)) << "the page did not play";
        low->Stop();
        ASSERT_TRUE(WaitFor([] { return Dropped(kLow); }, 6000ms));
    }

    // Called again, the phone is hung up on by a higher page, which plays.
    connected = CountLines(*manager_, "CallConnected");
    PeerProcess phone = StartSipp(callee, SippDir() + "/e2e_ccall_uas2.log");
    consoleCall();
    ASSERT_TRUE(
        WaitFor([&] { return CountLines(*manager_, "CallConnected") > connected; }, 15000ms))
        << Slurp(SippDir() + "/e2e_ccall_uas2.log");
    auto high = Page(kHigh);
    EXPECT_EQ(phone.Wait(15000ms), 0) << "the call was not ended\n"
                                      << Slurp(SippDir() + "/e2e_ccall_uas2.log");
    EXPECT_TRUE(WaitFor([] { return !Dropped(kHigh); }, 6000ms)) << "the page never played";
    high->Stop();
}

} // namespace
