// board: reads and drives the simulated board from outside the daemons.
#include "platform/boardio/board_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

using namespace boardsim;

// Returns 2 so that a command can end with it: 2 is the exit status for a bad command line, 1 for
// a failure on the board.
int Usage()
{
    fprintf(stderr,
            "usage:\n"
            "  board init MODEL            make the board of a model (1 AF, 2 HORN_1, 3 HORN_2,\n"
            "                              4 HORN_MASS); io_event makes it too\n"
            "  board list                  every line with its state\n"
            "  board get NAME              a line's value (0/1, or what an LED shows)\n"
            "  board set NAME 0|1          drive an input line to a level\n"
            "  board pulse-count NAME      cycles begun by pulses and blinks on a line\n"
            "  board watch [--count N] [--for MS] [NAME...]\n"
            "                              print every change as it happens:\n"
            "                              <ms since start> NAME VALUE\n"
            "  board remove                remove the board (only while no daemon uses it)\n");
    return 2;
}

// Attaches to a board that already exists. Zero means the map is usable; otherwise the message is
// printed and the result is the exit status.
int OpenBoard(BoardMap& map)
{
    switch (map.Open()) {
    case BoardMap::OpenResult::Ok:
        return 0;
    case BoardMap::OpenResult::Missing:
        fprintf(stderr, "board: no board yet; start io_event or run 'board init MODEL'\n");
        return 1;
    default:
        fprintf(stderr, "board: cannot open the board: %s\n", strerror(errno));
        return 1;
    }
}

// Callers hold the board's lock and keep it while they use the index. A negative result has
// already been reported.
int FindOrSay(const Board& b, const char* name)
{
    int i = Find(b, name);
    if (i < 0)
        fprintf(stderr, "board: no line '%s' on model %s\n", name, ModelName(b.model));
    return i;
}

// Decimal only, and the whole text must be the number: "12x" and "" are refused. strtol reports
// overflow through errno and does not clear it, hence the reset first. The output is untouched on
// failure.
bool ParseLong(const char* text, long* out)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (!*text || *end || errno)
        return false;
    *out = v;
    return true;
}

int CmdInit(int argc, char** argv)
{
    if (argc != 1)
        return Usage();
    int model = ParseModel(argv[0]);
    if (!model) {
        fprintf(stderr, "board: unknown model '%s'\n", argv[0]);
        return 2;
    }
    BoardMap map;
    bool created = false;
    // Opening with a model makes the board or attaches to one of the same model, so repeating the
    // command succeeds and only adds "exists" to the text.
    switch (map.Open(model, &created)) {
    case BoardMap::OpenResult::Ok:
        printf("board: model %d (%s)%s\n", model, ModelName(model), created ? "" : " exists");
        return 0;
    case BoardMap::OpenResult::WrongModel: {
        // The failed open leaves its map empty, so a second one is opened without a model to learn
        // which board is there. If that fails too, 0 is shown as NONE.
        BoardMap other;
        int have = other.Open() == BoardMap::OpenResult::Ok ? other->model : 0;
        fprintf(stderr, "board: the board is model %d (%s)\n", have, ModelName(have));
        return 1;
    }
    default:
        fprintf(stderr, "board: cannot make the board: %s\n", strerror(errno));
        return 1;
    }
}

// The value is the raw level, while active takes the polarity into account: an active-low input at
// level 0 prints 0 with active=1.
void PrintLine(const Line& l)
{
    char value[32];
    ValueText(l, l.value, value, sizeof value);
    printf("%-11s %-6s %-16s", l.name, KindName(l.kind), value);
    if (l.kind == LineKind::Input) {
        printf(" active=%d %s %s duration=%u", ActiveOf(l) ? 1 : 0, l.edgeMode ? "edge" : "level",
               l.activeHigh ? "active-high" : "active-low", l.durationMs);
    } else {
        if (l.kind == LineKind::Output && !l.activeHigh)
            printf(" active-low");
        printf(" pulses=%u", l.pulses);
        if (l.job.active)
            printf(" %s(pid %d)", l.kind == LineKind::Output ? "pulsing" : "blinking", l.job.owner);
    }
    if (!l.enabled)
        printf(" disabled");
    printf(" changes=%u\n", l.changes);
}

int CmdList(int argc, char**)
{
    if (argc != 0)
        return Usage();
    BoardMap map;
    if (int rc = OpenBoard(map))
        return rc;
    Line lines[kMaxLines];
    std::uint32_t n = 0;
    int model = 0;
    {
        // The lines are copied under the lock and printed after its release, so a slow terminal
        // does not hold up the daemons.
        Locked lock(*map.get());
        model = map->model;
        n = map->lineCount;
        memcpy(lines, map->lines, sizeof(Line) * n);
    }
    printf("model %d (%s)\n", model, ModelName(model));
    for (std::uint32_t i = 0; i < n; ++i)
        PrintLine(lines[i]);
    return 0;
}

// Serves both get and pulse-count; the flag chooses the pulse counter instead of the current
// value.
int CmdGet(int argc, char** argv, bool pulses)
{
    if (argc != 1)
        return Usage();
    BoardMap map;
    if (int rc = OpenBoard(map))
        return rc;
    Line l{};
    {
        Locked lock(*map.get());
        int i = FindOrSay(*map.get(), argv[0]);
        if (i < 0)
            return 1;
        l = map->lines[i];
    }
    if (pulses) {
        printf("%u\n", l.pulses);
        return 0;
    }
    char value[32];
    ValueText(l, l.value, value, sizeof value);
    printf("%s\n", value);
    return 0;
}

int CmdSet(int argc, char** argv)
{
    if (argc != 2)
        return Usage();
    long level = 0;
    if (!ParseLong(argv[1], &level) || (level != 0 && level != 1)) {
        fprintf(stderr, "board: a level is 0 or 1, not '%s'\n", argv[1]);
        return 2;
    }
    BoardMap map;
    if (int rc = OpenBoard(map))
        return rc;
    {
        Locked lock(*map.get());
        int i = FindOrSay(*map.get(), argv[0]);
        if (i < 0)
            return 1;
        // The kind is checked under the same lock as the write. Outputs and LEDs are refused.
        if (map->lines[i].kind != LineKind::Input) {
            fprintf(stderr, "board: %s is an %s; only inputs are driven from outside\n", argv[0],
                    KindName(map->lines[i].kind));
            return 1;
        }
        (void)SetValue(*map.get(), i, static_cast<std::uint32_t>(level));
    }
    // Waiters are woken after the lock is released, so they do not run straight into it. This also
    // happens when the level was unchanged; a watcher then finds no new event and sleeps again.
    Notify(*map.get());
    return 0;
}

// Follows the change ring by sequence number: the cursor is the last event taken and head the last
// one written. Each round copies what lies between them under the lock, prints it unlocked, then
// sleeps until the board is notified.
int CmdWatch(int argc, char** argv)
{
    long count = -1;
    long forMs = -1;
    int first = 0;
    while (first < argc && argv[first][0] == '-') {
        // Options come before the names, each with a value of zero or more. A negative count or
        // time is refused, because -1 internally stands for no limit.
        long* target = strcmp(argv[first], "--count") == 0 ? &count
                       : strcmp(argv[first], "--for") == 0 ? &forMs
                                                           : nullptr;
        if (!target || first + 1 >= argc || !ParseLong(argv[first + 1], target) || *target < 0)
            return Usage();
        first += 2;
    }
    BoardMap map;
    if (int rc = OpenBoard(map))
        return rc;
    Board& b = *map.get();
    std::uint64_t cursor = 0;
    {
        Locked lock(b);
        for (int k = first; k < argc; ++k)
            if (FindOrSay(b, argv[k]) < 0)
                return 1;
        // Starting at head leaves out changes made before the watch began.
        cursor = b.head;
    }
    const std::int64_t start = NowMs();
    printf("# watching model %d (%s)\n", b.model, ModelName(b.model));
    fflush(stdout);
    long printed = 0;
    Event events[kRingSize];
    while (count < 0 || printed < count) {
        // Must be read before the events are copied. A notification that comes between the copy
        // and the wait then makes the sequence differ from this value, and WaitChange returns at
        // once instead of sleeping through it.
        const std::uint32_t seen = Seq(b);
        std::size_t n = 0;
        std::uint64_t missed = 0;
        Line lines[kMaxLines];
        std::uint32_t lineCount = 0;
        {
            Locked lock(b);
            // The writer has overwritten events not yet taken. With a ring of 4, cursor 10 and
            // head 17, 3 are missed, the cursor moves to 13 and events 14 to 17 are read.
            if (b.head - cursor > kRingSize) {
                missed = b.head - cursor - kRingSize;
                cursor = b.head - kRingSize;
            }
            for (std::uint64_t s = cursor + 1; s <= b.head; ++s)
                events[n++] = b.ring[s % kRingSize];
            cursor = b.head;
            lineCount = b.lineCount;
            // Names and kinds are needed for printing after the lock is gone.
            memcpy(lines, b.lines, sizeof(Line) * lineCount);
        }
        if (missed)
            printf("# missed %llu changes\n", static_cast<unsigned long long>(missed));
        for (std::size_t k = 0; k < n && (count < 0 || printed < count); ++k) {
            if (events[k].line >= lineCount)
                continue;
            const Line& l = lines[events[k].line];
            // With no names given, every line is wanted.
            bool wanted = first == argc;
            for (int a = first; a < argc && !wanted; ++a)
                wanted = strncmp(argv[a], l.name, HW_FUNC_NAME_SIZE) == 0;
            if (!wanted)
                continue;
            char value[32];
            // Uses the value stored in the event, as the line itself may have changed again since.
            ValueText(l, events[k].value, value, sizeof value);
            printf("%lld %s %s\n", static_cast<long long>(events[k].atMs - start), l.name, value);
            ++printed;
        }
        // Output to a pipe is buffered in blocks, so a reader would otherwise see changes late.
        fflush(stdout);
        if (count >= 0 && printed >= count)
            break;
        std::int64_t wait = -1;
        if (forMs >= 0) {
            // The remaining time is worked out anew each round, so wake-ups do not lengthen the
            // watch: start 1000, limit 500 and now 1200 leave 300 ms.
            wait = start + forMs - NowMs();
            if (wait <= 0)
                break;
        }
        WaitChange(b, seen, wait);
    }
    return 0;
}

int CmdRemove(int argc, char**)
{
    if (argc != 0)
        return Usage();
    // A board that is already gone counts as removed.
    if (BoardMap::Remove() != 0 && errno != ENOENT) {
        fprintf(stderr, "board: cannot remove the board: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    const char* cmd = argv[1];
    int n = argc - 2;
    char** args = argv + 2;
    if (strcmp(cmd, "init") == 0)
        return CmdInit(n, args);
    if (strcmp(cmd, "list") == 0)
        return CmdList(n, args);
    if (strcmp(cmd, "get") == 0)
        return CmdGet(n, args, false);
    if (strcmp(cmd, "pulse-count") == 0)
        return CmdGet(n, args, true);
    if (strcmp(cmd, "set") == 0)
        return CmdSet(n, args);
    if (strcmp(cmd, "watch") == 0)
        return CmdWatch(n, args);
    if (strcmp(cmd, "remove") == 0)
        return CmdRemove(n, args);
    return Usage();
}
