// Feeds fuzz inputs to a daemon's own receive loop, in this process: each input is posted to
// the daemon's inbox as one message (cut to the queue's message size) followed by the exit
// kind, so that the loop returns once it has handled the input. Whatever an earlier input
// left queued (an exit it carried itself, a message the daemon sent to itself) is drained
// first.
#pragma once

#include "common/eqpmng_cmn.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <vector>

namespace fuzz
{

class InboxFeeder
{
  public:
    InboxFeeder(const char* name, std::uint32_t exitKind, std::size_t exitSize)
        : exitKind_(exitKind), exitSize_(exitSize)
    {
        q_ = mq_open(name, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        struct mq_attr a {
        };
        if (q_ != (mqd_t)-1 && mq_getattr(q_, &a) == 0)
            buf_.resize(static_cast<std::size_t>(a.mq_msgsize));
    }
    InboxFeeder(const InboxFeeder&) = delete;
    InboxFeeder& operator=(const InboxFeeder&) = delete;
    ~InboxFeeder()
    {
        if (q_ != (mqd_t)-1)
            (void)mq_close(q_);
    }
    bool ok() const { return q_ != (mqd_t)-1 && !buf_.empty(); }

    // False when the input could not be queued (the loop must not be entered then).
    bool Post(const std::uint8_t* data, std::size_t size)
    {
        while (mq_receive(q_, buf_.data(), buf_.size(), nullptr) >= 0) {
        }
        const std::size_t n = size < buf_.size() ? size : buf_.size();
        if (mq_send(q_, reinterpret_cast<const char*>(data), n, 0) != 0)
            return false;
        std::vector<char> exitMsg(exitSize_ < sizeof(common_msg_s) ? sizeof(common_msg_s)
                                                                   : exitSize_);
        std::memcpy(exitMsg.data() + offsetof(common_msg_s, msg_kind), &exitKind_,
                    sizeof exitKind_);
        return mq_send(q_, exitMsg.data(), exitSize_, 0) == 0;
    }

  private:
    mqd_t q_ = (mqd_t)-1;
    std::uint32_t exitKind_;
    std::size_t exitSize_;
    std::vector<char> buf_;
};

} // namespace fuzz
