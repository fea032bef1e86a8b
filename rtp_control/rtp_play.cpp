/*
 * Switches multicast channels on and off by removing and adding iptables DROP rules, and runs the
 * processes around them: one pipeline per channel, a beep script and a transmission script.
 * startRtpPlay checks the target, beeps, closes the channel held in the caller's buffers and opens
 * the new one. A settings message goes through rtprcvUpdateSetting to SendUpdateSettingToMe, which
 * reloads the settings, rewrites the senders' guard and restarts the changed pipelines. File-wide
 * state remembers the play target, the sender, the rules, the guard text and the settings files as
 * last read, so finished work is not repeated. Nothing locks that state, so calls must not
 * overlap.
 */
#include "rtp_control/rtp_play.h"

#include "clients/rcv_if/rcv_if.h"
#include "common/cmn_ipv4.h"
#include "common/cmn_proc.h"
#include "common/cmn_raii.h"
#include "rtp_control/rtp_config.h"
#include "rtp_control/rtp_log.h"
#include "rtp_control/rtp_rules.h"
#include "settings/config_json.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr const char* kUnit = "rtp_play";
// Zero-filled at start: an empty address means that no channel is switched on, and stopRtpSend
// takes pid 0 as no sender.
RtpPlayState_s gState{};

struct CodecRow {
    payloadtype payload;
    codecname cname;
    int clkrate;
    int channel;
};
// Searched by payload number in initRtpcodec. G722 stands at 8000 because RTP gives it that clock
// rate, although its audio is sampled at 16000. The L16_DYNAMIC row can be looked up, but
// SendScript and startRtpPlay both turn that codec down.
constexpr std::array<CodecRow, 6> kCodecs{{
    {PT0_PCMU, PCMU, 8000, 1},
    {PT8_PCMA, PCMA, 8000, 1},
    {PT9_G722, G722, 8000, 1},
    {PT10_L16, L16_PT10, 44100, 2},
    {PT11_L16, L16_PT11, 44100, 1},
    {PT96_L16, L16_DYNAMIC, 44100, 1},
}};

// A null result makes startRtpSend refuse the codec before it stops the running sender or touches
// the pid file.
const char* SendScript(codecname c)
{
    switch (c) {
    case L16_PT11:
    case L16_PT10:
        return "audio_stream_bg_L16.sh";
    case G722:
        return "audio_stream_bg_G722.sh";
    case PCMA:
        return "audio_stream_bg_PCMA.sh";
    case PCMU:
        return "audio_stream_bg_PCMU.sh";
    default:
        return nullptr;
    }
}

// Zero must not pass as a port: gRules uses port 0 to mark a free row.
bool PortOk(int port)
{
    return port >= 1 && port <= 65535;
}

// tenMs counts steps of 10 ms, so 200 waits about two seconds at most. The start time goes with
// the pid, so a process that has since received the same id counts as ended. The last check
// catches an end during the final sleep.
bool WaitEnded(pid_t pid, unsigned long long start, int tenMs)
{
    for (int i = 0; i < tenMs; ++i) {
        if (!cmn::StillRunning(pid, start))
            return true;
        struct timespec ts {
            0, 10 * 1000 * 1000
        };
        (void)nanosleep(&ts, nullptr);
    }
    return !cmn::StillRunning(pid, start);
}

// Tries RtpRuleFeedApply first and takes a result of 0 or more as the status; a negative one falls
// back to running iptables itself. Callers read status 0 as done and anything else as not done.
void FirewallRule(const char* op, const char* addr, int port, int* status)
{
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    const char* argv[] = {"iptables", op,       "INPUT", "--destination", addr,   "-p", "udp",
                          "--dport",  portText, "-j",    "DROP",          nullptr};
    const int fed = RtpRuleFeedApply(argv);
    *status = fed >= 0 ? fed : RtpRunCommand(argv);
}

} // namespace

extern "C" {

RtpPlayState_s* RtpGetPlayState() noexcept
{
    return &gState;
}

// Changes only the memory, not the firewall: a channel that is open stays open, and a later
// startRtpPlay given these fields has no earlier channel to close.
void RtpClearPlayTarget() noexcept
{
    std::memset(gState.maddr_rtpplay, 0, sizeof gState.maddr_rtpplay);
    gState.mport_rtpplay = 0;
}

bool RtpIsDottedIPv4(const char* text) noexcept
{
    return CmnParseDottedIPv4(text);
}

void RtpAddressText(const unsigned char* octets, char* out) noexcept
{
    std::snprintf(out, RTP_ADDR_TEXT_SIZE, "%d.%d.%d.%d", octets[0], octets[1], octets[2],
                  octets[3]);
}

// Returns while the command may still be running. The caller owes one RtpWaitCommand for each id
// it gets, which is what lets RtpStartPipelines start several commands before waiting for the
// first.
pid_t RtpSpawnCommand(const char* const* argv) noexcept
{
    cmn::ChildPlan plan;
    plan.argv = argv;
    plan.searchPath = true;
    plan.in = plan.out = plan.err = cmn::kChildNull;
    return cmn::StartChild(plan);
}

int RtpWaitCommand(pid_t pid) noexcept
{
    return cmn::WaitChild(pid);
}

int RtpRunCommand(const char* const* argv) noexcept
{
    return RtpWaitCommand(RtpSpawnCommand(argv));
}

// A null codec is allowed and turns the call into a plain test of whether the payload number is
// known.
int initRtpcodec(rtpcodec* codec, int payload) noexcept
{
    for (const CodecRow& r : kCodecs) {
        if (r.payload == payload) {
            if (codec)
                *codec = rtpcodec{r.payload, r.cname, r.clkrate, r.channel};
            return 0;
        }
    }
    return 1;
}

// Each line overwrites the value before it, so the last line counts; an empty file leaves 2.0. The
// file holds tenths: "25" gives 2.5, and "150" gives 15, which is cut to 10.
double RtpReadMulticastVolume(const char* path) noexcept
{
    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::printf("%s file not open!\n", path);
        return 2.0;
    }
    RTP_LOG(LOG_LV_NOTICE, "@@@file read ok: %s [Line:%5d]", path, __LINE__);
    double volume = 2.0;
    char line[257];
    while (std::fgets(line, sizeof line, f)) {
        // atof gives 0 for text that is not a number, so such a line sets the volume to 0 and not
        // to the default.
        volume = std::atof(line) * 0.1;
        if (volume < 0)
            volume = 0;
        if (volume > 10)
            volume = 10;
    }
    std::fclose(f);
    return volume;
}

namespace
{

// The rules this player has put in or taken out, so that a play request runs the one command
// that removes the rule and none that is bound to fail.
enum class Rule { Unknown, Closed, Open };
// Address and port together are the key. Unknown means that the firewall may hold no copy, one
// copy or several copies of the rule.
struct RuleRow {
    char addr[RTP_ADDR_TEXT_SIZE] = {};
    int port = 0;
    Rule rule = Rule::Unknown;
};
// Rows are not freed one by one. Twice the channel count leaves room for targets that change while
// the process runs, before the table has to be cleared.
std::array<RuleRow, 2 * MULTICAST_CHANNELS> gRules{};

// Finds the row of a target or, with add set, takes the first free one as Unknown. The pointer
// goes into gRules, and a later call that finds the table full resets every row, so it must not be
// kept across calls.
RuleRow* RuleOf(const char* addr, int port, bool add)
{
    RuleRow* freeRow = nullptr;
    for (RuleRow& r : gRules) {
        if (r.port == port && std::strcmp(r.addr, addr) == 0)
            return &r;
        if (!freeRow && r.port == 0)
            freeRow = &r;
    }
    if (!add)
        return nullptr;
    if (!freeRow) {
        // Full: forget everything; the next change of each channel asks the firewall again.
        gRules.fill(RuleRow{});
        freeRow = &gRules[0];
    }
    cmn::CopyText(freeRow->addr, sizeof freeRow->addr, addr);
    freeRow->port = port;
    freeRow->rule = Rule::Unknown;
    return freeRow;
}

} // namespace

// The work depends on what is known: Closed needs nothing, Open needs one -A, and Unknown first
// deletes copies until a delete fails, then adds one. A second -A without that care would leave a
// copy behind when the channel is opened with a single -D.
void RtpCloseChannel(const char* addr, int port) noexcept
{
    RuleRow* row = RuleOf(addr, port, true);
    if (row->rule == Rule::Closed)
        return;
    // One rule per channel, so that one command opens it: copies left by an earlier run go
    // first (the bound only guards the loop).
    if (row->rule == Rule::Unknown) {
        // Starts at 0 so that the first delete is attempted; the first non-zero status then ends
        // the loop.
        int status = 0;
        for (int i = 0; status == 0 && i < 64; ++i)
            FirewallRule("-D", addr, port, &status);
    }
    RTP_LOG(LOG_LV_NOTICE, "exec: iptables -A INPUT --destination %s -p udp --dport %d -j DROP",
            addr, port);
    int status = -1;
    FirewallRule("-A", addr, port, &status);
    // Only a confirmed -A counts as Closed. After a failure the row is Unknown, so the next close
    // clears copies and tries again instead of returning early.
    row->rule = status == 0 ? Rule::Closed : Rule::Unknown;
}

// From Closed, one -D is enough because RtpCloseChannel left a single copy. From Unknown, deletes
// repeat until one fails, so a failing delete is the normal end there and not an error.
void RtpOpenChannel(const char* addr, int port) noexcept
{
    RuleRow* row = RuleOf(addr, port, true);
    if (row->rule == Rule::Open)
        return;
    RTP_LOG(LOG_LV_NOTICE, "exec: iptables -D INPUT --destination %s -p udp --dport %d -j DROP",
            addr, port);
    int status = -1;
    FirewallRule("-D", addr, port, &status);
    // A channel this player never closed may hold copies from an earlier run.
    for (int i = 0; row->rule == Rule::Unknown && status == 0 && i < 64; ++i)
        FirewallRule("-D", addr, port, &status);
    row->rule = Rule::Open;
}

namespace
{

// Name of the chain hooked into INPUT, and the stem of the per-channel ones: channel 3 has
// QEL_SENDERS3.
constexpr const char* kGuardChain = "QEL_SENDERS";
// Room for the ten channels' chains at the longest lists.
constexpr std::size_t kGuardTextSize = 16384;

// What the guard was last written for; `written` false until the first transaction.
struct GuardState {
    bool written = false;
    bool hooked = false;
    std::string text;
};
GuardState gGuard;

void AppendF(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A line that does not fit the buffer is left out whole, since half a rule would make
// iptables-restore reject the transaction or apply a different rule.
void AppendF(std::string& out, const char* fmt, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line)
        out += line;
}

// The transaction's text, made only of parsed numbers: nothing of the settings' own text
// reaches the firewall. False when there is no channel to guard.
bool GuardText(const RtpCtrlProcessSetting_s* s, std::string& out)
{
    // Becomes true once one channel has a list or a refused list. The text is complete either way:
    // without such a channel it still declares the chains and so empties them.
    bool any = false;
    out = "*filter\n";
    // With --noflush, declaring a user chain creates it or empties an existing one, while INPUT
    // and other chains keep their rules. All channel chains are therefore declared, so that rules
    // of a channel whose list was removed do not linger.
    AppendF(out, ":%s - [0:0]\n", kGuardChain);
    for (int ch = 1; ch <= MULTICAST_CHANNELS; ++ch)
        AppendF(out, ":%s%d - [0:0]\n", kGuardChain, ch);
    for (int ch = 1; ch <= MULTICAST_CHANNELS; ++ch) {
        MULTICAST_DATA_BLOCK b = MulticastBlock(&s->multicastScreen, ch);
        // The address may fill its field without a terminator, so one byte more is kept for it.
        char ip[sizeof b.Ip + 1];
        std::memcpy(ip, b.Ip, sizeof b.Ip);
        ip[sizeof b.Ip] = '\0';
        std::uint8_t group[4];
        if (!CmnParseDottedIPv4(ip, group) || !PortOk(b.Port))
            continue;
        const char* text = s->multicastSenders.Src[ch - 1];
        char list[MULTICAST_SENDERS_SIZE];
        cmn::CopyText(list, sizeof list, text);
        CmnNetList nets{};
        // A list that was refused on loading or does not parse is kept apart from an empty one:
        // empty lets any sender through, refused gets the DROP below with no RETURN before it.
        bool refused = s->sendersRefused[ch - 1] || !CmnParseNetList(list, &nets);
        if (!refused && nets.count == 0)
            continue; // any sender, as before lists existed
        any = true;
        // Packets for this group and port go to the channel's own chain. RETURN there leads back
        // here and on to INPUT, so a listed sender still meets the channel's DROP rule while the
        // channel is closed.
        AppendF(out, "-A %s -d %u.%u.%u.%u/32 -p udp -m udp --dport %d -j %s%d\n", kGuardChain,
                group[0], group[1], group[2], group[3], b.Port, kGuardChain, ch);
        for (unsigned i = 0; !refused && i < nets.count; ++i) {
            std::uint32_t a = nets.nets[i].addr, m = nets.nets[i].mask;
            int prefix = 0;
            // Counts the shifts until the mask is empty: 0xFFFFFF00 takes 24, giving /24, and a
            // zero mask gives /0. This relies on the mask's ones being contiguous from the top.
            for (std::uint32_t bit = m; bit; bit <<= 1)
                ++prefix;
            AppendF(out, "-A %s%d -s %u.%u.%u.%u/%d -j RETURN\n", kGuardChain, ch, a >> 24,
                    (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu, prefix);
        }
        // Must come after the RETURN lines, as rules are tried in order; placed earlier it would
        // drop the listed senders too.
        AppendF(out, "-A %s%d -j DROP\n", kGuardChain, ch);
    }
    out += "COMMIT\n";
    return any;
}

// iptables-restore reads the transaction from an unnamed file on its standard input.
int RunRestore(const std::string& text)
{
    // O_TMPFILE needs support from the file system; where it fails, a named file is made and
    // unlinked at once, so no name stays behind in either case.
    cmn::UniqueFd fd(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        char name[] = "/tmp/qel_guard.XXXXXX";
        fd = cmn::UniqueFd(mkostemp(name, O_CLOEXEC));
        if (!fd)
            return -1;
        (void)unlink(name);
    }
    // The child shares this descriptor's file offset. Without the seek back to 0 it would start at
    // the end and read an empty transaction.
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd.get(), 0, SEEK_SET) != 0)
        return -1;
    const char* argv[] = {"iptables-restore", "--noflush", nullptr};
    cmn::ChildPlan plan;
    plan.argv = argv;
    plan.searchPath = true;
    plan.in = fd.get();
    plan.out = cmn::kChildNull;
    const pid_t pid = cmn::StartChild(plan);
    return pid < 0 ? -1 : RtpWaitCommand(pid);
}

} // namespace

// Builds the text, compares it with what was last written, and only on a difference runs
// iptables-restore and, if needed, hooks the chain into INPUT. A failure resets gGuard, so the
// next call asks the firewall again and rewrites everything.
int RtpApplySenderGuards(const RtpCtrlProcessSetting_s* s) noexcept
{
    if (!s)
        return -1;
    std::string text;
    try {
        text.reserve(kGuardTextSize);
        bool any = GuardText(s, text);
        // Nothing to guard and nothing guarded yet: the firewall is left as it is.
        const char* check[] = {"iptables", "-C", "INPUT", "-j", kGuardChain, nullptr};
        // Before the first write the process cannot know whether an earlier run left the jump in
        // INPUT, so the firewall is asked once; after that the remembered answer is used. A
        // leftover jump leads to a rewrite even without lists, which empties the old chains.
        bool hooked = gGuard.written ? gGuard.hooked : RtpRunCommand(check) == 0;
        if (!any && !hooked) {
            // Recorded as written though nothing was run: the next call then skips the check, and
            // a first list later differs from this text and is both written and hooked.
            gGuard = GuardState{true, false, text};
            return 0;
        }
        if (gGuard.written && gGuard.text == text)
            return 0;
        if (RunRestore(text) != 0) {
            RTP_LOG(LOG_LV_ERR, "senders' guard not written");
            gGuard = GuardState{};
            return -1;
        }
        // Only after the restore, because iptables refuses a jump to a chain that does not exist
        // yet.
        if (any && !hooked) {
            // First in INPUT: a sender off the list is dropped before any channel rule.
            const char* hook[] = {"iptables", "-I", "INPUT", "1", "-j", kGuardChain, nullptr};
            if (RtpRunCommand(hook) != 0) {
                RTP_LOG(LOG_LV_ERR, "senders' guard not hooked");
                gGuard = GuardState{};
                return -1;
            }
        }
        RTP_LOG(LOG_LV_NOTICE, "senders' guard written(%s)", any ? "channels guarded" : "none");
        // Left hooked when emptied: its chains are empty then too.
        gGuard = GuardState{true, any || hooked, text};
        return 0;
    } catch (...) {
        // The function is noexcept, so a failed string allocation has to be caught here or it
        // would end the process.
        RTP_LOG(LOG_LV_ERR, "senders' guard not written: out of memory");
        gGuard = GuardState{};
        return -1;
    }
}

int getBeepFilename(const char* sel, char* out, std::size_t outSize) noexcept
{
    if (!out || outSize == 0)
        return 0;
    out[0] = '\0';
    // Only "Beep1" has a sound; any other selection plays nothing.
    if (sel && std::strcmp(sel, "Beep1") == 0)
        cmn::CopyText(out, outSize, "sign0042_chime_up4scale.wav");
    return 0;
}

namespace
{

// The multicast settings file as last read, and the file's identity then: a play request
// reads it again only when it was written since.
struct BeepTable {
    json_multicast channels[MULTICAST_CHANNELS];
    bool loaded = false;
    struct stat st {
    };
};
BeepTable gBeep;

// Device and inode show a file that was replaced by a rename even when size and time agree; the
// nanoseconds separate two writes within one second.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Returns the held table, valid until the next call that reloads it. If the path cannot be built
// or the file cannot be examined, loaded stays false and every call reads again.
const json_multicast* HeldMulticastFile()
{
    char path[512];
    struct stat st {
    };
    bool known =
        ConfigFilePath("Config_Multicast.json", path, sizeof path) == 0 && stat(path, &st) == 0;
    if (!gBeep.loaded || !known || !SameFile(st, gBeep.st)) {
        // Reset to defaults first, so that entries the read does not fill do not keep values from
        // the previous file.
        init_json_mcast(gBeep.channels, MULTICAST_CHANNELS);
        get_json_mcast(gBeep.channels, MULTICAST_CHANNELS);
        print_json_mcast(gBeep.channels, MULTICAST_CHANNELS);
        gBeep.loaded = known;
        gBeep.st = st;
    }
    return gBeep.channels;
}

// The multicast volume file's value, read again only when the file was written (or came or
// went) since.
double HeldMulticastVolume()
{
    static bool loaded = false, present = false;
    static struct stat held {
    };
    static double volume = 2.0;
    struct stat st {
    };
    bool now = stat(RTP_MCAST_VOLUME_FILE, &st) == 0;
    // Presence is compared too: with the file missing, the default of 2.0 is held without a new
    // attempt per play request, until the file appears.
    if (!loaded || now != present || (now && !SameFile(st, held))) {
        volume = RtpReadMulticastVolume(RTP_MCAST_VOLUME_FILE);
        loaded = true;
        present = now;
        held = st;
    }
    return volume;
}

} // namespace

// Looks for the first entry with this address and port whose beep is on, and runs the script with
// its sound. Returns 0 on every path, as a missing beep must not stop the page from being heard.
int startBeep(const char* addr, int port) noexcept
{
    const json_multicast* channels = HeldMulticastFile();
    RTP_LOG(LOG_LV_NOTICE, "startBeep()");

    const json_multicast* used = nullptr;
    for (int i = 0; i < MULTICAST_CHANNELS; ++i) {
        const json_multicast& c = channels[i];
        bool same = std::strcmp(c.maddress, addr) == 0 && static_cast<int>(c.port) == port;
        // Only the entries that match are logged: ten lines per page would bury the log.
        if (same)
            RTP_LOG(LOG_LV_NOTICE, "No%d [%s:%d] maddress and port are the same", i, c.maddress,
                    static_cast<int>(c.port));
        if (same && c.beep_flag != 0 && !used)
            used = &c;
    }
    if (!used)
        return 0;
    char file[JSON_TEXT_SIZE];
    (void)getBeepFilename(used->beepsel, file, sizeof file);
    if (file[0] == '\0') {
        RTP_LOG(LOG_LV_WARNING, "no sound for beep selection[%s]", used->beepsel);
        return 0;
    }
    char script[RTP_PATH_TEXT_SIZE], sound[RTP_PATH_TEXT_SIZE];
    std::snprintf(script, sizeof script, "%s/%s", RTP_SCRIPT_DIR, RTP_BEEP_SCRIPT);
    int len = std::snprintf(sound, sizeof sound, "%s/%s", RTP_BEEP_DIR, file);
    // A path cut short would name a different file, so no sound is played instead.
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof sound)
        return 0;
    char vol[32];
    std::snprintf(vol, sizeof vol, "%f", 1.0);
    RTP_LOG(LOG_LV_NOTICE, "exec: sh %s %s %s > /dev/null 2>&1", script, sound, vol);
    const char* argv[] = {"sh", script, sound, vol, nullptr};
    (void)RtpRunCommand(argv);
    return 0;
}

// maddr and mport are both input and output: they hold the channel switched on before and, on
// success, receive the new one. They are left alone when the call is refused. maddr needs
// RTP_ADDR_TEXT_SIZE bytes.
rtpplayret startRtpPlay(const char* addr, int port, const rtpcodec* codec, double volume, int delay,
                        int* mport, char* maddr) noexcept
{
    (void)volume;
    (void)delay;
    if (!codec || !addr || !mport || !maddr)
        return RTP_FAILURE;
    // Only the codec's name is checked. A codec filled from payload 96 is L16_DYNAMIC and is
    // refused here.
    switch (codec->cname) {
    case L16_PT11:
    case L16_PT10:
    case G722:
    case PCMA:
    case PCMU:
        break;
    default:
        return RTP_FAILURE;
    }
    if (!RtpIsDottedIPv4(addr) || !PortOk(port)) {
        RTP_LOG(LOG_LV_ERR, "refused play target[%s:%d]", addr, port);
        return RTP_FAILURE;
    }
    // Logged only: the gain is the pipeline's, set at start-up or restart.
    double v = HeldMulticastVolume();
    RTP_LOG(LOG_LV_NOTICE, "@@@multicast volume: %f [Line:%5d]", v, __LINE__);

    (void)startBeep(addr, port);

    // Only one channel is heard: a different one still open is closed first.
    if (maddr[0] != '\0' && (std::strcmp(maddr, addr) != 0 || *mport != port))
        RtpCloseChannel(maddr, *mport);
    // Comes after the beep script has returned and the earlier channel has been closed. Repeating
    // the current target skips the close, and the open then finds its row already Open.
    RtpOpenChannel(addr, port);

    *mport = port;
    cmn::CopyText(maddr, RTP_ADDR_TEXT_SIZE, addr);
    return RTP_SUCCESS;
}

rtpplayret stopRtpPlaySend(int port, const char* addr) noexcept
{
    if (!addr || addr[0] == '\0' || !RtpIsDottedIPv4(addr) || !PortOk(port)) {
        RTP_LOG(LOG_LV_NOTICE, "no channel to close");
        return RTP_SUCCESS;
    }
    RtpCloseChannel(addr, port);
    return RTP_SUCCESS;
}

// The last line decides, and it must be a whole positive number: "1234" gives 1234, while "12ab",
// an empty line or an empty file gives -1.
int getpid_file(const char* path) noexcept
{
    FILE* f = std::fopen(path, "r");
    if (!f) {
        RTP_LOG(LOG_LV_ERR, "%s file not opened", path);
        return -1;
    }
    char line[257];
    int pid = -1;
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        RTP_LOG(LOG_LV_NOTICE, "buf[%s]", line);
        char* end = nullptr;
        // strtol reports overflow only through errno, which it does not clear on success, so an
        // older error would otherwise reject a good number.
        errno = 0;
        long v = std::strtol(line, &end, 10);
        pid = (end != line && *end == '\0' && errno == 0 && v > 0 && v < 0x7fffffff)
                  ? static_cast<int>(v)
                  : -1;
    }
    std::fclose(f);
    RTP_LOG(LOG_LV_NOTICE, "pid: %d", pid);
    return pid;
}

// Sends SIGTERM and waits about two seconds, then SIGKILL and about one more. On failure the pid
// is kept, so a later call can try again.
rtpplayret stopRtpSend() noexcept
{
    pid_t pid = gState.pid_rtpsend;
    unsigned long long start = gState.send_starttime;
    // Ids of 1 and below must not reach kill: 0 and -1 address whole groups of processes, and 1 is
    // init.
    if (pid <= 1 || !cmn::StillRunning(pid, start)) {
        gState.pid_rtpsend = -1;
        return RTP_SUCCESS;
    }
    RTP_LOG(LOG_LV_NOTICE, "stopping sender pid[%d]", static_cast<int>(pid));
    (void)kill(pid, SIGTERM);
    if (!WaitEnded(pid, start, 200)) {
        // Checked again right before: the id must still be our sender.
        if (cmn::StillRunning(pid, start))
            (void)kill(pid, SIGKILL);
        if (!WaitEnded(pid, start, 100)) {
            RTP_LOG(LOG_LV_ERR, "sender pid[%d] did not end", static_cast<int>(pid));
            return RTP_FAILURE;
        }
    }
    gState.pid_rtpsend = -1;
    return RTP_SUCCESS;
}

// Runs the script for the codec, waits for it to return, then learns the sender's pid from the
// file. The id goes out only through pid, whereas stopRtpSend reads gState.pid_rtpsend, so pid
// should point to that field for the sender to be stopped later.
rtpplayret startRtpSend(const char* path, const char* addr, int port, int payload, codecname cname,
                        int clkrate, int channel, pid_t* pid) noexcept
{
    (void)payload;
    (void)clkrate;
    (void)channel;
    const char* script = SendScript(cname);
    if (!script || !path || !addr || !pid)
        return RTP_FAILURE;
    if (!RtpIsDottedIPv4(addr) || !PortOk(port) || path[0] == '\0') {
        RTP_LOG(LOG_LV_ERR, "refused transmission[%s:%d]", addr, port);
        return RTP_FAILURE;
    }
    // A sender still running from before would be lost once its id is overwritten.
    if (stopRtpSend() != RTP_SUCCESS)
        return RTP_FAILURE;
    // A file left from before must not be taken for this sender's.
    (void)unlink(RTP_SEND_PID_FILE);

    char scriptPath[RTP_PATH_TEXT_SIZE], portText[16];
    std::snprintf(scriptPath, sizeof scriptPath, "%s/%s", RTP_SCRIPT_DIR, script);
    std::snprintf(portText, sizeof portText, "%d", port);
    RTP_LOG(LOG_LV_NOTICE, "exec: sh %s %s %s %d > /dev/null 2>&1", scriptPath, path, addr, port);
    const char* argv[] = {"sh", scriptPath, path, addr, portText, nullptr};
    (void)RtpRunCommand(argv);

    int id = getpid_file(RTP_SEND_PID_FILE);
    cmn::ProcStatus status;
    // The process must also exist at this moment: its start time is read here, and without it the
    // id could not later be told from a recycled one.
    if (id <= 1 || !cmn::ReadProcStatus(id, &status)) {
        *pid = -1;
        gState.pid_rtpsend = -1;
        return RTP_FAILURE;
    }
    *pid = id;
    gState.send_starttime = status.start;
    return RTP_SUCCESS;
}

// Amplitude ratio: 0 dB gives 1, 20 dB gives 10 and -20 dB gives 0.1. Dividing by 20.0 keeps the
// fraction that an integer division would lose.
double RtpGainOfDb(int db) noexcept
{
    return std::pow(10.0, db / 20.0);
}

namespace
{

// The pipeline command of one channel, its texts kept with it.
struct PipelineCommand {
    // argv points into these buffers, so a filled object must stay where it is: a copy would still
    // point into the original.
    char chText[8], addr[RTP_ADDR_TEXT_SIZE], portText[16], codecText[16], gainText[64];
    const char* argv[8];
};

// Fills c only for a valid target; on false its argv is not to be used. The gain is passed as a
// linear factor worked out from the volume in decibels.
bool MakePipelineCommand(PipelineCommand* c, const char* script, int ch, const char* addr, int port,
                         int codec, int volumeDb)
{
    if (!RtpIsDottedIPv4(addr) || !PortOk(port)) {
        RTP_LOG(LOG_LV_ERR, "refused pipeline of channel %d [%s:%d]", ch, addr ? addr : "", port);
        return false;
    }
    std::snprintf(c->chText, sizeof c->chText, "%d", ch);
    cmn::CopyText(c->addr, sizeof c->addr, addr);
    std::snprintf(c->portText, sizeof c->portText, "%d", port);
    std::snprintf(c->codecText, sizeof c->codecText, "%d", codec);
    std::snprintf(c->gainText, sizeof c->gainText, "%lf", RtpGainOfDb(volumeDb));
    RTP_LOG(LOG_LV_NOTICE, "exec: python3 %s %d %s %d %d %s", script, ch, addr, port, codec,
            c->gainText);
    const char* argv[] = {"python3",   script,       c->chText,   c->addr,
                          c->portText, c->codecText, c->gainText, nullptr};
    std::copy(std::begin(argv), std::end(argv), c->argv);
    return true;
}

} // namespace

// which is indexed by channel number, so it needs MULTICAST_CHANNELS + 1 elements, with element 0
// unused. A channel without a valid address or port is logged and skipped, and the others still
// start.
void RtpStartPipelines(const char* script, const bool* which) noexcept
{
    const RtpCtrlProcessSetting_s* s = GetRtpCtrlProcessSetting();
    std::array<PipelineCommand, MULTICAST_CHANNELS + 1> cmds{};
    std::array<pid_t, MULTICAST_CHANNELS + 1> pids{};
    // Marks channels that get no process; the waiting loop passes over them.
    pids.fill(-1);
    for (int ch = 1; ch <= MULTICAST_CHANNELS; ++ch) {
        if (!which[ch])
            continue;
        MULTICAST_DATA_BLOCK b = MulticastBlock(&s->multicastScreen, ch);
        char addr[RTP_ADDR_TEXT_SIZE];
        cmn::CopyText(addr, sizeof addr, b.Ip);
        if (!MakePipelineCommand(&cmds[ch], script, ch, addr, b.Port, b.Cod,
                                 RtpInputVolume(&s->audioScreen, ch)))
            continue;
        // Closed before its pipeline runs, so nothing is heard until a play request; the
        // channel playing now stays open.
        if (std::strcmp(addr, gState.maddr_rtpplay) != 0 || b.Port != gState.mport_rtpplay)
            RtpCloseChannel(addr, b.Port);
        // Side by side: no pipeline waits for another to start.
        pids[ch] = RtpSpawnCommand(cmds[ch].argv);
    }
    // Waits only after all have been started, so the total time is about that of the slowest
    // command and no child is left as a zombie.
    for (pid_t pid : pids)
        if (pid > 0)
            (void)RtpWaitCommand(pid);
}

// Only what the pipeline is started with counts. The address is compared over the whole field, so
// bytes after a terminator count as a difference as well.
bool RtpPipelineDiffers(const MULTICAST_DATA* held, const MULTICAST_DATA* fresh, int ch) noexcept
{
    MULTICAST_DATA_BLOCK a = MulticastBlock(held, ch), b = MulticastBlock(fresh, ch);
    return std::memcmp(a.Ip, b.Ip, sizeof a.Ip) != 0 || a.Port != b.Port || a.Cod != b.Cod;
}

void RtpStartAllPipelines() noexcept
{
    // Every channel, enabled or not: one enabled later is then heard without a restart.
    bool all[MULTICAST_CHANNELS + 1];
    std::fill(std::begin(all), std::end(all), true);
    RtpStartPipelines(RTP_PIPELINE_STARTUP, all);
}

// The order matters: audio differences and the old multicast data are taken before the load, the
// guard is rewritten next, and the pipelines restart last, so a new group is guarded before its
// pipeline listens.
int SendUpdateSettingToMe(unsigned int screenId) noexcept
{
    bool restart[MULTICAST_CHANNELS + 1] = {};
    if (screenId == LIB_NOTIFY_BUS_SCREEN_ID_AUDIO) {
        for (int ch = 1; ch <= MULTICAST_CHANNELS; ++ch) {
            bool differs = false;
            // A comparison that fails counts as a difference: a needless restart does less harm
            // than a pipeline left at an old volume.
            if (DiffAudioData(ch, &differs) != 0 || differs)
                restart[ch] = true;
        }
    }
    // Held by value, so that the load below cannot change the data the new settings are compared
    // with.
    const MULTICAST_DATA held = GetRtpCtrlProcessSetting()->multicastScreen;
    int rc = LoadSettingRtpCtrlProcess(screenId) == 0 ? 0 : -1;
    const RtpCtrlProcessSetting_s* s = GetRtpCtrlProcessSetting();
    // A pipeline still listening to a channel's old group would play nothing of the new one.
    if (screenId == LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST && rc == 0)
        for (int ch = 1; ch <= MULTICAST_CHANNELS; ++ch)
            restart[ch] = RtpPipelineDiffers(&held, &s->multicastScreen, ch);
    // Also after a failed read: the lists it could not read are then refused.
    if (screenId == LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST)
        (void)RtpApplySenderGuards(s);
    RtpStartPipelines(RTP_PIPELINE_RESTART, restart);
    return rc;
}

// Returns -1 for the NONE screen or when a handler fails. A screen without a row in the table is
// ignored and gives 0.
int rtprcvUpdateSetting(const common_msg_s* msg) noexcept
{
    rtprcv_update_setting_s req{};
    // Copied out bytewise, so the message buffer need not be aligned for the request's type.
    std::memcpy(&req, msg->data, sizeof req);
    RTP_LOG(LOG_LV_NOTICE, "I/F Check screenId = %d", static_cast<int>(req.screenId));
    if (req.screenId == LIB_NOTIFY_BUS_SCREEN_ID_NONE)
        return -1;

    struct Row {
        unsigned int screenId;
        int (*handler)(unsigned int) noexcept;
    };
    static constexpr std::array<Row, 2> kRows{{
        {LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST, SendUpdateSettingToMe},
        {LIB_NOTIFY_BUS_SCREEN_ID_AUDIO, SendUpdateSettingToMe},
    }};
    int rc = 0;
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].screenId != req.screenId)
            continue;
        if (kRows[i].handler(req.screenId) != 0) {
            RTP_LOG(LOG_LV_ERR, "%s : %s : %d : index[%04d] screenID[%d]", kUnit, __func__,
                    __LINE__, static_cast<int>(i), static_cast<int>(req.screenId));
            rc = -1;
        }
    }
    return rc;
}

} // extern "C"
