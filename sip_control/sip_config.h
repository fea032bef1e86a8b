// The agent's settings: the SIP, network and audio screens, the SIP extra settings and
// version files and the model file, read into the shared record by the main thread.
#pragma once

#include "settings/ConfigAudioData.h"
#include "settings/ConfigNetworkData.h"
#include "settings/ConfigSIPData.h"
#include "settings/common.h"
#include "sip_control/sip_semaphore_ringbuffer.h"

extern "C" {

#define SIP_OTHER_JSON_PATH "/etc/qel/sip/sip_other.json"
#define SIP_VERSION_JSON_PATH "/etc/qel/version/r8km_version.json"
#define SIP_MODEL_FILE_PATH "/home/root/tmpconf/model_info.csv"
#define SIP_SERVER_CONF_PATH "./SipSever.conf"

// user_agent of the record, by model. Only the first model has a microphone.
#define SIP_UA_MODEL_MIC "QEL KV-7MB302X"
#define SIP_UA_MODEL_HORN_M "QEL NH-W5LD28"
#define SIP_UA_MODEL_DEFAULT "QEL LX_BEACON"

struct SipCtrlSetting_s {
    SIP_DATA sipData;
    NETWORK_DATA networkData;
    AUDIO_DATA audioData;
};

// Everything, at start-up: SIP, network, audio (sip_volume first 0), model, version.
void read_config(sip_shm_s* rec) noexcept;
// One source each. A screen that cannot be read leaves the record as it was.
// The SIP read keeps the broadcast identity and password of the last server-information
// command: the screen has no source for them.
void read_config_sip(sip_shm_s* rec) noexcept;
// Only what read_config_sip keeps outside the record (who may call, whether the port is
// open), for a program started again in place over a kept record.
void read_config_call_policy() noexcept;
// At start, after read_config: the broadcast account of the last server-information
// command, from the file the agent keeps of it (its password from the SIP screen, for the
// same account only).
void restore_broadcast_account(sip_shm_s* rec) noexcept;
void read_config_network(sip_shm_s* rec) noexcept;
void read_config_audio(sip_shm_s* rec) noexcept;
void read_config_model(sip_shm_s* rec) noexcept;

// The model table: user_agent for a product form and variant.
const char* SipUserAgentFor(const char* productForm, const char* variant) noexcept;

int InitSettingSipProcess() noexcept;
int LoadMasterSettingSip(SIP_DATA* out) noexcept;
int LoadMasterSettingNetwork(NETWORK_DATA* out) noexcept;
int LoadMasterSettingAudio(AUDIO_DATA* out) noexcept;
void LogNgInfo(const NGINFO* ng) noexcept;

// Validators (an empty text is valid; null is not).
// Letters, digits, '-' and '_'.
bool CheckSIP_Userid(const char* text) noexcept;
bool CheckSIP_Authid(const char* text) noexcept;
bool CheckSIP_DisplayName(const char* text) noexcept;
// Printable ASCII (32..126) except ';'.
bool CheckSIP_Password(const char* text) noexcept;

} // extern "C"
