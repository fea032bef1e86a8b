/*
 * Decides whether the watched multicast stream is being received and tells priority control when
 * reception starts and ends. SnifferPass is called with one captured frame, or with null when
 * there is none: it retries an unsent end, compares the shared configuration with the watched
 * values, then parses the frame and checks its destination and sender. The first accepted frame
 * sends the start, and more than two seconds without one sends the end. SnifferState carries all
 * of this between passes, and a marker file mirrors it on disk. SnifferStop closes a reception
 * that is still open and comes after the last pass.
 */
#include "port_sniffer/sniffer.h"

#include "clients/pri_if/pri_if.h"
#include "common/cmn_ipv4.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
char cMyName[CMN_NAME_SIZE];
const log_out_s* pLogOut = nullptr;
}

namespace
{

// Strict decimal in [lo, hi]; false leaves out untouched.
bool ParseNumber(const char* text, long lo, long hi, long* out)
{
    if (!text || !*text)
        return false;
    // strtol would accept leading blanks and a sign, so " 5", "+5" and "-1" are turned away here.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    // strtol signals overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ParseAddress(const char* text, std::uint8_t out[4])
{
    return CmnParseDottedIPv4(text, out);
}

// With the last packet at 10.5 s, 12.5 s is not yet too late but one nanosecond more is. A
// difference of three in the seconds field is always more than two seconds, whatever the
// nanoseconds, so only a difference of two needs them.
bool TimedOut(const timespec& now, const timespec& last)
{
    // More than 2.000000000 s.
    long ds = static_cast<long>(now.tv_sec - last.tv_sec);
    return ds > 2 || (ds == 2 && now.tv_nsec - last.tv_nsec > 0);
}

// The port is passed separately because the record may already hold a new one while the message
// concerns the old. Zero means the message was queued.
int Send(int status, const rtp_config_s& rec, std::uint16_t port)
{
    return PriCtlRTPReception(status, rec.no, rec.priority, rec.address, port, rec.volume,
                              rec.payloadtype, rec.delay);
}

// The end is reported now or, if the inbox cannot take it, on a later pass.
void SendEnd(SnifferState& st, const rtp_config_s& rec)
{
    // Cleared even if queuing fails: reception is over either way, and endPending alone keeps
    // track of the undelivered message.
    st.rcv_flg = 0;
    if (Send(PRICTL_STATUS_END, rec, st.watch.port) == 0) {
        st.endPending = false;
        return;
    }
    SNF_LOG(LOG_LV_ERR, "reception end not queued[port:%d], kept for the next pass", st.watch.port);
    st.endPending = true;
    // Record and port are copied because the watched values may change before the retry. One slot
    // is enough: no start goes out while an end is pending, so a second end cannot arise.
    st.pendingRec = rec;
    st.pendingPort = st.watch.port;
}

void RetryPendingEnd(SnifferState& st)
{
    if (!st.endPending)
        return;
    if (Send(PRICTL_STATUS_END, st.pendingRec, st.pendingPort) == 0) {
        st.endPending = false;
        SNF_LOG(LOG_LV_NOTICE, "Priority Control End Send[port:%d] (retried)", st.pendingPort);
    }
}

// Step c: each watched value against the record; true when the port changed.
bool TakeOverChanges(SnifferState& st, const rtp_config_s& rec)
{
    // Several values may change at once, yet only one end is sent, since SendEnd clears rcv_flg
    // for the checks that follow. The port is compared last, so an end caused by any of the other
    // values still carries the old port.
    SnifferWatch& w = st.watch;
    if (rec.priority != w.priority) {
        SNF_LOG(LOG_LV_NOTICE, "Priority Change[%d->%d]", w.priority, rec.priority);
        if (st.rcv_flg == 1) {
            SNF_LOG(LOG_LV_NOTICE,
                    "Priority Control END Send[port:%d] (WatchPriority != rbuf.priority)", w.port);
            SendEnd(st, rec);
        }
        st.rcv_flg = 0;
        w.priority = rec.priority;
    }
    if (rec.rtp_flg != w.flg) {
        SNF_LOG(LOG_LV_NOTICE, "RTP flag Change[%d->%d]", w.flg, rec.rtp_flg);
        if (st.rcv_flg == 1) {
            SNF_LOG(LOG_LV_NOTICE, "Priority Control END Send[port:%d] (WatchFlg != rbuf.rtp_flg)",
                    w.port);
            SendEnd(st, rec);
        }
        st.rcv_flg = 0;
        w.flg = rec.rtp_flg;
    }
    if (memcmp(rec.address, w.addr, sizeof w.addr) != 0) {
        SNF_LOG(LOG_LV_NOTICE, "Address change[%d.%d.%d.%d->%d.%d.%d.%d]", w.addr[0], w.addr[1],
                w.addr[2], w.addr[3], rec.address[0], rec.address[1], rec.address[2],
                rec.address[3]);
        if (st.rcv_flg == 1) {
            SNF_LOG(LOG_LV_NOTICE, "Priority Control END Send[port:%d] (WatchAddr != rbuf.address)",
                    w.port);
            SendEnd(st, rec);
        }
        st.rcv_flg = 0;
        memcpy(w.addr, rec.address, sizeof w.addr);
    }
    if (rec.port != w.port) {
        SNF_LOG(LOG_LV_NOTICE, "Port Change[%d->%d]", w.port, rec.port);
        if (st.rcv_flg == 1) {
            SNF_LOG(LOG_LV_NOTICE, "Priority Control END Send[port:%d] (WatchPort != rbuf.port)",
                    w.port);
            SendEnd(st, rec); // carries the old port
        }
        st.rcv_flg = 0;
        w.port = rec.port;
        // Pass turns this into Reopen. Changes of the other values return false, and the frame in
        // hand is then judged by the new values.
        return true;
    }
    return false;
}

// The mark follows what the arbiter has been told: on from the start until the end is queued.
void SyncReceivingMark(SnifferState& st)
{
    int want = st.rcv_flg == 1 || st.endPending ? 1 : 0;
    if (want == st.marked)
        return;
    char path[64];
    if (snprintf(path, sizeof path, RTPMON_RECEIVING_MARK_FMT,
                 static_cast<unsigned>(st.watch.no)) >= static_cast<int>(sizeof path))
        return;
    if (!want) {
        // A file that is already gone counts as removed. After any other error `marked` stays set,
        // so the next pass tries again.
        if (unlink(path) == 0 || errno == ENOENT)
            st.marked = 0;
        return;
    }
    (void)mkdir(RTPMON_RECEIVING_MARK_DIR, 0755);
    // Only the file's existence matters, so nothing is written to it. The mkdir result is ignored
    // because the directory may already exist; a real problem shows up in this open, and `marked`
    // stays 0 for another try.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SNF_LOG(LOG_LV_ERR, "receiving mark[%s] not written: %s", path, strerror(errno));
        return;
    }
    (void)close(fd);
    st.marked = 1;
}

// Counted always, logged once per refused stream.
void RefuseSender(SnifferState& st, const SnifferFrameView& v, const timespec& now)
{
    ++st.refused;
    // The count check covers the first refusal, when lastRefused holds no sender yet. The time is
    // renewed on each refusal, so a steady stream is logged once and again only after a pause of
    // more than two seconds.
    bool sameStream = st.refused > 1 && memcmp(st.lastRefused, v.src, sizeof v.src) == 0 &&
                      !TimedOut(now, st.lastRefusedTime);
    st.lastRefusedTime = now;
    if (sameStream)
        return;
    memcpy(st.lastRefused, v.src, sizeof v.src);
    SNF_LOG(LOG_LV_WARNING,
            "sender %d.%d.%d.%d not allowed on channel %d, refused(port:%d, %lu packets refused)",
            v.src[0], v.src[1], v.src[2], v.src[3], st.watch.no, v.dport, st.refused);
}

void TimeOutTest(SnifferState& st, const timespec& now, const rtp_config_s& rec)
{
    if (st.rcv_flg == 1)
        st.rcv_flg = RtpStopTimeOut(st, now, rec);
}

} // namespace

// Fills the watch from five positional values, or from the defaults when fewer are given; a
// partial set is ignored, not merged. Both outputs are written only after everything has parsed,
// so a failure leaves them untouched. `senders` may be null, `watch` may not.
int SnifferParseArgs(int argc, char** argv, SnifferWatch* watch, CmnNetList* senders) noexcept
{
    if (!watch)
        return -1;
    SnifferWatch w{1, 1, 1, {239, 0, 0, 0}, 5004};
    CmnNetList list{};
    const std::size_t tagLen = strlen(SNIFFER_SENDERS_ARG);
    // Sender arguments are looked for only behind the five positional values, from index 6 on;
    // others found there are skipped.
    for (int i = 6; i < argc; ++i) {
        if (argv[i] && strncmp(argv[i], SNIFFER_SENDERS_ARG, tagLen) == 0 &&
            !CmnParseNetList(argv[i] + tagLen, &list))
            return -1;
    }
    if (argc >= 6) {
        long no, flg, pri, port;
        if (!ParseNumber(argv[1], 0, UINT16_MAX, &no) ||
            !ParseNumber(argv[2], 0, UINT16_MAX, &flg) ||
            !ParseNumber(argv[3], 0, UINT16_MAX, &pri) || !ParseAddress(argv[4], w.addr) ||
            !ParseNumber(argv[5], 0, UINT16_MAX, &port))
            return -1;
        w.no = static_cast<std::uint16_t>(no);
        w.flg = static_cast<std::uint16_t>(flg);
        w.priority = static_cast<std::uint16_t>(pri);
        w.port = static_cast<std::uint16_t>(port);
    }
    *watch = w;
    if (senders)
        *senders = list;
    return 0;
}

// The first entry with the number wins if there are duplicates, and `out` is left untouched when
// none matches.
int ReadShmConfig(const rtp_monitor_shm_s* shm, std::uint16_t no, rtp_config_s* out) noexcept
{
    if (!shm || !out)
        return -1;
    for (const rtp_config_s& e : shm->cnf_dat) {
        // The monitor may be rewriting the entry; a copy is taken field by field as it is.
        if (e.no == no) {
            memcpy(out, &e, sizeof *out);
            return 0;
        }
    }
    return -1;
}

// Returns the new value for rcv_flg: 1 while the last accepted packet is recent enough, 0 once the
// end has been handed to SendEnd.
int RtpStopTimeOut(SnifferState& st, const timespec& now, const rtp_config_s& rec) noexcept
{
    if (!TimedOut(now, st.lastTime))
        return 1;
    SendEnd(st, rec);
    SNF_LOG(LOG_LV_NOTICE, "Priority Control End Send[port:%d priority:%d address:%d.%d.%d.%d]",
            st.watch.port, rec.priority, rec.address[0], rec.address[1], rec.address[2],
            rec.address[3]);
    return 0;
}

namespace
{

SnifferPassResult Pass(SnifferState& st, const rtp_monitor_shm_s* shm, const std::uint8_t* frame,
                       std::size_t caplen, const timespec& now)
{
    // Goes first so that a waiting end leaves before any start this pass may send.
    RetryPendingEnd(st);

    rtp_config_s rec{};
    if (ReadShmConfig(shm, st.watch.no, &rec) != 0) {
        SNF_LOG(LOG_LV_ERR, "Shm Read Error");
    } else if (TakeOverChanges(st, rec)) {
        return SnifferPassResult::Reopen;
    }

    // No time-out test is needed here: if the flag has just changed to this value, TakeOverChanges
    // has already ended a running reception, and no new one can start while it lasts.
    if (st.watch.flg == 2)
        return SnifferPassResult::Continue;
    if (!frame) {
        TimeOutTest(st, now, rec);
        return SnifferPassResult::Continue;
    }

    SnifferFrameView v{};
    // Every result except Rtp leads to the time-out test and leaves lastTime alone, so RTCP or
    // malformed frames cannot keep a reception alive.
    switch (SnifferParseFrame(frame, caplen, &v)) {
    case SnifferFrame::Rtp:
        break;
    case SnifferFrame::Rtcp:
        TimeOutTest(st, now, rec);
        return SnifferPassResult::Continue;
    case SnifferFrame::BadIpHeaderLength:
        SNF_LOG(LOG_LV_ERR, "Unjust IP Header length: %u bytes", v.ipHeaderLength);
        TimeOutTest(st, now, rec);
        return SnifferPassResult::Continue;
    case SnifferFrame::BadUdpLength:
        SNF_LOG(LOG_LV_ERR, "Unjust UDP Header length: %u bytes", v.udpLength);
        TimeOutTest(st, now, rec);
        return SnifferPassResult::Continue;
    case SnifferFrame::NotUdp:
        SNF_LOG(LOG_LV_ERR, "Rtp Header Get Error:");
        TimeOutTest(st, now, rec);
        return SnifferPassResult::Continue;
    case SnifferFrame::Truncated:
    case SnifferFrame::NotIpv4:
        // A frame cut short by the snapshot or not IPv4 at all: nothing in it can be trusted.
        SNF_LOG(LOG_LV_ERR, "Unjust frame skipped(%zu bytes captured)", caplen);
        TimeOutTest(st, now, rec);
        return SnifferPassResult::Continue;
    }

    if (memcmp(v.dst, st.watch.addr, sizeof v.dst) != 0 || v.dport != st.watch.port) {
        TimeOutTest(st, now, rec);
        return SnifferPassResult::Continue;
    }
    // An empty sender list admits everyone. A refused packet does not renew lastTime either, so a
    // reception can time out while refused packets keep arriving.
    if (st.senders.count > 0 && !CmnNetListHas(st.senders, v.src)) {
        RefuseSender(st, v, now);
        TimeOutTest(st, now, rec);
        return SnifferPassResult::Continue;
    }
    // A start is held back while an earlier end is still waiting, to keep their order.
    if (st.rcv_flg == 0 && !st.endPending) {
        SNF_LOG(LOG_LV_NOTICE, "Recv Multicast address(%d.%d.%d.%d) port(Dst:%d)(Src:%d)", v.dst[0],
                v.dst[1], v.dst[2], v.dst[3], v.dport, v.sport);
        SNF_LOG(LOG_LV_NOTICE,
                "Priority Control START Send[port:%d priority:%d address:%d.%d.%d.%d]",
                st.watch.port, rec.priority, rec.address[0], rec.address[1], rec.address[2],
                rec.address[3]);
        // Marked before it is sent: a sniffer killed right after still has its end reported.
        st.rcv_flg = 1;
        // Called here as well as at the end of the pass because the mark has to be on disk before
        // the message goes out; rcv_flg must already be 1 for it to be written.
        SyncReceivingMark(st);
        (void)Send(PRICTL_STATUS_START, rec, st.watch.port);
    }
    // Renewed by each accepted frame, including the one that starts a reception, so a time-out is
    // never measured from an earlier stream.
    st.lastTime = now;
    return SnifferPassResult::Continue;
}

} // namespace

// Wraps Pass so that the mark is brought up to date whichever way it returns, Reopen included.
SnifferPassResult SnifferPass(SnifferState& st, const rtp_monitor_shm_s* shm,
                              const std::uint8_t* frame, std::size_t caplen,
                              const timespec& now) noexcept
{
    SnifferPassResult r = Pass(st, shm, frame, caplen, now);
    SyncReceivingMark(st);
    return r;
}

void SnifferStop(SnifferState& st, const rtp_monitor_shm_s* shm) noexcept
{
    RetryPendingEnd(st);
    if (st.rcv_flg == 1) {
        rtp_config_s rec{};
        if (ReadShmConfig(shm, st.watch.no, &rec) != 0)
            SNF_LOG(LOG_LV_ERR, "Shm Read Error");
        SNF_LOG(LOG_LV_NOTICE, "Priority Control END Send[port:%d] (ended)", st.watch.port);
        SendEnd(st, rec);
    }
    // There is no later pass: give a full inbox a moment (the monitor waits up to 1 s).
    for (int i = 0; i < 20 && st.endPending; ++i) {
        // 10 ms per round, so up to 20 rounds wait about 200 ms in total; the loop stops early
        // once the end is queued.
        timespec pause{0, 10 * 1000000L};
        (void)nanosleep(&pause, nullptr);
        RetryPendingEnd(st);
    }
    // If the end could still not be queued, endPending keeps the mark in place, showing that the
    // arbiter was not told.
    SyncReceivingMark(st);
}
