// The unit's journal: one fixed 64-byte record per thing that happened, written by the
// program that decided it, for people (the console's history) and for fleet reporting.
//
// Files. "/mnt/data/journal/events" (the folder moves with QEL_JOURNAL_DIR) takes records
// appended whole, one write each, from any number of programs at once. When it holds
// CMN_JOURNAL_FILE_RECORDS records the writer that finds it full renames it to "events.1"
// (replacing the older one) under an exclusive lock on "events.lock" and starts a new
// "events"; a writer still holding the renamed file sees it full and reopens. A reader
// takes "events.1" then "events", records in file order; within one file they are in
// write order, which is time order up to the clock. A file may end in a part record (a
// write cut short); a reader skips any 64 bytes that do not begin with the magic and a
// known version, moving one byte at a time until records line up again.
//
// Record (little-endian on every target the unit runs on; offsets fixed):
//    0 u32 magic    CMN_JOURNAL_MAGIC ("QELJ")
//    4 u16 version  CMN_JOURNAL_VERSION; a reader skips versions it does not know
//    6 u16 kind     cmn_journal_kind_e
//    8 i64 time_us  wall clock, microseconds since 1970-01-01 UTC
//   16 u32 pid      the writing process
//   20 u8  origin   cmn_journal_origin_e: which program wrote it
//   21 u8  source   cmn_journal_source_e: what the record is about
//   22 u8  by       cmn_journal_source_e: the other source (the one that preempted, the one
//                   that plays while this one waits or is refused); 0 none
//   23 u8  reason   cmn_journal_reason_e
//   24 i32 id       multicast channel 1-10 or pattern 1-100 of `source`; 0 none
//   28 i32 by_id    the same for `by`
//   32 i32 value    per kind (below)
//   36 char text[28] NUL-terminated, per kind (below)
//
// Kinds, with `value` and `text`:
//   PAGE_START/END/PREEMPTED/WAIT/REFUSED  a source other than a call: multicast channel,
//       ONVIF, pattern. START's reason RESUMED when it waited first; PREEMPTED's value is 1
//       when the source now waits, 0 when it was ended.
//   CALL_IN/CALL_OUT   an incoming call took the SIP row / a calling pattern's or the
//       console's call began; text: the connected account as far as known.
//   CALL_END  reason ENDED or PREEMPTED (by: the winner); CALL_REFUSED: an incoming call lost,
//       or the console's call was not placed (reason HIGHER, REJECTING or NOT_PLACED; text
//       the target).
//   REGISTRATION  id 0 broadcast, 1 talk account; value the state (1 blank, 2 registering,
//       3 registered, 4 failed); text the account.
//   DAEMON_ENDED  a supervised program ended on its own: text its name; reason EXITED
//       (value the exit status) or SIGNALLED (value the signal).
//   APP_RESTART   the supervisor started the application again: value the restart count.
//   APP_DOWN      the restart limit was reached: the application stays down.
//   APP_UP        a wake-up of the application ended: value 0 when every program woke up.
//   SETTINGS_SAVED  text the screen; value how many values were stored.
//   LOGIN, LOGIN_FAILED  text the account name.
//   UNIT_RESTART, FACTORY_RESET, SETTINGS_RESTORED  asked for from the console; text who.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

constexpr std::uint32_t CMN_JOURNAL_MAGIC = 0x4A4C4551u; // "QELJ" in file order
constexpr std::uint16_t CMN_JOURNAL_VERSION = 1;
constexpr std::size_t CMN_JOURNAL_TEXT_SIZE = 28;
constexpr std::size_t CMN_JOURNAL_FILE_RECORDS = 2048;
constexpr const char* CMN_JOURNAL_DIR = "/mnt/data/journal";
constexpr const char* CMN_JOURNAL_DIR_ENV = "QEL_JOURNAL_DIR";

enum cmn_journal_kind_e : std::uint16_t {
    CMN_JOURNAL_PAGE_START = 1,
    CMN_JOURNAL_PAGE_END = 2,
    CMN_JOURNAL_PAGE_PREEMPTED = 3,
    CMN_JOURNAL_PAGE_WAIT = 4,
    CMN_JOURNAL_PAGE_REFUSED = 5,
    CMN_JOURNAL_CALL_IN = 10,
    CMN_JOURNAL_CALL_OUT = 11,
    CMN_JOURNAL_CALL_END = 12,
    CMN_JOURNAL_CALL_REFUSED = 13,
    CMN_JOURNAL_REGISTRATION = 20,
    CMN_JOURNAL_DAEMON_ENDED = 30,
    CMN_JOURNAL_APP_RESTART = 31,
    CMN_JOURNAL_APP_DOWN = 32,
    CMN_JOURNAL_APP_UP = 33,
    CMN_JOURNAL_SETTINGS_SAVED = 40,
    CMN_JOURNAL_LOGIN = 41,
    CMN_JOURNAL_LOGIN_FAILED = 42,
    CMN_JOURNAL_UNIT_RESTART = 43,
    CMN_JOURNAL_FACTORY_RESET = 44,
    CMN_JOURNAL_SETTINGS_RESTORED = 45,
};

enum cmn_journal_origin_e : std::uint8_t {
    CMN_JOURNAL_ORIGIN_NONE = 0,
    CMN_JOURNAL_ORIGIN_ARBITER = 1,
    CMN_JOURNAL_ORIGIN_SIP_AGENT = 2,
    CMN_JOURNAL_ORIGIN_DEVICE_MANAGER = 3,
    CMN_JOURNAL_ORIGIN_CONSOLE = 4,
    CMN_JOURNAL_ORIGIN_EVENT = 5,
};

enum cmn_journal_source_e : std::uint8_t {
    CMN_JOURNAL_SOURCE_NONE = 0,
    CMN_JOURNAL_SOURCE_SIP = 1,
    CMN_JOURNAL_SOURCE_ONVIF = 2,
    CMN_JOURNAL_SOURCE_MULTICAST = 3,
    CMN_JOURNAL_SOURCE_PATTERN = 4,
};

enum cmn_journal_reason_e : std::uint8_t {
    CMN_JOURNAL_REASON_NONE = 0,
    CMN_JOURNAL_REASON_RESUMED = 1,   // it had waited
    CMN_JOURNAL_REASON_HIGHER = 2,    // a higher source plays
    CMN_JOURNAL_REASON_ENDED = 3,     // the source ended (the stream stopped, a hang-up)
    CMN_JOURNAL_REASON_WITHDRAWN = 4, // it ended while it waited
    CMN_JOURNAL_REASON_REJECTING = 5, // the unit refuses new broadcasts
    CMN_JOURNAL_REASON_PREEMPTED = 6,
    CMN_JOURNAL_REASON_EXITED = 7,
    CMN_JOURNAL_REASON_SIGNALLED = 8,
    CMN_JOURNAL_REASON_NOT_PLACED = 9, // the SIP agent did not take the call (off, refused, gone)
};

struct cmn_journal_rec_s {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t kind;
    std::int64_t time_us;
    std::uint32_t pid;
    std::uint8_t origin;
    std::uint8_t source;
    std::uint8_t by;
    std::uint8_t reason;
    std::int32_t id;
    std::int32_t by_id;
    std::int32_t value;
    char text[CMN_JOURNAL_TEXT_SIZE];
};
static_assert(sizeof(cmn_journal_rec_s) == 64, "journal record is 64 bytes");
static_assert(offsetof(cmn_journal_rec_s, kind) == 6, "journal record layout");
static_assert(offsetof(cmn_journal_rec_s, time_us) == 8, "journal record layout");
static_assert(offsetof(cmn_journal_rec_s, pid) == 16, "journal record layout");
static_assert(offsetof(cmn_journal_rec_s, origin) == 20, "journal record layout");
static_assert(offsetof(cmn_journal_rec_s, reason) == 23, "journal record layout");
static_assert(offsetof(cmn_journal_rec_s, id) == 24, "journal record layout");
static_assert(offsetof(cmn_journal_rec_s, value) == 32, "journal record layout");
static_assert(offsetof(cmn_journal_rec_s, text) == 36, "journal record layout");
static_assert(std::is_trivially_copyable_v<cmn_journal_rec_s> &&
                  std::is_standard_layout_v<cmn_journal_rec_s>,
              "journal record is written as bytes");

namespace cmn
{

// Appends records to one journal folder, rotating as the header says. Not thread-safe on
// its own; the process-wide writer below locks around it.
class JournalWriter
{
  public:
    // `dir` is copied; `fileRecords` bounds each file (at least 1).
    JournalWriter(const char* dir, std::size_t fileRecords) noexcept;
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;
    ~JournalWriter();

    // 0 written whole, -1 not (the folder or file cannot be opened, a short write).
    int Write(const cmn_journal_rec_s& rec) noexcept;

  private:
    int Open() noexcept;
    int Rotate() noexcept;

    char dir_[256] = {};
    char path_[280] = {};
    std::size_t limitBytes_;
    int fd_ = -1;
};

} // namespace cmn

// A record of `kind` stamped now with the magic, version, pid and this process's origin.
cmn_journal_rec_s CmnJournalRecord(cmn_journal_kind_e kind) noexcept;
// Sets magic, version, time, pid and origin of a record filled otherwise.
void CmnJournalStamp(cmn_journal_rec_s* rec) noexcept;
// Sets the origin of this process's records; call once at start.
void CmnJournalSetOrigin(cmn_journal_origin_e origin) noexcept;
// Copies `text` (may be null) into the record's text, cut and terminated.
void CmnJournalSetText(cmn_journal_rec_s* rec, const char* text) noexcept;
// Appends to the process-wide journal (QEL_JOURNAL_DIR or /mnt/data/journal, opened on first
// use); thread-safe. 0 written, -1 not: a journal that cannot be written never stops a daemon.
int CmnJournalWrite(const cmn_journal_rec_s& rec) noexcept;
