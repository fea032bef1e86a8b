// Accounts and registration in the SIP stack, and the address checks they rely on.
#include "sip_control/sip_app_if_sub.h"

#include "clients/pri_if/pri_if.h"
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_log.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linphone/core.h>
#include <string_view>

extern "C" {
// Both keep the stack's raw state number, not the mapped PRICTL value sent to the arbiter.
// registration_state_changed writes one of them per report and reads both when it decides which
// account should be the default.
int reg_state_broadcast = SIP_REG_NONE;
int reg_state_talk = SIP_REG_NONE;
sip_server_info_shm_s gSipServerInfo{};
}

namespace
{

// Owns a parsed address.
struct Addr {
    LinphoneAddress* a = nullptr;
    // Null, empty and unparsable text all end as a null pointer, so callers need only the one bool
    // test before they use the address.
    explicit Addr(const char* text) : a(text && *text ? linphone_address_new(text) : nullptr) {}
    ~Addr()
    {
        if (a)
            linphone_address_unref(a);
    }
    // A copy would hold the same pointer, and the two destructors would then drop one reference
    // twice.
    Addr(const Addr&) = delete;
    Addr& operator=(const Addr&) = delete;
    explicit operator bool() const { return a != nullptr; }
};

// The address as a bare URI, compared by text.
bool SameUri(const LinphoneAddress* x, const LinphoneAddress* y)
{
    if (!x || !y)
        return false;
    char* sx = linphone_address_as_string_uri_only(x);
    char* sy = linphone_address_as_string_uri_only(y);
    bool same = sx && sy && std::strcmp(sx, sy) == 0;
    ortp_free(sx);
    ortp_free(sy);
    return same;
}

// The configuration whose identity is this address (not a new reference), or null.
LinphoneProxyConfig* FindProxyConfigOf(LinphoneCore* lc, const LinphoneAddress* identity)
{
    for (const bctbx_list_t* it = linphone_core_get_proxy_config_list(lc); it;
         it = bctbx_list_next(it)) {
        auto* cfg = static_cast<LinphoneProxyConfig*>(bctbx_list_get_data(it));
        if (SameUri(linphone_proxy_config_get_identity_address(cfg), identity))
            return cfg;
    }
    return nullptr;
}

// Removes every configuration `doomed(cfg)` picks.
template <typename Pick> void RemoveProxyConfigsWhere(LinphoneCore* lc, Pick doomed) noexcept
{
    // Collect first: removing while walking the core's own list would invalidate it.
    bctbx_list_t* picked = nullptr;
    for (const bctbx_list_t* it = linphone_core_get_proxy_config_list(lc); it;
         it = bctbx_list_next(it)) {
        auto* cfg = static_cast<LinphoneProxyConfig*>(bctbx_list_get_data(it));
        if (doomed(cfg))
            picked = bctbx_list_append(picked, linphone_proxy_config_ref(cfg));
    }
    for (bctbx_list_t* it = picked; it; it = bctbx_list_next(it)) {
        auto* cfg = static_cast<LinphoneProxyConfig*>(bctbx_list_get_data(it));
        linphone_core_remove_proxy_config(lc, cfg);
        linphone_proxy_config_unref(cfg);
    }
    bctbx_list_free(picked);
}

// Cuts silently: with size 4, "abcdef" becomes "abc". strnlen stops at size - 1, which keeps the
// last byte for the terminator, and a null input gives an empty string.
void CopyBounded(char* out, std::size_t size, const char* in)
{
    if (size == 0)
        return;
    std::size_t n = in ? strnlen(in, size - 1) : 0;
    if (n)
        std::memcpy(out, in, n);
    out[n] = '\0';
}

} // namespace

extern "C" {

bool SipIsUnicastIpv4(const char* host) noexcept
{
    in_addr a{};
    // inet_pton takes only the full dotted form: "1001" is no address.
    if (!host || inet_pton(AF_INET, host, &a) != 1)
        return false;
    unsigned first = ntohl(a.s_addr) >> 24;
    return first != 0 && first != 127 && first < 224;
}

// Stops at the end of the input or when only the terminator's byte is left: with size 4, "a", a
// line feed and "bcd" become "a?b". A null input gives an empty string; a null or zero-sized
// buffer is left alone.
void SipCleanText(const char* in, char* out, std::size_t size) noexcept
{
    if (!out || size == 0)
        return;
    std::size_t i = 0;
    for (; in && in[i] && i + 1 < size; ++i) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed,
        // compare below 0x20, and turn UTF-8 names into question marks.
        auto c = static_cast<unsigned char>(in[i]);
        out[i] = (c < 0x20 || c == 0x7f) ? '?' : in[i];
    }
    out[i] = '\0';
}

bool SipFormIdentity(char* buf, std::size_t size, const char* user, const char* host) noexcept
{
    if (!buf || size == 0)
        return false;
    // Emptied first, so a caller that ignores the result finds an empty string and not old
    // contents.
    buf[0] = '\0';
    if (!user || !*user || !host || !*host)
        return false;
    int n = std::snprintf(buf, size, "sip:%s@%s", user, host);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

int CheckSipIpAddress(const char* identity) noexcept
{
    Addr addr(identity);
    if (!addr)
        return -1;
    return SipIsUnicastIpv4(linphone_address_get_domain(addr.a)) ? 0 : -1;
}

int CheckSipDomain(const char* identity) noexcept
{
    Addr addr(identity);
    if (!addr)
        return -1;
    const char* host = linphone_address_get_domain(addr.a);
    in_addr a{};
    if (!host || !*host || inet_pton(AF_INET, host, &a) == 1)
        return -1;
    std::string_view h(host);
    // DNS limits: 253 characters for the whole name and, below, 63 for each label.
    if (h.size() > 253)
        return -1;
    std::size_t start = 0;
    // The comparison includes equality so that a trailing dot is seen: for "pbx." start becomes 4,
    // equal to the size, the label is empty and the name is refused.
    while (start <= h.size()) {
        std::size_t dot = h.find('.', start);
        std::string_view label = h.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return -1;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok)
                return -1;
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return 0;
}

// The two checks accept disjoint sets of hosts, so an address refused for its IPv4 range cannot
// come back in as a domain.
int CheckSipServerAddress(const char* identity) noexcept
{
    if (CheckSipIpAddress(identity) == 0)
        return 0;
    return CheckSipDomain(identity) == 0 ? 0 : -1;
}

// A direct call needs a numeric unicast host; a domain name that would do for a server is refused
// here.
int CheckP2PInviteParam(const char* target) noexcept
{
    return CheckSipIpAddress(target);
}

// The buffer is emptied before parsing, so it holds an empty string on every -1 after that point.
// A name longer than the buffer is cut and still returns 0.
int GetSipAccount(const char* address, char* buf, std::size_t size) noexcept
{
    if (!buf || size < 1)
        return -1;
    buf[0] = '\0';
    Addr addr(address);
    if (!addr)
        return -1;
    // The text belongs to the parsed address, so it has to be copied out before addr goes out of
    // scope.
    const char* user = linphone_address_get_username(addr.a);
    if (user && *user) {
        SipCleanText(user, buf, size);
        return 0;
    }
    const char* host = linphone_address_get_domain(addr.a);
    if (SipIsUnicastIpv4(host)) {
        CopyBounded(buf, size, host);
        return 0;
    }
    // Neither a user nor an IPv4 host: nothing to name the party by.
    return -1;
}

int SetRegistrInfoData(LinphoneCore* lc, bool reg, const char* identity, const char* dispname,
                       int authIdFlag, const char* authId, const char* password,
                       int expires) noexcept
{
    char clean[300];
    SipCleanText(identity, clean, sizeof clean);
    if (!lc || CheckSipServerAddress(identity) != 0) {
        std::printf("@@@@server ip [%s] is NG\n", clean);
        return -1;
    }
    std::printf("@@@@server ip [%s] is OK\n", clean);
    LinphoneAddress* addr = linphone_address_new(identity);
    if (!addr)
        return -1;
    // An account already there is edited in place: its next REGISTER keeps the Call-ID and
    // counts on in CSeq. A fresh configuration would un-register the old one from the same
    // contact under another Call-ID, and a registrar that gets the two out of order (a lost
    // packet, retransmissions) deletes the new binding while the unit believes it registered.
    LinphoneProxyConfig* cfg = FindProxyConfigOf(lc, addr);
    const bool existing = cfg != nullptr;
    if (existing) {
        linphone_proxy_config_ref(cfg);
        linphone_proxy_config_edit(cfg);
    } else {
        cfg = linphone_core_create_proxy_config(lc);
    }
    if (!cfg) {
        linphone_address_unref(addr);
        return -1;
    }
    const char* user = linphone_address_get_username(addr);
    if (password && user) {
        char authUser[SIP_ACCOUNT_SIZE];
        CopyBounded(authUser, sizeof authUser, (authIdFlag && authId && *authId) ? authId : user);
        LinphoneAuthInfo* ai =
            linphone_auth_info_new(user, authUser, password, nullptr, nullptr, nullptr);
        if (ai) {
            linphone_core_add_auth_info(lc, ai);
            linphone_auth_info_unref(ai);
        }
    }
    if (dispname && *dispname)
        linphone_address_set_display_name(addr, dispname);
    char cleanName[SIP_ACCOUNT_SIZE];
    SipCleanText(dispname, cleanName, sizeof cleanName);
    std::printf("@@@@identity [%s] display name [%s]\n", clean, cleanName);
    std::fflush(stdout);

    char server[300];
    const char* host = linphone_address_get_domain(addr);
    int port = linphone_address_get_port(addr);
    int n = port > 0 ? std::snprintf(server, sizeof server, "sip:%s:%d", host ? host : "", port)
                     : std::snprintf(server, sizeof server, "sip:%s", host ? host : "");
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof server) {
        if (existing)
            (void)linphone_proxy_config_done(cfg);
        linphone_address_unref(addr);
        linphone_proxy_config_unref(cfg);
        return -1;
    }
    linphone_proxy_config_set_identity_address(cfg, addr);
    linphone_proxy_config_set_server_addr(cfg, server);
    linphone_proxy_config_set_expires(cfg, expires);
    linphone_proxy_config_enable_register(cfg, reg ? TRUE : FALSE);
    linphone_address_unref(addr);
    int rc = existing ? linphone_proxy_config_done(cfg) : linphone_core_add_proxy_config(lc, cfg);
    // An edit that changes nothing sends nothing; the account still registers again now, as a
    // new one would, so a changed password or a registrar that moved shows at once.
    if (existing && rc == 0 && reg)
        linphone_proxy_config_refresh_register(cfg);
    if (rc == 0 && reg)
        linphone_core_set_default_proxy_config(lc, cfg);
    linphone_proxy_config_unref(cfg);
    return rc == 0 ? 0 : -1;
}

int ChangeDefaultProxy(LinphoneCore* lc, const char* identity) noexcept
{
    char clean[300];
    SipCleanText(identity, clean, sizeof clean);
    if (!lc || CheckSipServerAddress(identity) != 0) {
        SIP_LOG(LOG_LV_WARNING, "@@@@server ip [%s] is NG, so do not need to check info", clean);
        return -1;
    }
    SIP_LOG(LOG_LV_WARNING, "@@@@server ip [%s] is OK, so check info", clean);
    Addr want(identity);
    if (!want)
        return -1;
    LinphoneProxyConfig* def = linphone_core_get_default_proxy_config(lc);
    if (def) {
        if (SameUri(linphone_proxy_config_get_identity_address(def), want.a))
            return 0;
    } else {
        SIP_LOG(LOG_LV_WARNING, "ChangeDefaultProxy Not Proxy");
    }
    LinphoneProxyConfig* cfg = FindProxyConfigOf(lc, want.a);
    if (!cfg)
        return -1;
    linphone_core_set_default_proxy_config(lc, cfg);
    SIP_LOG(LOG_LV_WARNING, "@@@@ChangeDefaultProxy Change[%s]", clean);
    return 0;
}

void RemoveProxyConfigsOf(LinphoneCore* lc, const char* identity) noexcept
{
    Addr want(identity);
    if (!lc || !want)
        return;
    RemoveProxyConfigsWhere(lc, [&](LinphoneProxyConfig* cfg) {
        return SameUri(linphone_proxy_config_get_identity_address(cfg), want.a);
    });
}

void KeepOnlyProxyConfigsOf(LinphoneCore* lc, const char* const* identities,
                            std::size_t count) noexcept
{
    if (!lc)
        return;
    RemoveProxyConfigsWhere(lc, [&](LinphoneProxyConfig* cfg) {
        for (std::size_t i = 0; identities && i < count; ++i) {
            Addr keep(identities[i]);
            if (keep && SameUri(linphone_proxy_config_get_identity_address(cfg), keep.a))
                return false;
        }
        return true;
    });
}

void registration_state_changed(LinphoneCore* lc, LinphoneProxyConfig* cfg, int state,
                                const char* /*message*/) noexcept
{
    // A configuration already removed reports its own unregistration, possibly after its
    // replacement registered: that is no news about the account.
    bool present = false;
    for (const bctbx_list_t* it = lc ? linphone_core_get_proxy_config_list(lc) : nullptr; it;
         it = bctbx_list_next(it))
        present = present || bctbx_list_get_data(it) == cfg;
    if (!present)
        return;
    const LinphoneAddress* id = cfg ? linphone_proxy_config_get_identity_address(cfg) : nullptr;
    const char* userRaw = id ? linphone_address_get_username(id) : nullptr;
    char user[SIP_ACCOUNT_SIZE];
    SipCleanText(userRaw ? userRaw : "", user, sizeof user);
    if (!gsip_app_shm_ptr || gsip_app_shm_ptr->sip_account_status != 1)
        return;
    // The direct-call identity (user part = the unit's address) is never registered:
    // nothing of it is the talk account's state.
    if (userRaw && gsip_app_shm_ptr->ip_address[0] &&
        strncmp(userRaw, gsip_app_shm_ptr->ip_address, SIP_IP_ADDRESS_SIZE) == 0)
        return;

    bool broadcast = userRaw && gSipServerInfo.cIdentityBroadcast[0] &&
                     strncmp(userRaw, gSipServerInfo.cIdentityBroadcast, SIP_ACCOUNT_SIZE) == 0;
    const char* who = broadcast ? "Broadcast registration" : "Sip call registration";
    unsigned mapped = 0;
    switch (state) {
    case SIP_REG_NONE:
        mapped = PRICTL_SIP_REG_STATE_BLANK;
        SIP_LOG(LOG_LV_WARNING, "@@@@@@%s None %d", who, state);
        break;
    case SIP_REG_PROGRESS:
        mapped = PRICTL_SIP_REG_STATE_REGISTERING;
        SIP_LOG(LOG_LV_WARNING, "@@@@@@%s progress %d", who, state);
        break;
    case SIP_REG_OK:
        mapped = PRICTL_SIP_REG_STATE_REGISTERED;
        SIP_LOG(LOG_LV_WARNING, "@@@@@@%s okay %d", who, state);
        break;
    case SIP_REG_CLEARED:
        mapped = PRICTL_SIP_REG_STATE_BLANK;
        SIP_LOG(LOG_LV_WARNING, "@@@@@@%s cleared %d", who, state);
        break;
    case SIP_REG_FAILED:
        mapped = PRICTL_SIP_REG_STATE_REGISTRATION_FAILED;
        SIP_LOG(LOG_LV_WARNING, "@@@@@@%s failed %d", who, state);
        break;
    default:
        return;
    }
    int rc = SipAppReportRegistration(broadcast ? PRICTL_SIP_FLAG_BROADCAST : PRICTL_SIP_FLAG_TALK,
                                      user, mapped, true);
    SIP_LOG(LOG_LV_WARNING,
            rc == 0 ? "@@@@@@ SipRegInfoNotify: success" : "@@@@@@ SipRegInfoNotify: failed");
    if (broadcast) {
        reg_state_broadcast = state;
        return;
    }
    reg_state_talk = state;
    std::printf("@@@@@@@@@@@@reg_state_talk: %d, reg_state_broadcast: %d\n", reg_state_talk,
                reg_state_broadcast);
    if (reg_state_talk != SIP_REG_OK && reg_state_broadcast == SIP_REG_OK) {
        std::printf("@@@@@@@@@@@@@@@@@@@@@@@@@reg_state_broadcast: ok, reg_state_talk: ng\n");
        // The broadcast configuration exists already: making it the default is all that is
        // needed. Adding it again on every talk report would pile up configurations, each
        // sending its own REGISTERs.
        char ident[SIP_SERVER_ADDRESS_SIZE + SIP_ACCOUNT_SIZE + 8];
        if (SipFormIdentity(ident, sizeof ident, gSipServerInfo.cIdentityBroadcast,
                            gSipServerInfo.cServerIP))
            (void)ChangeDefaultProxy(lc, ident);
    }
    std::fflush(stdout);
}

} // extern "C"
