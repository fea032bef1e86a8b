// Internal background music: the judgement of a BGM pattern, the media checks, the one-shot
// override files and the start and stop scripts.
#include "priority_control/prictl_EventControl.h"

#include "common/cmn_raii.h"
#include "priority_control/prictl_PriorityTableControl.h"
#include "priority_control/prictl_config.h"
#include "priority_control/prictl_log.h"
#include "priority_control/prictl_priority.h"
#include "priority_control/prictl_journal.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Decides whether a BGM pattern may start or stop, keeps its row in the priority table in step
// with that decision, and runs the shell scripts that do the playing. A start is judged against
// what is active: it plays at once, waits for a stopped source to report its end, or is refused.
// Playing means reading the pattern record and the override files, filtering the playlist through
// external check commands, and passing the first surviving file to the start script. The row
// status in Tbl_priority is the shared state. A successful stop request leaves it ACTIVE, because
// the end notice is what completes the stop.
constexpr const char* kUnit = "prictl_EventControl";
// Check commands hold a quoted path of up to 255 characters, each of which may grow to four.
constexpr std::size_t kCheckCommandSize = 2048;
constexpr std::size_t kLineSize = 256;

// CheckPlayList depends on the difference between the two failures: kNotStarted abandons the whole
// check, while kNoNumber skips just the file at hand. The public GetExecCommandResult functions
// fold both into -1.
enum class Outcome {
    kNumber,     // a number was read
    kNotStarted, // the command could not be run at all
    kNoNumber,   // it ran, but printed nothing or no number (ffprobe prints "N/A" for some files)
};

// Runs the command and hands its first output line to parse; the pipe is closed and the
// command reaped on every path.
template <typename Parse> Outcome RunForLine(const char* command, const char* func, Parse parse)
{
    if (!command)
        return Outcome::kNotStarted;
    // popen runs the command through sh, so a program that is not installed still yields a valid
    // pipe. That case shows up below as missing output, kNoNumber, and not as kNotStarted.
    cmn::Pipe cmd(popen(command, "r"));
    if (!cmd.get()) {
        PRI_LOG(LOG_LV_WARNING, "%s : %s : %d : failed to popen(%s)", kUnit, func, __LINE__,
                command);
        return Outcome::kNotStarted;
    }
    char line[kLineSize];
    // Only the first line matters, and at most 255 characters of it; anything further the command
    // prints is dropped.
    if (!fgets(line, sizeof line, cmd.get())) {
        PRI_LOG(LOG_LV_WARNING, "%s : %s : %d : none result", kUnit, func, __LINE__);
        return Outcome::kNoNumber;
    }
    return parse(line) ? Outcome::kNumber : Outcome::kNoNumber;
}

// The result is preset to -1, so each failure path leaves -1 behind. Text after the digits is
// accepted, which is what lets the newline from echo or wc through: "12\n" gives 12.
Outcome RunForInt(const char* command, int* out)
{
    *out = -1;
    return RunForLine(command, "GetExecCommandResultInt", [out](const char* line) {
        char* end = nullptr;
        // strtol leaves errno alone on success, so an old value would otherwise look like a
        // conversion error.
        errno = 0;
        long v = strtol(line, &end, 10);
        int e = errno;
        // Where long is 64 bits wide, 3000000000 converts without ERANGE yet does not fit an int,
        // so the int range is tested separately.
        bool overflow = e == ERANGE || v > INT_MAX || v < INT_MIN;
        if (end == line || overflow || e != 0) {
            PRI_LOG(LOG_LV_WARNING,
                    "%s : %s : %d : failed to strtol[errno = %d, getResult=%d, %d, %d, %d]", kUnit,
                    "GetExecCommandResultInt", __LINE__, e, static_cast<int>(v), end == line,
                    overflow, static_cast<int>(end - line));
            return false;
        }
        *out = static_cast<int>(v);
        return true;
    });
}

// Works like RunForInt, with -1.0 as the failure value. For "N/A" strtod consumes nothing, end
// stays at line, and the result is no number.
Outcome RunForDouble(const char* command, double* out)
{
    *out = -1.0;
    return RunForLine(command, "GetExecCommandResultDouble", [out](const char* line) {
        char* end = nullptr;
        errno = 0;
        double v = strtod(line, &end);
        int e = errno;
        if (end == line || e != 0) {
            PRI_LOG(LOG_LV_WARNING,
                    "%s : %s : %d : failed to strtod[errno = %d, getResult=%d, %d, %d, %d]", kUnit,
                    "GetExecCommandResultDouble", __LINE__, e, static_cast<int>(v), end == line,
                    e == ERANGE, static_cast<int>(end - line));
            return false;
        }
        *out = v;
        return true;
    });
}

// Brackets a dump of the priority table between markers. The control entry point calls it before
// and after a request, so the log shows what the request changed.
void LogDump(const char* func, const char* phase)
{
    PRI_LOG(LOG_LV_NOTICE, "%s %s >>>", func, phase);
    (void)priTblDebugPirnt();
    PRI_LOG(LOG_LV_NOTICE, "%s %s <<<", func, phase);
}

// Does no range check of its own. prictlRequestInternalBgm turns away pattern 0 and numbers from
// PRITBL_PATTERN_ROWS up before anything here indexes the table.
st_prictl_tbl& PatternRow(unsigned short patternNo)
{
    return Tbl_priority[PRITBL_KIND_PATTERN][patternNo];
}

void SetInactive(unsigned short patternNo)
{
    PatternRow(patternNo).status = PRITBL_STS_INACTIVE;
    PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] Pattern(BGM)：PRITBL_STS_INACTIVE", __LINE__);
}

// Whether sh could not run the command at all (fork failed, or no shell).
bool SystemFailed(int rc)
{
    // system gives -1 when no child could be created, and status 127 when the shell could not be
    // executed. Other non-zero statuses count as having run.
    return rc == -1 || (WIFEXITED(rc) && WEXITSTATUS(rc) == 127);
}

// The row becomes ACTIVE only after the start command was handed over. On failure it goes back to
// INACTIVE, so a BGM that never began does not stay in the table as playing or waiting.
int StartNow(unsigned short patternNo, unsigned int schedule, int levelType, unsigned short medrep,
             short offsetVolume, int digitalGain, const char* medsor,
             const MediaTargetInfo_s* target)
{
    int rc = prictPlaylInternalBgm(patternNo, schedule, medrep, offsetVolume, digitalGain, medsor,
                                   target);
    if (rc == 0) {
        PatternRow(patternNo).status = PRITBL_STS_ACTIVE;
        PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d]：PRITBL_STS_ACTIVE", "prictlRequestInternalBgm",
                __LINE__);
        // 0 and 1 are the two entries of Level_Info; other values mean the start did not come from
        // a level input. The count drops only after a successful start, so a failed one does not
        // use up an allowed play.
        if (levelType == 0 || levelType == 1)
            prictlDecrementLevelPlayabletimes(levelType);
        return 0;
    }
    PRI_LOG(LOG_LV_WARNING, "[%s][LINE:%5d]：error", "prictlRequestInternalBgm", __LINE__);
    SetInactive(patternNo);
    return rc;
}

// Turns the priority judgement into an action. A return of 0 means the request was dealt with, not
// that music is playing: the pattern may have started, been put in WAIT, or been refused.
int RequestStart(unsigned short patternNo, unsigned int schedule, int levelType,
                 unsigned short medrep, short offsetVolume, int digitalGain, const char* medsor,
                 const MediaTargetInfo_s* target)
{
    int activeKind = -1, activeNum = -1;
    int jdg = priTblJdgPriority(PRITBL_KIND_PATTERN, patternNo, &activeKind, &activeNum);
    PRI_LOG(LOG_LV_NOTICE, "<%s>priTblJdgPriority[%s(%d)]", "prictlRequestInternalBgm",
            priTblJdgLabel(jdg), jdg);
    switch (priTblOutcome(jdg)) {
    case PRICTL_OUTCOME_FREE:
        return StartNow(patternNo, schedule, levelType, medrep, offsetVolume, digitalGain, medsor,
                        target);
    case PRICTL_OUTCOME_PREEMPT: {
        (void)prictlStopActiveLowPriority(PRITBL_KIND_PATTERN, patternNo, activeKind, activeNum);
        // Whether the new BGM can start now depends on how the stopped source ends. A SIP call, a
        // play pattern or a calling pattern finishes later, and starting before that would overlap
        // it. Other sources have no later end report to wait for, so the start follows directly.
        bool stopsLater = activeKind == PRITBL_KIND_SIP;
        if (activeKind == PRITBL_KIND_PATTERN) {
            PATTERN_DATA active{};
            if (GetPatternInfo(activeNum, &active) != 0) {
                PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
                return -1;
            }
            stopsLater =
                active.Patoptype == PATTERN_OPTYPE_PLAY || active.Patoptype == PATTERN_OPTYPE_CALL;
        }
        if (stopsLater) {
            // The stopped call or BGM reports its end; the restart then starts this one.
            PatternRow(patternNo).status = PRITBL_STS_WAIT;
            PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(BGM)：PRITBL_STS_WAIT",
                    "prictlRequestInternalBgm", __LINE__);
            // No level start is counted on this path, because StartNow has not run.
            return 0;
        }
        return StartNow(patternNo, schedule, levelType, medrep, offsetVolume, digitalGain, medsor,
                        target);
    }
    case PRICTL_OUTCOME_LOSE:
        // A BGM that loses is not queued.
        prictlJournalRefused(PRITBL_KIND_PATTERN, patternNo, activeKind, activeNum);
        // Losing is a normal result, so it returns 0 and the caller logs no error. The row keeps
        // the status it had.
        return 0;
    default:
        PRI_LOG(LOG_LV_WARNING, "Not Support priTblJdgPriority() [%d]", jdg);
        return -1;
    }
}

// Acts by row status. The stop command carries no pattern number, so it is run only when this
// pattern's own row is ACTIVE; a stop for a pattern that is not playing must not reach the player.
int RequestStop(unsigned short patternNo)
{
    st_prictl_tbl& row = PatternRow(patternNo);
    PRI_LOG(LOG_LV_NOTICE, "[%s][LINE:%5d] Pattern(BGM)：[status:%d]", "prictlRequestInternalBgm",
            __LINE__, static_cast<int>(row.status));
    switch (row.status) {
    case PRITBL_STS_DISABLED:
    case PRITBL_STS_INACTIVE:
        return 0;
    case PRITBL_STS_ACTIVE:
        // The row stays ACTIVE until the player's end notice arrives.
        if (prictlStopInternalBgm() != 0) {
            PRI_LOG(LOG_LV_WARNING, "[%s][LINE:%5d]：error", "prictlRequestInternalBgm", __LINE__);
            return -1;
        }
        return 0;
    // A waiting BGM has no player yet, so cancelling it only takes the row out of WAIT. No end
    // notice will follow, which is why the status is changed here and not later.
    case PRITBL_STS_WAIT:
        SetInactive(patternNo);
        return 0;
    default:
        PRI_LOG(LOG_LV_NOTICE, "[LINE:%5d] Pattern(BGM)：Error Status[%d] ", __LINE__,
                static_cast<int>(row.status));
        return 0;
    }
}

} // namespace

namespace prictl
{

// Builds the text piece by piece and stops at the first piece that does not fit. For example a'b
// becomes 'a'\''b', which is 8 characters and needs a size of at least 9.
bool ShellQuotePath(const char* text, char* out, std::size_t size) noexcept
{
    if (!text || !out || size == 0)
        return false;
    std::size_t n = 0;
    auto put = [&](const char* s) {
        for (; *s; ++s) {
            // Keeps one byte free for the terminator, so the write to out[n] at the end stays in
            // bounds.
            if (n + 1 >= size)
                return false;
            out[n++] = *s;
        }
        return true;
    };
    // A name such as -x.mp3 becomes './-x.mp3', which still names the same file in the current
    // directory.
    bool ok = put("'") && (text[0] != '-' || put("./"));
    for (const char* c = text; ok && *c; ++c) {
        char one[2] = {*c, '\0'};
        // sh has no escape inside single quotes, so a quote in the name has to close the string,
        // add an escaped quote and open it again.
        ok = *c == '\'' ? put("'\\''") : put(one);
    }
    ok = ok && put("'");
    // A text that did not fit is emptied rather than left cut off, since a partial result could
    // lack its closing quote.
    out[ok ? n : 0] = '\0';
    return ok;
}

// Fills in the script's arguments by position: file, volume, play count, interval, pattern,
// schedule. The order must match what the start script expects.
bool FormatBgmStartCommand(char* out, std::size_t size, const char* file, double offsetVolume,
                           int playCount, int interval, unsigned int patternNo,
                           unsigned int schedule) noexcept
{
    if (!out || size == 0)
        return false;
    char quoted[PRICTL_BGM_COMMAND_SIZE];
    if (!ShellQuotePath(file, quoted, sizeof quoted)) {
        out[0] = '\0';
        return false;
    }
    // The trailing & puts the script in the background, so system returns without waiting for the
    // music to end. A volume of -3 is written as -3.000000.
    int n =
        snprintf(out, size, "sh %s %s %f %d %d %u %u > /dev/null 2>&1 &", PRICTL_BGM_START_SCRIPT,
                 quoted, offsetVolume, playCount, interval, patternNo, schedule);
    // snprintf returns the length it wanted to write, so a result equal to size already means the
    // last character was lost. A cut command could miss its redirection or its &, and is therefore
    // cleared.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

} // namespace prictl

extern "C" {

// With a valid out, a null command also ends as -1 with *out set to -1.
int GetExecCommandResultInt(const char* command, int* out) noexcept
{
    if (!out)
        return -1;
    return RunForInt(command, out) == Outcome::kNumber ? 0 : -1;
}

int GetExecCommandResultDouble(const char* command, double* out) noexcept
{
    if (!out)
        return -1;
    return RunForDouble(command, out) == Outcome::kNumber ? 0 : -1;
}

// Gives an outside tool a single chance to override one value for the next start. "5\n" yields 5;
// a missing file, a non-regular file or unusable content yields the default.
int prictlGetRemoteProtocolParameter(const char* fileName, int defaultValue) noexcept
{
    // Written by outside tools in /tmp: never follow a link, never block on a pipe.
    cmn::UniqueFd fd(open(fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {
    };
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "open error(%s) defaultValue(%d)", fileName, defaultValue);
        return defaultValue;
    }
    char text[64] = {};
    ssize_t n = read(fd.get(), text, sizeof text - 1);
    // The file is removed before its content is parsed, so a bad value is used up as well and
    // cannot affect a later start.
    fd.reset();
    (void)unlink(fileName);
    long v = 0;
    // end equal to text stands for "no number". An empty file, a failed read, text without digits
    // and an out-of-range value all end up there and share the default below.
    char* end = text;
    if (n > 0) {
        text[n] = '\0';
        errno = 0;
        v = strtol(text, &end, 10);
        if (errno != 0 || v > INT_MAX || v < INT_MIN)
            end = text;
    }
    if (end == text) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "EOF");
        return defaultValue;
    }
    return static_cast<int>(v);
}

// Puts each file through three checks, cheapest first: regular file, size, play time. Files that
// pass are packed to the front, so if entries 0 and 2 pass they become entries 0 and 1 and the
// rest stay empty.
int CheckPlayList(const MediaData_s* media, MediaData_s* out, int count) noexcept
{
    if (!media || !out)
        return -1;
    // Checked into a copy: the caller's set is not touched when the check fails.
    auto checked = std::unique_ptr<MediaData_s>(new (std::nothrow) MediaData_s{});
    if (!checked)
        return -1;
    cmn::CopyText(checked->playListName, sizeof checked->playListName, media->playListName);
    // Never reads past the array, whatever count says. A zero or negative count checks nothing and
    // ends in -1.
    int limit = count < PRICTL_MEDIA_FILES ? count : PRICTL_MEDIA_FILES;
    int passed = 0;
    // Half the command buffer, 1024 bytes, covers the worst path: 255 quotes at four characters
    // each make 1020, and the outer quotes and terminator bring it to 1023. The other half leaves
    // room for the command around it.
    char quoted[kCheckCommandSize / 2];
    char command[kCheckCommandSize];
    for (int i = 0; i < limit; ++i) {
        char path[PRICTL_MEDIA_PATH_SIZE];
        cmn::CopyText(path, sizeof path, media->selectMedia[i]);
        if (path[0] == '\0')
            continue;
        if (!prictl::ShellQuotePath(path, quoted, sizeof quoted))
            continue;

        // A regular file only: a FIFO or a device would hold the arbiter in the size check.
        int missing = -1;
        (void)snprintf(command, sizeof command, "test -f %s; echo $?", quoted);
        // echo prints the exit status of test, so 0 means the file is there and anything else
        // means it is not.
        Outcome o = RunForInt(command, &missing);
        if (o != Outcome::kNumber) {
            PRI_TRACE(kUnit, LOG_LV_WARNING, "failed to check[file exist]");
            // A command that could not be started says nothing about the file. Going on would drop
            // good files one after another, so the whole check fails instead.
            if (o == Outcome::kNotStarted)
                return -1;
            continue;
        }
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "[%s] exist = %d", path, missing);
        if (missing != 0)
            continue;

        // Through a redirection, so that wc never sees the name.
        int size = -1;
        (void)snprintf(command, sizeof command, "wc -c < %s", quoted);
        // A size beyond INT_MAX does not convert, so such a file counts as unreadable and is
        // skipped.
        o = RunForInt(command, &size);
        if (o != Outcome::kNumber) {
            PRI_TRACE(kUnit, LOG_LV_WARNING, "failed to check[file size]");
            if (o == Outcome::kNotStarted)
                return -1;
            continue;
        }
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "[%s] size = %d", path, size);
        if (size <= 0)
            continue;

        // "file:" keeps ffprobe from reading a protocol or an option out of the name.
        char probed[PRICTL_MEDIA_PATH_SIZE + 8];
        char quotedProbe[kCheckCommandSize / 2];
        (void)snprintf(probed, sizeof probed, "file:%s", path);
        if (!prictl::ShellQuotePath(probed, quotedProbe, sizeof quotedProbe))
            continue;
        (void)snprintf(command, sizeof command,
                       "ffprobe -v quiet -hide_banner -show_entries format=duration -of csv=p=0 "
                       "-i %s < /dev/null",
                       quotedProbe);
        double seconds = -1.0;
        // The csv=p=0 format prints the bare duration in seconds, such as 183.45, which strtod can
        // read directly. Standard input comes from /dev/null so that ffprobe cannot consume this
        // process's input.
        o = RunForDouble(command, &seconds);
        if (o != Outcome::kNumber) {
            // Damaged or unknown media is skipped: one bad file must not silence the set.
            PRI_TRACE(kUnit, LOG_LV_WARNING, "failed to check[play time]");
            if (o == Outcome::kNotStarted)
                return -1;
            continue;
        }
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "[%s] size = %d, playTime = %f", path, size, seconds);
        // Both limits are inclusive: 0.05 s is dropped and exactly 86400 s is kept. A NaN fails
        // both comparisons and is dropped too.
        if (seconds >= PRICTL_BGM_MIN_SECONDS && seconds <= PRICTL_BGM_MAX_SECONDS)
            cmn::CopyText(checked->selectMedia[passed++], PRICTL_MEDIA_PATH_SIZE, path);
    }
    if (passed == 0)
        return -1;
    *out = *checked;
    return 0;
}

// Gathers what the start script needs and launches it. It does not touch the priority table;
// StartNow sets the row from the return value.
int prictPlaylInternalBgm(unsigned short patternNo, unsigned int schedule, unsigned short,
                          short offsetVolume, int, const char* medsor,
                          const MediaTargetInfo_s*) noexcept
{
    PATTERN_DATA p{};
    if (GetPatternInfo(patternNo, &p) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "parameter error");
        return -1;
    }
    // The overrides are read before the playlist is checked, so they are consumed even when this
    // start fails further down.
    int playCount = prictlGetRemoteProtocolParameter(PRICTL_OVERRIDE_PLAYCOUNT, p.playCount);
    int interval = prictlGetRemoteProtocolParameter(PRICTL_OVERRIDE_INTERVAL, p.interval);
    // Unlike the play count and interval, which are replaced, the volume override is added: an
    // offset of -3 with an override of 5 gives 2.0.
    double volume = static_cast<double>(offsetVolume) +
                    prictlGetRemoteProtocolParameter(PRICTL_OVERRIDE_OFFSET_VOLUME, 0);

    const char* name = medsor ? medsor : "";
    // The functions here are noexcept, so a throwing new would end the process; the nothrow form
    // turns lack of memory into -1.
    auto media = std::unique_ptr<MediaData_s>(new (std::nothrow) MediaData_s{});
    auto checked = std::unique_ptr<MediaData_s>(new (std::nothrow) MediaData_s{});
    if (!media || !checked)
        return -1;
    if (GetPlayList(name, media.get()) != 0) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "failed to get play list(%s)", name);
        return -1;
    }
    if (CheckPlayList(media.get(), checked.get(), PRICTL_MEDIA_FILES) != 0) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "check error play list(%s)", name);
        return -1;
    }
    // The script gets one file, the first that passed the checks, not the whole playlist.
    const char* first = checked->selectMedia[0];
    if (first[0] == '\0') {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "not found first audio file(%s, %d)",
                  PRICTL_BGM_PLAYLIST_FILE, PRICTL_MEDIA_FILES);
        return -1;
    }

    char command[PRICTL_BGM_COMMAND_SIZE];
    if (!prictl::FormatBgmStartCommand(command, sizeof command, first, volume, playCount, interval,
                                       patternNo, schedule)) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "failed to sprintf(%s, %s, %f, %d, %d, %d, %u)",
                  PRICTL_BGM_START_SCRIPT, PRICTL_BGM_PLAYLIST_FILE, volume, playCount, interval,
                  patternNo, schedule);
        return -1;
    }
    PRI_TRACE(kUnit, LOG_LV_NOTICE, "exec : %s", command);
    // The script returns at once; how the BGM went is told only by its end notice.
    if (SystemFailed(system(command)))
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "failed to system(%s)", command);
    return 0;
}

int prictlStopInternalBgm() noexcept
{
    char command[PRICTL_BGM_COMMAND_SIZE];
    // There is no & here, unlike the start command, so system returns only after the stop script
    // has finished.
    int n = snprintf(command, sizeof command, "sh %s", PRICTL_BGM_STOP_SCRIPT);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof command) {
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "failed to sprintf(%s)", PRICTL_BGM_STOP_SCRIPT);
        return -1;
    }
    PRI_TRACE(kUnit, LOG_LV_NOTICE, "exec : %s", command);
    if (SystemFailed(system(command)))
        PRI_TRACE(kUnit, LOG_LV_NOTICE, "failed to system(%s)", command);
    return 0;
}

// The gate to the table: the range check must stay ahead of RequestStart and RequestStop, which
// index Tbl_priority with patternNo unchecked.
int prictlRequestInternalBgm(int control, unsigned short patternNo, unsigned int schedule,
                             int levelType, unsigned short medrep, short offsetVolume,
                             int digitalGain, const char* medsor,
                             const MediaTargetInfo_s* target) noexcept
{
    if (patternNo == 0 || patternNo >= PRITBL_PATTERN_ROWS)
        return -1;
    if (control == PRICTL_PATTERN_BGM_START)
        return RequestStart(patternNo, schedule, levelType, medrep, offsetVolume, digitalGain,
                            medsor, target);
    if (control == PRICTL_PATTERN_BGM_STOP)
        return RequestStop(patternNo);
    return -1;
}

// Wraps a request in the table dumps and logs its failure. 0 also covers a start that is waiting
// or was refused, so callers must look at the row status to learn whether the BGM is active.
int prictlInternalBgmPatternPriorityControl(int control, unsigned short patternNo,
                                            unsigned int schedule, int levelType,
                                            unsigned short medrep, short offsetVolume,
                                            int digitalGain, const char* medsor,
                                            const MediaTargetInfo_s* target) noexcept
{
    LogDump(__func__, "start");
    int rc;
    if (control != PRICTL_PATTERN_BGM_START && control != PRICTL_PATTERN_BGM_STOP) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed in status[%d]", control);
        rc = -1;
    } else {
        rc = prictlRequestInternalBgm(control, patternNo, schedule, levelType, medrep, offsetVolume,
                                      digitalGain, medsor, target);
        if (rc != 0)
            PRI_LOG(LOG_LV_WARNING, "[%s][LINE:%5d]：error", __func__, __LINE__);
    }
    LogDump(__func__, "end");
    return rc;
}

// Reads none of its arguments and leaves the priority table alone, so an external BGM never takes
// part in the priority judgement through this call.
int prictlExternalBgmPatternPriorityControl(int, unsigned short, unsigned int, int, unsigned short,
                                            short, const char*, const MediaTargetInfo_s*) noexcept
{
    return 0;
}

} // extern "C"
