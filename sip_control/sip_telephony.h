// The telephony thread's command actions, media operations and callbacks, and the small
// tables they use. All of it runs on the telephony thread.
#pragma once

#include "sip_control/sip_semaphore_ringbuffer.h"

#include <semaphore.h>

struct _LinphoneCore;
struct _LinphoneCall;
typedef struct _LinphoneCore LinphoneCore;
typedef struct _LinphoneCall LinphoneCall;

extern "C" {

// Command actions: 0 done, non-zero refused.
int SendInvite() noexcept;
int SendOk() noexcept;
int SendBusy() noexcept;
int SendCallEnd() noexcept;
int SendCancel() noexcept;
void ClearSendCallBuffer() noexcept;
void ClearRecvCallBuffer() noexcept;

// Sets display_status from the first row whose text begins the displayed text.
void linphone_display_status(LinphoneCore* lc, const char* text) noexcept;
void linphone_transfer_state_changed(LinphoneCore* lc, LinphoneCall* call, int state) noexcept;

int Codec_On_Off(const sip_codec_info_shm_s* info, sem_t* sem) noexcept;
int SetMicGain(LinphoneCore* lc, float db, bool on) noexcept;
// The playback gain in dB is half the volume setting.
int SetPlaybackGain(LinphoneCore* lc, float volume) noexcept;
void EnableEchoCanceller(const sip_shm_s& s) noexcept;
void EnableEchoLimiter(const sip_shm_s& s) noexcept;
bool IsSupportMicrophone(const sip_shm_s& s) noexcept;
void getIpaddress(char* out, const sip_shm_s& s) noexcept;
void print_belle_sipObjects() noexcept;

} // extern "C"

struct SipCodec {
    const char* name;
    int rate;
    int channels;
};
// The codec whose priority field equals `priority` (PCMU, PCMA, G722, L16 tried in this
// order), or the "NONE" row.
SipCodec get_codec_at(const sip_codec_info_shm_s& info, int priority) noexcept;

// Keeps only PCMU, PCMA and G.722 enabled among the stack's audio payloads, in its order.
void SipRestrictCodecs(LinphoneCore* lc) noexcept;
// Switches the codecs on or off and orders them by their priorities.
void SipApplyCodecs(LinphoneCore* lc, const sip_codec_info_shm_s& info) noexcept;

struct SipDisplayRow {
    const char* text;
    int status;
    const char* log;
};
// The row whose text is a prefix of `text`, or null.
const SipDisplayRow* SipDisplayRowFor(const char* text) noexcept;
// The stack gives no display texts any more: the text a failed or ended call stands for,
// from its reason and SIP status code (empty for a plain end).
const char* SipDisplayTextForReason(int reason, int protocolCode, bool cancelled) noexcept;
const char* SipDisplayTextOf(LinphoneCall* call, bool cancelled) noexcept;

// Adds the credentials of one account (none without password).
void SipAddAuthInfo(LinphoneCore* lc, const char* identity, int authIdFlag, const char* authId,
                    const char* password) noexcept;
