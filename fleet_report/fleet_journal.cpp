#include "fleet_report/fleet_journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

bool IsRecordAt(const unsigned char* p)
{
    std::uint32_t magic;
    std::uint16_t version;
    std::memcpy(&magic, p, sizeof magic);
    std::memcpy(&version, p + 4, sizeof version);
    return magic == CMN_JOURNAL_MAGIC && version == CMN_JOURNAL_VERSION;
}

} // namespace

FleetJournalTail::FleetJournalTail(std::string dir) : dir_(std::move(dir)) {}

FleetJournalTail::~FleetJournalTail()
{
    if (fd_ >= 0)
        (void)close(fd_);
}

bool FleetJournalTail::OpenCurrent() noexcept
{
    std::string path = dir_ + "/events";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(fd);
        return false;
    }
    if (fd_ >= 0)
        (void)close(fd_);
    fd_ = fd;
    ino_ = st.st_ino;
    offset_ = 0;
    carry_.clear();
    return true;
}

void FleetJournalTail::SkipToEnd(std::vector<cmn_journal_rec_s>* past) noexcept
{
    if (past) {
        // The older file first, read whole through a second reader of its own.
        FleetJournalTail old(dir_);
        int fd = open((dir_ + "/events.1").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            old.fd_ = fd;
            old.Drain(past, CMN_JOURNAL_FILE_RECORDS * 2);
        }
    }
    if (!OpenCurrent())
        return;
    struct stat st {
    };
    if (fstat(fd_, &st) != 0)
        return;
    off_t end = st.st_size - st.st_size % static_cast<off_t>(sizeof(cmn_journal_rec_s));
    // Records written after the size was taken may be in `past` too; they are also read
    // again from `end` as new, which is what they are.
    if (past)
        Drain(past, CMN_JOURNAL_FILE_RECORDS * 2);
    offset_ = end;
    carry_.clear();
}

void FleetJournalTail::Drain(std::vector<cmn_journal_rec_s>* out, std::size_t max) noexcept
{
    constexpr std::size_t kRec = sizeof(cmn_journal_rec_s);
    unsigned char buf[64 * kRec];
    for (;;) {
        std::size_t at = 0;
        while (carry_.size() - at >= kRec && out->size() < max) {
            if (!IsRecordAt(carry_.data() + at)) {
                ++at;
                ++skipped_;
                continue;
            }
            cmn_journal_rec_s rec;
            std::memcpy(&rec, carry_.data() + at, kRec);
            out->push_back(rec);
            at += kRec;
        }
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
        if (out->size() >= max)
            return;
        ssize_t n = pread(fd_, buf, sizeof buf, offset_);
        if (n <= 0)
            return;
        offset_ += n;
        carry_.insert(carry_.end(), buf, buf + n);
    }
}

void FleetJournalTail::Poll(std::vector<cmn_journal_rec_s>* out, std::size_t max) noexcept
{
    if (!out)
        return;
    if (fd_ < 0) {
        // The journal did not exist yet: everything in it is new.
        if (!OpenCurrent())
            return;
    }
    Drain(out, max);
    if (out->size() >= max)
        return;
    // A writer that found the file full renamed it away: what is left of the old file was
    // read above, the new one is read from its start.
    struct stat st {
    };
    std::string path = dir_ + "/events";
    if (stat(path.c_str(), &st) == 0 && st.st_ino != ino_ && OpenCurrent())
        Drain(out, max);
}
