// The telephony thread: the only code that talks to the SIP stack. It creates the core,
// registers the accounts, then loops: iterate the stack, carry out one command of the
// command ring, wait for the next command or the next iteration.
#include "sip_control/sip_app_if.h"

#include "clients/pri_if/pri_if.h"
#include "common/ComShmFunc.h"
#include "common/cmn_access.h"
#include "sip_control/sip_app_if_sub.h"
#include "sip_control/sip_audio_conf.h"
#include "sip_control/sip_log.h"
#include "sip_control/sip_policy.h"
#include "sip_control/sip_semaphore_ringbuffer.h"
#include "sip_control/sip_stack_pages.h"
#include "sip_control/sip_telephony.h"

#include <array>
#include <atomic>
#include <belle-sip/object.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linphone/core.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

enum e_state_connected : int { NOT_CONNECTED = 0, CONNECTED = 1 };

constexpr const char* kLinphonerc = "/etc/qel/sip/linphonerc";
constexpr const char* kDataDir = "/tmp/qel_sip";
// Where the stack looks for media plugins: an empty folder of the image. The only plugin the
// system's stack brings is a video display, which maps a GUI toolkit and its graphics
// libraries into the agent; the unit has no video, and its codecs are built in.
constexpr const char* kMediaPluginsDir = "/home/root/QEL_R8KM/Application/msplugins";
constexpr const char* kMicModel = "QEL KV-7MB302X";
// The stack's timers (retransmissions, refreshes) run in its iterations. Commands and
// input on the stack's sockets wake the thread at once; this bounds only the timers' lag.
constexpr int kIteratePeriodMs = 5;
// The unused libraries' pages are given back once the stack has had no call and no
// registration under way for this long; a registrar that does not answer holds it back no
// longer than the limit.
constexpr auto kGiveBackQuiet = std::chrono::seconds(3);
constexpr auto kGiveBackLimit = std::chrono::seconds(10);
// The longest a thread's end waits for its registrar to take the accounts back.
constexpr auto kWithdrawLimit = std::chrono::seconds(3);
// The stack's sockets are looked up again this often: after a change of the transports,
// and in case one was closed and its number reused.
constexpr auto kSocketRescan = std::chrono::seconds(1);
// A socket that stays readable across this many iterations is not being read by the stack:
// it is left out of the wait until the next look-up, so the loop never spins on it.
constexpr int kUnreadLimit = 50;

// Null means there is no core: before CreateCore succeeds, after EndCore, and after a failed
// start. The command handlers test it or pass it to functions that do nothing on null.
LinphoneCore* glc = nullptr;
// Each of the two call slots owns one reference, taken with linphone_call_ref and given back by
// ReleaseCall, which also nulls the slot. A null slot means no call in that direction.
LinphoneCall* send_linphone_call = nullptr;
LinphoneCall* recv_linphone_call = nullptr;
// Set by the Connected callback for a call held in a slot. The loop reads it so that an invitation
// deadline passing after the answer cancels nothing, and the incoming handler sets the talk limit
// only while it is NOT_CONNECTED.
int state_connected = NOT_CONNECTED;
// Raised in the Released callback and consumed by the loop in RunThread, so the object count is
// printed after the callback has returned to the stack.
bool g_print_sip_objects = false;
// Points into the shared record, not at a copy. Codec_On_Off therefore reads it under the
// semaphore, and RunThread nulls it before detaching the record.
sip_codec_info_shm_s* cinfo = nullptr;

// The invitation time-out: a monotonic deadline checked by the loop, no signal. It belongs
// to the one call the INVITE command placed, and to no other.
bool g_inviteArmed = false;
Clock::time_point g_inviteDeadline;
const LinphoneCall* g_inviteCall = nullptr;
// Set while a cancel of our own call is in progress, so its end reads as "cancel done".
bool g_cancelling = false;
// True while SendInvite places its call: the stack reports the new call before handing it back.
bool g_placing = false;

// Takes a private copy of the whole record under the semaphore, so the caller sees one consistent
// set of values and holds no lock while it calls the stack. Without an attached record the copy is
// all zero, which InviteTimeoutMs, for example, turns into its one second minimum.
sip_shm_s Snapshot()
{
    sip_shm_s s{};
    if (gsip_app_shm_ptr)
        (void)ReadShmData(&s, gsip_app_shm_ptr, sizeof s, gsem_sip_app);
    return s;
}

// Publishes the caller's number. The buffer starts zeroed and is written at full field size, so a
// short number leaves no tail of a longer earlier one, and a null account blanks the field.
void SetRecvSipNo(const char* account)
{
    if (!gsip_app_shm_ptr || !gsem_sip_app)
        return;
    std::array<char, SIP_RECV_NO_SIZE> buf{};
    if (account)
        SipCleanText(account, buf.data(), buf.size());
    (void)WriteShmData(buf.data(), gsip_app_shm_ptr->recv_sip_no, buf.size(), gsem_sip_app);
}

// Copies the server settings from the shared record into gSipServerInfo, from which the identities
// and registrations below are built. Code that must remove configurations of the old identity has
// to form that identity before calling this.
void RefreshServerInfo()
{
    if (gsip_app_shm_ptr)
        (void)ReadShmData(&gSipServerInfo, &gsip_app_shm_ptr->sServerInfo, sizeof gSipServerInfo,
                          gsem_sip_app);
    // These fields are used as C strings afterwards, so the last byte of each is forced to zero. A
    // field filled to its end loses its last character instead of running into the next field.
    gSipServerInfo.cServerIP[SIP_SERVER_ADDRESS_SIZE - 1] = '\0';
    gSipServerInfo.cIdentityCall[SIP_ACCOUNT_SIZE - 1] = '\0';
    gSipServerInfo.cPasswordCall[SIP_ACCOUNT_SIZE - 1] = '\0';
    gSipServerInfo.cIdentityBroadcast[SIP_ACCOUNT_SIZE - 1] = '\0';
    gSipServerInfo.cPasswordBroadcast[SIP_ACCOUNT_SIZE - 1] = '\0';
    gSipServerInfo.cAuthenticationID[SIP_ACCOUNT_SIZE - 1] = '\0';
    gSipServerInfo.cDisplayName[SIP_ACCOUNT_SIZE - 1] = '\0';
}

using Ident = std::array<char, SIP_SERVER_ADDRESS_SIZE + SIP_ACCOUNT_SIZE + 8>;

// The identity is formed afresh from gSipServerInfo on each call, so its result changes after
// RefreshServerInfo. The buffer starts zeroed and callers test the first character to tell whether
// there is an identity.
Ident BroadcastIdentity()
{
    Ident id{};
    (void)SipFormIdentity(id.data(), id.size(), gSipServerInfo.cIdentityBroadcast,
                          gSipServerInfo.cServerIP);
    return id;
}

Ident TalkIdentity()
{
    Ident id{};
    (void)SipFormIdentity(id.data(), id.size(), gSipServerInfo.cIdentityCall,
                          gSipServerInfo.cServerIP);
    return id;
}

// "sip:<ip>@<ip>": the identity of calls addressed straight to the unit.
Ident DirectIdentity(const sip_shm_s& s)
{
    std::array<char, SIP_IP_ADDRESS_SIZE> ip{};
    getIpaddress(ip.data(), s);
    Ident id{};
    (void)SipFormIdentity(id.data(), id.size(), ip.data(), ip.data());
    return id;
}

int RegisterBroadcast(const char* announce)
{
    Ident id = BroadcastIdentity();
    if (announce) {
        char name[SIP_ACCOUNT_SIZE], authId[SIP_ACCOUNT_SIZE], ident[300];
        SipCleanText(id.data(), ident, sizeof ident);
        SipCleanText(gSipServerInfo.cDisplayName, name, sizeof name);
        SipCleanText(gSipServerInfo.cAuthenticationID, authId, sizeof authId);
        SIP_LOG(LOG_LV_WARNING, "%s%s %s %s %d", announce, ident, name, authId,
                gSipServerInfo.nExpires);
    }
    return SetRegistrInfoData(
        glc, true, id.data(), gSipServerInfo.cDisplayName, gSipServerInfo.iAuthenticationIDFlag,
        gSipServerInfo.cAuthenticationID,
        gSipServerInfo.cPasswordBroadcast[0] ? gSipServerInfo.cPasswordBroadcast : nullptr,
        gSipServerInfo.nExpires);
}

int RegisterTalk(const char* announce)
{
    Ident id = TalkIdentity();
    if (announce) {
        char name[SIP_ACCOUNT_SIZE], authId[SIP_ACCOUNT_SIZE], ident[300];
        SipCleanText(id.data(), ident, sizeof ident);
        SipCleanText(gSipServerInfo.cDisplayName, name, sizeof name);
        SipCleanText(gSipServerInfo.cAuthenticationID, authId, sizeof authId);
        SIP_LOG(LOG_LV_WARNING, "%s%s %s %s %d", announce, ident, name, authId,
                gSipServerInfo.nExpires);
    }
    return SetRegistrInfoData(
        glc, true, id.data(), gSipServerInfo.cDisplayName, gSipServerInfo.iAuthenticationIDFlag,
        gSipServerInfo.cAuthenticationID,
        gSipServerInfo.cPasswordCall[0] ? gSipServerInfo.cPasswordCall : nullptr,
        gSipServerInfo.nExpires);
}

// Adds the identity for direct calls with registration switched off and no credentials. SendInvite
// later selects it through ChangeDefaultProxy, so it has to be added again whenever the account
// list is cleared.
void AddDirectIdentity(const sip_shm_s& s)
{
    Ident id = DirectIdentity(s);
    std::array<char, SIP_ACCOUNT_SIZE> name{};
    // One byte less than the field is copied into a zeroed array, so the name is terminated even
    // when the field is full.
    std::memcpy(name.data(), s.p2p_display_name, SIP_ACCOUNT_SIZE - 1);
    (void)SetRegistrInfoData(glc, false, id.data(), name.data(), 0, nullptr, nullptr, 0);
}

void ReleaseCall(LinphoneCall*& call, const char* name, const char* where)
{
    if (!call)
        return;
    linphone_call_unref(call);
    call = nullptr;
    SIP_LOG(LOG_LV_WARNING, "%s Clear(%s)", name, where);
}

void CancelInviteTimer()
{
    g_inviteArmed = false;
    g_inviteCall = nullptr;
}

// Ends of another call leave the placed call's deadline alone.
void CancelInviteTimerOf(const LinphoneCall* call)
{
    if (call && call == g_inviteCall)
        CancelInviteTimer();
}

// A test seam's milliseconds from the environment, when set to a whole number in [lo, hi].
std::optional<long> EnvMs(const char* name, long lo, long hi)
{
    if (const char* e = std::getenv(name)) {
        char* end = nullptr;
        long v = std::strtol(e, &end, 10);
        if (end != e && *end == '\0' && v >= lo && v <= hi)
            return v;
    }
    return std::nullopt;
}

int InviteTimeoutMs(const sip_shm_s& s)
{
    // Test seam: the unanswered-call limit in milliseconds instead of the ring time.
    if (auto ms = EnvMs("SIP_INVITE_TIMEOUT_MS", 50, 60000))
        return static_cast<int>(*ms);
    int secs = s.max_ring_time;
    if (secs < 1)
        secs = 1;
    if (secs > 60)
        secs = 60;
    return secs * 1000;
}

// The null test comes first because an empty slot is null too, and a null call would otherwise
// match it.
bool IsOurCall(LinphoneCall* call)
{
    return call && (call == send_linphone_call || call == recv_linphone_call);
}

// The remote party's address as text (free with ortp_free), or null.
char* RemoteText(LinphoneCall* call)
{
    const LinphoneAddress* a = call ? linphone_call_get_remote_address(call) : nullptr;
    return a ? linphone_address_as_string(a) : nullptr;
}

// Leaves an empty string in buf before asking GetSipAccount. The address text belongs to this
// function and is freed here, so buf must not refer to it.
void RemoteAccount(LinphoneCall* call, char* buf, std::size_t size)
{
    buf[0] = '\0';
    char* remote = RemoteText(call);
    (void)GetSipAccount(remote, buf, size);
    ortp_free(remote);
}

// Decides between broadcast and talk from the user part of the To address. With no broadcast
// account configured the answer is false, so such calls are treated as talk calls.
bool ToIsBroadcast(LinphoneCall* call)
{
    const LinphoneAddress* to = linphone_call_get_to_address(call);
    const char* user = to ? linphone_address_get_username(to) : nullptr;
    return user && gSipServerInfo.cIdentityBroadcast[0] &&
           std::strncmp(user, gSipServerInfo.cIdentityBroadcast, SIP_ACCOUNT_SIZE) == 0;
}

void NotifyConnected(const char* account)
{
    (void)SipConnectInfomationNotify(account);
    SIP_LOG(LOG_LV_NOTICE, "Display SIP Account :%s", account);
}

const char* StateName(LinphoneCallState st)
{
    switch (st) {
    case LinphoneCallIncomingReceived:
        return "LinphoneCallIncomingReceived";
    case LinphoneCallOutgoingProgress:
        return "LinphoneCallOutgoingProgress";
    case LinphoneCallOutgoingRinging:
        return "LinphoneCallOutgoingRinging";
    case LinphoneCallOutgoingEarlyMedia:
        return "LinphoneCallOutgoingEarlyMedia";
    case LinphoneCallConnected:
        return "LinphoneCallConnected";
    case LinphoneCallStreamsRunning:
        return "LinphoneCallStreamsRunning";
    case LinphoneCallError:
        return "LinphoneCallError";
    case LinphoneCallEnd:
        return "LinphoneCallEnd";
    case LinphoneCallReleased:
        return "LinphoneCallReleased";
    default:
        return "default";
    }
}

// Outside ALSA the microphone is a file; empty when it does not exist.
std::string g_micFile;
// True for each output other than ALSA. ApplyAudioOutput sets it once when the core is created,
// and SelectMicSource does nothing while it is false.
bool g_fileAudio = false;

// Sets the microphone source for the next call's streams. The stack's mute and gain need a
// gain stage it does not build for file sources, so a call without microphone gets no file.
void SelectMicSource(LinphoneCore* lc, bool on)
{
    if (g_fileAudio && lc)
        linphone_core_set_play_file(lc, on && !g_micFile.empty() ? g_micFile.c_str() : nullptr);
}

void ApplyAudioOutput(LinphoneCore* lc)
{
    SipAudioConf conf = SipReadAudioConf();
    g_fileAudio = conf.output != SipAudioOutput::Alsa;
    if (conf.output == SipAudioOutput::Alsa) {
        // The stack names its ALSA devices "ALSA: <name>"; take the one the unit's file names.
        std::string want = "ALSA: " + conf.alsaDevice;
        bctbx_list_t* devs = linphone_core_get_extended_audio_devices(lc);
        for (bctbx_list_t* it = devs; it; it = bctbx_list_next(it)) {
            auto* d = static_cast<LinphoneAudioDevice*>(bctbx_list_get_data(it));
            const char* id = linphone_audio_device_get_id(d);
            if (id && std::strncmp(id, want.c_str(), want.size()) == 0) {
                if (linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityPlay))
                    linphone_core_set_default_output_audio_device(lc, d);
                if (linphone_audio_device_has_capability(d, LinphoneAudioDeviceCapabilityRecord))
                    linphone_core_set_default_input_audio_device(lc, d);
            }
        }
        bctbx_list_free_with_data(
            devs, reinterpret_cast<bctbx_list_free_func>(linphone_audio_device_unref));
        return;
    }
    linphone_core_set_use_files(lc, TRUE);
    g_micFile = access(conf.micFile.c_str(), R_OK) == 0 ? conf.micFile : std::string{};
    linphone_core_set_play_file(lc, nullptr);
    if (conf.output == SipAudioOutput::File) {
        // The stack opens the recording itself, following links: only a folder of our own
        // with nothing planted in the recording's place is used.
        std::string rec = conf.fileDir + "/sip-call.wav";
        if (CmnPrivateDir(conf.fileDir.c_str()) && CmnPlainFileOrNone(rec.c_str())) {
            linphone_core_set_record_file(lc, rec.c_str());
        } else {
            SIP_LOG(LOG_LV_ERR,
                    "<%s>recording %s refused: not the unit's own folder or a link in place",
                    "sip_app_if_thread", rec.c_str());
            linphone_core_set_record_file(lc, nullptr);
        }
    } else {
        linphone_core_set_record_file(lc, nullptr);
    }
}

// The device instance the registrar knows the unit by (the stack makes it on the first
// start; nothing stores it). A later telephony thread is the same device: its registrations
// replace the bindings an ended thread could not withdraw instead of piling up beside them.
std::array<char, 64> g_instance{};

// The stack keeps call logs, caches and its database here: private to the agent.
bool PrepareDataDir()
{
    // A directory left from an earlier run is accepted here and examined below.
    if (mkdir(kDataDir, 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {
    };
    // lstat does not follow a symbolic link, so a link at this path fails the directory test. A
    // directory owned by another user is refused as well, and CreateCore then gives up.
    if (lstat(kDataDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // mkdir leaves the mode of an existing directory as it was, so the mode is set explicitly for
    // both cases.
    return chmod(kDataDir, 0700) == 0;
}

// The stack has no call that hands out its sockets: they are found by the ports it says it
// uses, among this process's descriptors (UDP bound to the SIP port, TCP listening on it).
class StackSockets
{
  public:
    static constexpr int kMax = 4;

    void Find(LinphoneCore* lc)
    {
        count_ = 0;
        unread_ = 0;
        found_ = Clock::now();
        LinphoneTransports* t = lc ? linphone_core_get_transports_used(lc) : nullptr;
        if (!t)
            return;
        int udp = linphone_transports_get_udp_port(t);
        int tcp = linphone_transports_get_tcp_port(t);
        linphone_transports_unref(t);
        if (udp <= 0 && tcp <= 0)
            return;
        DIR* d = opendir("/proc/self/fd");
        if (!d)
            return;
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd < 0 || fd == dirfd(d))
                continue;
            if (Matches(static_cast<int>(fd), udp, tcp) && count_ < kMax)
                fds_[static_cast<std::size_t>(count_++)] = static_cast<int>(fd);
        }
        closedir(d);
    }

    bool Stale() const { return Clock::now() - found_ >= kSocketRescan; }

    // Waits for a command, input on a socket or the iteration period.
    void Wait()
    {
        std::array<bool, kMax> ready{};
        int n = unread_ >= kUnreadLimit ? 0 : count_;
        (void)SipAppWaitWakeOrInput(kIteratePeriodMs, fds_.data(), n, ready.data());
        bool any = false;
        for (int i = 0; i < n; ++i)
            any = any || ready[static_cast<std::size_t>(i)];
        if (!any) {
            unread_ = 0;
        } else if (++unread_ == kUnreadLimit) {
            SIP_LOG(LOG_LV_ERR,
                    "<%s>a SIP socket stays unread: waiting on the period until the next "
                    "look-up",
                    "sip_app_if_thread");
        }
    }

    int Count() const { return count_; }

  private:
    static bool Matches(int fd, int udp, int tcp)
    {
        struct stat st {
        };
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            return false;
        int type = 0, listening = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
            return false;
        sockaddr_storage a{};
        socklen_t alen = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
            return false;
        int port = 0;
        if (a.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
        else if (a.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
        else
            return false;
        if (type == SOCK_DGRAM)
            return udp > 0 && port == udp;
        len = sizeof listening;
        return type == SOCK_STREAM && tcp > 0 && port == tcp &&
               getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
    }

    std::array<int, kMax> fds_{};
    int count_ = 0;
    int unread_ = 0;
    Clock::time_point found_{};
};

StackSockets g_stackSockets;

void OnCallState(LinphoneCore* lc, LinphoneCall* call, LinphoneCallState st, const char* msg);

// Why an incoming call is refused (logged once here), or null. Its source is the top Via's
// received parameter or sent-by host, as the stack saw the packet.
const char* CallRefusal(LinphoneCall* call)
{
    const LinphoneCallParams* rp = linphone_call_get_remote_params(call);
    const char* via = rp ? linphone_call_params_get_custom_header(rp, "Via") : nullptr;
    std::uint8_t origin[4] = {};
    const char* why = SipViaOrigin(via, origin) ? SipRefusal(SipGetPolicy(), origin)
                                                : "its source address is not known";
    if (why)
        SIP_LOG(LOG_LV_ERR, "call from %u.%u.%u.%u refused with 403: %s", origin[0], origin[1],
                origin[2], origin[3], why);
    return why;
}

// Listening follows the SIP screen's switch: off, the stack has no port for anyone to call.
void ApplyListen(LinphoneCore* lc)
{
    static bool known = false;
    static int udp = 0, tcp = 0;
    if (!lc)
        return;
    LinphoneTransports* t = linphone_core_get_transports(lc);
    if (!t)
        return;
    if (!known) {
        udp = linphone_transports_get_udp_port(t);
        tcp = linphone_transports_get_tcp_port(t);
        known = true;
    }
    bool on = SipGetPolicy().listen;
    linphone_transports_set_udp_port(t, on ? udp : 0);
    linphone_transports_set_tcp_port(t, on ? tcp : 0);
    if (linphone_core_set_transports(lc, t) != 0)
        SIP_LOG(LOG_LV_ERR, "SIP port not %s", on ? "opened" : "closed");
    else
        SIP_LOG(LOG_LV_WARNING, "SIP port %s", on ? "open" : "closed: SIP is switched off");
    linphone_transports_unref(t);
    g_stackSockets.Find(lc);
}

// Broadcast calls never carry the microphone; talk calls only on the model that has one, and
// only while the Audio screen allows talk-back with the microphone on.
void ApplyMicrophone(LinphoneCore* lc, LinphoneCall* call, const sip_shm_s& s, bool log = true)
{
    bool on =
        sip_flag != PRICTL_SIP_FLAG_BROADCAST && IsSupportMicrophone(s) && SipGetPolicy().talkBack;
    if (sip_flag == PRICTL_SIP_FLAG_BROADCAST && log)
        SIP_LOG(LOG_LV_WARNING, "MUTE MICROPHONE FOR BROADCAST");
    if (log)
        (void)SetMicGain(lc, on ? 1.0f : -100.0f, on);
    else
        linphone_core_enable_mic(lc, on ? TRUE : FALSE);
    if (call)
        linphone_call_set_microphone_muted(call, on ? FALSE : TRUE);
}

void OnRegistration(LinphoneCore* lc, LinphoneProxyConfig* cfg, LinphoneRegistrationState st,
                    const char* msg)
{
    registration_state_changed(lc, cfg, static_cast<int>(st), msg);
}

void OnTransfer(LinphoneCore* lc, LinphoneCall* call, LinphoneCallState st)
{
    linphone_transfer_state_changed(lc, call, static_cast<int>(st));
}

// A call the stack places on its own (it follows a REFER) is ended before anyone answers it,
// on the loop's next turn: ended while the stack still builds it, the referrer would never
// hear how the transfer ended.
struct Unrequested {
    LinphoneCall* call = nullptr;
    bool live = false; // not yet told to end
};
std::array<Unrequested, 4> g_unrequested{};

bool AnyUnrequested()
{
    for (const Unrequested& u : g_unrequested)
        if (u.call)
            return true;
    return false;
}

// The stack refuses a call beyond its limit, and a refused transfer call takes it down. Ours
// and one more fit at all times (a second incoming call is declined busy by OnCallState); each
// REFER makes room for one more, which goes with the last such call.
constexpr int kMaxCalls = 2;

void RoomForTransfer(LinphoneCore* lc)
{
    int room = linphone_core_get_calls_nb(lc) + 1;
    linphone_core_set_max_calls(lc, room > kMaxCalls ? room : kMaxCalls);
}

// True when the call is such a call: none of its states is news of ours.
bool EndUnrequested(LinphoneCore* lc, LinphoneCall* call, LinphoneCallState st)
{
    for (Unrequested& u : g_unrequested) {
        if (!call || u.call != call)
            continue;
        if (st == LinphoneCallEnd || st == LinphoneCallError || st == LinphoneCallReleased)
            u.live = false;
        if (st == LinphoneCallReleased) {
            ReleaseCall(u.call, "unrequested call", "LinphoneCallReleased");
            if (!AnyUnrequested())
                linphone_core_set_max_calls(lc, kMaxCalls);
        }
        return true;
    }
    if (g_placing || IsOurCall(call) || linphone_call_get_dir(call) != LinphoneCallOutgoing)
        return false;
    if (st != LinphoneCallOutgoingInit && st != LinphoneCallOutgoingProgress &&
        st != LinphoneCallOutgoingRinging && st != LinphoneCallOutgoingEarlyMedia &&
        st != LinphoneCallConnected && st != LinphoneCallStreamsRunning)
        return false;
    for (Unrequested& u : g_unrequested)
        if (!u.call) {
            u.call = linphone_call_ref(call);
            u.live = true;
            return true;
        }
    SIP_LOG(LOG_LV_ERR, "unrequested call beyond the ones pending: ended at once");
    (void)linphone_call_terminate(call);
    return true;
}

// On the loop's turn: the unrequested calls are ended, each said so.
void EndUnrequestedNow()
{
    for (Unrequested& u : g_unrequested) {
        if (!u.call || !u.live)
            continue;
        u.live = false;
        char* remote = RemoteText(u.call);
        char clean[SIP_INVITE_ADDRESS_SIZE + 1];
        SipCleanText(remote ? remote : "", clean, sizeof clean);
        ortp_free(remote);
        SIP_LOG(LOG_LV_ERR, "transfer to %s not followed: call ended", clean);
        if (linphone_call_terminate(u.call) != 0)
            SIP_LOG(LOG_LV_ERR, "transfer to %s: end refused", clean);
    }
}

void DropUnrequested()
{
    for (Unrequested& u : g_unrequested) {
        u.live = false;
        ReleaseCall(u.call, "unrequested call", "sip_app_if_thread");
    }
}

// An incoming call: refused (403), declined busy beside ours, or taken as ours.
void OnIncoming(LinphoneCore* lc, LinphoneCall* call, const char* msg)
{
    // Only the servers and the listed direct callers are answered; anyone else gets 403
    // before the call reaches the arbiter.
    if (const char* why = CallRefusal(call)) {
        if (linphone_call_decline(call, LinphoneReasonForbidden) != 0)
            SIP_LOG(LOG_LV_ERR, "403 to a refused call not sent");
        (void)why;
        return;
    }
    if (recv_linphone_call || send_linphone_call) {
        SIP_LOG(LOG_LV_WARNING, "@@Unknown CallIncomingReceived msg:%s", msg);
        if (linphone_call_decline(call, LinphoneReasonBusy) != 0)
            SIP_LOG(LOG_LV_ERR, "SendBusy linphone_core_decline_call error");
        return;
    }
    SIP_LOG(LOG_LV_WARNING, "CallIncomingReceived msg:%s", msg);
    recv_linphone_call = linphone_call_ref(call);
    char who[SIP_RECV_NO_SIZE];
    char* remote = RemoteText(call);
    (void)GetSipAccount(remote, who, sizeof who);
    ortp_free(remote);
    SetRecvSipNo(who);
    sip_flag = ToIsBroadcast(call) ? PRICTL_SIP_FLAG_BROADCAST : PRICTL_SIP_FLAG_TALK;
    SelectMicSource(lc, sip_flag == PRICTL_SIP_FLAG_TALK && IsSupportMicrophone(Snapshot()) &&
                            SipGetPolicy().talkBack);
    (void)write_status(SIP_CALL_STATUS_INVITE);
    if (state_connected == NOT_CONNECTED) {
        sip_shm_s s = Snapshot();
        linphone_core_set_in_call_timeout(lc, s.max_talk_time);
        SIP_LOG(LOG_LV_WARNING, "linphone_core_set_in_call_timeout:%d[sec]", s.max_talk_time);
    }
}

void OnConnected(LinphoneCore* lc, LinphoneCall* call, const char* msg)
{
    sip_shm_s s = Snapshot();
    ApplyMicrophone(lc, call, s);
    EnableEchoCanceller(s);
    EnableEchoLimiter(s);
    if (!IsOurCall(call)) {
        SIP_LOG(LOG_LV_WARNING, "@@Unknown CallConnected:%s", msg);
        return;
    }
    char account[SIP_ACCOUNT_SIZE];
    RemoteAccount(call, account, sizeof account);
    NotifyConnected(account);
    SIP_LOG(LOG_LV_WARNING, "CallConnected:%s", msg);
    (void)write_status(SIP_CALL_STATUS_CONNECTED);
    state_connected = CONNECTED;
    SIP_LOG(LOG_LV_WARNING, "state_connected: CONNECTED");
    CancelInviteTimerOf(call);
}

void OnCallError(LinphoneCore* lc, LinphoneCall* call, const char* msg)
{
    if (!IsOurCall(call)) {
        SIP_LOG(LOG_LV_WARNING, "@@Unknown CallError:%s", msg);
        return;
    }
    SIP_LOG(LOG_LV_WARNING, "CallError:%s", msg);
    linphone_display_status(lc, SipDisplayTextOf(call, g_cancelling));
    (void)write_status(SIP_CALL_STATUS_BUSY);
    CancelInviteTimerOf(call);
}

// Ours ends: both call references go, the arbiter is told; any call's end clears the state.
void OnCallEnd(LinphoneCore* lc, LinphoneCall* call, const char* msg)
{
    if (IsOurCall(call)) {
        linphone_display_status(lc, SipDisplayTextOf(call, g_cancelling));
        ReleaseCall(send_linphone_call, "send_linphone_call", "LinphoneCallEnd");
        ReleaseCall(recv_linphone_call, "recv_linphone_call", "LinphoneCallEnd");
        SetRecvSipNo(nullptr);
        NotifyConnected("");
        SIP_LOG(LOG_LV_WARNING, "CallEnd msg:%s", msg);
        (void)write_status(SIP_CALL_STATUS_TERMINATED);
    } else {
        SIP_LOG(LOG_LV_WARNING, "@@Unknown CallEnd msg:%s", msg);
    }
    CancelInviteTimerOf(call);
    g_cancelling = false;
    state_connected = NOT_CONNECTED;
}

void OnCallReleased(LinphoneCore* lc, LinphoneCall* call, const char* msg)
{
    if (IsOurCall(call)) {
        ReleaseCall(send_linphone_call, "send_linphone_call", "LinphoneCallReleased");
        ReleaseCall(recv_linphone_call, "recv_linphone_call", "LinphoneCallReleased");
        SetRecvSipNo(nullptr);
        NotifyConnected("");
        SIP_LOG(LOG_LV_WARNING, "CallReleased:%s", msg);
        (void)write_status(SIP_CALL_STATUS_RELEASED);
    } else {
        SIP_LOG(LOG_LV_WARNING, "@@Unknown CallReleased:%s", msg);
    }
    CancelInviteTimerOf(call);
    state_connected = NOT_CONNECTED;
    linphone_core_clear_call_logs(lc);
    g_print_sip_objects = true;
}

void OnCallState(LinphoneCore* lc, LinphoneCall* call, LinphoneCallState st, const char* msgRaw)
{
    char msg[128];
    SipCleanText(msgRaw ? msgRaw : "", msg, sizeof msg);
    SIP_LOG(LOG_LV_WARNING, "linphone_call_state_changed st:%d", static_cast<int>(st));
    SIP_LOG(LOG_LV_NOTICE,
            "[%s] st=%s(%d), call=%p, send_linphone_call=%p, recv_linphone_call=%p, "
            "state_connected=%d",
            "linphone_call_state_changed", StateName(st), static_cast<int>(st),
            static_cast<void*>(call), static_cast<void*>(send_linphone_call),
            static_cast<void*>(recv_linphone_call), state_connected);
    if (EndUnrequested(lc, call, st))
        return;
    switch (st) {
    case LinphoneCallIncomingReceived:
        OnIncoming(lc, call, msg);
        break;
    case LinphoneCallOutgoingProgress:
        sip_flag = PRICTL_SIP_FLAG_TALK;
        SIP_LOG(LOG_LV_WARNING, "OutgoingProgressmsg:%s", msg);
        break;
    case LinphoneCallOutgoingRinging:
        if (IsOurCall(call)) {
            SIP_LOG(LOG_LV_WARNING, "OutgoingRinging:%s", msg);
            (void)write_status(SIP_CALL_STATUS_RINGING);
        } else {
            SIP_LOG(LOG_LV_WARNING, "@@Unknown OutgoingRinging:%s", msg);
        }
        break;
    case LinphoneCallConnected:
        OnConnected(lc, call, msg);
        break;
    case LinphoneCallStreamsRunning: {
        sip_shm_s s = Snapshot();
        // The streams are (re)built after Connected: the microphone rule must hold on them.
        ApplyMicrophone(lc, call, s, false);
        (void)SetPlaybackGain(lc, s.sip_volume);
        break;
    }
    case LinphoneCallStateReferred:
        SIP_LOG(LOG_LV_WARNING, "REFER received: the call it asks for will be ended");
        RoomForTransfer(lc);
        break;
    case LinphoneCallPaused:
        // Only the stack holds a call (to follow a REFER); the call goes on where it was.
        if (IsOurCall(call)) {
            SIP_LOG(LOG_LV_WARNING, "call held by the stack: resumed");
            if (linphone_call_resume(call) != 0)
                SIP_LOG(LOG_LV_ERR, "held call not resumed");
        }
        break;
    case LinphoneCallError:
        OnCallError(lc, call, msg);
        break;
    case LinphoneCallEnd:
        OnCallEnd(lc, call, msg);
        break;
    case LinphoneCallReleased:
        OnCallReleased(lc, call, msg);
        break;
    default:
        break;
    }
}

// INVITE: places the call; only a call this command placed gets the answer deadline.
int PlaceInvite()
{
    SIP_LOG(LOG_LV_NOTICE, "<%s>INVITE Recieve", "read_command");
    const LinphoneCall* before = send_linphone_call;
    int rc = SendInvite();
    if (rc == 0 && send_linphone_call && send_linphone_call != before) {
        int ms = InviteTimeoutMs(Snapshot());
        g_inviteArmed = true;
        g_inviteCall = send_linphone_call;
        g_inviteDeadline = Clock::now() + std::chrono::milliseconds(ms);
        SIP_LOG(LOG_LV_NOTICE, "<%s>set SIGALRM %d sec", "read_command", (ms + 999) / 1000);
    }
    return rc;
}

// New server information: the broadcast account registers again under it.
int ApplyServerInfo()
{
    int rc = 0;
    if (glc) {
        // An old broadcast configuration goes; one of the same identity is edited in place
        // (none piles up either way).
        Ident old = BroadcastIdentity();
        RefreshServerInfo();
        Ident now = BroadcastIdentity();
        if (old[0] && std::strcmp(old.data(), now.data()) != 0)
            RemoveProxyConfigsOf(glc, old.data());
        linphone_core_clear_all_auth_info(glc);
        // The talk account keeps its credentials: its next refresh must still succeed.
        SipAddAuthInfo(glc, TalkIdentity().data(), gSipServerInfo.iAuthenticationIDFlag,
                       gSipServerInfo.cAuthenticationID, gSipServerInfo.cPasswordCall);
        // The registrations go on in the loop, which goes on taking commands: a registrar
        // that never answers holds up nothing, and its answer comes as a report.
        rc = RegisterBroadcast(nullptr);
        // The talk account was the default; adding the broadcast one took that over.
        Ident talk = TalkIdentity();
        if (talk[0] && ChangeDefaultProxy(glc, talk.data()) != 0) {
            char clean[300];
            SipCleanText(talk.data(), clean, sizeof clean);
            SIP_LOG(LOG_LV_ERR, "talk account %s not found: calls cannot use it", clean);
            rc = -1;
        }
    }
    set_shm_value_for_others(SIP_SHM_KIND_SER_INFO_SET_STAT, 0, SIP_SERVER_INFO_SETTING_STATUS_CMP);
    return rc;
}

// Changed settings: time-outs and codecs now, both accounts registered again.
int ApplyConfigChange()
{
    sip_shm_s s = Snapshot();
    int rc = 0;
    if (glc) {
        ApplyListen(glc);
        linphone_core_set_inc_timeout(glc, s.max_ring_time);
        linphone_core_set_in_call_timeout(glc, s.max_talk_time);
        linphone_core_set_nortp_timeout(glc, s.nortp_time);
    }
    (void)Codec_On_Off(cinfo, gsem_sip_app);
    if (glc) {
        RefreshServerInfo();
        // Accounts that stay are edited in place, not removed and added again.
        const bool accounts = s.sip_account_status == 1;
        const Ident bcast = BroadcastIdentity(), talk = TalkIdentity(), direct = DirectIdentity(s);
        const std::array<const char*, 3> keep{accounts ? bcast.data() : nullptr,
                                              accounts ? talk.data() : nullptr, direct.data()};
        KeepOnlyProxyConfigsOf(glc, keep.data(), keep.size());
        reg_state_broadcast = SIP_REG_NONE;
        reg_state_talk = SIP_REG_NONE;
        if (accounts) {
            linphone_core_clear_all_auth_info(glc);
            (void)RegisterBroadcast("Broadcast account ");
            rc = RegisterTalk("Call account ");
        }
        // Direct calls keep their own identity after the change.
        AddDirectIdentity(s);
    }
    set_shm_value_for_others(SIP_SHM_KIND_SER_INFO_SET_STAT, 0, SIP_SERVER_INFO_SETTING_STATUS_CMP);
    return rc;
}

int DoCommand(int command, void* /*ctx*/)
{
    switch (command) {
    case SIP_CTRL_EVENT_NOTIFY_INVITE:
        return PlaceInvite();
    case SIP_CTRL_EVENT_NOTIFY_BUSY:
        SIP_LOG(LOG_LV_NOTICE, "<%s>BUSY Recieve", "read_command");
        return SendBusy();
    case SIP_CTRL_EVENT_NOTIFY_OK:
        SIP_LOG(LOG_LV_NOTICE, "<%s>OK Recieve", "read_command");
        return SendOk();
    case SIP_CTRL_EVENT_NOTIFY_BYE:
        SIP_LOG(LOG_LV_NOTICE, "<%s>BYE Recieve", "read_command");
        (void)SendCallEnd();
        return 0;
    case SIP_CTRL_EVENT_NOTIFY_SER_INFO_SET:
        return ApplyServerInfo();
    case SIP_CTRL_EVENT_NOTIFY_CODEC_CHG:
        SIP_LOG(LOG_LV_NOTICE, "<%s>CODEC_CHG Recieve", "read_command");
        (void)Codec_On_Off(cinfo, gsem_sip_app);
        std::printf("CODEC CHG!!!\n");
        std::fflush(stdout);
        set_shm_value_for_others(SIP_SHM_KIND_SER_INFO_SET_STAT, 0,
                                 SIP_SERVER_INFO_SETTING_STATUS_CMP);
        return 0;
    case SIP_CTRL_EVENT_NOTIFY_CONFIG_CHANGE:
        return ApplyConfigChange();
    case SIP_CTRL_EVENT_NOTIFY_VOLUME_CHANGE:
        SIP_LOG(LOG_LV_NOTICE, "<%s>VOLUME_CHANGE Recieve", "read_command");
        (void)SetPlaybackGain(glc, Snapshot().sip_volume);
        return 0;
    case SIP_CTRL_EVENT_CALL_BUF_CLR:
        SIP_LOG(LOG_LV_NOTICE, "<%s>CALL_BUF_CLR Receive", "read_command");
        ClearSendCallBuffer();
        ClearRecvCallBuffer();
        return 0;
    default:
        return 0;
    }
}

bool CreateCore(const sip_shm_s& s)
{
    if (!PrepareDataDir()) {
        SIP_LOG(LOG_LV_ERR, "sip data directory %s unusable", kDataDir);
        return false;
    }
    LinphoneFactory* f = linphone_factory_get();
    linphone_factory_set_data_dir(f, kDataDir);
    linphone_factory_set_config_dir(f, kDataDir);
    linphone_factory_set_download_dir(f, kDataDir);
    linphone_factory_set_msplugins_dir(f, kMediaPluginsDir);
    LinphoneCoreCbs* cbs = linphone_factory_create_core_cbs(f);
    linphone_core_cbs_set_registration_state_changed(cbs, OnRegistration);
    linphone_core_cbs_set_call_state_changed(cbs, OnCallState);
    linphone_core_cbs_set_transfer_state_changed(cbs, OnTransfer);
    // No writable configuration: the factory file is read only, so accounts and credentials
    // are never written back into it or anywhere else.
    glc = linphone_factory_create_core_3(f, nullptr, kLinphonerc, nullptr);
    if (!glc) {
        linphone_core_cbs_unref(cbs);
        return false;
    }
    linphone_core_add_callbacks(glc, cbs);
    linphone_core_cbs_unref(cbs);
    ApplyAudioOutput(glc);
    linphone_core_set_user_agent(glc, s.user_agent, s.version);
    LinphoneConfig* conf = linphone_core_get_config(glc);
    if (g_instance[0])
        linphone_config_set_string(conf, "misc", "uuid", g_instance.data());
    if (linphone_core_start(glc) != 0) {
        linphone_core_unref(glc);
        glc = nullptr;
        return false;
    }
    if (!g_instance[0]) {
        const char* made = linphone_config_get_string(conf, "misc", "uuid", nullptr);
        std::size_t n = made ? strnlen(made, g_instance.size()) : g_instance.size();
        if (n < g_instance.size())
            std::memcpy(g_instance.data(), made, n + 1);
    }
    return true;
}

void Configure(const sip_shm_s& s)
{
    ApplyListen(glc);
    linphone_core_set_max_calls(glc, kMaxCalls);
    linphone_core_set_inc_timeout(glc, s.max_ring_time);
    linphone_core_set_in_call_timeout(glc, s.max_talk_time);
    linphone_core_enable_video_capture(glc, FALSE);
    linphone_core_enable_video_display(glc, FALSE);
    SIP_LOG(LOG_LV_WARNING, "@@@@@@getNortpTimeout: default %d sec",
            linphone_core_get_nortp_timeout(glc));
    linphone_core_set_nortp_timeout(glc, s.nortp_time);
    SIP_LOG(LOG_LV_WARNING, "@@@@@@getNortpTimeout: set %d sec",
            linphone_core_get_nortp_timeout(glc));
    SipRestrictCodecs(glc);
}

// No account configuration is still waiting for its registrar; with `withdrawn`, none is
// registered either.
bool RegistrationsQuiet(bool withdrawn)
{
    for (const bctbx_list_t* it = linphone_core_get_proxy_config_list(glc); it;
         it = bctbx_list_next(it)) {
        auto* cfg = static_cast<LinphoneProxyConfig*>(bctbx_list_get_data(it));
        LinphoneRegistrationState st = linphone_proxy_config_get_state(cfg);
        if (st == LinphoneRegistrationProgress || (withdrawn && st == LinphoneRegistrationOk))
            return false;
    }
    return true;
}

// Ends with the accounts unregistered, so that a switched-off unit leaves the registrar no
// binding to send calls to. A REGISTER still being challenged gets its answer first: an
// unregister sent meanwhile goes out without credentials and is refused. The bound is for a
// registrar that never answers.
void WithdrawRegistrations()
{
    auto until = Clock::now() + kWithdrawLimit;
    auto settle = [&](bool withdrawn) {
        while (!RegistrationsQuiet(withdrawn) && Clock::now() < until) {
            linphone_core_iterate(glc);
            usleep(kIteratePeriodMs * 1000);
        }
    };
    settle(false);
    for (const bctbx_list_t* it = linphone_core_get_proxy_config_list(glc); it;
         it = bctbx_list_next(it)) {
        auto* cfg = static_cast<LinphoneProxyConfig*>(bctbx_list_get_data(it));
        if (!linphone_proxy_config_register_enabled(cfg))
            continue;
        linphone_proxy_config_edit(cfg);
        linphone_proxy_config_enable_register(cfg, FALSE);
        (void)linphone_proxy_config_done(cfg);
    }
    settle(true);
}

void EndCore()
{
    if (!glc)
        return;
    (void)linphone_core_terminate_all_calls(glc);
    WithdrawRegistrations();
    ClearSendCallBuffer();
    ClearRecvCallBuffer();
    linphone_core_unref(glc);
    glc = nullptr;
}

std::chrono::milliseconds GiveBackQuiet()
{
    // Test seam: the quiet time in milliseconds, so that a test's calls run after it.
    if (auto ms = EnvMs("SIP_GIVE_BACK_QUIET_MS", 0, 60000))
        return std::chrono::milliseconds(*ms);
    return kGiveBackQuiet;
}

// No other thread of the agent unloads a library, so the mappings found stay what they were.
void GiveBackUnusedPages()
{
    const auto began = Clock::now();
    const sip::PagesGivenBack back = sip::GiveBackLibraryPages(sip::kStackLibrariesInUse);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
    SIP_LOG(LOG_LV_NOTICE, "<%s>%zu KiB of unused libraries given back (%zu mappings, %lld us)",
            "sip_app_if_thread", back.kib, back.mappings, static_cast<long long>(us.count()));
}

void RunThread()
{
    SIP_LOG(LOG_LV_WARNING, "<%s>START", "sip_app_if_thread");
    send_linphone_call = recv_linphone_call = nullptr;
    state_connected = NOT_CONNECTED;
    g_inviteArmed = g_cancelling = g_print_sip_objects = false;
    g_inviteCall = nullptr;
    reg_state_broadcast = reg_state_talk = SIP_REG_NONE;
    if (SipAppAttachShared() != 0) {
        SIP_LOG(LOG_LV_ERR, "<%s>shared record unavailable", "sip_app_if_thread");
        return;
    }
    sip_shm_s s = Snapshot();
    if (!CreateCore(s)) {
        SIP_LOG(LOG_LV_ERR, "<%s>SIP stack core not created", "sip_app_if_thread");
        set_shm_value_for_others(SIP_SHM_KIND_SIP_APP_IF_START, 0, SIP_APP_IF_START_ERROR);
        SipWakeMain();
        SipAppDetachShared();
        return;
    }
    Configure(s);
    RefreshServerInfo();
    cinfo = &gsip_app_shm_ptr->sCodecInfo;
    (void)Codec_On_Off(cinfo, gsem_sip_app);
    if (s.sip_account_status == 1) {
        linphone_core_clear_all_auth_info(glc);
        (void)RegisterBroadcast(nullptr);
        (void)RegisterTalk(nullptr);
    }
    AddDirectIdentity(s);
    set_shm_value_for_others(SIP_SHM_KIND_SIP_APP_IF_START, 0, SIP_APP_IF_START_OK);
    SipWakeMain();

    g_stackSockets.Find(glc);
    SIP_LOG(LOG_LV_NOTICE, "<%s>waiting on %d SIP socket(s)", "sip_app_if_thread",
            g_stackSockets.Count());
    // The scan of the unused libraries' pages (a few ms, once) stays off the path of the
    // first registrations and of calls.
    bool pagesGivenBack = false;
    const auto giveBackBy = Clock::now() + kGiveBackLimit;
    const auto giveBackQuiet = GiveBackQuiet();
    auto quietSince = Clock::now();
    while (!SipAppExitRequested()) {
        linphone_core_iterate(glc);
        EndUnrequestedNow();
        if (!pagesGivenBack) {
            const auto now = Clock::now();
            if (send_linphone_call || recv_linphone_call ||
                (now < giveBackBy && !RegistrationsQuiet(false)))
                quietSince = now;
            else if (now - quietSince >= giveBackQuiet) {
                GiveBackUnusedPages();
                pagesGivenBack = true;
            }
        }
        if (g_print_sip_objects) {
            print_belle_sipObjects();
            g_print_sip_objects = false;
        }
        if (g_inviteArmed && Clock::now() >= g_inviteDeadline) {
            bool ours = g_inviteCall && g_inviteCall == send_linphone_call;
            CancelInviteTimer();
            if (ours && state_connected == NOT_CONNECTED) {
                SIP_LOG(LOG_LV_WARNING, "invitation not answered in time: cancelled");
                (void)SendCancel();
            }
        }
        if (read_command(DoCommand, nullptr) == SIP_READ_COMMAND_EXIT) {
            SIP_LOG(LOG_LV_NOTICE, "<%s>EXIT Recieve", "read_command");
            ClearSendCallBuffer();
            ClearRecvCallBuffer();
            break;
        }
        if (g_stackSockets.Stale())
            g_stackSockets.Find(glc);
        g_stackSockets.Wait();
    }
    DropUnrequested();
    EndCore();
    cinfo = nullptr;
    SipAppDetachShared();
    SIP_LOG(LOG_LV_WARNING, "<%s>END", "sip_app_if_thread");
}

} // namespace

extern "C" {

// The buffer must hold SIP_IP_ADDRESS_SIZE bytes. The last one is always set to zero, so an
// address filling the whole field is cut by one character.
void getIpaddress(char* out, const sip_shm_s& s) noexcept
{
    std::memcpy(out, s.ip_address, SIP_IP_ADDRESS_SIZE - 1);
    out[SIP_IP_ADDRESS_SIZE - 1] = '\0';
    std::printf("@@@@@@@@@@@@@@@@@@@@@@ipaddress:%s\n", out);
    std::fflush(stdout);
}

int SendInvite() noexcept
{
    sip_shm_s s = Snapshot();
    std::array<char, SIP_INVITE_ADDRESS_SIZE + 1> target{};
    int len = s.payloadtype;
    if (len < 0)
        len = 0;
    if (len > static_cast<int>(SIP_INVITE_ADDRESS_SIZE))
        len = SIP_INVITE_ADDRESS_SIZE;
    std::memcpy(target.data(), s.invite_address, static_cast<std::size_t>(len));
    target[static_cast<std::size_t>(len)] = '\0';
    char clean[SIP_INVITE_ADDRESS_SIZE + 1];
    SipCleanText(target.data(), clean, sizeof clean);
    SIP_LOG(LOG_LV_NOTICE, "<%s>CALL linphone_core_invite %s", "SendInvite", clean);

    bool direct = CheckP2PInviteParam(target.data()) == 0;
    if (reg_state_talk != SIP_REG_OK && !direct) {
        (void)write_status(SIP_CALL_STATUS_TERMINATED);
        SIP_LOG(LOG_LV_WARNING, "Cannot send INVITE because there are no registered account");
        return 0;
    }
    Ident id = direct ? DirectIdentity(s) : TalkIdentity();
    if (ChangeDefaultProxy(glc, id.data()) != 0) {
        // Placed from another identity, the call would go out as somebody else.
        char who[300];
        SipCleanText(id.data(), who, sizeof who);
        SIP_LOG(LOG_LV_ERR, "account %s not found: INVITE not sent", who);
        (void)write_status(SIP_CALL_STATUS_TERMINATED);
        return -1;
    }
    linphone_core_set_in_call_timeout(glc, s.max_talk_time);
    SIP_LOG(LOG_LV_WARNING, "linphone_core_set_in_call_timeout:%d[sec]", s.max_talk_time);
    state_connected = NOT_CONNECTED;
    SIP_LOG(LOG_LV_WARNING, "state_connected: NOT_CONNECTED");
    if (send_linphone_call)
        ReleaseCall(send_linphone_call, "send_linphone_call", "SendInvite");

    SelectMicSource(glc, IsSupportMicrophone(s) && SipGetPolicy().talkBack);
    g_placing = true;
    LinphoneCall* call = glc ? linphone_core_invite(glc, target.data()) : nullptr;
    g_placing = false;
    if (!call) {
        NotifyConnected("");
        (void)write_status(SIP_CALL_STATUS_TERMINATED);
        SIP_LOG(LOG_LV_ERR, "linphone_core_invite error");
        return -1;
    }
    send_linphone_call = linphone_call_ref(call);
    char account[SIP_ACCOUNT_SIZE];
    RemoteAccount(call, account, sizeof account);
    NotifyConnected(account);
    SIP_LOG(LOG_LV_NOTICE, "<%s>Finish linphone_core_invite", "SendInvite");
    return 0;
}

int SendOk() noexcept
{
    if (!recv_linphone_call) {
        SIP_LOG(LOG_LV_ERR, "SendOk recv_linphone_call = NULL");
        return -1;
    }
    if (linphone_call_accept(recv_linphone_call) != 0) {
        SIP_LOG(LOG_LV_ERR, "SendOk linphone_core_accept_call error");
        return -1;
    }
    sip_flag = ToIsBroadcast(recv_linphone_call) ? PRICTL_SIP_FLAG_BROADCAST : PRICTL_SIP_FLAG_TALK;
    return 0;
}

int SendBusy() noexcept
{
    // Without an incoming call there is nothing to decline, and nothing may be handed to the
    // stack as a call.
    if (!recv_linphone_call) {
        SIP_LOG(LOG_LV_ERR, "SendBusy recv_linphone_call = NULL");
        return -1;
    }
    if (linphone_call_decline(recv_linphone_call, LinphoneReasonBusy) != 0) {
        SIP_LOG(LOG_LV_ERR, "SendBusy linphone_core_decline_call error");
        return -1;
    }
    SIP_LOG(LOG_LV_NOTICE, "[%s] linphone_core_terminate_call", "SendBusy");
    return 0;
}

int SendCallEnd() noexcept
{
    if (glc) {
        (void)linphone_core_terminate_all_calls(glc);
        SIP_LOG(LOG_LV_NOTICE, "[%s] linphone_core_terminate_call", "SendCallEnd");
    }
    return 0;
}

int SendCancel() noexcept
{
    SIP_LOG(LOG_LV_NOTICE, "[%s]", "SendCancel");
    // Only the placed call is cancelled: an incoming call that waits for its answer is
    // another call and stays.
    if (send_linphone_call) {
        g_cancelling = true;
        if (linphone_call_terminate(send_linphone_call) == 0)
            return 0;
        g_cancelling = false;
        SIP_LOG(LOG_LV_ERR, "SendCancel linphone_call_terminate error");
    } else {
        SIP_LOG(LOG_LV_ERR, "SendCancel linphone_call == NULL");
    }
    return -1;
}

void ClearSendCallBuffer() noexcept
{
    CancelInviteTimerOf(send_linphone_call);
    ReleaseCall(send_linphone_call, "send_linphone_call", "ClearSendCallBuffer");
}

// Blanks the published number along with the slot, even when the slot was already empty, so the
// record does not go on naming a caller.
void ClearRecvCallBuffer() noexcept
{
    ReleaseCall(recv_linphone_call, "recv_linphone_call", "ClearRecvCallBuffer");
    SetRecvSipNo(nullptr);
}

void linphone_display_status(LinphoneCore* /*lc*/, const char* text) noexcept
{
    if (!text || !*text)
        return;
    char clean[128];
    SipCleanText(text, clean, sizeof clean);
    SIP_LOG(LOG_LV_WARNING, "linphone_display_status msg:%s", clean);
    const SipDisplayRow* row = SipDisplayRowFor(text);
    if (!row)
        return;
    set_shm_value_for_others(SIP_SHM_KIND_DISPLAY_STATUS, 0, row->status);
    SIP_LOG(LOG_LV_WARNING, "%s", row->log);
}

void linphone_transfer_state_changed(LinphoneCore* /*lc*/, LinphoneCall* /*call*/,
                                     int state) noexcept
{
    SIP_LOG(LOG_LV_WARNING, "linphone_transfer_state_changed stat:%d", state);
    if (state == LinphoneCallOutgoingProgress) {
        SIP_LOG(LOG_LV_WARNING, "Transfer Status OutgoingProgress");
        set_shm_value_for_others(SIP_SHM_KIND_TRANSFER_STATUS, 0, SIP_TRANSFER_STATUS_TRYING);
    } else if (state == LinphoneCallError) {
        SIP_LOG(LOG_LV_WARNING, "Transfer Status  Error");
        set_shm_value_for_others(SIP_SHM_KIND_TRANSFER_STATUS, 0, SIP_TRANSFER_STATUS_ERROR);
    }
}

int SetMicGain(LinphoneCore* lc, float db, bool on) noexcept
{
    if (!lc)
        return 0;
    linphone_core_set_mic_gain_db(lc, db);
    linphone_core_enable_mic(lc, on ? TRUE : FALSE);
    SIP_LOG(LOG_LV_WARNING, "mic gain %f", static_cast<double>(linphone_core_get_mic_gain_db(lc)));
    return 0;
}

int SetPlaybackGain(LinphoneCore* lc, float volume) noexcept
{
    if (!lc)
        return 0;
    linphone_core_set_playback_gain_db(lc, volume / 2.0f);
    SIP_LOG(LOG_LV_WARNING, "playback gain %f",
            static_cast<double>(linphone_core_get_playback_gain_db(lc)));
    return 0;
}

void EnableEchoCanceller(const sip_shm_s& s) noexcept
{
    bool on = s.echo_cancellation != 0;
    SIP_LOG(LOG_LV_WARNING, on ? "@@Echo cancelation: Enabled" : "@@Echo cancelation: Disabled");
    LinphoneCall* call = recv_linphone_call ? recv_linphone_call : send_linphone_call;
    if (call)
        linphone_call_enable_echo_cancellation(call, on ? TRUE : FALSE);
}

void EnableEchoLimiter(const sip_shm_s& s) noexcept
{
    bool on = s.echo_limiter != 0;
    SIP_LOG(LOG_LV_WARNING, on ? "@@Echo limiter: Enabled" : "@@Echo limiter: Disabled");
    LinphoneCall* call = recv_linphone_call ? recv_linphone_call : send_linphone_call;
    if (call)
        linphone_call_enable_echo_limiter(call, on ? TRUE : FALSE);
}

// Compares the complete model name, bounded by the field size because the field may lack a
// terminator. A name that is merely a beginning of it does not count.
bool IsSupportMicrophone(const sip_shm_s& s) noexcept
{
    return strncmp(s.user_agent, kMicModel, SIP_USER_AGENT_SIZE) == 0;
}

void print_belle_sipObjects() noexcept
{
    belle_sip_object_enable_leak_detector(1);
    SIP_LOG(LOG_LV_ERR, "%s ======OBJECT COUNT = %d", "print_belle_sipObjects",
            belle_sip_object_get_object_count());
}

int Codec_On_Off(const sip_codec_info_shm_s* info, sem_t* sem) noexcept
{
    if (!glc || !info)
        return 0;
    // The codec settings are copied under the semaphore and applied from the copy, so the record
    // is not locked while the stack works. Without a core nothing happens, and the settings are
    // read again by the next call.
    sip_codec_info_shm_s c{};
    (void)ReadShmData(&c, info, sizeof c, sem);
    SipApplyCodecs(glc, c);
    return 0;
}

void* SipTelephonyThread(void* /*arg*/)
{
    try {
        RunThread();
    } catch (...) {
        // Nothing may leave a thread body; the stack is released by EndCore's owner paths.
        EndCore();
    }
    return nullptr;
}

void* sip_app_if_thread(void* arg)
{
    return SipTelephonyThread(arg);
}

} // extern "C"
