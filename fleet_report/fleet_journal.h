// Follows the unit's journal as its writers append to it, across rotations, reading only
// (no lock is taken, so no writer ever waits for the reporter).
#pragma once

#include "common/cmn_journal.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

class FleetJournalTail
{
  public:
    // `dir` holds "events" and "events.1". Nothing is read yet.
    explicit FleetJournalTail(std::string dir);
    FleetJournalTail(const FleetJournalTail&) = delete;
    FleetJournalTail& operator=(const FleetJournalTail&) = delete;
    ~FleetJournalTail();

    // Skips what the journal holds now: only records written after this call are reported.
    // The records skipped go to `past` (may be null), oldest first, for what they tell of
    // the unit's state.
    void SkipToEnd(std::vector<cmn_journal_rec_s>* past = nullptr) noexcept;
    // Appends the whole records written since the last call, in file order, at most `max`.
    // A record cut short is left for the next call; bytes that are no record are skipped as
    // the journal's format says. Records of a file rotated away meanwhile come first.
    void Poll(std::vector<cmn_journal_rec_s>* out, std::size_t max) noexcept;
    // Bytes skipped because they were no record, since the start.
    std::size_t Skipped() const { return skipped_; }

  private:
    bool OpenCurrent() noexcept;
    void Drain(std::vector<cmn_journal_rec_s>* out, std::size_t max) noexcept;

    std::string dir_;
    int fd_ = -1;
    ino_t ino_ = 0;
    off_t offset_ = 0;
    std::vector<unsigned char> carry_; // bytes read but not yet a whole record
    std::size_t skipped_ = 0;
};
