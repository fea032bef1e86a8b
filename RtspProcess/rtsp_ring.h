// One thread's view of "/shm_Rtsp" and the five-slot command ring in it. The main thread
// queues and acknowledges, the RTSP thread executes; every access holds "/sem_Rtsp".
#pragma once

#include "RtspProcess/rtsp_shm.h"

#include <semaphore.h>

class RtspShmView
{
  public:
    RtspShmView() = default;
    RtspShmView(shm_Rtsp_s* shm, sem_t* sem) : shm_(shm), sem_(sem) {}

    bool attached() const { return shm_ && sem_; }
    // One field of the record by kind (slot index for the ring kinds); 0 when not attached.
    int Get(RTSP_SHM_KIND kind, int slot = 0) const;
    // Writes one field; nothing when not attached or the kind or slot is out of range.
    void Set(RTSP_SHM_KIND kind, int value, int slot = 0);

    int Volume() const;
    void SetVolume(int volume);
    Rtsp_setting_file_info_s SettingFileInfo() const;
    void SetSettingFileInfo(const Rtsp_setting_file_info_s& info);
    // Zeroes the whole record.
    void Clear();

    // Queues a command: 0, or -1 when the ring is full (four commands waiting) and the
    // command was dropped.
    int WriteCommand(D_RTSP_CTRL_EVENT event);
    // The command at the read index when it is still to be executed.
    bool PendingCommand(int* event, int* slot) const;
    // The RTSP thread's result for the executed slot.
    void SetResult(int slot, D_RTSP_CTRL_COMMAND_RESULT result);
    // Main thread: clears an answered slot and moves on; true when a slot was answered OK.
    bool Acknowledge();

  private:
    shm_Rtsp_s* shm_ = nullptr;
    sem_t* sem_ = nullptr;
};
