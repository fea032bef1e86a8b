/*
 * Stamps fixed-size journal records and appends them to a file that several processes share.
 * CmnJournalWrite takes the process mutex and calls Write on a single JournalWriter, which opens
 * the file when needed, checks its size and rotates it once another record would not fit. The
 * mutex orders the threads of one process; between processes, O_APPEND places each record at the
 * end and a lock file guards rotation. g_origin is not covered by the mutex, so set it before
 * other threads write records.
 */
#include "common/cmn_journal.h"

#include "common/cmn_access.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr std::size_t kRecord = sizeof(cmn_journal_rec_s);

bool Join(char* out, std::size_t size, const char* dir, const char* name) noexcept
{
    int n = std::snprintf(out, size, "%s/%s", dir, name);
    // snprintf returns the length it needed without the terminator, so n equal to size already
    // means the text was cut.
    return n > 0 && static_cast<std::size_t>(n) < size;
}

int OpenAppend(const char* path) noexcept
{
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    // The console, no longer root, reads the journal and adds its own lines.
    if (fd >= 0)
        (void)CmnGiveToPosters(fd, 0660);
    return fd;
}

// The folder too, so that the console can rotate; its new files take the folder's group.
void GiveFolder(const char* dir) noexcept
{
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        (void)CmnGiveToPosters(fd, 02770);
        (void)::close(fd);
    }
}

} // namespace

namespace cmn
{

JournalWriter::JournalWriter(const char* dir, std::size_t fileRecords) noexcept
    : limitBytes_((fileRecords ? fileRecords : 1) * kRecord)
{
    if (!dir || !Join(path_, sizeof path_, dir, "events")) {
        // An empty path marks the writer as unusable: Open then fails, and with it each Write.
        path_[0] = '\0';
        return;
    }
    (void)std::snprintf(dir_, sizeof dir_, "%s", dir);
}

JournalWriter::~JournalWriter()
{
    if (fd_ >= 0)
        (void)::close(fd_);
}

int JournalWriter::Open() noexcept
{
    if (fd_ >= 0)
        return 0;
    if (path_[0] == '\0')
        return -1;
    fd_ = OpenAppend(path_);
    // mkdir makes only the last folder of the path, so its parent must already exist.
    if (fd_ < 0 && errno == ENOENT && ::mkdir(dir_, 0750) == 0)
        fd_ = OpenAppend(path_);
    if (fd_ >= 0 && geteuid() == 0)
        GiveFolder(dir_);
    return fd_ >= 0 ? 0 : -1;
}

// Under the folder's lock: the file this writer holds is renamed only while it is still
// the current one; otherwise another writer rotated it and only a reopen is due.
int JournalWriter::Rotate() noexcept
{
    // Eight spare bytes are enough, as "events.lock" is five characters longer than the "events"
    // that path_ ends in.
    char lockPath[sizeof path_ + 8];
    char oldPath[sizeof path_ + 8];
    if (!Join(lockPath, sizeof lockPath, dir_, "events.lock") ||
        !Join(oldPath, sizeof oldPath, dir_, "events.1"))
        return -1;
    // The lock has a file of its own because "events" gets renamed: a lock on it would move away
    // with the old file, and writers opening the new one would not meet it.
    int lock = ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (lock < 0)
        return -1;
    (void)CmnGiveToPosters(lock, 0660);
    int rc = -1;
    if (::flock(lock, LOCK_EX) == 0) {
        struct stat held {
        }, named{};
        bool current = ::fstat(fd_, &held) == 0 && ::stat(path_, &named) == 0 &&
                       held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        if (current && static_cast<std::size_t>(named.st_size) >= limitBytes_)
            (void)::rename(path_, oldPath);
        (void)::close(fd_);
        // Open returns at once while fd_ is set, so it must be cleared for the reopen to happen.
        // The reopen runs before the lock is released.
        fd_ = -1;
        rc = Open();
        (void)::flock(lock, LOCK_UN);
    }
    (void)::close(lock);
    return rc;
}

int JournalWriter::Write(const cmn_journal_rec_s& rec) noexcept
{
    if (Open() != 0)
        return -1;
    struct stat st {
    };
    if (::fstat(fd_, &st) != 0)
        return -1;
    // With 2048 records the limit is 131072 bytes. A file of 131008 bytes takes one more record
    // and is then exactly full; the next write finds it over the limit and rotates.
    if (static_cast<std::size_t>(st.st_size) + kRecord > limitBytes_ && Rotate() != 0)
        return -1;
    // Only an interrupted call that wrote nothing is repeated. The rest of a short write is not
    // sent, because another process may have appended in between.
    ssize_t n;
    do
        n = ::write(fd_, &rec, kRecord);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(kRecord) ? 0 : -1;
}

} // namespace cmn

namespace
{

cmn_journal_origin_e g_origin = CMN_JOURNAL_ORIGIN_NONE;
std::mutex g_lock;

cmn::JournalWriter& ProcessWriter() noexcept
{
    // Built on the first write, so a later change of the environment variable has no effect. An
    // empty variable counts as unset.
    static cmn::JournalWriter writer = [] {
        const char* dir = std::getenv(CMN_JOURNAL_DIR_ENV);
        return cmn::JournalWriter(dir && *dir ? dir : CMN_JOURNAL_DIR, CMN_JOURNAL_FILE_RECORDS);
    }();
    return writer;
}

} // namespace

void CmnJournalStamp(cmn_journal_rec_s* rec) noexcept
{
    if (!rec)
        return;
    rec->magic = CMN_JOURNAL_MAGIC;
    rec->version = CMN_JOURNAL_VERSION;
    struct timespec ts {
    };
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before multiplying, as seconds times 1000000 would overflow a 32-bit time_t.
    rec->time_us = static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    rec->pid = static_cast<std::uint32_t>(::getpid());
    rec->origin = g_origin;
}

cmn_journal_rec_s CmnJournalRecord(cmn_journal_kind_e kind) noexcept
{
    cmn_journal_rec_s rec{};
    rec.kind = kind;
    CmnJournalStamp(&rec);
    return rec;
}

void CmnJournalSetOrigin(cmn_journal_origin_e origin) noexcept
{
    g_origin = origin;
}

void CmnJournalSetText(cmn_journal_rec_s* rec, const char* text) noexcept
{
    if (!rec)
        return;
    // Clears the whole field so no earlier text reaches the file; copying at most 27 of the 28
    // bytes then leaves a terminator.
    std::memset(rec->text, 0, sizeof rec->text);
    if (text)
        std::memcpy(rec->text, text, strnlen(text, sizeof rec->text - 1));
}

int CmnJournalWrite(const cmn_journal_rec_s& rec) noexcept
{
    // Locking a std::mutex may throw, and an exception leaving a noexcept function would end the
    // process.
    try {
        std::lock_guard<std::mutex> hold(g_lock);
        return ProcessWriter().Write(rec);
    } catch (...) {
        return -1;
    }
}
