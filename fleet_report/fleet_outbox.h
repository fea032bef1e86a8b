// The journal records waiting for the broker, oldest first, bounded: when full the oldest goes and
// is counted, so that the next message sent can say how many were dropped.
#pragma once

#include "clients/rcv_if/rcv_stream.h"
#include "common/cmn_journal.h"

#include <cstddef>
#include <cstdint>
#include <deque>

// One message to send: a journal record, with the stream it concerns where there is one. The
// stream's figures are taken when the record is read, before the channel's next stream
// replaces them.
struct FleetOut : cmn_journal_rec_s {
    enum class What : std::uint8_t { Record, Receipt } what = What::Record;
    bool heard = false; // `stream` holds the stream rendered for the page
    rcv_stream_s stream{};

    FleetOut(const cmn_journal_rec_s& rec) : cmn_journal_rec_s(rec) {} // NOLINT: a record is one
};

class FleetOutbox
{
  public:
    explicit FleetOutbox(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // Queues at the back; when full the front goes first and is counted as dropped.
    void Push(const FleetOut& rec);
    // Puts a message that could not be handed on back at the front (not counted, may exceed
    // the bound by the messages put back).
    void PutBack(const FleetOut& rec) { q_.push_front(rec); }
    bool Empty() const { return q_.empty(); }
    std::size_t Size() const { return q_.size(); }
    // The oldest; only when not Empty().
    FleetOut Pop();
    // Dropped since the last call; the count starts again at 0.
    std::uint64_t TakeDropped();
    // Gives back a count taken but not said after all.
    void ReturnDropped(std::uint64_t n) { dropped_ += n; }

  private:
    std::size_t capacity_;
    std::deque<FleetOut> q_;
    std::uint64_t dropped_ = 0;
};

// Seconds to wait before the next connection attempt: 1, 2, 4 ... up to `capS`, from the
// number of failed attempts in a row.
int FleetBackoffS(int failures, int capS) noexcept;
