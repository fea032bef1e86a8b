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
// Restarts allowed within EQPMNG_RESTART_WINDOW_SEC; EQPMNG_RESTART_LIMIT (0 to 100)
// changes the count (tests).
constexpr int EQPMNG_RESTART_LIMIT_DEFAULT = 5;
constexpr int EQPMNG_RESTART_WINDOW_SEC = 600;

extern "C" {

// Takes over SIGCHLD and becomes the reaper of the set's orphans; 0 or -1.
int EqpmntSuperviseInit() noexcept;
// The model and the four wake-up semaphores (in wake-up order) a restart uses.
void EqpmntSuperviseSetWakeup(int model, sem_t* const sems[4]) noexcept;
// In a child between fork and exec: marks it as a member of the set.
void EqpmntSuperviseChildSetup() noexcept;
// In the parent: a program of the start-up list was started.
void EqpmntSuperviseAdd(pid_t pid, const char* path) noexcept;
// Blocks until the inbox q has a message (0) while handling the deaths of children; -1 when
// waiting failed.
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
// True once the restart limit was reached: the application stays down.
bool EqpmntSuperviseIsDown() noexcept;
// The number of restarts so far.
int EqpmntSuperviseRestarts() noexcept;

} // extern "C"
