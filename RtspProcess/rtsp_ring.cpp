/*
 * Passes commands between two threads through a ring in shared memory. WriteCommand fills a slot,
 * PendingCommand shows it to the executing thread, SetResult records the outcome, and Acknowledge
 * clears the slot and moves the read index. As that index moves only on acknowledgement, one
 * command is under way at a time. On a view that is not attached, reads give zero or false and
 * writes do nothing.
 */
#include "RtspProcess/rtsp_ring.h"

#include "common/cmn_sem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

bool InSlot(int slot)
{
    return slot >= 0 && slot < RTSP_COMMAND_SLOTS;
}

// Wraps at the end: after 4 comes 0.
int Next(int index)
{
    return index + 1 >= RTSP_COMMAND_SLOTS ? 0 : index + 1;
}

// A damaged index must not turn into an access outside the ring.
int Index(int stored)
{
    return InSlot(stored) ? stored : 0;
}

// The caller must hold the semaphore for as long as it uses the pointer; null stands for an
// unknown kind or a slot outside the ring.
int* Field(shm_Rtsp_s* s, RTSP_SHM_KIND kind, int slot)
{
    switch (kind) {
    case D_RTSP_KIND_APP_IF_START:
        return &s->Rtsp_thread_info_stat;
    case D_RTSP_KIND_COMMAND:
        return InSlot(slot) ? &s->command[slot] : nullptr;
    case D_RTSP_KIND_COMMAND_RESULT:
        return InSlot(slot) ? &s->command_result[slot] : nullptr;
    case D_RTSP_KIND_RD_PT:
        return &s->command_rd_pt;
    case D_RTSP_KIND_WR_PT:
        return &s->command_wr_pt;
    default:
        return nullptr;
    }
}

} // namespace

int RtspShmView::Get(RTSP_SHM_KIND kind, int slot) const
{
    if (!attached())
        return 0;
    cmn::SemGuard lock(sem_);
    const int* f = Field(shm_, kind, slot);
    return f ? *f : 0;
}

void RtspShmView::Set(RTSP_SHM_KIND kind, int value, int slot)
{
    if (!attached())
        return;
    cmn::SemGuard lock(sem_);
    if (int* f = Field(shm_, kind, slot))
        *f = value;
}

int RtspShmView::Volume() const
{
    if (!attached())
        return 0;
    cmn::SemGuard lock(sem_);
    return shm_->volume;
}

void RtspShmView::SetVolume(int volume)
{
    if (!attached())
        return;
    cmn::SemGuard lock(sem_);
    shm_->volume = volume;
}

Rtsp_setting_file_info_s RtspShmView::SettingFileInfo() const
{
    if (!attached())
        return {};
    cmn::SemGuard lock(sem_);
    return shm_->tSettingFileInfo;
}

void RtspShmView::SetSettingFileInfo(const Rtsp_setting_file_info_s& info)
{
    if (!attached())
        return;
    cmn::SemGuard lock(sem_);
    shm_->tSettingFileInfo = info;
}

void RtspShmView::Clear()
{
    if (!attached())
        return;
    cmn::SemGuard lock(sem_);
    memset(shm_, 0, sizeof *shm_);
}

int RtspShmView::WriteCommand(D_RTSP_CTRL_EVENT event)
{
    if (!attached())
        return -1;
    cmn::SemGuard lock(sem_);
    int wr = Index(shm_->command_wr_pt);
    int next = Next(wr);
    // Equal indices mean empty, so one slot stays free: with read 0 and write 4 the next index is
    // 0, and the command is refused.
    if (next == Index(shm_->command_rd_pt))
        return -1;
    shm_->command[wr] = event;
    shm_->command_wr_pt = next;
    return 0;
}

bool RtspShmView::PendingCommand(int* event, int* slot) const
{
    if (!attached())
        return false;
    cmn::SemGuard lock(sem_);
    int rd = Index(shm_->command_rd_pt);
    // A slot with a result has already run and waits for Acknowledge; without this test it would
    // run again.
    if (rd == Index(shm_->command_wr_pt) ||
        shm_->command_result[rd] != D_RTSP_CTRL_COMMAND_RESULT_NONE)
        return false;
    *event = shm_->command[rd];
    *slot = rd;
    return true;
}

void RtspShmView::SetResult(int slot, D_RTSP_CTRL_COMMAND_RESULT result)
{
    Set(D_RTSP_KIND_COMMAND_RESULT, result, slot);
}

// An NG answer is cleared and passed over too, but gives false just like no answer.
bool RtspShmView::Acknowledge()
{
    if (!attached())
        return false;
    cmn::SemGuard lock(sem_);
    int rd = Index(shm_->command_rd_pt);
    int result = shm_->command_result[rd];
    if (result == D_RTSP_CTRL_COMMAND_RESULT_NONE)
        return false;
    // A result left here would hide the next command written to this slot from PendingCommand.
    shm_->command_result[rd] = D_RTSP_CTRL_COMMAND_RESULT_NONE;
    shm_->command[rd] = D_RTSP_CTRL_EVENT_NONE;
    // Moving on in an empty ring would make it look full: 2 and 2 would become 3 and 2, four
    // commands waiting.
    if (rd != Index(shm_->command_wr_pt))
        shm_->command_rd_pt = Next(rd);
    return result == D_RTSP_CTRL_COMMAND_RESULT_OK;
}
