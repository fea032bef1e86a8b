// The journal records waiting for the broker, oldest first, bounded: when full the oldest goes and
// is counted, so that the next message sent can say how many were dropped.
#pragma once

#include "common/cmn_journal.h"

#include <cstddef>
#include <cstdint>
#include <deque>

class FleetOutbox
{
  public:
    explicit FleetOutbox(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // Queues at the back; when full the front goes first and is counted as dropped.
    void Push(const cmn_journal_rec_s& rec);
    // Puts a message that could not be handed on back at the front (not counted, may exceed
    // the bound by the messages put back).
    void PutBack(const cmn_journal_rec_s& rec) { q_.push_front(rec); }
    bool Empty() const { return q_.empty(); }
    std::size_t Size() const { return q_.size(); }
    // The oldest; only when not Empty().
    cmn_journal_rec_s Pop();
    // Dropped since the last call; the count starts again at 0.
    std::uint64_t TakeDropped();
    // Gives back a count taken but not said after all.
    void ReturnDropped(std::uint64_t n) { dropped_ += n; }

  private:
    std::size_t capacity_;
    std::deque<cmn_journal_rec_s> q_;
    std::uint64_t dropped_ = 0;
};

// Seconds to wait before the next connection attempt: 1, 2, 4 ... up to `capS`, from the
// number of failed attempts in a row.
int FleetBackoffS(int failures, int capS) noexcept;
