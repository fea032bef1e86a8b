// The player's direct view of the multicast channels (and of the priority numbers), read
// line by line from the web server's settings files with ConfReadJson.
#pragma once

#include <cstddef>
#include <type_traits>

extern "C" {

constexpr std::size_t JSON_TEXT_SIZE = 256;

// The JSON keys of one channel.
struct label_multicast {
    char mul_act[JSON_TEXT_SIZE];
    char mul_beep[JSON_TEXT_SIZE];
    char mul_beepsel[JSON_TEXT_SIZE];
    char mul_cod[JSON_TEXT_SIZE];
    char mul_ip[JSON_TEXT_SIZE];
    char mul_port[JSON_TEXT_SIZE];
};

struct json_multicast {
    label_multicast label;
    int mul_act;                   // reception on/off
    int beep_flag;                 // beep before this channel
    char beepsel[JSON_TEXT_SIZE];  // beep selection
    int codec;                     // codec number
    char maddress[JSON_TEXT_SIZE]; // multicast address
    unsigned int port;             // UDP port
};
static_assert(sizeof(json_multicast) == 2064);
static_assert(offsetof(json_multicast, mul_act) == 1536);
static_assert(offsetof(json_multicast, beepsel) == 1544);
static_assert(offsetof(json_multicast, maddress) == 1804);
static_assert(offsetof(json_multicast, port) == 2060);
static_assert(std::is_trivially_copyable_v<json_multicast> &&
              std::is_standard_layout_v<json_multicast>);

struct json_priority {
    char label[JSON_TEXT_SIZE];
    int priority;
};
static_assert(sizeof(json_priority) == 260 && offsetof(json_priority, priority) == 256);

// "<settings directory>/<name>": the directory is $QEL_CONFIG_DIR or /mnt/data/config.
// 0, or -1 when it does not fit in out.
int ConfigFilePath(const char* name, char* out, std::size_t outSize) noexcept;

// Keys and defaults of channels 1 ... count.
void init_json_mcast(json_multicast* channels, int count) noexcept;
// Each channel's six values from Config_Multicast.json; a key not found keeps its value.
void get_json_mcast(json_multicast* channels, int count) noexcept;
void print_json_mcast(const json_multicast* channels, int count) noexcept;

// Keys "pri_type<n>" / "pri_mul<n>" with priority n, for n = 1 ... count.
void init_json_priority(json_priority* entries, int count) noexcept;
void init_json_mcast_priority(json_priority* entries, int count) noexcept;
// Each entry's priority from Config_Priority.json; a key not found keeps its value.
void get_json_priority(json_priority* entries, int count) noexcept;
void print_json_priority(const json_priority* entries, int count) noexcept;

} // extern "C"
