// The device manager's work: the wake-up semaphores and notices, the hardware model, the
// start-up list and the programs it starts, and the outside commands it runs.
#pragma once

#include "common/cmn_daemon.h"
#include "platform/boardio/BoardIoTypes.h"

#include <cstddef>
#include <cstdio>
#include <semaphore.h>

#define EQPMNG_MODEL_FILE "/home/root/tmpconf/model_info.csv"
#define EQPMNG_STARTUP_LIST "./startup_list.txt"
#define EQPMNG_RESET_COMMAND "sh /etc/qel/init/reset_config.sh"
#define EQPMNG_MAC_COMMAND                                                                         \
    "cat /sys/class/net/eth1/address | sed 's/:/-/g' | tr '[:lower:]' '[:upper:]'"
#define EQPMNG_WEBSERVER_COMMAND "python3 /home/root/QEL_R8KM/Webserver/app.py &"

extern "C" {

constexpr std::size_t EQPMNG_MAC_TEXT_SIZE = 18; // six pairs joined by '-', terminated
constexpr std::size_t EQPMNG_LIST_LINE_SIZE = 255;

// Mode 0: replace a leftover of the name and create it (owner only, `value`); else open the
// existing one. The handle, or null.
sem_t* EqpmntCreateSem(int mode, const char* name, unsigned int value) noexcept;
// Closes the handle if there is one and removes the name if given; 0, or -1 if either failed.
int EqpmntDestrySem(sem_t* sem, const char* name) noexcept;

// Waits for `count` posts (at least one wait) before one deadline `waitSec` from now:
// 0 all arrived, 1 timed out, -1 other failure.
int EqpmngWaitNotice(sem_t* sem, int count, int waitSec) noexcept;
// Posts `count` times (at least once); 0 or -1.
int EqpmngSendNotice(sem_t* sem, int count) noexcept;

// The model a model-file line names (line end optional), HW_MODEL_NONE when unknown.
_HW_MODEL EqpmntModelFromLine(const char* line) noexcept;
// The model named by the first non-empty line of `path`, HW_MODEL_NONE when unknown or missing.
_HW_MODEL LoadHwInfo(const char* path) noexcept;

// One whole line into buf (at most size - 1 characters, line end included when it fits; the
// rest of a longer line is skipped). False at the end of the file.
bool EqpmntReadLine(FILE* f, char* buf, std::size_t size) noexcept;
// The program path of a start-up list line: true with `path` set for an entry, false for a
// comment or a line without a path (or a path that does not fit).
bool EqpmntStartupEntry(const char* line, char* path, std::size_t pathSize) noexcept;

// The MAC address of eth1 as "XX-XX-XX-XX-XX-XX" (empty without output); 0, or -1 when the
// command could not be started.
int EqpmntReadMacAddress(char* out, std::size_t size) noexcept;
// Starts every entry of the start-up list with the identity arguments; 0 with `count` set to
// the number of children created, or -1.
int OtherProcessesStartup(int* count, int model) noexcept;
// The three-phase wake-up; 0, or the result of the first step that failed.
int EqpmngSystemWakeupSequence(int model, sem_t* initEnd, sem_t* dataSync, sem_t* dataSyncEnd,
                               sem_t* wakeUp) noexcept;

// Runs a fixed command line through the shell and waits for the shell; its wait status, or -1.
int EqpmntRunCommand(const char* command) noexcept;

} // extern "C"
