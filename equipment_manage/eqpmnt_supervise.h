// Supervision of the programs the device manager started: their deaths are reaped and logged,
// the failure flag raised, and the whole set is ended and started again through the
// wake-up, within a restart limit. The exit request ends the set without restart.
#pragma once

#include <cstddef>
#include <ctime>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/types.h>

// Marks every process of the started set, down to the pipelines and players they start.
#define EQPMNG_SET_MARK "EQPMNG_SUPERVISED=1"
// Marks every process of the unit: the set, the web console and whatever either starts.
#define EQPMNG_UNIT_MARK "EQPMNG_UNIT=1"
// Restarts allowed within EQPMNG_RESTART_WINDOW_SEC; EQPMNG_RESTART_LIMIT (0 to 100)
// changes the count (tests).
constexpr int EQPMNG_RESTART_LIMIT_DEFAULT = 5;
constexpr int EQPMNG_RESTART_WINDOW_SEC = 600;

extern "C" {

// Takes over SIGCHLD and becomes the reaper of the set's orphans; SIGTERM and SIGINT become
// a stop request (EqpmntSuperviseStopSignal). 0 or -1.
int EqpmntSuperviseInit() noexcept;
// The signal that asked the unit to stop, or 0.
int EqpmntSuperviseStopSignal() noexcept;
// Before anything of this unit exists: ends an earlier device manager (SIGTERM, so that it
// ends its own unit) and every process of an earlier unit that is still running, and logs
// them. Then marks this process's environment, so that everything it starts carries
// EQPMNG_UNIT_MARK. The number of processes found.
int EqpmntSuperviseEndEarlier() noexcept;
// The model and the four wake-up semaphores (in wake-up order) a restart uses.
void EqpmntSuperviseSetWakeup(int model, sem_t* const sems[4]) noexcept;
// In the parent: a program of the start-up list was started.
void EqpmntSuperviseAdd(pid_t pid, const char* path) noexcept;
// Blocks until the inbox q has a message (0) while handling the deaths of children; 1 when a
// stop signal arrived, -1 when waiting failed.
int EqpmntSuperviseWaitInbox(mqd_t q) noexcept;
// Reaps ended children and acts on a death of the set; called by the wait.
void EqpmntSuperviseChildren() noexcept;
// Ends every process of the set still running: a grace of graceMs for them to end on their
// own, then SIGTERM, then SIGKILL. No restart follows.
void EqpmntSuperviseEndSet(int graceMs) noexcept;
// Starts the ended set again through the wake-up, as asked for (not counted against the
// limit; a unit that was down comes up again). 0 when every program woke up; else the
// failure flag is raised and the supervisor's restarts follow.
int EqpmntSuperviseStartAgain() noexcept;
// True once the first wake-up was set up, so that it can be repeated.
bool EqpmntSuperviseCanStartAgain() noexcept;
// Journals the end of the first wake-up: rc 0 when every program woke up.
void EqpmntSuperviseJournalUp(int rc) noexcept;
// Ends the whole unit: the set as EqpmntSuperviseEndSet does, then the web console and every
// other process that carries EQPMNG_UNIT_MARK (SIGTERM, then SIGKILL).
void EqpmntSuperviseEndUnit(int graceMs) noexcept;

} // extern "C"
