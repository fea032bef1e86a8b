#include "event_control/libNotifyBus.h"

#include "common/cmn_access.h"
#include "common/cmn_sem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <semaphore.h>

namespace
{

constexpr const char* kUnit = "libNotifyBus";
constexpr int kColumns = 15;
// Each column is read into 255 characters: at most 254 and the terminator.
constexpr std::size_t kColumnSize = 255;
#define NB_COL "%254[^,]"
constexpr const char* kReadFormat =
    NB_COL "," NB_COL "," NB_COL "," NB_COL "," NB_COL "," NB_COL "," NB_COL "," NB_COL "," NB_COL
           "," NB_COL "," NB_COL "," NB_COL "," NB_COL "," NB_COL ",%254s";
#undef NB_COL
// The longest line worth reading: every column full.
constexpr std::size_t kLineMax = kColumns * kColumnSize;
// A holder that died with the semaphore taken would otherwise block every later reader.
constexpr int kSemWaitSec = 5;

// Texts go into the file with ',', '%' and control characters escaped ("%2C", "%25", "%0A")
// and a leading space as "%20", so that no text can shift the columns after it or break the
// line; an empty text (or one single space,
// the held form of an empty account) is written as a single space, because an empty column
// stops the reader and a column starting with a space reads back empty.
constexpr std::size_t kEncodedSize = 3 * kColumnSize + 1;

std::mutex g_mu; // the handle, and one file access at a time within this process
sem_t* g_sem = nullptr;
bool g_master = false;

int LibNotifyBusInit(bool master)
{
    std::lock_guard lock(g_mu);
    if (g_sem) {
        // Initialised again: the earlier handle goes, its name stays.
        (void)ComDestrySem(g_sem, nullptr);
        g_sem = nullptr;
    }
    sem_t* s = ComCreateSem(master ? 0 : 1, LIB_NOTIFY_BUS_SEM_NAME);
    if (s == SEM_FAILED || !s) {
        printf("ERROR :%s : %s : %d : failed to create sem mode[%d]\n", kUnit, __func__, __LINE__,
               master ? 0 : 1);
        return -1;
    }
    // The console reads the file under this semaphore after it dropped root.
    if (master)
        (void)CmnGiveSemToPosters(LIB_NOTIFY_BUS_SEM_NAME);
    g_sem = s;
    g_master = master;
    return 0;
}

// Characters a text column never holds as they are.
bool IsEscaped(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return c == ',' || c == '%' || u < 0x20 || u == 0x7F;
}

void EncodeText(const char* src, std::size_t srcSize, char (&out)[kEncodedSize])
{
    std::size_t n = strnlen(src, srcSize);
    std::size_t w = 0;
    // A single space is how an empty account is held; it stays the empty column's mark.
    if (n == 1 && src[0] == ' ')
        n = 0;
    for (std::size_t i = 0; i < n && w + 4 <= sizeof out; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        if (IsEscaped(static_cast<char>(c)) || (c == ' ' && i == 0)) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out[w++] = '%';
            out[w++] = kHex[c >> 4];
            out[w++] = kHex[c & 0xF];
        } else {
            out[w++] = static_cast<char>(c);
        }
    }
    if (w == 0)
        out[w++] = ' ';
    out[w] = '\0';
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A column back into a text field: empty when it starts with a space; escapes undone; at most
// size - 1 characters and terminated.
void DecodeText(const char* col, char* dst, std::size_t size)
{
    memset(dst, 0, size);
    if (col[0] == ' ')
        return;
    std::size_t w = 0;
    for (std::size_t i = 0; col[i] && w + 1 < size; ++i) {
        char c = col[i];
        if (c == '%' && HexDigit(col[i + 1]) >= 0 && HexDigit(col[i + 2]) >= 0) {
            char d = static_cast<char>(HexDigit(col[i + 1]) * 16 + HexDigit(col[i + 2]));
            if (IsEscaped(d) || d == ' ') {
                c = d;
                i += 2;
            }
        }
        dst[w++] = c;
    }
}

// A number column into its 16-bit field (wrapping as the field's type does).
long Number(const char* col)
{
    return strtol(col, nullptr, 10);
}

void FillSpace(char* field)
{
    if (field[0] == '\0') {
        field[0] = ' ';
        field[1] = '\0';
    }
}

int ReadSystemInfo(event_system_info_s* info)
{
    FILE* f = fopen(LIB_NOTIFY_BUS_SYSTEM_INFO_FILE, "r");
    if (!f)
        return -1;
    static char line[kLineMax + 1];
    std::size_t n = fread(line, 1, kLineMax, f);
    fclose(f);
    line[n] = '\0';

    // Cleared first: columns missing at the end read as empty or 0.
    static char col[kColumns][kColumnSize];
    memset(col, 0, sizeof col);
    (void)sscanf(line, kReadFormat, col[0], col[1], col[2], col[3], col[4], col[5], col[6], col[7],
                 col[8], col[9], col[10], col[11], col[12], col[13], col[14]);

    event_system_info_s r{};
    DecodeText(col[0], r.terminalName, sizeof r.terminalName);
    r.terminalID = static_cast<std::uint16_t>(Number(col[1]));
    DecodeText(col[2], r.sipCallingAccount, sizeof r.sipCallingAccount);
    DecodeText(col[3], r.sipBroadcastAccount, sizeof r.sipBroadcastAccount);
    DecodeText(col[4], r.ipAddress, sizeof r.ipAddress);
    DecodeText(col[5], r.macAddress, sizeof r.macAddress);
    r.sipCallingState = static_cast<std::uint16_t>(Number(col[6]));
    r.sipBroadcastState = static_cast<std::uint16_t>(Number(col[7]));
    r.status = static_cast<std::uint16_t>(Number(col[8]));
    r.statusPattern = static_cast<std::uint16_t>(Number(col[9]));
    r.statusSchedule = static_cast<std::uint16_t>(Number(col[10]));
    r.volumeMax = static_cast<std::uint16_t>(Number(col[11]));
    r.volumeAttenuation = static_cast<std::int16_t>(Number(col[12]));
    DecodeText(col[13], r.sipAccount, sizeof r.sipAccount);
    r.statusMulticast = static_cast<std::uint16_t>(Number(col[14]));
    *info = r;
    return 0;
}

int WriteSystemInfo(event_system_info_s* info)
{
    FillSpace(info->sipCallingAccount);
    FillSpace(info->sipBroadcastAccount);
    FillSpace(info->sipAccount);

    static char text[6][kEncodedSize];
    EncodeText(info->terminalName, sizeof info->terminalName, text[0]);
    EncodeText(info->sipCallingAccount, sizeof info->sipCallingAccount, text[1]);
    EncodeText(info->sipBroadcastAccount, sizeof info->sipBroadcastAccount, text[2]);
    EncodeText(info->ipAddress, sizeof info->ipAddress, text[3]);
    EncodeText(info->macAddress, sizeof info->macAddress, text[4]);
    EncodeText(info->sipAccount, sizeof info->sipAccount, text[5]);

    FILE* f = fopen(LIB_NOTIFY_BUS_SYSTEM_INFO_FILE, "w");
    if (!f)
        return -1;
    (void)CmnGiveToPosters(fileno(f), 0640);
    int rc =
        fprintf(f, "%s,%d,%s,%s,%s,%s,%d,%d,%d,%d,%d,%d,%d,%s,%d", text[0], info->terminalID,
                text[1], text[2], text[3], text[4], info->sipCallingState, info->sipBroadcastState,
                info->status, info->statusPattern, info->statusSchedule, info->volumeMax,
                info->volumeAttenuation, text[5], info->statusMulticast);
    int closed = fclose(f);
    return rc < 0 || closed != 0 ? -1 : 0;
}

// One file access under both locks; the static buffers above are used only in here.
template <typename F> int WithFile(F&& f) noexcept
{
    try {
        std::lock_guard lock(g_mu);
        if (!g_sem)
            return -1;
        cmn::SemGuard hold(g_sem, std::chrono::seconds(kSemWaitSec));
        if (!hold.held())
            return -1;
        return f();
    } catch (...) {
        return -1;
    }
}

} // namespace

extern "C" {

int LibNotifyBusInitMaster() noexcept
{
    try {
        return LibNotifyBusInit(true);
    } catch (...) {
        return -1;
    }
}

int LibNotifyBusInitSlave() noexcept
{
    try {
        return LibNotifyBusInit(false);
    } catch (...) {
        return -1;
    }
}

int LibNotifyBusDeInit() noexcept
{
    try {
        std::lock_guard lock(g_mu);
        if (!g_sem)
            return 0;
        // Only io_event, the creator, removes the name: the web server ending must not take
        // the semaphore from it.
        int rc = ComDestrySem(g_sem, g_master ? LIB_NOTIFY_BUS_SEM_NAME : nullptr);
        g_sem = nullptr;
        g_master = false;
        return rc;
    } catch (...) {
        return -1;
    }
}

int GetSystemInfo(event_system_info_s* info) noexcept
{
    if (!info)
        return -2;
    return WithFile([&] { return ReadSystemInfo(info); });
}

int SetSystemInfo(event_system_info_s* info) noexcept
{
    if (!info)
        return -2;
    return WithFile([&] { return WriteSystemInfo(info); });
}

} // extern "C"
