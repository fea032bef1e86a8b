// The receive loop every daemon's inbox runs: wait, receive, drop what is too short, copy
// the envelope, log its head, find the kind's row and hand it on, until a handler or the
// daemon's wait says stop. Each daemon plugs in its table and only the steps it does its own
// way (a wait on more sources, a time-out, its own wording); the rest is the same for all.
#pragma once

#include "common/cmn_table.h"
#include "common/eqpmng_cmn.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mqueue.h>
#include <optional>
#include <sys/types.h>

namespace cmn
{

// What a daemon's wait before each receive found.
enum class Wake {
    kMessage, // the inbox can be read
    kNothing, // nothing to receive in this pass (a time-out, another source woke us)
    kStop,    // the loop ends with 0
    kFailed,  // the wait failed; errno says why
};

// What the loop does after a message.
enum class Next { kGoOn, kStop };

// The receiving end of an inbox.
struct InboxEnd {
    mqd_t queue;
    const char* name; // for the failure line
    char* buf;
    std::size_t size;
};

// One received message: its envelope (zero past what arrived) and the bytes as they came.
struct Received {
    common_msg_s msg;
    const char* bytes;
    std::size_t len;
};

// A line of the loop through the daemon's own log; formatted into LOG_MSG_MAX bytes.
using LoopLine = void (*)(int level, const char* text);
void LoopLog(LoopLine line, int level, const char* fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// A daemon's part of the loop. Required:
//   static void Line(int level, const char* text);     where the loop's lines go
//   static constexpr auto& kTable; kKind;              the handler table and its key member
//   Next Handle(const Row&, const Received&);          calls the row's handler
//   void Unknown(const Received&);                     a kind without a row
// Optional (the default in brackets):
//   bool Running();                                    checked before each pass [true]
//   void BeforePass();                                 [nothing]
//   Wake Wait(const InboxEnd&);                        [kMessage: the receive blocks]
//   ssize_t Receive(const InboxEnd&);                  [mq_receive]
//   bool Retry(int err);                               a failure to go on after [EINTR]
//   void ReceiveFailed(const InboxEnd&, int err);      [the failure line below]
//   static constexpr std::size_t kLeast;               shorter is dropped [the envelope]
//   void TooShort(std::size_t len);                    [the drop line below]
//   static constexpr bool kLogHead;                    "Receive QueHead[...]" [true]
//   static constexpr std::uint32_t kExitKind; Next Exit(const Received&);
//                                                      ends the loop ahead of the table [none]
//   void PassEnded(bool took, bool stop);              after every pass [nothing]
//   int Result();                                      what a stop returns [0]
template <typename D> int ReceiveLoop(D& d, const InboxEnd& in) noexcept;

namespace receive_detail
{

template <typename D> bool Running(D& d)
{
    if constexpr (requires { d.Running(); })
        return d.Running();
    else
        return true;
}

template <typename D> void PassEnded(D& d, bool took, bool stop)
{
    if constexpr (requires { d.PassEnded(took, stop); })
        d.PassEnded(took, stop);
}

template <typename D> int Result(D& d)
{
    if constexpr (requires { d.Result(); })
        return d.Result();
    else
        return 0;
}

template <typename D> bool Retry(D& d, int err)
{
    if constexpr (requires { d.Retry(err); })
        return d.Retry(err);
    else
        return err == EINTR;
}

template <typename D> void Failed(D& d, const InboxEnd& in, int err)
{
    if constexpr (requires { d.ReceiveFailed(in, err); })
        d.ReceiveFailed(in, err);
    else
        LoopLog(D::Line, LOG_LV_ERR, "failed in the merit of the message[%s]:%d: %s", in.name, err,
                std::strerror(err));
}

template <typename D> constexpr std::size_t Least()
{
    if constexpr (requires { D::kLeast; })
        return D::kLeast;
    else
        return sizeof(common_msg_s);
}

template <typename D> constexpr bool LogHead()
{
    if constexpr (requires { D::kLogHead; })
        return D::kLogHead;
    else
        return true;
}

template <typename D> Next Dispatch(D& d, const Received& r)
{
    if constexpr (requires { D::kExitKind; }) {
        if (r.msg.msg_kind == D::kExitKind)
            return d.Exit(r);
    }
    const auto* row = FindRow(D::kTable, D::kKind, r.msg.msg_kind);
    if (!row) {
        d.Unknown(r);
        return Next::kGoOn;
    }
    return d.Handle(*row, r);
}

} // namespace receive_detail

template <typename D> int ReceiveLoop(D& d, const InboxEnd& in) noexcept
{
    namespace rd = receive_detail;
    static_assert(rd::Least<D>() >= CMN_MSG_HEAD_SIZE, "the kind is read from every message");
    if constexpr (requires { D::kExitKind; })
        static_assert(!FindRow(D::kTable, D::kKind, D::kExitKind), "the exit kind has no row");
    while (rd::Running(d)) {
        if constexpr (requires { d.BeforePass(); })
            d.BeforePass();
        Wake wake = Wake::kMessage;
        if constexpr (requires { d.Wait(in); })
            wake = d.Wait(in);
        if (wake == Wake::kStop)
            return rd::Result(d);
        if (wake == Wake::kNothing) {
            rd::PassEnded(d, false, false);
            continue;
        }
        ssize_t n = -1;
        if (wake == Wake::kMessage) {
            if constexpr (requires { d.Receive(in); })
                n = d.Receive(in);
            else
                n = mq_receive(in.queue, in.buf, in.size, nullptr);
        }
        if (n < 0) {
            const int e = errno;
            if (!rd::Retry(d, e)) {
                rd::Failed(d, in, e);
                return -1;
            }
            rd::PassEnded(d, false, false);
            continue;
        }
        const std::size_t len = static_cast<std::size_t>(n);
        // A short message is dropped before anything reads its header or payload.
        if (len < rd::Least<D>()) {
            if constexpr (requires { d.TooShort(len); })
                d.TooShort(len);
            else
                LoopLog(D::Line, LOG_LV_ERR, "message too short(%zu bytes), dropped", len);
            rd::PassEnded(d, true, false);
            continue;
        }
        Received r{{}, in.buf, len};
        std::memcpy(&r.msg, in.buf, len < sizeof r.msg ? len : sizeof r.msg);
        if constexpr (rd::LogHead<D>()) {
            char head[CMN_NAME_SIZE];
            PrnQueHead(&r.msg, head);
            LoopLog(D::Line, LOG_LV_NOTICE, "Receive QueHead[%s]", head);
        }
        const bool stop = rd::Dispatch(d, r) == Next::kStop;
        rd::PassEnded(d, true, stop);
        if (stop)
            return rd::Result(d);
    }
    return rd::Result(d);
}

} // namespace cmn
