// Codec selection, display statuses and credentials for the telephony thread.
#include "sip_control/sip_telephony.h"

#include <array>
#include <cstring>
#include <linphone/core.h>

namespace
{

// Maps the fixed English display texts to the status codes shared with the main thread.
// SipDisplayTextForReason returns these same strings and SipDisplayRowFor looks them up by prefix,
// so a text changed in one place must be changed in the other. No row's text is a prefix of
// another's, so the row order does not affect the match.
constexpr std::array<SipDisplayRow, 10> kDisplayRows{{
    {"Request timeout.", SIP_DISPLAY_STATUS_TIMEOUT, "Display Status Timeout"},
    {"Call declined.", SIP_DISPLAY_STATUS_DECLINED, "Display Status declined"},
    {"User is busy.", SIP_DISPLAY_STATUS_BUSY, "Display Status busy"},
    {"Redirected", SIP_DISPLAY_STATUS_REDIRECT, "Display Status Redirected"},
    {"User is temporarily unavailable.", SIP_DISPLAY_STATUS_TEMPORARILY_UNAVEILABLE,
     "Display Status unavailable"},
    {"User does not want to be disturbed.", SIP_DISPLAY_STATUS_DO_NOT_DISTURB,
     "Display Status disturbed"},
    {"Incompatible media parameters.", SIP_DISPLAY_STATUS_NOT_SUPPORT,
     "Display Status Incompatible media parameters"},
    {"Call failed.", SIP_DISPLAY_STATUS_CALL_FAILED, "Display Status failed"},
    {"Ack Recieved.", SIP_DISPLAY_STATUS_ACK_RECIEVED, "Display Status Ack"},
    {"Cancel Done.", SIP_DISPLAY_STATUS_CANCEL_DONE, "Display Status cancel done"},
}};

// Marks an unused priority. SipApplyCodecs recognises it by the name, not by the zero rate.
constexpr SipCodec kNone{"NONE", 0, 0};

} // namespace

// Checks the codecs in a fixed order, so if two share a priority only the first is returned. With
// a zeroed record, priority 0 gives PCMU and the other three are never returned.
SipCodec get_codec_at(const sip_codec_info_shm_s& info, int priority) noexcept
{
    if (info.codecPcmuPriority == priority)
        return {"PCMU", 8000, 1};
    if (info.codecPcmaPriority == priority)
        return {"PCMA", 8000, 1};
    // G722 samples at 16 kHz, but its RTP clock rate is defined as 8000, and the payload lookup
    // goes by clock rate.
    if (info.codecG722Priority == priority)
        return {"G722", 8000, 1};
    if (info.codecL16Priority == priority)
        return {"L16", 44100, 1};
    return kNone;
}

// The payload-type calls below are the stack's older ones on purpose: they act on the core's
// own codec list. Their newer wrappers act on copies and, in this version, drop codecs from
// the offer when the list is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void SipRestrictCodecs(LinphoneCore* lc) noexcept
{
    if (!lc)
        return;
    bctbx_list_t* keep = nullptr;
    // Walks the core's own list and collects the same payload objects in their existing order;
    // only the list nodes are new.
    for (const bctbx_list_t* it = linphone_core_get_audio_codecs(lc); it;
         it = bctbx_list_next(it)) {
        auto* pt = static_cast<OrtpPayloadType*>(bctbx_list_get_data(it));
        int n = linphone_core_get_payload_type_number(lc, pt);
        // The static RTP payload numbers of PCMU, PCMA and G722. A negative number leaves the
        // codec's enabled state untouched.
        if (n == 0 || n == 8 || n == 9) {
            linphone_core_enable_payload_type(lc, pt, TRUE);
            keep = bctbx_list_append(keep, pt);
        } else if (n >= 0) {
            linphone_core_enable_payload_type(lc, pt, FALSE);
        }
    }
    // The core takes the list.
    if (keep)
        linphone_core_set_audio_codecs(lc, keep);
}

// Builds the core's codec list in ascending priority, which is the order of preference in the
// offer. With G722 at 1, PCMA at 2 and PCMU at 3, the list is G722, PCMA, PCMU. A codec with a
// priority outside 0 to 5 is left out.
void SipApplyCodecs(LinphoneCore* lc, const sip_codec_info_shm_s& info) noexcept
{
    if (!lc)
        return;
    bctbx_list_t* list = nullptr;
    for (int prio = 0; prio <= 5; ++prio) {
        SipCodec c = get_codec_at(info, prio);
        if (std::strcmp(c.name, "NONE") == 0)
            continue;
        OrtpPayloadType* pt = linphone_core_find_payload_type(lc, c.name, c.rate, c.channels);
        if (!pt)
            continue;
        bool on = false;
        switch (linphone_core_get_payload_type_number(lc, pt)) {
        case 0:
            on = info.iCodecPcmuFlag == 1;
            break;
        case 8:
            on = info.iCodecPcmaFlag == 1;
            break;
        case 9:
            on = info.iCodecG722Flag == 1;
            break;
        default:
            on = false;
            break;
        }
        linphone_core_enable_payload_type(lc, pt, on ? TRUE : FALSE);
        // A codec that is switched off still keeps its place in the list.
        list = bctbx_list_append(list, pt);
    }
    // When no codec was found, the core keeps its current list.
    if (list)
        linphone_core_set_audio_codecs(lc, list);
}

#pragma GCC diagnostic pop

// Compares only the length of the row's text, so "Call failed. (500)" still finds the "Call
// failed." row. An empty or unknown text gives null. The result points into the static table and
// must not be freed.
const SipDisplayRow* SipDisplayRowFor(const char* text) noexcept
{
    if (!text)
        return nullptr;
    for (const SipDisplayRow& r : kDisplayRows)
        if (std::strncmp(text, r.text, std::strlen(r.text)) == 0)
            return &r;
    return nullptr;
}

const char* SipDisplayTextForReason(int reason, int code, bool cancelled) noexcept
{
    // A cancelled call shows this text whatever reason or code came with it.
    if (cancelled)
        return "Cancel Done.";
    switch (reason) {
    case LinphoneReasonNone:
        return "";
    case LinphoneReasonNoResponse:
    case LinphoneReasonNotAnswered:
    case LinphoneReasonServerTimeout:
        return "Request timeout.";
    case LinphoneReasonDeclined:
        return "Call declined.";
    case LinphoneReasonBusy:
        return "User is busy.";
    case LinphoneReasonMovedPermanently:
        return "Redirected";
    case LinphoneReasonTemporarilyUnavailable:
        return "User is temporarily unavailable.";
    case LinphoneReasonDoNotDisturb:
        return "User does not want to be disturbed.";
    case LinphoneReasonNotAcceptable:
    case LinphoneReasonUnsupportedContent:
        return "Incompatible media parameters.";
    default:
        break;
    }
    // Only reasons not listed above get here, and the protocol code refines them: 302 gives
    // "Redirected", 408 "Request timeout." and 404 "Call failed."
    if (code >= 300 && code < 400)
        return "Redirected";
    if (code == 408)
        return "Request timeout.";
    return code >= 400 || reason != LinphoneReasonNone ? "Call failed." : "";
}

const char* SipDisplayTextOf(LinphoneCall* call, bool cancelled) noexcept
{
    if (!call)
        return "";
    const LinphoneErrorInfo* ei = linphone_call_get_error_info(call);
    // Without error info the code is 0, so the reason alone decides.
    int code = ei ? linphone_error_info_get_protocol_code(ei) : 0;
    return SipDisplayTextForReason(static_cast<int>(linphone_call_get_reason(call)), code,
                                   cancelled);
}

void SipAddAuthInfo(LinphoneCore* lc, const char* identity, int authIdFlag, const char* authId,
                    const char* password) noexcept
{
    if (!lc || !identity || !*identity || !password || !*password)
        return;
    LinphoneAddress* addr = linphone_address_new(identity);
    if (!addr)
        return;
    // The user name belongs to addr, so addr is released only after the auth info has been built.
    const char* user = linphone_address_get_username(addr);
    if (user && *user) {
        char authUser[SIP_ACCOUNT_SIZE];
        const char* src = (authIdFlag && authId && *authId) ? authId : user;
        // Copies at most 31 characters, leaving room for the terminator.
        std::size_t n = strnlen(src, SIP_ACCOUNT_SIZE - 1);
        std::memcpy(authUser, src, n);
        authUser[n] = '\0';
        LinphoneAuthInfo* ai =
            linphone_auth_info_new(user, authUser, password, nullptr, nullptr, nullptr);
        if (ai) {
            linphone_core_add_auth_info(lc, ai);
            // Drops only this function's reference; the core holds its own.
            linphone_auth_info_unref(ai);
        }
    }
    linphone_address_unref(addr);
}
