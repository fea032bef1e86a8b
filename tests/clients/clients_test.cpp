// The client units against real inboxes: what each function posts, what it refuses and what it
// prints. Expected payloads are built byte by byte, independently of the record definitions.
#include "clients/Process_if/Process_if.h"
#include "clients/mon_if/mon_if.h"
#include "clients/onvif_if/onvif_if.h"
#include "clients/pri_if/pri_if.h"
#include "clients/rcv_if/rcv_if.h"
#include "clients/sip_if/sip_if.h"
#include "common/eqpmng_cmn.h"
#include "testkit/harness.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace harness;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace
{

// nvtd creates its inbox with its own attributes; any that hold an envelope will do here.
constexpr cmn_inbox_attr_s kOnvifAttr{ONVIF_QUE_NAME, 10, 256};

const unsigned char kAddr[4] = {239, 0, 0, 1};
const unsigned char kBroadcast[4] = {255, 255, 255, 255};

// Payload bytes in host order, as the receivers read them.
class Wire
{
  public:
    Wire& I32(std::int32_t v) { return Raw(&v, sizeof v); }
    Wire& U32(std::uint32_t v) { return Raw(&v, sizeof v); }
    Wire& U16(std::uint16_t v) { return Raw(&v, sizeof v); }
    Wire& Oct(const unsigned char (&a)[4]) { return Raw(a, 4); }
    Wire& Text(const std::string& s, std::size_t field)
    {
        Raw(s.data(), s.size());
        return Zero(field - s.size());
    }
    Wire& Zero(std::size_t n)
    {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    std::vector<std::uint8_t> bytes;

  private:
    Wire& Raw(const void* p, std::size_t n)
    {
        auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
};

std::string Chars(std::size_t n, char c = 'a')
{
    return std::string(n, c);
}

struct Posted {
    std::uint32_t kind;
    std::uint16_t proc;
    std::uint16_t sndType;
    std::uint16_t msgType;
    std::vector<std::uint8_t> payload{};
    std::uint16_t datSize = 0;
};

struct Case {
    std::string name;
    std::function<int()> send;
    Posted want;
    std::string out{};                 // exact standard output, unless outHas is given
    std::vector<std::string> outHas{}; // pieces the output must contain
};

struct Refusal {
    std::string name;
    std::function<int()> send;
    std::string out{};
};

struct InboxTable {
    const char* label;
    cmn_inbox_attr_s attr;
    const char* sender;
    std::vector<Case> (*cases)();
    std::vector<Refusal> (*refusals)();
};

// ---- The arbiter's inbox ----

std::vector<std::uint8_t> ReceptionBytes(int no, int pri, int port, int vol, int pt, int delay)
{
    return Wire().I32(no).I32(pri).Oct(kAddr).I32(port).I32(vol).I32(pt).I32(delay).bytes;
}

std::vector<std::uint8_t> SendStartBytes(int port, int pt, const std::string& path)
{
    return Wire().Oct(kAddr).I32(port).I32(pt).Text(path, 108).bytes;
}

std::vector<std::uint8_t> PlayBytes(unsigned bt, unsigned pat, unsigned sch, int lt, int ls,
                                    int gain)
{
    return Wire().U32(bt).U32(pat).U32(sch).I32(lt).I32(ls).I32(gain).bytes;
}

std::vector<Case> ArbiterCases()
{
    const std::string p107 = Chars(107, 'p');
    std::vector<Case> v = {
        {"reception start",
         [] { return PriCtlRTPReception(0, 3, 5, kAddr, 5004, 20, 11, 40); },
         {0x02000005, 3, 0, 1, ReceptionBytes(3, 5, 5004, 20, 11, 40)}},
        {"reception end",
         [] { return PriCtlRTPReception(1, 10, 12, kAddr, 5022, 0, 0, 0); },
         {0x02000005, 3, 0, 2, ReceptionBytes(10, 12, 5022, 0, 0, 0)}},
        {"parameter change",
         [] { return PriCtlRTPChgParameter(4, 6, kAddr, 5006, -1, 96, 2); },
         {0x02000006, 0, 0, 0, ReceptionBytes(4, 6, 5006, -1, 96, 2)}},
        {"onvif start",
         [] { return PriCtlONVIFReception(0, PRICTL_ONVIF_FLAG_BCKCHNL); },
         {0x10000008, 7, 0, 1, Wire().I32(1).bytes}},
        {"onvif end",
         [] { return PriCtlONVIFReception(1, PRICTL_ONVIF_FLAG_OBSRV); },
         {0x10000008, 7, 0, 2, Wire().I32(0).bytes}},
        {"rtp send start",
         [] { return PriCtlRTPSend(0, kAddr, 5004, 11, "/mnt/a.wav"); },
         {0x0F000011, 0, 0, 1, SendStartBytes(5004, 11, "/mnt/a.wav")}},
        {"rtp send stop, 107-character path",
         [p107] { return PriCtlRTPSend(1, kAddr, 5004, 11, p107.c_str()); },
         {0x0F000011, 0, 0, 2, SendStartBytes(5004, 11, p107)}},
        {"rtsp send start",
         [] { return PriCtlRTSPSend(0, kAddr, 554, 96, "live"); },
         {0x0F000017, 5, 0, 1, SendStartBytes(554, 96, "live")}},
        {"rtsp send stop, 107-character path",
         [p107] { return PriCtlRTSPSend(1, kAddr, 554, 96, p107.c_str()); },
         {0x0F000017, 5, 0, 2, SendStartBytes(554, 96, p107)}},
        {"play reply ok", [] { return PriCtlPlayReply(PRICTL_STATUS_OK); }, {0x04020012, 4, 2, 1}},
        {"play reply ng", [] { return PriCtlPlayReply(PRICTL_STATUS_NG); }, {0x04020012, 4, 2, 2}},
        {"send reply ok", [] { return PriCtlSendReply(0); }, {0x04020013, 4, 2, 1}},
        {"send reply ng", [] { return PriCtlSendReply(1); }, {0x04020013, 4, 2, 2}},
        {"rtsp result ok", [] { return PriCtlRTSPSendResult(0); }, {0x05000014, 5, 0, 1}},
        {"rtsp result ng", [] { return PriCtlRTSPSendResult(1); }, {0x05000014, 5, 0, 2}},
        {"rtsp reply ok", [] { return PriCtlRTSPSendReply(0); }, {0x05020016, 5, 2, 1}},
        {"rtsp reply ng", [] { return PriCtlRTSPSendReply(1); }, {0x05020016, 5, 2, 2}},
        {"sip resp ok", [] { return SipCtlResp(0); }, {0x0802001B, 6, 2, 1}},
        {"sip resp ng", [] { return SipCtlResp(1); }, {0x0802001B, 6, 2, 2}},
        {"level on starts",
         [] { return PriCtlPlayControl(PRICTL_BROADCAST_TYPE_ALL, 7, 0, 1, 1, 1, 0); },
         {0x0D000002, 4, 0, 1, PlayBytes(1, 7, 0, 1, 1, 0)}},
        {"start pattern, not level-triggered",
         [] { return PriCtlStartPlayPattern(100, 2, -1, -1, -6); },
         {0x0D000002, 4, 0, 1, PlayBytes(0, 100, 2, -1, -1, -6)}},
        {"start pattern, level on",
         [] { return PriCtlStartPlayPattern(1, 0, 0, 1, 0); },
         {0x0D000002, 4, 0, 1, PlayBytes(0, 1, 0, 0, 1, 0)}},
        {"end pattern, level off",
         [] { return PriCtlEndPlayPattern(5, 0, 1, 0, 0); },
         {0x0D000002, 4, 0, 2, PlayBytes(0, 5, 0, 1, 0, 0)}},
        {"end pattern, not level-triggered",
         [] { return PriCtlEndPlayPattern(5, 0, -1, -1, 3); },
         {0x0D000002, 4, 0, 2, PlayBytes(0, 5, 0, -1, -1, 3)}},
        {"broadcast end",
         [] { return PriCtlBroadcastEnd(PRICTL_BROADCAST_TYPE_SIP); },
         {0x0D000002, 4, 0, 2, PlayBytes(2, 0, 0, -1, -1, 0)}},
        {"update setting",
         [] { return SendUpdateSettingToPrictl(12); },
         {0x0D000005, 13, 0, 0, Wire().U32(12).bytes}},
        {"bgm ended",
         [] { return PriCtlNotifyBgmStatus(0, 17, 3); },
         {0x0F000001, 4, 0, 0, Wire().U32(17).U32(3).bytes}},
        {"reg info talk",
         [] { return SipRegInfoNotify(1, "1001", PRICTL_SIP_REG_STATE_REGISTERED); },
         {0x06000001, 6, 0, 0, Wire().U32(1).Text("1001", 32).U32(3).bytes}},
        {"reg info, long account cut to 31",
         [] { return SipRegInfoNotify(0, Chars(40, 'b').c_str(), 4); },
         {0x06000001, 6, 0, 0, Wire().U32(0).Text(Chars(31, 'b'), 32).U32(4).bytes}},
        {"reg info blank, empty account",
         [] { return SipRegInfoNotify(0, "", 1); },
         {0x06000001, 6, 0, 0, Wire().U32(0).Text("", 32).U32(1).bytes}},
        {"connected account of 31",
         [] { return SipConnectInfomationNotify(Chars(31, 'c').c_str()); },
         {0x06000002, 6, 0, 0, Wire().Text(Chars(31, 'c'), 32).bytes}},
        {"connected account empty",
         [] { return SipConnectInfomationNotify(""); },
         {0x06000002, 6, 0, 0, Wire().Zero(32).bytes}},
        {"debug", [] { return PriCtlDebug(); }, {0xFF000000, 0, 0, 0}},
        {"exit", [] { return PriCtlRTPExit(); }, {0x00010004, 0, 0, 0}},
        {"console call",
         [] { return PriCtlSipCall("sip:3001@192.168.10.1"); },
         {0x1500001C, 0, 0, 0, Wire().Text("sip:3001@192.168.10.1", 150).bytes, 21}},
        {"console call of 149 characters",
         [] { return PriCtlSipCall(Chars(149, 't').c_str()); },
         {0x1500001C, 0, 0, 0, Wire().Text(Chars(149, 't'), 150).bytes, 149}},
    };
    for (int t = 0; t <= 8; ++t) {
        Case c{"sip state " + std::to_string(t),
               [t] { return SipStateNotify(t, t % 2); },
               {0x0800000A, 6, 0, static_cast<std::uint16_t>(t + 1), Wire().I32(t % 2).bytes}};
        if (t == PRICTL_SIP_STAT_INVITE)
            c.outHas = {"\n", "SipStateNotify"}; // two debugging lines, checked below
        v.push_back(c);
    }
    for (int t = 0; t <= 4; ++t)
        v.push_back({"sip ctl " + std::to_string(t),
                     [t] { return SipCtlStart(t, kAddr, 8, 1); },
                     {0x1500001A, 0, 0, static_cast<std::uint16_t>(t + 1),
                      Wire().Oct(kAddr).I32(8).I32(1).bytes}});
    return v;
}

std::vector<Refusal> ArbiterRefusals()
{
    const std::string p108 = Chars(108, 'p');
    std::vector<Refusal> v = {
        {"reception status 2", [] { return PriCtlRTPReception(2, 1, 3, kAddr, 5004, 0, 0, 0); }},
        {"reception status -1", [] { return PriCtlRTPReception(-1, 1, 3, kAddr, 5004, 0, 0, 0); }},
        {"reception without address",
         [] { return PriCtlRTPReception(0, 1, 3, nullptr, 5004, 0, 0, 0); }},
        {"parameter change without address",
         [] { return PriCtlRTPChgParameter(1, 3, nullptr, 5004, 0, 0, 0); }},
        {"onvif status 2", [] { return PriCtlONVIFReception(2, 0); }},
        {"rtp send status 2", [] { return PriCtlRTPSend(2, kAddr, 5004, 11, "x"); }},
        {"rtp send 108-character path",
         [p108] { return PriCtlRTPSend(0, kAddr, 5004, 11, p108.c_str()); },
         "優先制御<PriCtlRTPSend>：引数サイズ異常[108]\n"},
        {"rtp send without path", [] { return PriCtlRTPSend(0, kAddr, 5004, 11, nullptr); }},
        {"rtp send without address", [] { return PriCtlRTPSend(0, nullptr, 5004, 11, "x"); }},
        {"rtsp send status -1", [] { return PriCtlRTSPSend(-1, kAddr, 554, 96, "x"); }},
        {"rtsp send 300-character path",
         [] { return PriCtlRTSPSend(1, kAddr, 554, 96, Chars(300).c_str()); },
         "優先制御<PriCtlRTSPSend>：引数サイズ異常[300]\n"},
        {"sip state 9", [] { return SipStateNotify(9, 0); }},
        {"sip state -1", [] { return SipStateNotify(-1, 0); }},
        {"sip ctl 5", [] { return SipCtlStart(5, kAddr, 0, 0); }},
        {"sip ctl -1", [] { return SipCtlStart(-1, kAddr, 0, 0); }},
        {"sip ctl without address", [] { return SipCtlStart(0, nullptr, 0, 0); }},
        {"level on cannot end", [] { return PriCtlPlayControl(0, 1, 0, 0, 1, 2, 0); }},
        {"level off cannot start", [] { return PriCtlPlayControl(0, 1, 0, 0, 0, 1, 0); }},
        {"play type 0", [] { return PriCtlPlayControl(0, 1, 0, -1, -1, 0, 0); }},
        {"play type 3", [] { return PriCtlPlayControl(0, 1, 0, -1, -1, 3, 0); }},
        {"start pattern with level off", [] { return PriCtlStartPlayPattern(1, 0, 0, 0, 0); }},
        {"end pattern with level on", [] { return PriCtlEndPlayPattern(1, 0, 0, 1, 0); }},
        {"update setting screen 0", [] { return SendUpdateSettingToPrictl(0); }},
        {"bgm type -1", [] { return PriCtlNotifyBgmStatus(-1, 1, 0); }},
        {"bgm type beyond msg_type", [] { return PriCtlNotifyBgmStatus(65536, 1, 0); }},
        {"reg info state 0", [] { return SipRegInfoNotify(0, "1001", 0); }},
        {"reg info state 5", [] { return SipRegInfoNotify(0, "1001", 5); }},
        {"reg info flag 2", [] { return SipRegInfoNotify(2, "1001", 3); }},
        {"reg info without account", [] { return SipRegInfoNotify(0, nullptr, 3); }},
        {"connected account of 32",
         [] { return SipConnectInfomationNotify(Chars(32, 'c').c_str()); }},
        {"connected account null", [] { return SipConnectInfomationNotify(nullptr); }},
        {"console call without target", [] { return PriCtlSipCall(nullptr); }},
        {"console call of nothing", [] { return PriCtlSipCall(""); }},
        {"console call of 150 characters", [] { return PriCtlSipCall(Chars(150, 't').c_str()); }},
    };
    int (*replies[])(int) noexcept = {PriCtlPlayReply, PriCtlSendReply, PriCtlRTSPSendResult,
                                      PriCtlRTSPSendReply, SipCtlResp};
    for (auto* f : replies)
        for (int bad : {2, -1})
            v.push_back({"reply " + std::to_string(bad), [f, bad] { return f(bad); }});
    return v;
}

// ---- The player's and the monitor's inboxes ----

const char* const kPlayLines = "==================RTPPlayStartRequest in\n"
                               "==================アドレスを設定 in\n"
                               "==================アドレスを設定 end\n";

std::vector<Case> PlayerCases()
{
    const std::string p107 = Chars(107, 'q');
    return {
        {"play start",
         [] { return RTPPlayStartRequest(0, kAddr, 5004, 20, 11, 40); },
         {0x00010007, 1, 1, 0, Wire().Oct(kAddr).I32(5004).I32(20).I32(11).I32(40).bytes},
         kPlayLines},
        {"play stop",
         [] { return RTPPlayStartRequest(1, kBroadcast, -1, -1, -1, -1); },
         {0x00010007, 1, 1, 1, Wire().Oct(kBroadcast).I32(-1).I32(-1).I32(-1).I32(-1).bytes},
         kPlayLines},
        {"send start",
         [] { return RTPSendStartRequest(0, kAddr, 5004, 11, "/mnt/a.wav"); },
         {0x01010010, 1, 1, 0, SendStartBytes(5004, 11, "/mnt/a.wav")}},
        {"send stop, 107-character path",
         [p107] { return RTPSendStartRequest(1, kAddr, 5004, 11, p107.c_str()); },
         {0x01010010, 1, 1, 1, SendStartBytes(5004, 11, p107)}},
        {"update setting",
         [] { return RTPSendUpdateSetting(12); },
         {0x01000006, 13, 0, 0, Wire().U32(12).bytes}},
        {"exit", [] { return RTPRcvExit(); }, {0x00010004, 0, 0, 0}},
    };
}

std::vector<Refusal> PlayerRefusals()
{
    const std::string p108 = Chars(108, 'q');
    return {
        {"play status 2", [] { return RTPPlayStartRequest(2, kAddr, 5004, 20, 11, 0); },
         "==================RTPPlayStartRequest in\n"},
        {"play without address", [] { return RTPPlayStartRequest(0, nullptr, 5004, 20, 11, 0); },
         "==================RTPPlayStartRequest in\n"},
        {"send status -1", [] { return RTPSendStartRequest(-1, kAddr, 5004, 11, "x"); }},
        {"send 108-character path",
         [p108] { return RTPSendStartRequest(0, kAddr, 5004, 11, p108.c_str()); },
         "RTP制御<RTPSendStartRequest>：引数サイズ異常[108]\n"},
        {"send without path", [] { return RTPSendStartRequest(0, kAddr, 5004, 11, nullptr); }},
        {"update setting screen 0", [] { return RTPSendUpdateSetting(0); }},
    };
}

std::vector<Case> MonitorCases()
{
    return {
        {"config change",
         [] { return ConfigSettingChg(0, 1, kAddr, 5004, 3, 11, 0); },
         {0x00210001, 0, 0, 0, Wire().U32(1).Oct(kAddr).U32(5004).U32(3).U32(11).U32(0).bytes, 24}},
        {"config change, caller's type",
         [] { return ConfigSettingChg(7, 0, kBroadcast, 1, 2, 3, 4); },
         {0x00210001, 0, 0, 7, Wire().U32(0).Oct(kBroadcast).U32(1).U32(2).U32(3).U32(4).bytes,
          24}},
        {"exit", [] { return RTPMonExit(); }, {0x00210002, 0, 0, 0}},
    };
}

std::vector<Refusal> MonitorRefusals()
{
    return {
        {"without address", [] { return ConfigSettingChg(0, 1, nullptr, 5004, 3, 11, 0); }},
        {"type -1", [] { return ConfigSettingChg(-1, 1, kAddr, 5004, 3, 11, 0); }},
        {"type beyond msg_type", [] { return ConfigSettingChg(65536, 1, kAddr, 5004, 3, 11, 0); }},
    };
}

// ---- The SIP agent's and the ONVIF server's inboxes ----

std::vector<std::uint8_t> ServerBytes(const std::string& ip, const std::string& id,
                                      const std::string& pw)
{
    return Wire().Text(ip, 24).Text(id, 32).Text(pw, 32).Zero(32).I32(0).Zero(32).bytes;
}

std::vector<Case> SipCases()
{
    const std::string target = "sip:1001@192.168.10.1";
    const std::string t149 = Chars(149, 't');
    std::vector<Case> v = {
        {"disable", [] { return SendSIPCONTROLMsgReception(1); }, {0x00000001, 1, 0, 10}},
        {"enable", [] { return SendSIPCONTROLMsgReception(2); }, {0x00000002, 1, 0, 10}},
        {"invite",
         [target] {
             return SipPriCtlReceptionInvite(1, target.c_str(), static_cast<int>(target.size()));
         },
         {0x0100000B, 1, 0, 1, Wire().Text(target, target.size() + 1).bytes,
          static_cast<std::uint16_t>(target.size())}},
        {"invite of 149",
         [t149] { return SipPriCtlReceptionInvite(1, t149.c_str(), 149); },
         {0x0100000B, 1, 0, 1, Wire().Text(t149, 150).bytes, 149}},
        {"invite, length shorter than the text",
         [] { return SipPriCtlReceptionInvite(1, "abcdef", 3); },
         {0x0100000B, 1, 0, 1, Wire().Text("abc", 4).bytes, 3}},
        {"invite, length past the text's end",
         [] { return SipPriCtlReceptionInvite(1, "abc", 100); },
         {0x0100000B, 1, 0, 1, Wire().Text("abc", 4).bytes, 3}},
        {"server info",
         [] { return SipPriCtlSendServerInfo("192.168.10.1", "1001", "secret"); },
         {0x0100000B, 1, 0, 6, ServerBytes("192.168.10.1", "1001", "secret")}},
        {"server info at the limits",
         [] {
             return SipPriCtlSendServerInfo(Chars(23, 's').c_str(), Chars(31, 'i').c_str(),
                                            Chars(31, 'w').c_str());
         },
         {0x0100000B, 1, 0, 6, ServerBytes(Chars(23, 's'), Chars(31, 'i'), Chars(31, 'w'))}},
        {"codec",
         [] {
             sip_msg_Codec_info_s c{1, 0, 1, 0};
             return SipPriCtlSendCodecInfo(&c);
         },
         {0x0100000B, 1, 0, 7, Wire().I32(1).I32(0).I32(1).I32(0).bytes}},
        {"update setting audio",
         [] { return SipPriCtlSendUpdateSetting(12); },
         {0x0100000B, 13, 0, 9}},
        {"test info",
         [] {
             sip_msg_Test_info_s t{-1, 7};
             return SipPriCtlSendMsgTestInfo(&t);
         },
         {0x0100000B, 1, 0, 10, Wire().I32(-1).I32(7).bytes}},
    };
    const std::pair<int, std::uint16_t> commands[] = {{2, 2}, {3, 3}, {4, 4},
                                                      {5, 4}, {6, 8}, {7, 9}};
    for (const auto& c : commands) {
        int cmd = c.first;
        v.push_back({"command " + std::to_string(cmd),
                     [cmd] { return SipPriCtlReception(cmd); },
                     {0x0100000B, 1, 0, c.second}});
    }
    return v;
}

std::vector<Refusal> SipRefusals()
{
    std::vector<Refusal> v = {
        {"invite status 0", [] { return SipPriCtlReceptionInvite(0, "a", 1); }},
        {"invite status 2", [] { return SipPriCtlReceptionInvite(2, "a", 1); }},
        {"invite of 150", [] { return SipPriCtlReceptionInvite(1, Chars(150).c_str(), 150); }},
        {"invite length -1", [] { return SipPriCtlReceptionInvite(1, "a", -1); }},
        {"invite without text", [] { return SipPriCtlReceptionInvite(1, nullptr, 0); }},
        {"server of 24", [] { return SipPriCtlSendServerInfo(Chars(24).c_str(), "1001", "pw"); }},
        {"identity of 32",
         [] { return SipPriCtlSendServerInfo("10.0.0.1", Chars(32).c_str(), "pw"); }},
        {"password of 32",
         [] { return SipPriCtlSendServerInfo("10.0.0.1", "1001", Chars(32).c_str()); }},
        {"server null", [] { return SipPriCtlSendServerInfo(nullptr, "1001", "pw"); }},
        {"identity null", [] { return SipPriCtlSendServerInfo("10.0.0.1", nullptr, "pw"); }},
        {"password null", [] { return SipPriCtlSendServerInfo("10.0.0.1", "1001", nullptr); }},
        {"codec null", [] { return SipPriCtlSendCodecInfo(nullptr); }},
        {"test null", [] { return SipPriCtlSendMsgTestInfo(nullptr); }},
    };
    for (int cmd : {int{SIP_CTRL_COMMAND_INVITE}, int{SIP_CTRL_COMMAND_MAX}, 0, -1})
        v.push_back({"command " + std::to_string(cmd), [cmd] { return SipPriCtlReception(cmd); }});
    for (unsigned screen : {0u, 11u, 13u})
        v.push_back({"update setting " + std::to_string(screen),
                     [screen] { return SipPriCtlSendUpdateSetting(screen); }});
    return v;
}

std::vector<Case> OnvifCases()
{
    return {
        {"ok", [] { return OnvifPriCtlReception(0); }, {0x01000009, 1, 2, 1}},
        {"ng", [] { return OnvifPriCtlReception(1); }, {0x01000009, 1, 2, 2}},
    };
}

std::vector<Refusal> OnvifRefusals()
{
    return {
        {"status 2", [] { return OnvifPriCtlReception(2); }},
        {"status -1", [] { return OnvifPriCtlReception(-1); }},
    };
}

// ---- The RTSP agent's inbox ----

std::vector<Case> RtspCases()
{
    const std::string p107 = Chars(107, 'r');
    return {
        {"process end", [] { return SendRtspProEndMsgReception(); }, {0x01010000, 1, 0, 0}},
        {"start",
         [] { return SendRtspStartMsgReception(); },
         {0x01010001, 1, 0, 1},
         "start message sent\n"},
        {"stop",
         [] { return SendRtspStopMsgReception(); },
         {0x01010001, 1, 0, 2},
         "stop message sent\n"},
        {"volume",
         [] { return SendRtspVolumeChangeMsgReception(); },
         {0x01010001, 1, 0, 4},
         "volume change message sent\n"},
        {"notice start",
         [] { return RtspPriCtlSendNotice(0, kAddr, 554, 96, "stream1"); },
         {0x01010001, 1, 1, 1, SendStartBytes(554, 96, "stream1")}},
        {"notice stop, 107-character path",
         [p107] { return RtspPriCtlSendNotice(1, kAddr, 554, 96, p107.c_str()); },
         {0x01010001, 1, 1, 2, SendStartBytes(554, 96, p107)}},
        {"streamd info",
         [] {
             Rtsp_msg_setting_file_info_s s{"554", "96"};
             return SendStreamdInfo(&s);
         },
         {0x01010001, 1, 0, 3, Wire().Text("554", 5).Text("96", 8).bytes},
         "",
         {"----- SendStreamdInfo -----\n", "554\n", "96\n", "248"}},
        {"streamd info, full fields are cut",
         [] {
             Rtsp_msg_setting_file_info_s s;
             memcpy(s.cPort, "55443", 5);
             memcpy(s.cPayloadType, "12345678", 8);
             return SendStreamdInfo(&s);
         },
         {0x01010001, 1, 0, 3, Wire().Text("5544", 5).Text("1234567", 8).bytes},
         "",
         {"5544\n", "1234567\n"}},
        {"onvif control 1",
         [] { return SendOnvifControl(1, RTSP_CTRL_ONVIF_FLAG_BCKCHNL); },
         {0x01010020, 1, 0, 1, Wire().I32(1).bytes}},
        {"onvif control 0",
         [] { return SendOnvifControl(0, RTSP_CTRL_ONVIF_FLAG_OBSRV); },
         {0x01010020, 1, 0, 0, Wire().I32(0).bytes}},
    };
}

std::vector<Refusal> RtspRefusals()
{
    const std::string p108 = Chars(108, 'r');
    return {
        {"notice status 2", [] { return RtspPriCtlSendNotice(2, kAddr, 554, 96, "x"); }},
        {"notice 108-character path",
         [p108] { return RtspPriCtlSendNotice(0, kAddr, 554, 96, p108.c_str()); },
         "RTSP制御<RtspPriCtlSendNotice>：引数サイズ異常[108]\n"},
        {"notice without path", [] { return RtspPriCtlSendNotice(0, kAddr, 554, 96, nullptr); }},
        {"notice without address", [] { return RtspPriCtlSendNotice(0, nullptr, 554, 96, "x"); }},
        {"streamd info null", [] { return SendStreamdInfo(nullptr); }},
        {"onvif control 2", [] { return SendOnvifControl(2, 0); }},
        {"onvif control -1", [] { return SendOnvifControl(-1, 0); }},
    };
}

const InboxTable kTables[] = {
    {"arbiter", PRICTL_QUE_ATTR, "prictlMsgSend", ArbiterCases, ArbiterRefusals},
    {"player", RTPRCV_QUE_ATTR, "rtprcvMsgSend", PlayerCases, PlayerRefusals},
    {"monitor", RTPMON_QUE_ATTR, "rtpmonMsgSend", MonitorCases, MonitorRefusals},
    {"sip", SIP_QUE_ATTR, "sipMsgSend", SipCases, SipRefusals},
    {"onvif", kOnvifAttr, "onvifMsgSend", OnvifCases, OnvifRefusals},
    {"rtsp", RTSP_QUE_ATTR, "Rtsp_MsgSend", RtspCases, RtspRefusals},
};

void CheckOutput(const Case& c, const std::string& out)
{
    if (c.outHas.empty()) {
        EXPECT_EQ(out, c.out);
        return;
    }
    for (const auto& piece : c.outHas)
        EXPECT_NE(out.find(piece), std::string::npos) << "missing \"" << piece << "\" in " << out;
}

void CheckPosted(const common_msg_s& m, std::size_t size, const Posted& want, time_t before,
                 time_t after)
{
    EXPECT_EQ(size, sizeof(common_msg_s));
    EXPECT_EQ(m.msg_kind, want.kind);
    EXPECT_EQ(m.snd_proc, want.proc);
    EXPECT_EQ(m.snd_type, want.sndType);
    EXPECT_EQ(m.msg_type, want.msgType);
    EXPECT_EQ(m.dat_size, want.datSize);
    EXPECT_GE(m.snd_time, before);
    EXPECT_LE(m.snd_time, after);
    // The whole data area: the payload, then zeros (the envelope starts cleared).
    ASSERT_LE(want.payload.size(), CMN_MSG_DATA_SIZE);
    std::vector<std::uint8_t> expected(CMN_MSG_DATA_SIZE, 0);
    std::copy(want.payload.begin(), want.payload.end(), expected.begin());
    std::vector<std::uint8_t> got(m.data, m.data + CMN_MSG_DATA_SIZE);
    EXPECT_EQ(got, expected);
}

class Clients : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(InSandbox()) << "run through tools/unit";
        ResetUnitState();
    }
    void TearDown() override { ResetUnitState(); }
};

TEST_F(Clients, EachFunctionPostsItsKindSenderTypeAndPayload)
{
    for (const auto& table : kTables) {
        Inbox inbox(table.attr);
        for (const auto& c : table.cases()) {
            SCOPED_TRACE(std::string(table.label) + ": " + c.name);
            time_t before = time(nullptr);
            CaptureStdout();
            int rc = c.send();
            std::string out = GetCapturedStdout();
            time_t after = time(nullptr);
            ASSERT_EQ(rc, 0) << out;
            CheckOutput(c, out);
            auto m = inbox.Expect(500ms);
            ASSERT_TRUE(m);
            CheckPosted(*m, inbox.lastSize(), c.want, before, after);
        }
        EXPECT_TRUE(inbox.ExpectNone(0, 50ms)) << table.label << ": one message per call";
    }
}

TEST_F(Clients, RefusedArgumentsReturnMinusTwoAndPostNothing)
{
    for (const auto& table : kTables) {
        Inbox inbox(table.attr);
        for (const auto& r : table.refusals()) {
            SCOPED_TRACE(std::string(table.label) + ": " + r.name);
            CaptureStdout();
            int rc = r.send();
            std::string out = GetCapturedStdout();
            EXPECT_EQ(rc, -2);
            EXPECT_EQ(out, r.out);
            EXPECT_TRUE(inbox.ExpectNone(0, 20ms));
        }
    }
}

TEST_F(Clients, MissingInboxPassesMinusOneThrough)
{
    for (const auto& table : kTables) {
        const std::string line = std::string(table.sender) +
                                 "：メッセージキューのオープンに失敗しました[" + table.attr.name +
                                 "]:2: ";
        for (const auto& c : table.cases()) {
            SCOPED_TRACE(std::string(table.label) + ": " + c.name);
            CaptureStdout();
            int rc = c.send();
            std::string out = GetCapturedStdout();
            EXPECT_EQ(rc, -1);
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
    }
}

TEST_F(Clients, FullInboxPassesOneThrough)
{
    struct {
        cmn_inbox_attr_s attr;
        std::function<int()> send;
    } cases[] = {
        {PRICTL_QUE_ATTR, [] { return PriCtlPlayReply(0); }},
        {RTPRCV_QUE_ATTR, [] { return RTPRcvExit(); }},
        {RTPMON_QUE_ATTR, [] { return RTPMonExit(); }},
        {SIP_QUE_ATTR, [] { return SipPriCtlReception(SIP_CTRL_COMMAND_OK); }},
        {kOnvifAttr, [] { return OnvifPriCtlReception(0); }},
        {RTSP_QUE_ATTR, [] { return SendRtspProEndMsgReception(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attr.name);
        Inbox inbox(c.attr);
        common_msg_s filler = MakeMsg(0x42);
        for (long i = 0; i < c.attr.maxmsg; ++i)
            ASSERT_EQ(Post(c.attr.name, filler), 0);
        CaptureStdout();
        EXPECT_EQ(c.send(), 1);
        EXPECT_NE(GetCapturedStdout().find("：メッセージの送信に失敗しました:11: "),
                  std::string::npos);
    }
}

TEST_F(Clients, DebugRequestPrintsItsFailure)
{
    CaptureStdout();
    EXPECT_EQ(PriCtlDebug(), -1);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("<PriCtlDebug>prictlMsgSend error[-1]\n"), std::string::npos) << out;

    Inbox inbox(PRICTL_QUE_ATTR);
    common_msg_s filler = MakeMsg(0x42);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Post(PRICTL_QUE_NAME, filler), 0);
    CaptureStdout();
    EXPECT_EQ(PriCtlDebug(), 1);
    out = GetCapturedStdout();
    EXPECT_NE(out.find("<PriCtlDebug>prictlMsgSend error[1]\n"), std::string::npos) << out;
}

TEST_F(Clients, InviteStatePrintsTwoLinesOtherStatesNone)
{
    Inbox inbox(PRICTL_QUE_ATTR);
    for (int t = 0; t <= 8; ++t) {
        CaptureStdout();
        ASSERT_EQ(SipStateNotify(t, 1), 0);
        std::string out = GetCapturedStdout();
        auto lines = std::count(out.begin(), out.end(), '\n');
        EXPECT_EQ(lines, t == PRICTL_SIP_STAT_INVITE ? 2 : 0) << t << ": " << out;
        ASSERT_TRUE(inbox.Expect(500ms));
    }
}

// Both segment openers: an existing segment is sized to its record and mapped shared; a
// missing one is reported and gives null.
template <typename Rec>
void CheckSegmentOpener(Rec* (*open)(const char*) noexcept, const char* func, const char* name)
{
    SCOPED_TRACE(func);
    EXPECT_EQ(open(nullptr), nullptr);
    CaptureStdout();
    EXPECT_EQ(open(name), nullptr);
    EXPECT_EQ(GetCapturedStdout(),
              std::string(func) + "：shm_open failed. err=No such file or directory\n");

    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    CaptureStdout();
    Rec* rec = open(name);
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_NE(rec, nullptr);
    struct stat st {
    };
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), sizeof(Rec));
    // What the client's mapping writes, another mapping of the segment sees.
    auto* other = static_cast<std::uint8_t*>(
        mmap(nullptr, sizeof(Rec), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(other, MAP_FAILED);
    reinterpret_cast<std::uint8_t*>(rec)[sizeof(Rec) - 1] = 0x5A;
    EXPECT_EQ(other[sizeof(Rec) - 1], 0x5A);
    munmap(other, sizeof(Rec));
    munmap(rec, sizeof(Rec));
    close(fd);
    shm_unlink(name);
}

TEST_F(Clients, SegmentOpeners)
{
    CheckSegmentOpener(GetShmAdrRtpMon, "GetShmAdrRtpMon", RTPMON_SHM_NAME);
    CheckSegmentOpener(PriCtlShmOpen, "PriCtlShmOpen", "/shm_pri_ctrl");
}

TEST_F(Clients, MonitorTableIsReadAtItsFixedOffsets)
{
    // The monitor writes channel entries and the sniffer switches; a reader of raw bytes at the
    // fixed offsets must see them.
    int fd = shm_open(RTPMON_SHM_NAME, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    rtp_monitor_shm_s* shm = GetShmAdrRtpMon(RTPMON_SHM_NAME);
    ASSERT_NE(shm, nullptr);
    shm->cnf_dat[9] = rtp_config_s{10, 0, 1, {239, 0, 0, 10}, 5022, 3, 96, 2};
    shm->log_port_sniffer = log_out_s{1, 0, 1, 0, 1, 0, {0, 0}};
    std::uint8_t raw[196];
    ASSERT_EQ(pread(fd, raw, sizeof raw, 0), static_cast<ssize_t>(sizeof raw));
    std::vector<std::uint8_t> entry(raw + 9 * 18, raw + 10 * 18);
    std::vector<std::uint8_t> want =
        Wire().U16(10).U16(0).U16(1).Oct({239, 0, 0, 10}).U16(5022).U16(3).U16(96).U16(2).bytes;
    EXPECT_EQ(entry, want);
    EXPECT_EQ(raw[188], 1);
    EXPECT_EQ(raw[189], 0);
    EXPECT_EQ(raw[190], 1);
    munmap(shm, sizeof *shm);
    close(fd);
}

TEST(Layout, RecordsAndEnumerations)
{
    EXPECT_EQ(sizeof(prictl_msgdata_reception_s), 28u);
    EXPECT_EQ(sizeof(prictl_msgdata_send_start_s), 120u);
    EXPECT_EQ(sizeof(prictl_msg_sip_reg_info_s), 40u);
    EXPECT_EQ(sizeof(prictl_msgdata_play_control_s), 24u);
    EXPECT_EQ(sizeof(prictl_msgdata_sip_call_s), 150u);
    EXPECT_EQ(PRICTL_MSG_KIND_SIP_CALL, 0x1500001Cu);
    EXPECT_EQ(sizeof(pri_shm_s), 8u);
    EXPECT_EQ(sizeof(rtprcv_msgdata_playstart_s), 20u);
    EXPECT_EQ(sizeof(rtp_msgdata_send_start_s), 120u);
    EXPECT_EQ(sizeof(rtpmon_msg_configchg_s), 24u);
    EXPECT_EQ(sizeof(rtp_config_s), 18u);
    EXPECT_EQ(sizeof(rtp_monitor_shm_s), 196u);
    EXPECT_EQ(offsetof(rtp_monitor_shm_s, log_port_sniffer), 188u);
    EXPECT_EQ(sizeof(sip_msg_server_info_s), 156u);
    EXPECT_EQ(offsetof(sip_msg_server_info_s, iAuthenticationIDFlag), 120u);
    EXPECT_EQ(sizeof(Rtsp_msg_setting_file_info_s), 13u);
    EXPECT_EQ(offsetof(Rtsp_msg_setting_file_info_s, cPayloadType), 5u);
    EXPECT_EQ(sizeof(rtsp_msgdata_send_start_s), 120u);

    const int values[] = {PRICTL_SIP_REG_STATE_BLANK,
                          PRICTL_SIP_REG_STATE_REGISTERING,
                          PRICTL_SIP_REG_STATE_REGISTERED,
                          PRICTL_SIP_REG_STATE_REGISTRATION_FAILED,
                          PRICTL_SIP_STAT_END,
                          PRICTL_SIP_CTRL_AUTO_ACCEPT,
                          PRICTL_BROADCAST_TYPE_SIP,
                          SIP_CTRL_COMMAND_INVITE,
                          SIP_CTRL_COMMAND_CANCEL,
                          SIP_CTRL_COMMAND_VOLUME_CHANGE,
                          SIP_CTRL_COMMAND_MAX,
                          RTSP_MSG_TYPE_CONF_INFO_SET,
                          RTSP_MSG_TYPE_MAX};
    const int want[] = {1, 2, 3, 4, 8, 4, 2, 1, 5, 7, 8, 3, 5};
    EXPECT_TRUE(std::equal(std::begin(values), std::end(values), std::begin(want)));
    EXPECT_EQ(RTSP_MSG_KIND_END_CONTROL, 0x01010002u);
    EXPECT_EQ(RTSP_MSG_KIND_MAX, 0x01010003u);
}

} // namespace
