// Who may reach the unit's inboxes, semaphores and segments: the unit's own programs only.
#pragma once

#include <sys/types.h>

// Mode of every inbox, semaphore and segment the unit creates: owner only.
constexpr mode_t CMN_IPC_MODE = 0600;
// The file-creation mask every program of the unit takes at start: nothing it creates is
// open to group or others unless it says so.
constexpr mode_t CMN_UMASK = 077;

// Sets CMN_UMASK; the first step of every program's start.
void CmnPrivateUmask() noexcept;

// Makes `path` a folder of this process's account, 0700. False when a link or anything but a
// folder stands there or another account owns it: whoever planted it could lead what is
// written inside anywhere.
bool CmnPrivateDir(const char* path) noexcept;

// True when `path` may be created or overwritten by a writer that follows links: nothing is
// there, or a plain file.
bool CmnPlainFileOrNone(const char* path) noexcept;
