/*
 * Carries commands and call statuses between two threads through one mapped record. write_command
 * queues at the write pointer, read_command carries out the slot at the read pointer and leaves a
 * result there, and replyPrictlCommandResult answers it and moves the read pointer on; statuses go
 * the other way through write_status and read_status. A ring semaphore covers each of these steps
 * as a whole, while the accessors beneath them take the record semaphore for a single field. Once
 * the ring is released, an eventfd wakes the other side. The ring semaphores and SipClearRings
 * come before a telephony thread is started.
 */
#include "sip_control/sip_semaphore_ringbuffer.h"

#include "clients/pri_if/pri_if.h"
#include "common/ComSemFunc.h"
#include "sip_control/sip_app_if.h"
#include "sip_control/sip_log.h"

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <array>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
sip_shm_s* gsip_shm_ptr = nullptr;
sem_t* gsem_sip = nullptr;
sem_t* gsem_sip_ringbuffer_command = nullptr;
sem_t* gsem_sip_ringbuffer_status = nullptr;
sip_shm_s* gsip_app_shm_ptr = nullptr;
sem_t* gsem_sip_app = nullptr;
}

namespace
{

// sem_wait returns early with EINTR when a signal handler has run, and going on then would mean
// working without the semaphore. Only that error is retried; another one ends the loop.
void Take(sem_t* s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

bool InRing(int position, int size)
{
    return position >= 0 && position < size;
}

// The field a (family-independent) command kind addresses, or null.
int* CommandField(sip_shm_s* r, int kind, int position)
{
    // Kind numbers are unique only within their family: 1 is a command result here, a status slot
    // in StatusField and the transfer status in OthersField. Passing a kind to the wrong family
    // therefore reaches another field without an error.
    switch (kind) {
    case SIP_SHM_KIND_COMMAND:
        return InRing(position, SIP_COMMAND_RING_SIZE) ? &r->command[position] : nullptr;
    case SIP_SHM_KIND_COMMAND_RESULT:
        return InRing(position, SIP_COMMAND_RING_SIZE) ? &r->command_result[position] : nullptr;
    case SIP_SHM_KIND_RD_PT:
        return &r->command_rd_pt;
    case SIP_SHM_KIND_WR_PT:
        return &r->command_wr_pt;
    default:
        return nullptr;
    }
}

int* StatusField(sip_shm_s* r, int kind, int position)
{
    switch (kind) {
    case SIP_SHM_KIND_CALL_STATUS:
        return &r->call_status;
    case SIP_SHM_KIND_STATUS:
        return InRing(position, SIP_STATUS_RING_SIZE) ? &r->status_data[position] : nullptr;
    case SIP_SHM_KIND_STATUS_RD_PT:
        return &r->status_rd_pt;
    case SIP_SHM_KIND_STATUS_WR_PT:
        return &r->status_wr_pt;
    default:
        return nullptr;
    }
}

int* OthersField(sip_shm_s* r, int kind, int position, bool app)
{
    switch (kind) {
    case SIP_SHM_KIND_TRANSFER_STATUS:
        return &r->transfer_status;
    case SIP_SHM_KIND_DISPLAY_STATUS:
        // The main family passes app as false and gets display_status at whatever position it
        // names.
        return app && position == 1 ? &r->display_registration_result : &r->display_status;
    case SIP_SHM_KIND_SIP_APP_IF_START:
        return &r->sip_app_if_start;
    case SIP_SHM_KIND_PAYLOAD:
        return &r->payloadtype;
    case SIP_SHM_KIND_SER_INFO_SET_STAT:
        return &r->sip_app_if_server_info_setting_stat;
    default:
        return nullptr; // INVITE_ADDRESS and ADDRESS address no field in use
    }
}

// Common body of the six getters: `field` finds the int, and `clear` zeroes it under the same hold
// of the semaphore. If the clearing were a separate step, a value stored by the other thread in
// between would be lost. A missing record, an unknown kind and a slot outside its ring all read as
// 0, which a caller cannot tell from a stored 0.
int Read(sip_shm_s* r, sem_t* s, int* (*field)(sip_shm_s*, int, int), int kind, int position,
         bool clear)
{
    if (!r)
        return 0;
    cmn::SemGuard lock(s);
    int* f = field(r, kind, position);
    if (!f)
        return 0;
    int v = *f;
    if (clear)
        *f = 0;
    return v;
}

// The flags name the family because the kind numbers repeat across families; with neither set, the
// kind is one of the others. The fields chosen here are handed over once: the main thread's read
// consumes them.
bool MainClears(int kind, bool commandFamily, bool statusFamily)
{
    if (commandFamily)
        return kind == SIP_SHM_KIND_COMMAND_RESULT;
    if (statusFamily)
        return kind == SIP_SHM_KIND_CALL_STATUS;
    return kind == SIP_SHM_KIND_TRANSFER_STATUS || kind == SIP_SHM_KIND_DISPLAY_STATUS;
}

// Fixes the `app` argument, so that OthersField fits the three-argument function pointer that Read
// takes.
int* MainOthers(sip_shm_s* r, int kind, int position)
{
    return OthersField(r, kind, position, false);
}
int* AppOthers(sip_shm_s* r, int kind, int position)
{
    return OthersField(r, kind, position, true);
}

// The log texts of both setter families; the main family has two spaces after the kind.
const char* CommandText(int kind, bool app)
{
    switch (kind) {
    case SIP_SHM_KIND_COMMAND:
        return app ? "[%s] SIP_SHM_KIND_COMMAND"
                   : "[%s] SIP_SHM_KIND_COMMAND  command[%d] <- value=[%d]";
    case SIP_SHM_KIND_COMMAND_RESULT:
        return app ? "[%s] SIP_SHM_KIND_COMMAND_RESULT command_result[%d] <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_COMMAND_RESULT  command_result[%d] <- value=[%d]";
    case SIP_SHM_KIND_RD_PT:
        return app ? "[%s] SIP_SHM_KIND_RD_PT command_rd_pt <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_RD_PT  command_rd_pt <- value=[%d]";
    case SIP_SHM_KIND_WR_PT:
        return app ? "[%s] SIP_SHM_KIND_WR_PT command_wr_pt <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_WR_PT  command_wr_pt <- value=[%d]";
    default:
        return nullptr;
    }
}

const char* StatusText(int kind, bool app)
{
    switch (kind) {
    case SIP_SHM_KIND_CALL_STATUS:
        return app ? "[%s] SIP_SHM_KIND_CALL_STATUS call_status <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_CALL_STATUS  call_status <- value=[%d]";
    case SIP_SHM_KIND_STATUS:
        return "[%s] SIP_SHM_KIND_STATUS  status_data[%d] <- value=[%d]";
    case SIP_SHM_KIND_STATUS_RD_PT:
        return "[%s] SIP_SHM_KIND_STATUS_RD_PT  status_rd_pt <- value=[%d]";
    case SIP_SHM_KIND_STATUS_WR_PT:
        return "[%s] SIP_SHM_KIND_STATUS_WR_PT  status_wr_pt <- value=[%d]";
    default:
        return nullptr;
    }
}

const char* OthersText(int kind, bool app)
{
    switch (kind) {
    case SIP_SHM_KIND_TRANSFER_STATUS:
        return app ? "[%s] SIP_SHM_KIND_TRANSFER_STATUS transfer_status <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_TRANSFER_STATUS  transfer_status <- value=[%d]";
    case SIP_SHM_KIND_DISPLAY_STATUS:
        return app ? "[%s] SIP_SHM_KIND_DISPLAY_STATUS display_status <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_DISPLAY_STATUS  display_status <- value=[%d]";
    case SIP_SHM_KIND_SIP_APP_IF_START:
        return app ? "[%s] SIP_SHM_KIND_SIP_APP_IF_START sip_app_if_start <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_SIP_APP_IF_START  sip_app_if_start <- value=[%d]";
    case SIP_SHM_KIND_ADDRESS:
        return app ? "[%s] SIP_SHM_KIND_ADDRESS address[%d] <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_ADDRESS  address[%d] <- value=[%d]";
    case SIP_SHM_KIND_PAYLOAD:
        return app ? "[%s] SIP_SHM_KIND_PAYLOAD payloadtype <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_PAYLOAD  payloadtype <- value=[%d]";
    case SIP_SHM_KIND_SER_INFO_SET_STAT:
        return app ? "[%s] SIP_SHM_KIND_SER_INFO_SET_STAT <- value=[%d]"
                   : "[%s] SIP_SHM_KIND_SER_INFO_SET_STAT  "
                     "sip_app_if_server_info_setting_stat <- value=[%d]";
    default:
        return nullptr;
    }
}

// Slot kinds log position and value; the others only the value (a text without a number
// ignores it).
void LogSet(const char* fmt, const char* fn, bool slot, int position, int value)
{
    if (!fmt)
        return;
    // `slot` has to agree with the text: one with both a position and a value needs two ints, and
    // with only one passed the formatter would fetch an argument that is not there.
    if (slot)
        SIP_LOG(LOG_LV_NOTICE, fmt, fn, position, value);
    else
        SIP_LOG(LOG_LV_NOTICE, fmt, fn, value);
}

void Write(sem_t* s, int* f, int value)
{
    cmn::SemGuard lock(s);
    *f = value;
}

// Range check of a pointer read from the segment: anything outside the ring empties it.
bool PointersSane(int r, int w, int size, const char* ring)
{
    // Equal pointers pass and mean an empty ring. On failure this function only logs; the caller
    // resets the ring while it still holds the ring semaphore.
    if (InRing(r, size) && InRing(w, size))
        return true;
    SIP_LOG(LOG_LV_ERR, "%s ring pointers out of range (rd=%d wr=%d), ring emptied", ring, r, w);
    return false;
}

// Atomic because it is set and polled by different threads without a lock.
std::atomic<bool> gExitRequested{false};
std::mutex gRegReportLock;
unsigned gRegReported = 0; // bit 1 broadcast, bit 2 talk, under gRegReportLock

int MakeWakeFd()
{
    // Non-blocking, so a drain with nothing pending returns at once. Close-on-exec keeps the
    // descriptor from leaking into a program started in place of this one.
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}
int MainWake()
{
    // Made at the first call from either thread; a local static is initialised once even when both
    // arrive together. If eventfd fails, the -1 stays, and Signal and Drain then do nothing.
    static int fd = MakeWakeFd();
    return fd;
}
int AppWake()
{
    static int fd = MakeWakeFd();
    return fd;
}
void Signal(int fd)
{
    if (fd < 0)
        return;
    // The counter adds up: three signals before a drain leave 3, and one read takes them all and
    // sets it to 0. Wake-ups can merge this way, so a woken thread has to look at the rings and
    // not count its wake-ups.
    std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}
void Drain(int fd)
{
    if (fd < 0)
        return;
    std::uint64_t v;
    (void)!read(fd, &v, sizeof v);
}

void CreateRingSem(sem_t** out, const char* name, const char* fn)
{
    sem_t* s = ComCreateSem(0, name);
    if (s == SEM_FAILED) {
        // errno is saved first, because the logging that follows may change it.
        int e = errno;
        SIP_LOG(LOG_LV_ERR, "[%s] sem_open failed errno(%d) err(%s)", fn, e, strerror(e));
        *out = nullptr;
        return;
    }
    *out = s;
    SIP_LOG(LOG_LV_NOTICE, "[%s] sem_open success", fn);
}

void CloseRingSem(sem_t** s)
{
    // The null check and the reset below make a second call harmless, and the wait and post
    // functions skip a null handle.
    if (*s)
        (void)sem_close(*s);
    *s = nullptr;
}

} // namespace

extern "C" {

int SipAppAttachShared() noexcept
{
    sem_t* s = sem_open(SIP_SEM_NAME, 0);
    if (s == SEM_FAILED)
        return -1;
    cmn::Segment segment = CmnOpenSegment(SIP_SHM_NAME, sizeof(sip_shm_s), false);
    if (!segment) {
        (void)sem_close(s);
        return -1;
    }
    gsem_sip_app = s;
    // release() gives up the Segment's ownership, so the mapping outlives this function until
    // SipAppDetachShared unmaps it. Both handles are set only after both opens have succeeded.
    gsip_app_shm_ptr = static_cast<sip_shm_s*>(segment.release());
    return 0;
}

// Lets go of this thread's own mapping and handle; the names stay in the system for the main
// thread. With the handles null, later calls of the telephony accessors read 0 and write nothing.
void SipAppDetachShared() noexcept
{
    if (gsip_app_shm_ptr)
        (void)munmap(gsip_app_shm_ptr, sizeof(sip_shm_s));
    gsip_app_shm_ptr = nullptr;
    if (gsem_sip_app)
        (void)sem_close(gsem_sip_app);
    gsem_sip_app = nullptr;
}

void createSemaphoreRingbufferCommand() noexcept
{
    CreateRingSem(&gsem_sip_ringbuffer_command, SIP_SEM_RING_COMMAND_NAME, __func__);
}
void createSemaphoreRingbufferStatus() noexcept
{
    CreateRingSem(&gsem_sip_ringbuffer_status, SIP_SEM_RING_STATUS_NAME, __func__);
}
void destroySemaphoreRingbufferCommand() noexcept
{
    CloseRingSem(&gsem_sip_ringbuffer_command);
}
void destroySemaphoreRingbufferStatus() noexcept
{
    CloseRingSem(&gsem_sip_ringbuffer_status);
}
void waitSemaphoreRingbufferCommand() noexcept
{
    if (gsem_sip_ringbuffer_command)
        Take(gsem_sip_ringbuffer_command);
}
void postSemaphoreRingbufferCommand() noexcept
{
    if (gsem_sip_ringbuffer_command)
        (void)sem_post(gsem_sip_ringbuffer_command);
}
void waitSemaphoreRingbufferStatus() noexcept
{
    if (gsem_sip_ringbuffer_status)
        Take(gsem_sip_ringbuffer_status);
}
void postSemaphoreRingbufferStatus() noexcept
{
    if (gsem_sip_ringbuffer_status)
        (void)sem_post(gsem_sip_ringbuffer_status);
}

int GetShmValueForCommand(int kind, int position) noexcept
{
    // Reading a COMMAND_RESULT consumes it, so a caller that needs the value twice must keep its
    // own copy.
    return Read(gsip_shm_ptr, gsem_sip, CommandField, kind, position,
                MainClears(kind, true, false));
}
int GetShmValueForStatus(int kind, int position) noexcept
{
    return Read(gsip_shm_ptr, gsem_sip, StatusField, kind, position, MainClears(kind, false, true));
}
int GetShmValueForOthers(int kind, int position) noexcept
{
    return Read(gsip_shm_ptr, gsem_sip, MainOthers, kind, position, MainClears(kind, false, false));
}

void SetShmValueForCommand(int kind, int position, int value) noexcept
{
    if (!gsip_shm_ptr)
        return;
    // Logged before the field is looked up, so a slot position outside the ring still shows in the
    // log although nothing is written.
    LogSet(CommandText(kind, false), __func__,
           kind == SIP_SHM_KIND_COMMAND || kind == SIP_SHM_KIND_COMMAND_RESULT, position, value);
    if (int* f = CommandField(gsip_shm_ptr, kind, position))
        Write(gsem_sip, f, value);
}
void SetShmValueForStatus(int kind, int position, int value) noexcept
{
    if (!gsip_shm_ptr)
        return;
    LogSet(StatusText(kind, false), __func__, kind == SIP_SHM_KIND_STATUS, position, value);
    if (int* f = StatusField(gsip_shm_ptr, kind, position))
        Write(gsem_sip, f, value);
}
void SetShmValueForOthers(int kind, int position, int value) noexcept
{
    if (!gsip_shm_ptr)
        return;
    // ADDRESS has a log text but no field: OthersField returns null for it, and the call leaves
    // only a log line.
    LogSet(OthersText(kind, false), __func__, kind == SIP_SHM_KIND_ADDRESS, position, value);
    if (int* f = MainOthers(gsip_shm_ptr, kind, position))
        Write(gsem_sip, f, value);
}

int get_shm_value_for_command(int kind, int position) noexcept
{
    return Read(gsip_app_shm_ptr, gsem_sip_app, CommandField, kind, position, false);
}
int get_shm_value_for_status(int kind, int position) noexcept
{
    return Read(gsip_app_shm_ptr, gsem_sip_app, StatusField, kind, position, false);
}
int get_shm_value_for_others(int kind, int position) noexcept
{
    return Read(gsip_app_shm_ptr, gsem_sip_app, AppOthers, kind, position, false);
}

void set_shm_value_for_command(int kind, int position, int value) noexcept
{
    if (!gsip_app_shm_ptr || !gsem_sip_app)
        return;
    // COMMAND is not flagged as a slot kind here, because its telephony text prints no numbers.
    LogSet(CommandText(kind, true), __func__, kind == SIP_SHM_KIND_COMMAND_RESULT, position, value);
    if (kind == SIP_SHM_KIND_COMMAND)
        return; // the telephony thread never writes a command
    if (int* f = CommandField(gsip_app_shm_ptr, kind, position))
        Write(gsem_sip_app, f, value);
}
void set_shm_value_for_status(int kind, int position, int value) noexcept
{
    if (!gsip_app_shm_ptr || !gsem_sip_app)
        return;
    LogSet(StatusText(kind, true), __func__, kind == SIP_SHM_KIND_STATUS, position, value);
    if (int* f = StatusField(gsip_app_shm_ptr, kind, position))
        Write(gsem_sip_app, f, value);
}
void set_shm_value_for_others(int kind, int position, int value) noexcept
{
    if (!gsip_app_shm_ptr || !gsem_sip_app)
        return;
    // The log line comes before the conversion below: an acknowledgement at position 1 is logged
    // as 9 and stored as 1.
    LogSet(OthersText(kind, true), __func__, kind == SIP_SHM_KIND_ADDRESS, position, value);
    if (kind == SIP_SHM_KIND_DISPLAY_STATUS && position == 1)
        value = value == SIP_DISPLAY_STATUS_ACK_RECIEVED ? 1 : 0;
    if (int* f = AppOthers(gsip_app_shm_ptr, kind, position))
        Write(gsem_sip_app, f, value);
}

// Holds the ring semaphore from reading the pointers until the write pointer has moved, since each
// accessor protects just one field and the pair must not change in between.
int write_command(int command) noexcept
{
    waitSemaphoreRingbufferCommand();
    int w = GetShmValueForCommand(SIP_SHM_KIND_WR_PT, 0);
    int r = GetShmValueForCommand(SIP_SHM_KIND_RD_PT, 0);
    if (!PointersSane(r, w, SIP_COMMAND_RING_SIZE, "command")) {
        // With a bad pointer there is no telling which slots are waiting, so all are zeroed
        // together with their results, and the new command goes into slot 0.
        for (int i = 0; i < SIP_COMMAND_RING_SIZE; ++i) {
            SetShmValueForCommand(SIP_SHM_KIND_COMMAND, i, 0);
            SetShmValueForCommand(SIP_SHM_KIND_COMMAND_RESULT, i, 0);
        }
        r = w = 0;
        SetShmValueForCommand(SIP_SHM_KIND_RD_PT, 0, 0);
        SetShmValueForCommand(SIP_SHM_KIND_WR_PT, 0, 0);
    }
    // With 5 slots, w = 4 wraps to 0. The ring is full when next meets r, as with r = 0 and w = 4,
    // where slots 0 to 3 are waiting. Filling slot 4 as well would make w equal to r, which means
    // empty.
    int next = w + 1 > SIP_COMMAND_RING_SIZE - 1 ? 0 : w + 1;
    int rc = 0;
    if (next != r) {
        // The slot is filled before the pointer moves past it, so the waiting range never covers a
        // slot without its command.
        SetShmValueForCommand(SIP_SHM_KIND_COMMAND, w, command);
        SetShmValueForCommand(SIP_SHM_KIND_WR_PT, 0, next);
    } else {
        SIP_LOG(LOG_LV_ERR, "Command Buffer empty %d", command);
        rc = -1;
    }
    SIP_LOG(LOG_LV_NOTICE, "<%s> event = %d", __func__, command);
    postSemaphoreRingbufferCommand();
    // Sent after the ring is released, because the first thing read_command does is take that
    // semaphore. A command that was not queued wakes nobody.
    if (rc == 0)
        SipWakeApp();
    return rc;
}

// Finishes at most one command per call. Apart from resets, the command ring's read pointer
// advances only here, so read_command cannot reach the next slot before this one is answered.
// Example: command 4 goes into slot 0 and the write pointer becomes 1; read_command stores result
// 2 (OK) in slot 0; this function answers OK for command 4 and sets the read pointer to 1.
void replyPrictlCommandResult() noexcept
{
    waitSemaphoreRingbufferCommand();
    int w = GetShmValueForCommand(SIP_SHM_KIND_WR_PT, 0);
    int r = GetShmValueForCommand(SIP_SHM_KIND_RD_PT, 0);
    if (!PointersSane(r, w, SIP_COMMAND_RING_SIZE, "command")) {
        SetShmValueForCommand(SIP_SHM_KIND_RD_PT, 0, 0);
        SetShmValueForCommand(SIP_SHM_KIND_WR_PT, 0, 0);
        postSemaphoreRingbufferCommand();
        return;
    }
    // This getter also clears the field, so the local copy is the only one left from here on.
    int result = GetShmValueForCommand(SIP_SHM_KIND_COMMAND_RESULT, r);
    if (r != w && result != SIP_CTRL_COMMAND_RESULT_NONE) {
        // Read before the slot is zeroed, because the answer has to name the command it belongs
        // to.
        int command = GetShmValueForCommand(SIP_SHM_KIND_COMMAND, r);
        // A freed slot must hold NONE: read_command takes a slot with another result for one
        // already carried out and would not run the next command queued there.
        SetShmValueForCommand(SIP_SHM_KIND_COMMAND_RESULT, r, 0);
        SetShmValueForCommand(SIP_SHM_KIND_COMMAND, r, 0);
        if (result == SIP_CTRL_COMMAND_RESULT_NG) {
            (void)SipCtlRespFor(PRICTL_STATUS_NG, command);
            SIP_LOG(LOG_LV_WARNING, "[%s] SipCtlResp PRICTL_STATUS_NG", __func__);
        } else {
            (void)SipCtlRespFor(PRICTL_STATUS_OK, command);
            SIP_LOG(LOG_LV_WARNING, "[%s] SipCtlResp PRICTL_STATUS_OK", __func__);
        }
        SetShmValueForCommand(SIP_SHM_KIND_RD_PT, 0, r + 1 > SIP_COMMAND_RING_SIZE - 1 ? 0 : r + 1);
    }
    postSemaphoreRingbufferCommand();
    // The telephony thread may take the next command now.
    SipWakeApp();
}

// The ring stays held while `action` runs, so write_command and replyPrictlCommandResult wait for
// as long as it takes. `action` must not return 5, which the caller would read as
// SIP_READ_COMMAND_EXIT.
int read_command(SipCommandAction action, void* ctx) noexcept
{
    waitSemaphoreRingbufferCommand();
    int w = get_shm_value_for_command(SIP_SHM_KIND_WR_PT, 0);
    int r = get_shm_value_for_command(SIP_SHM_KIND_RD_PT, 0);
    if (!InRing(r, SIP_COMMAND_RING_SIZE) || !InRing(w, SIP_COMMAND_RING_SIZE)) {
        postSemaphoreRingbufferCommand(); // the main thread repairs the pointers
        return 0;
    }
    int result = get_shm_value_for_command(SIP_SHM_KIND_COMMAND_RESULT, r);
    // A result other than NONE means the slot was carried out and still waits for its answer;
    // running it again would repeat the command.
    if (r == w || result != SIP_CTRL_COMMAND_RESULT_NONE) {
        postSemaphoreRingbufferCommand();
        return 0;
    }
    int command = get_shm_value_for_command(SIP_SHM_KIND_COMMAND, r);
    // The EXIT slot keeps its NONE result and the read pointer stays on it, so a further call
    // returns EXIT again. SipClearRings removes it before another telephony thread starts.
    if (command == SIP_CTRL_EVENT_NOTIFY_EXIT) {
        postSemaphoreRingbufferCommand();
        return SIP_READ_COMMAND_EXIT;
    }
    int rc = 0;
    // Commands 1 to 30 reach the action. Another number, or a null action, leaves rc at 0, so the
    // slot gets a result and the ring can move on.
    if (command >= 1 && command < SIP_CTRL_EVENT_NOTIFY_EXIT && action)
        rc = action(command, ctx);
    set_shm_value_for_command(SIP_SHM_KIND_COMMAND_RESULT, r,
                              rc != 0 ? SIP_CTRL_COMMAND_RESULT_NG : SIP_CTRL_COMMAND_RESULT_OK);
    postSemaphoreRingbufferCommand();
    // Reached only after a result was stored. The earlier returns wake nobody, so the two threads
    // do not keep waking each other over an idle ring.
    SipWakeMain();
    return rc;
}

int write_status(int status) noexcept
{
    waitSemaphoreRingbufferStatus();
    // Set before the ring is examined, so call_status takes the latest status even when the ring
    // has no room and the function returns -1.
    set_shm_value_for_status(SIP_SHM_KIND_CALL_STATUS, 0, status);
    int w = get_shm_value_for_status(SIP_SHM_KIND_STATUS_WR_PT, 0);
    int r = get_shm_value_for_status(SIP_SHM_KIND_STATUS_RD_PT, 0);
    int rc = -1;
    // This side does not repair bad pointers. read_status empties the ring at its next call in the
    // main thread, and until then a status reaches call_status but not the ring.
    if (InRing(r, SIP_STATUS_RING_SIZE) && InRing(w, SIP_STATUS_RING_SIZE)) {
        int next = w + 1 > SIP_STATUS_RING_SIZE - 1 ? 0 : w + 1;
        // Full when the next position meets the read pointer: with 10 slots, r = 0 and w = 9 give
        // next = 0, and nine statuses are waiting.
        if (next != r) {
            set_shm_value_for_status(SIP_SHM_KIND_STATUS, w, status);
            set_shm_value_for_status(SIP_SHM_KIND_STATUS_WR_PT, 0, next);
            rc = 0;
        } else {
            SIP_LOG(LOG_LV_ERR, "Status Buffer empty %d", status);
        }
    } else {
        SIP_LOG(LOG_LV_ERR, "Status Buffer empty %d", status);
    }
    SIP_LOG(LOG_LV_NOTICE, "<%s> status = %d", __func__, status);
    postSemaphoreRingbufferStatus();
    if (rc == 0)
        SipWakeMain();
    return rc;
}

// Takes at most one status per call. A return of 0 may mean an empty ring, but also a status that
// was consumed and has no event, such as RINGING (4), so it does not prove that nothing is left.
int read_status() noexcept
{
    waitSemaphoreRingbufferStatus();
    int w = GetShmValueForStatus(SIP_SHM_KIND_STATUS_WR_PT, 0);
    int r = GetShmValueForStatus(SIP_SHM_KIND_STATUS_RD_PT, 0);
    if (!PointersSane(r, w, SIP_STATUS_RING_SIZE, "status")) {
        for (int i = 0; i < SIP_STATUS_RING_SIZE; ++i)
            SetShmValueForStatus(SIP_SHM_KIND_STATUS, i, 0);
        SetShmValueForStatus(SIP_SHM_KIND_STATUS_RD_PT, 0, 0);
        SetShmValueForStatus(SIP_SHM_KIND_STATUS_WR_PT, 0, 0);
        postSemaphoreRingbufferStatus();
        return 0;
    }
    int value = GetShmValueForStatus(SIP_SHM_KIND_STATUS, r);
    int event = 0;
    if (r != w && value != 0) {
        // The slot is freed before the value is looked at, so a status without an event does not
        // hold up those queued behind it.
        SetShmValueForStatus(SIP_SHM_KIND_STATUS, r, 0);
        SetShmValueForStatus(SIP_SHM_KIND_STATUS_RD_PT, 0,
                             r + 1 > SIP_STATUS_RING_SIZE - 1 ? 0 : r + 1);
        // Statuses and events are numbered differently: INVITE is 1 as a status and 10 as an
        // event, CONNECTED 6 and 15, RELEASED 18 and 27.
        switch (value) {
        case SIP_CALL_STATUS_INVITE:
            event = SIP_CTRL_STATUS_INVITE;
            SIP_LOG(LOG_LV_NOTICE, "[%s] INVITE Received", __func__);
            break;
        case SIP_CALL_STATUS_CONNECTED:
            event = SIP_CTRL_STATUS_CONNECTED;
            SIP_LOG(LOG_LV_NOTICE, "[%s] CONNECTED Received", __func__);
            break;
        case SIP_CALL_STATUS_BUSY:
            event = SIP_CTRL_STATUS_BUSY;
            SIP_LOG(LOG_LV_NOTICE, "[%s] BUSY Received", __func__);
            break;
        case SIP_CALL_STATUS_TERMINATED:
            event = SIP_CTRL_STATUS_TERMINATED;
            SIP_LOG(LOG_LV_NOTICE, "[%s] TERMINATED Received", __func__);
            break;
        case SIP_CALL_STATUS_RELEASED:
            event = SIP_CTRL_STATUS_RELEASED;
            SIP_LOG(LOG_LV_NOTICE, "[%s] RELEASED Received", __func__);
            break;
        default:
            break;
        }
    }
    postSemaphoreRingbufferStatus();
    return event;
}

bool SipMainWorkPending() noexcept
{
    if (!gsip_shm_ptr)
        return false;
    // One hold of the record semaphore gives a matching view of pointers and result. The ring
    // semaphores are not taken, so the answer can be out of date as soon as it is returned.
    cmn::SemGuard lock(gsem_sip);
    const sip_shm_s* p = gsip_shm_ptr;
    // These pointers are only compared and never used as an index, so they need no range check;
    // read_status does that.
    if (p->status_rd_pt != p->status_wr_pt)
        return true;
    int r = p->command_rd_pt;
    // The range check stands before the array access and guards it. The result is read straight
    // from the record because GetShmValueForCommand would clear it.
    return r != p->command_wr_pt && InRing(r, SIP_COMMAND_RING_SIZE) &&
           p->command_result[r] != SIP_CTRL_COMMAND_RESULT_NONE;
}

void SipClearRings() noexcept
{
    if (!gsip_shm_ptr)
        return;
    // Command ring first, then status ring. A command action that calls write_status while
    // read_command holds the command ring takes them in the same order; the reverse order here
    // could deadlock with it.
    waitSemaphoreRingbufferCommand();
    waitSemaphoreRingbufferStatus();
    {
        // The fields are written directly under this one guard; the setters take the same
        // semaphore themselves and would block here.
        cmn::SemGuard lock(gsem_sip);
        sip_shm_s* p = gsip_shm_ptr;
        // Cleared field by field and not as a whole record, because the server, codec and log
        // settings live in the same record and have to stay.
        std::memset(p->command, 0, sizeof p->command);
        std::memset(p->command_result, 0, sizeof p->command_result);
        p->command_rd_pt = p->command_wr_pt = 0;
        p->call_status = p->transfer_status = p->display_status = 0;
        p->sip_app_if_start = SIP_APP_IF_START_WAIT;
        std::memset(p->status_data, 0, sizeof p->status_data);
        p->status_rd_pt = p->status_wr_pt = 0;
    }
    postSemaphoreRingbufferStatus();
    postSemaphoreRingbufferCommand();
}

int SipMainWakeFd() noexcept
{
    return MainWake();
}
void SipWakeMain() noexcept
{
    Signal(MainWake());
}
// Drain before looking at the rings: a wake-up that arrives after the look but before the drain
// would be swallowed, and its work would wait for the next poll.
void SipDrainMainWake() noexcept
{
    Drain(MainWake());
}
void SipWakeApp() noexcept
{
    Signal(AppWake());
}
bool SipAppWaitWake(int timeoutMs) noexcept
{
    int fd = AppWake();
    if (fd < 0) {
        // Without an eventfd the wait becomes a plain sleep in microseconds, 100 ms being 100000,
        // and reports no wake-up.
        usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n > 0)
        Drain(fd);
    return n > 0;
}
bool SipAppWaitWakeOrInput(int timeoutMs, const int* fds, int n, bool* ready) noexcept
{
    constexpr int kMax = 8;
    if (!fds || !ready || n <= 0)
        return SipAppWaitWake(timeoutMs);
    if (n > kMax - 1)
        n = kMax - 1;
    std::array<pollfd, kMax> p{};
    // Entry 0 is the wake descriptor, so fds[i] sits at i + 1 and seven places remain for the
    // caller. poll ignores a negative descriptor, so if eventfd failed, the timeout and the
    // sockets still work.
    int wake = AppWake();
    p[0] = {wake, POLLIN, 0};
    for (int i = 0; i < n; ++i)
        p[static_cast<std::size_t>(i) + 1] = {fds[i], POLLIN, 0};
    int r = poll(p.data(), static_cast<nfds_t>(n + 1), timeoutMs);
    // Also written after a timeout or a failed poll, when r > 0 does not hold and the entries
    // become false, so no readiness from an earlier call is left in them.
    for (int i = 0; i < n; ++i)
        ready[i] = r > 0 && (p[static_cast<std::size_t>(i) + 1].revents & POLLIN) != 0;
    if (r > 0 && (p[0].revents & POLLIN) != 0)
        Drain(wake);
    return r > 0;
}

void SipAppRequestExit() noexcept
{
    // Stored before the wake-up, so the woken thread finds the flag set.
    gExitRequested.store(true);
    SipWakeApp();
}
void SipAppClearExit() noexcept
{
    gExitRequested.store(false);
    // The report marks belong to one run of the telephony thread. Left over, they would suppress
    // the main thread's reports in the next run.
    std::lock_guard<std::mutex> lock(gRegReportLock);
    gRegReported = 0;
}

// Once the telephony thread has reported on an account, the main thread's reports for it are
// dropped with 0 until SipAppClearExit. The notification is sent under the lock, so a report from
// the main thread cannot pass the check and then go out after the thread's newer one.
int SipAppReportRegistration(int flag, const char* user, int state, bool fromThread) noexcept
{
    const unsigned bit = flag == PRICTL_SIP_FLAG_BROADCAST ? 1u : 2u;
    std::lock_guard<std::mutex> lock(gRegReportLock);
    if (fromThread)
        gRegReported |= bit;
    else if (gRegReported & bit)
        return 0;
    return SipRegInfoNotify(flag, user, state);
}
bool SipAppExitRequested() noexcept
{
    return gExitRequested.load();
}

} // extern "C"

cmn::Segment SipCreateSegmentOwned() noexcept
{
    return CmnCreateSegment(SIP_SHM_NAME, sizeof(sip_shm_s), cMyName);
}

cmn::Segment SipOpenSegmentOwned() noexcept
{
    // Sized again, so that a shorter object under the name cannot fault the record.
    cmn::Segment s = CmnOpenSegment(SIP_SHM_NAME, sizeof(sip_shm_s), true, cMyName);
    if (!s)
        return {};
    // The mapping moves unchanged into a new owner that carries the name, so the name is removed
    // with it at the end.
    return cmn::Segment(s.release(), sizeof(sip_shm_s), SIP_SHM_NAME);
}

namespace
{
// Owns the mapping that gsip_shm_ptr merely points into, so the pointer must not be used after a
// reset.
cmn::Segment gMainSegment;
}

sip_shm_s* SipCreateSegment() noexcept
{
    gMainSegment = SipCreateSegmentOwned();
    gsip_shm_ptr = gMainSegment.as<sip_shm_s>();
    return gsip_shm_ptr;
}

void SipDestroySegment() noexcept
{
    // Cleared before the unmapping, so the main accessors find no record instead of an address
    // that is no longer mapped.
    gsip_shm_ptr = nullptr;
    gMainSegment.reset();
}
