// The web command bridges: each parses its command line, posts at most one message, logs to
// its file in the working directory, prints "RESULT <code>" last and returns 0.
#pragma once

#include "web_bridges/bridge_common.h"

namespace bridge
{

// A bridge's command line after the log is open: the closing code for "RESULT".
using Handler = int (*)(BridgeLog& log, int argc, char** argv) noexcept;
// Run before the start line, for a bridge that echoes its command line.
using Prologue = void (*)(BridgeLog& log, int argc, char** argv) noexcept;

enum class LogMode { kFresh, kAppend };

// The whole of a bridge's main: the private umask, the log "<logName>" framed by
// "<startText> START " and "<startText> END ", the handler between them, "RESULT <code>" last.
// A log that cannot be opened sends nothing and closes with kResultNoLog.
int Main(const char* logName, const char* startText, Handler handler, int argc, char** argv,
         LogMode mode = LogMode::kFresh, Prologue prologue = nullptr) noexcept;

int WebSipHandle(BridgeLog& log, int argc, char** argv) noexcept;
void WebSipEcho(BridgeLog& log, int argc, char** argv) noexcept;
int WebPrioHandle(BridgeLog& log, int argc, char** argv) noexcept;
int WebMonHandle(BridgeLog& log, int argc, char** argv) noexcept;
int WebRtspHandle(BridgeLog& log, int argc, char** argv) noexcept;

} // namespace bridge
