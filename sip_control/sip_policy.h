// Whom the unit answers: the SIP screen's switch, the servers' addresses and the direct
// callers, and whether a call may open the microphone. Set by the main thread from the
// settings, read by the telephony thread at each incoming call.
#pragma once

#include "common/cmn_ipv4.h"

#include <cstddef>
#include <cstdint>

struct SipInboundPolicy {
    bool listen = false;        // the SIP screen's switch: the stack takes calls at all
    CmnNetList servers{};       // the registrar's and the alternative server's addresses
    CmnNetList callers{};       // direct callers; empty: none
    bool callersRefused = true; // the stored list was not one: no direct caller either
    bool talkBack = false;      // Audio: talk-back allowed and the microphone not muted
};

// Replaces the call part (switch, servers, callers) or the microphone part of the policy.
void SipSetCallPolicy(bool listen, const CmnNetList& servers, const CmnNetList* callers) noexcept;
void SipSetTalkBack(bool allowed) noexcept;
SipInboundPolicy SipGetPolicy() noexcept;

// The address an INVITE came from, out of its top Via header's value ("SIP/2.0/UDP host:port;
// received=a.b.c.d;..."): the received parameter the stack adds when the packet's source
// differs from the sent-by host, else that host. False when neither is a dotted address.
bool SipViaOrigin(const char* via, std::uint8_t out[4]) noexcept;

// Why a call from `origin` is refused, or null when it is let through: from a server, or a
// listed direct caller.
const char* SipRefusal(const SipInboundPolicy& p, const std::uint8_t origin[4]) noexcept;
