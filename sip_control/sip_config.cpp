#include "sip_control/sip_config.h"

#include "common/eqpmng_if.h"
#include "settings/ComConfAccess.h"
#include "settings/labelname.h"
#include "settings/screen_read.h"
#include "sip_control/sip_log.h"
#include "sip_control/sip_policy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <semaphore.h>

namespace
{

constexpr const char* kUnit = "sip_config";

using settings::NgList;

// Clears the rest of the field as well as terminating it: "12" over "12345" leaves no "45" behind
// in shared memory. Longer text is cut to N - 1 bytes, and null empties the field.
template <std::size_t N> void Copy(char (&dst)[N], const char* src)
{
    std::size_t n = src ? strnlen(src, N - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    std::memset(dst + n, 0, N - n);
}

// A text field of a screen record, terminated within its field.
template <std::size_t N> const char* Field(char (&f)[N])
{
    // Writes into the record itself, so a field filled to its last byte loses that byte and cannot
    // be read past its end.
    f[N - 1] = '\0';
    return f;
}

// A refused value empties the field; the previous one is not kept, so an old account cannot linger
// behind a bad new setting.
template <std::size_t N>
void CopyIfValid(char (&dst)[N], const char* src, bool (*check)(const char*))
{
    if (check(src))
        Copy(dst, src);
    else
        Copy(dst, "");
}

bool Alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Empty text passes, as the loop finds nothing to refuse. Characters such as "@", ":" and spaces
// are refused, so a name cannot change the structure of a SIP address built from it.
bool CheckName(const char* text)
{
    if (!text)
        return false;
    for (const char* p = text; *p; ++p)
        if (!Alnum(*p) && *p != '-' && *p != '_')
            return false;
    return true;
}

// A missing key and a value without leading digits both give 0.
int JsonNumber(const char* path, const char* key)
{
    char value[64] = {};
    if (ConfReadJson(path, key, value, sizeof value) != 0)
        return 0;
    return std::atoi(value);
}

void FormatServer(char (&dst)[SIP_SERVER_ADDRESS_SIZE], const char* ip, unsigned port)
{
    int n = std::snprintf(dst, sizeof dst, "%s:%u", ip, port);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof dst)
        Copy(dst, ""); // never a cut address
}

} // namespace

extern "C" {

bool CheckSIP_Userid(const char* text) noexcept
{
    return CheckName(text);
}
bool CheckSIP_Authid(const char* text) noexcept
{
    return CheckName(text);
}
bool CheckSIP_DisplayName(const char* text) noexcept
{
    return CheckName(text);
}
bool CheckSIP_Password(const char* text) noexcept
{
    if (!text)
        return false;
    for (const char* p = text; *p; ++p) {
        // The unsigned value puts bytes from 0x80 up above 126, so only printable ASCII without
        // ";" is accepted. Empty text passes.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c > 126 || c == ';')
            return false;
    }
    return true;
}

void LogNgInfo(const NGINFO* ng) noexcept
{
    if (ng)
        settings::LogRejected(*ng, [](const char* line) { SIP_LOG(LOG_LV_ERR, "%s", line); });
}

namespace
{

// The agent only logs what the settings refused; it raises no failure flag.
void LogOnly(const NGINFO& ng)
{
    LogNgInfo(&ng);
}

} // namespace

// Success is 1, as InitLabels returns it, not 0; callers have to test for -1.
int InitSettingSipProcess() noexcept
{
    int rc = InitLabels();
    if (rc != 1) {
        SIP_LOG(LOG_LV_ERR, "failed in initial labels");
        return -1;
    }
    return rc;
}

int LoadMasterSettingSip(SIP_DATA* out) noexcept
{
    if (!settings::ReadScreen(out, ReadConfigSIP, LogOnly)) {
        SIP_TRACE(kUnit, LOG_LV_ERR, "failed to read SIP");
        return -1;
    }
    return 0;
}

int LoadMasterSettingNetwork(NETWORK_DATA* out) noexcept
{
    if (!settings::ReadScreen(out, ReadConfigNetwork, LogOnly)) {
        SIP_TRACE(kUnit, LOG_LV_ERR, "failed to read Network");
        return -1;
    }
    return 0;
}

int LoadMasterSettingAudio(AUDIO_DATA* out) noexcept
{
    if (!settings::ReadScreen(out, ReadConfigAudio, LogOnly)) {
        SIP_TRACE(kUnit, LOG_LV_ERR, "failed to read Audio");
        return -1;
    }
    return 0;
}

namespace
{

// A server's IPv4 addresses into the list: the dotted text, or the name's addresses now.
void AddServer(CmnNetList& list, const char* host)
{
    if (!host || !*host)
        return;
    auto add = [&list](const std::uint8_t o[4]) {
        if (list.count < CMN_NET_LIST_MAX)
            list.nets[list.count++] = CmnNet{
                (std::uint32_t{o[0]} << 24) | (o[1] << 16) | (o[2] << 8) | o[3], 0xFFFFFFFFu};
    };
    std::uint8_t o[4];
    if (CmnParseDottedIPv4(host, o)) {
        add(o);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) {
        SIP_LOG(LOG_LV_ERR, "SIP server %s not resolved: its calls are refused", host);
        return;
    }
    for (addrinfo* a = res; a; a = a->ai_next) {
        std::uint32_t v = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        add(b);
    }
    freeaddrinfo(res);
}

// The switch, the servers and the direct callers for the telephony thread.
void ApplyCallPolicy(SIP_DATA& d)
{
    CmnNetList servers{};
    AddServer(servers, Field(d.Serip));
    AddServer(servers, Field(d.Serip_Alt));
    SIP_CALLERS c{};
    NgList ng;
    bool read = ReadConfigSIPCallers(&c, &ng.ng) == 1 && ng.ng.Length == 0;
    c.Callers[sizeof c.Callers - 1] = '\0';
    CmnNetList callers{};
    bool ok = read && CmnParseNetList(c.Callers, &callers);
    if (!ok)
        SIP_LOG(LOG_LV_ERR, "direct callers refused by the settings: no direct call is answered");
    SipSetCallPolicy(d.Act == 1, servers, ok ? &callers : nullptr);
    SIP_LOG(LOG_LV_WARNING, "SIP %s, %u server addresses, %u direct caller entries",
            d.Act == 1 ? "on" : "off", servers.count, ok ? callers.count : 0u);
}

} // namespace

void read_config_sip(sip_shm_s* rec) noexcept
{
    if (!rec)
        return;
    SIP_LOG(LOG_LV_WARNING, "<%s> start", __func__);
    SIP_DATA d{};
    if (LoadMasterSettingSip(&d) != 0) {
        SIP_LOG(LOG_LV_ERR, "failed to load SIP Config");
        return;
    }
    int echoCancel = JsonNumber(SIP_OTHER_JSON_PATH, "echo_cancel");
    int echoLimiter = JsonNumber(SIP_OTHER_JSON_PATH, "echo_limiter");
    {
        RecordLock lock;
        sip_server_info_shm_s& s = rec->sServerInfo;
        FormatServer(s.cServerIP, Field(d.Serip), d.Serport);
        FormatServer(s.cServerIPAlternative, Field(d.Serip_Alt), d.Serport_Alt);
        // The broadcast identity and password come only from the server-information
        // command; the screen has no source for them, so they stay.
        CopyIfValid(s.cIdentityCall, Field(d.Userid), CheckSIP_Userid);
        CopyIfValid(s.cPasswordCall, Field(d.Callpass), CheckSIP_Password);
        CopyIfValid(s.cAuthenticationID, Field(d.Authid), CheckSIP_Authid);
        s.iAuthenticationIDFlag = d.Authid_En;
        CopyIfValid(s.cDisplayName, Field(d.Displayname), CheckSIP_DisplayName);
        s.nExpires = d.Registerexpiry;
        rec->max_talk_time = static_cast<std::uint16_t>(d.Talktime & 0xFFFFu);
        rec->max_ring_time = d.Ringtime;
        rec->nortp_time = d.RtpTimeout;
        rec->echo_cancellation = echoCancel;
        rec->echo_limiter = echoLimiter;
        rec->sip_status = 1;
        rec->sip_account_status = d.Act == 1 ? 1 : 0;
        sip_codec_info_shm_s& c = rec->sCodecInfo;
        c.iCodecPcmuFlag = d.G711uon;
        c.codecPcmuPriority = d.Prig711u;
        c.iCodecPcmaFlag = d.G711aon;
        c.codecPcmaPriority = d.Prig711a;
        c.iCodecG722Flag = d.G722on;
        c.codecG722Priority = d.Prig722;
        c.iCodecL16Flag = d.w1644kon;
        c.codecL16Priority = d.Pri1644;
    }
    ApplyCallPolicy(d);
    const sip_server_info_shm_s& s = rec->sServerInfo;
    SIP_LOG(LOG_LV_WARNING, "Identity=[%s]", s.cIdentityBroadcast);
    SIP_LOG(LOG_LV_WARNING, "IdentityCall=[%s]", s.cIdentityCall);
    SIP_LOG(LOG_LV_WARNING, "AuthenticationID=[%s][%d]", s.cAuthenticationID,
            s.iAuthenticationIDFlag);
    SIP_LOG(LOG_LV_WARNING, "DisplayName=[%s]", s.cDisplayName);
    SIP_LOG(LOG_LV_WARNING, "sip status is %d", rec->sip_account_status);
}

void read_config_call_policy() noexcept
{
    SIP_DATA d{};
    if (LoadMasterSettingSip(&d) != 0) {
        SIP_LOG(LOG_LV_ERR, "failed to load SIP Config");
        return;
    }
    ApplyCallPolicy(d);
}

void read_config_network(sip_shm_s* rec) noexcept
{
    if (!rec)
        return;
    SIP_LOG(LOG_LV_WARNING, "<%s> start", __func__);
    NETWORK_DATA d{};
    if (LoadMasterSettingNetwork(&d) != 0) {
        SIP_LOG(LOG_LV_ERR, "failed to load Network Config");
        return;
    }
    RecordLock lock;
    Copy(rec->ip_address, Field(d.IPAddr));
    Copy(rec->p2p_display_name, Field(d.Name));
}

void read_config_audio(sip_shm_s* rec) noexcept
{
    if (!rec)
        return;
    SIP_LOG(LOG_LV_WARNING, "<%s> start", __func__);
    AUDIO_DATA d{};
    if (LoadMasterSettingAudio(&d) != 0) {
        SIP_LOG(LOG_LV_ERR, "failed to load Audio Config");
        return;
    }
    // The microphone only where the Audio screen allows talk-back and has it on.
    SipSetTalkBack(d.Au_Taback == 1 && d.Mic_Mute == 0);
    RecordLock lock;
    rec->sip_volume = static_cast<float>(d.Input_vol_sip);
}

// The comparison is exact and case-sensitive: "Horn" with "Q" or "M" gets its own agent text.
// Every other pair, null or empty strings included, gets the default.
const char* SipUserAgentFor(const char* productForm, const char* variant) noexcept
{
    if (productForm && variant && std::strcmp(productForm, "Horn") == 0) {
        if (std::strcmp(variant, "Q") == 0)
            return SIP_UA_MODEL_MIC;
        if (std::strcmp(variant, "M") == 0)
            return SIP_UA_MODEL_HORN_M;
    }
    return SIP_UA_MODEL_DEFAULT;
}

// Takes the first line that is neither blank nor starts with a comma, as form, version and
// variant: "Horn, 2, Q/x" gives "Horn", 2 and "Q", and so SIP_UA_MODEL_MIC. If the file is
// missing, both texts stay empty and the default agent is stored.
void read_config_model(sip_shm_s* rec) noexcept
{
    if (!rec)
        return;
    char form[64] = {};
    char variant[64] = {};
    int version = 0;
    bool haveVersion = false;
    if (FILE* f = std::fopen(SIP_MODEL_FILE_PATH, "r")) {
        char line[256];
        while (!variant[0] && std::fgets(line, 255, f)) {
            // Only the line end goes: a last line without one keeps its variant.
            std::size_t n = std::strcspn(line, "\r\n");
            line[n] = '\0';
            char* w = line;
            // Removes spaces in place; the write position never passes the read position, so no
            // second buffer is needed.
            for (char* r = line; *r; ++r)
                if (*r != ' ')
                    *w++ = *r;
            *w = '\0';
            if (!line[0] || form[0])
                continue;
            char* comma = std::strchr(line, ',');
            if (comma == line)
                continue;
            // Without a comma the whole line is the form and the variant stays empty, which leads
            // to the default agent.
            std::size_t flen = comma ? static_cast<std::size_t>(comma - line) : std::strlen(line);
            std::snprintf(form, sizeof form, "%.*s", static_cast<int>(flen), line);
            if (!comma)
                break;
            char* rest = comma + 1;
            char* comma2 = std::strchr(rest, ',');
            if (!haveVersion) {
                version = std::atoi(rest);
                haveVersion = true;
            }
            if (comma2) {
                // The variant ends at the first slash, so "Q/x" counts as "Q".
                std::size_t vlen = std::strcspn(comma2 + 1, "/");
                std::snprintf(variant, sizeof variant, "%.*s", static_cast<int>(vlen), comma2 + 1);
            }
            break;
        }
        std::fclose(f);
    } else {
        SIP_LOG(LOG_LV_ERR, "LoadHwInfo -> Not found path : %s", SIP_MODEL_FILE_PATH);
    }
    (void)version; // read, but no model depends on it
    RecordLock lock;
    Copy(rec->user_agent, SipUserAgentFor(form, variant));
}

void restore_broadcast_account(sip_shm_s* rec) noexcept
{
    if (!rec)
        return;
    char identity[SIP_ACCOUNT_SIZE] = {};
    if (ConfRead(SIP_SERVER_CONF_PATH, "sip_no=", identity, sizeof identity) != 0 ||
        identity[0] == '\0' || !CheckSIP_Userid(identity))
        return;
    // The file never holds the password: the screen's is taken for the same account only.
    SIP_DATA d{};
    char password[SIP_ACCOUNT_SIZE] = {};
    if (LoadMasterSettingSip(&d) == 0 && std::to_string(d.No) == identity &&
        CheckSIP_Password(Field(d.Pass)))
        Copy(password, d.Pass);
    {
        RecordLock lock;
        Copy(rec->sServerInfo.cIdentityBroadcast, identity);
        Copy(rec->sServerInfo.cPasswordBroadcast, password);
    }
    SIP_LOG(LOG_LV_WARNING, "broadcast account %s restored%s", identity,
            password[0] ? "" : " without a password");
}

void read_config(sip_shm_s* rec) noexcept
{
    SIP_LOG(LOG_LV_WARNING, "<%s> start", __func__);
    if (InitSettingSipProcess() == -1) {
        SIP_LOG(LOG_LV_ERR, "failed to init master setting");
        return;
    }
    if (!rec)
        return;
    read_config_sip(rec);
    read_config_network(rec);
    {
        // The inner scope releases the semaphore before read_config_audio takes it again. Zeroing
        // first means a failed audio load leaves the volume at 0 and not at an old value.
        RecordLock lock;
        rec->sip_volume = 0.0f;
    }
    read_config_audio(rec);
    read_config_model(rec);
    char version[SIP_VERSION_SIZE] = {};
    // The version is read without the lock, and a failed read keeps the one already in the record.
    if (ConfReadJson(SIP_VERSION_JSON_PATH, "version", version, sizeof version) == 0) {
        RecordLock lock;
        Copy(rec->version, version);
    }
}

} // extern "C"
