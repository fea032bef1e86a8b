// libNotifyBus: the event inbox clients (event_if.h), eventMsgSend, ComCreateSem and
// ComDestrySem, and the system-information file shared by io_event and the web server.
// A C interface: nothing thrown inside gets out.
#pragma once

#include "common/ComSemFunc.h"
#include "common/eqpmng_cmn.h"
#include "event_control/event_if.h"

#define LIB_NOTIFY_BUS_SYSTEM_INFO_FILE "/home/root/QEL_R8KM/Application/system_info.csv"
#define LIB_NOTIFY_BUS_SEM_NAME "/sem_libif_event"

extern "C" {

// io_event: creates the file's semaphore afresh. 0, or -1 after printing the failure.
int LibNotifyBusInitMaster() noexcept;
// Other users (the web server): opens the existing semaphore. 0 or -1.
int LibNotifyBusInitSlave() noexcept;
// Closes the handle; the master also removes the semaphore. Returns the close or unlink result.
int LibNotifyBusDeInit() noexcept;
// Reads the file into the record: 0; -1 no file, not initialised or semaphore not taken
// (record untouched); -2 null record.
int GetSystemInfo(event_system_info_s* info) noexcept;
// Writes the record to the file; empty account texts become a single space in the record.
// 0; -1 not initialised, semaphore not taken, file not opened or not written; -2 null record.
int SetSystemInfo(event_system_info_s* info) noexcept;

} // extern "C"
