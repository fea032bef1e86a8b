/*
 * Keeps the rules for answering calls in one mutex-guarded record and judges a caller's address
 * against them. The setters replace their own part of the record, and SipGetPolicy hands out a
 * copy of the whole. SipViaOrigin turns a Via value into the address that SipRefusal then checks
 * against such a copy. These last two work on their arguments alone and need no lock.
 */
#include "sip_control/sip_policy.h"

#include <cstring>
#include <mutex>

namespace
{

std::mutex g_mu;
SipInboundPolicy g_policy;

} // namespace

// The switch and both lists change under one lock, so a reader cannot pair a new switch with old
// lists. talkBack keeps its value.
void SipSetCallPolicy(bool listen, const CmnNetList& servers, const CmnNetList* callers) noexcept
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_policy.listen = listen;
    g_policy.servers = servers;
    g_policy.callersRefused = callers == nullptr;
    g_policy.callers = callers ? *callers : CmnNetList{};
}

void SipSetTalkBack(bool allowed) noexcept
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_policy.talkBack = allowed;
}

SipInboundPolicy SipGetPolicy() noexcept
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_policy;
}

bool SipViaOrigin(const char* via, std::uint8_t out[4]) noexcept
{
    if (!via)
        return false;
    // "SIP/2.0/UDP" then spaces, then the sent-by host.
    const char* p = std::strchr(via, ' ');
    if (!p)
        return false;
    while (*p == ' ')
        ++p;
    char host[16] = {};
    std::size_t n = 0;
    for (; p[n] && p[n] != ':' && p[n] != ';' && p[n] != ' ' && p[n] != ','; ++n)
        if (n + 1 >= sizeof host)
            return false;
    std::memcpy(host, p, n);
    // The received parameter, where the stack put one, names the packet's real source. Only
    // the first via-value counts: a later one after a comma is the sender's own text.
    const char* end = std::strchr(p, ',');
    const char* r = std::strstr(p, ";received=");
    if (r && (!end || r < end)) {
        const char* v = r + std::strlen(";received=");
        char text[16] = {};
        std::size_t k = 0;
        for (; v[k] && v[k] != ';' && v[k] != ' ' && v[k] != ','; ++k)
            if (k + 1 >= sizeof text)
                return false;
        std::memcpy(text, v, k);
        return CmnParseDottedIPv4(text, out);
    }
    return CmnParseDottedIPv4(host, out);
}

const char* SipRefusal(const SipInboundPolicy& p, const std::uint8_t origin[4]) noexcept
{
    if (!p.listen)
        return "SIP is switched off";
    // Servers are tested before the caller list, so a refused list does not turn them away.
    if (CmnNetListHas(p.servers, origin))
        return nullptr;
    if (p.callersRefused)
        return "the list of direct callers is refused by the settings";
    if (!CmnNetListHas(p.callers, origin))
        return "not the SIP server and not a listed caller";
    return nullptr;
}
