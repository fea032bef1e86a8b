// Outside programs of the RTSP agent, run with a bound: the agent's threads never hang on
// a program that does not return.
#pragma once

#include <atomic>
#include <chrono>

// Runs argv[0] (a path) with argv in a child whose working directory is `cwd` (null: the
// caller's); the caller's own directory never changes. Returns the exit status (128 + signal
// when killed), -1 when it could not be started, -2 when `bound` passed or `stop` was set
// first (the child is then killed and reaped).
int RtspRunOutside(const char* const argv[], const char* cwd, std::chrono::milliseconds bound,
                   const std::atomic<bool>& stop) noexcept;
