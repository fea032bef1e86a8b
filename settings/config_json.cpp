/*
 * Fills arrays of multicast channels and priority entries from the JSON settings files. Each
 * element carries its own JSON keys, so an init function has to run before the matching get
 * function: init writes the keys and the defaults, get looks the keys up and overwrites the values
 * it finds. A failed read leaves the earlier value in place and is not reported to the caller.
 */
#include "settings/config_json.h"

#include "common/cmn_raii.h"
#include "settings/ComConfAccess.h"

#include <cstdio>
#include <cstdlib>

namespace
{

constexpr const char* kDefaultConfigDir = "/mnt/data/config";

template <std::size_t N> void Format(char (&out)[N], const char* fmt, int n) noexcept
{
    // The keys are short and fixed; a key that would not fit is left empty, never cut.
    const int len = std::snprintf(out, N, fmt, n);
    // snprintf returns the length it wanted, without the terminator, so a length equal to N
    // already means a cut key.
    if (len < 0 || static_cast<std::size_t>(len) >= N)
        out[0] = '\0';
}

// The player reads the web server's files as root: a link planted in their place is not
// followed.
int ReadValue(const char* path, const char* key, char* text) noexcept
{
    return ConfReadJsonNoFollow(path, key, text, JSON_TEXT_SIZE);
}

bool ReadInt(const char* path, const char* key, int* out) noexcept
{
    char text[JSON_TEXT_SIZE];
    // Parsing stops at the first character that is not part of the number, so "12ab" gives 12.
    // Text that does not start with a number leaves *out alone.
    return ReadValue(path, key, text) == 0 && std::sscanf(text, "%d", out) == 1;
}

bool ReadUInt(const char* path, const char* key, unsigned int* out) noexcept
{
    char text[JSON_TEXT_SIZE];
    return ReadValue(path, key, text) == 0 && std::sscanf(text, "%u", out) == 1;
}

// The first word of the value.
void ReadWord(const char* path, const char* key, char* out) noexcept
{
    char text[JSON_TEXT_SIZE];
    char word[JSON_TEXT_SIZE];
    // The width 255 leaves room for the terminator in word. A value that is empty or only blanks
    // yields no word, so out keeps what it had.
    if (ReadValue(path, key, text) == 0 && std::sscanf(text, "%255s", word) == 1)
        cmn::CopyText(out, JSON_TEXT_SIZE, word);
}

} // namespace

int ConfigFilePath(const char* name, char* out, std::size_t outSize) noexcept
{
    if (!name || !out || outSize == 0)
        return -1;
    const char* dir = std::getenv("QEL_CONFIG_DIR");
    // A variable set to an empty string counts as unset; otherwise the path would start at the
    // root directory, as in "/Config_Priority.json".
    if (!dir || !*dir)
        dir = kDefaultConfigDir;
    const int len = std::snprintf(out, outSize, "%s/%s", dir, name);
    // "/mnt/data/config/Config_Priority.json" has 37 characters, so outSize has to be at least 38
    // for it.
    if (len < 0 || static_cast<std::size_t>(len) >= outSize) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

void init_json_mcast(json_multicast* channels, int count) noexcept
{
    for (int i = 0; channels && i < count; ++i) {
        json_multicast& c = channels[i];
        const int n = i + 1;
        // mul_act and mul_beepsel are the same key for every channel, so one stored value sets
        // them all. The numbered keys count from 1: channels[0] reads "mul_ip1".
        cmn::CopyText(c.label.mul_act, sizeof c.label.mul_act, "mul_act");
        Format(c.label.mul_beep, "mul_beep%d", n);
        cmn::CopyText(c.label.mul_beepsel, sizeof c.label.mul_beepsel, "mul_beepsel");
        Format(c.label.mul_cod, "mul_cod%d", n);
        Format(c.label.mul_ip, "mul_ip%d", n);
        Format(c.label.mul_port, "mul_port%d", n);
        c.mul_act = 0;
        c.beep_flag = 0;
        cmn::CopyText(c.beepsel, sizeof c.beepsel, "Beep1");
        c.codec = 1;
        cmn::CopyText(c.maddress, sizeof c.maddress, "0.0.0.0");
        c.port = 0;
    }
}

void get_json_mcast(json_multicast* channels, int count) noexcept
{
    char path[512];
    if (!channels || ConfigFilePath("Config_Multicast.json", path, sizeof path) != 0)
        return;
    for (int i = 0; i < count; ++i) {
        json_multicast& c = channels[i];
        (void)ReadInt(path, c.label.mul_act, &c.mul_act);
        ReadWord(path, c.label.mul_beepsel, c.beepsel);
        (void)ReadInt(path, c.label.mul_beep, &c.beep_flag);
        (void)ReadInt(path, c.label.mul_cod, &c.codec);
        ReadWord(path, c.label.mul_ip, c.maddress);
        (void)ReadUInt(path, c.label.mul_port, &c.port);
    }
}

void print_json_mcast(const json_multicast* channels, int count) noexcept
{
    for (int i = 0; channels && i < count; ++i) {
        const json_multicast& c = channels[i];
        const int n = i + 1;
        std::printf("mul_act:%d\n", c.mul_act);
        std::printf("mul_beepsel:%s\n", c.beepsel);
        std::printf("mul_beep%d:%d\n", n, c.beep_flag);
        std::printf("mul_cod%d:%d\n", n, c.codec);
        std::printf("mul_ip%d:%s\n", n, c.maddress);
        std::printf("mul_port%d:%u\n", n, c.port);
        std::printf("---------------------\n");
    }
}

void init_json_priority(json_priority* entries, int count) noexcept
{
    for (int i = 0; entries && i < count; ++i) {
        Format(entries[i].label, "pri_type%d", i + 1);
        entries[i].priority = i + 1;
    }
}

// The numbers start at 1 here as well, so "pri_mul1" and "pri_type1" both default to priority 1.
// Both init functions fill from entries[0], so each group needs its own stretch of array.
void init_json_mcast_priority(json_priority* entries, int count) noexcept
{
    for (int i = 0; entries && i < count; ++i) {
        Format(entries[i].label, "pri_mul%d", i + 1);
        entries[i].priority = i + 1;
    }
}

void get_json_priority(json_priority* entries, int count) noexcept
{
    char path[512];
    if (!entries || ConfigFilePath("Config_Priority.json", path, sizeof path) != 0)
        return;
    for (int i = 0; i < count; ++i)
        (void)ReadInt(path, entries[i].label, &entries[i].priority);
}

void print_json_priority(const json_priority* entries, int count) noexcept
{
    for (int i = 0; entries && i < count; ++i)
        std::printf("%s:%d\n", entries[i].label, entries[i].priority);
}
