#include "fleet_report/fleet_outbox.h"

void FleetOutbox::Push(const FleetOut& rec)
{
    while (q_.size() >= capacity_) {
        q_.pop_front();
        ++dropped_;
    }
    q_.push_back(rec);
}

FleetOut FleetOutbox::Pop()
{
    FleetOut rec = q_.front();
    q_.pop_front();
    return rec;
}

std::uint64_t FleetOutbox::TakeDropped()
{
    std::uint64_t n = dropped_;
    dropped_ = 0;
    return n;
}

int FleetBackoffS(int failures, int capS) noexcept
{
    if (capS < 1)
        capS = 1;
    int s = 1;
    for (int i = 1; i < failures && s < capS; ++i)
        s *= 2;
    return s < capS ? s : capS;
}
