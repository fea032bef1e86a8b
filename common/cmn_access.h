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

// The group of the network-facing programs that post to the daemons (the web console and the
// bridges it runs, which drop root). Given write access to the inboxes they post to and
// read-write access to the few semaphores and files they share; nothing else.
constexpr const char* CMN_POSTER_GROUP = "qelpost";
// Mode of an inbox open to the posters: they may post, never read what others posted.
constexpr mode_t CMN_POST_INBOX_MODE = 0620;

// True for the inboxes CMN_POSTER_GROUP posts to.
bool CmnPostersInbox(const char* name) noexcept;

// Gives the object behind `fd` to CMN_POSTER_GROUP with `mode`. False, the object left as it
// was (owner-only), when the group does not exist or the change is refused.
bool CmnGiveToPosters(int fd, mode_t mode) noexcept;

// The same for the named semaphore `name` ("/name"), read-write for the group.
bool CmnGiveSemToPosters(const char* name) noexcept;
