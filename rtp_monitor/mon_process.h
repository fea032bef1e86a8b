// The multicast monitor: the channel table in "/shm_rtp_monitor" and one port sniffer per
// enabled multicast channel, restarted whenever the multicast settings change.
#pragma once

#include "clients/mon_if/mon_if.h"
#include "settings/ConfigMulticastData.h"

#include <cstddef>
#include <mqueue.h>
#include <sys/types.h>
#include <vector>

extern "C" {
extern char cMyName[CMN_NAME_SIZE];
extern const log_out_s* pLogOut;
extern rtp_monitor_shm_s* grtpmon_shm_ptr;
}

#define MON_LOG(level, ...) LOG_OUT(pLogOut, cMyName, LOG_TYPE_DEVELOP, (level), __VA_ARGS__)
#define MON_TRACE(level, fmt, ...)                                                                 \
    MON_LOG((level), "%s : %s : %d : " fmt, "mon_process", __func__, __LINE__, ##__VA_ARGS__)

#define RTPMON_LOG_CONF "./log_mon_process.conf"
#define RTPMON_SNIFFER_PATH "/home/root/QEL_R8KM/Application/port_sniffer"

// 0 when `text` is four decimal parts, the first 224 ... 255 and the others 0 ... 255.
int CheckMaddress(const char* text) noexcept;

// The ten table entries for a multicast record (pure).
void RTPMonBuildTable(const MULTICAST_DATA& data, rtp_config_s out[RTPMON_CHANNELS]) noexcept;

// Rebuilds the channel table from the settings: 0, or -1 (table unchanged).
int ReadConfigFile() noexcept;

// Starts a sniffer for each enabled channel with a valid group that has none; `count` gets
// how many started.
int PacketProcessesStartup(int* count) noexcept;

// Everything main does; returns the exit status.
int RTPMonRun(int argc, char** argv) noexcept;
// The receive loop over the inbox q until the exit request; 0, or -1 when receiving failed.
int RTPMonServe(mqd_t q, std::vector<char>& buf) noexcept;
