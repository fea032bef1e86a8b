// The web command bridges: each parses its command line, posts at most one message, logs to
// its file in the working directory, prints "RESULT <code>" last and returns 0.
#pragma once

namespace bridge
{

int WebSipCmd(int argc, char** argv) noexcept;
int WebPrioCmd(int argc, char** argv) noexcept;
int WebMonCmd(int argc, char** argv) noexcept;
int WebRtspCmd(int argc, char** argv) noexcept;

} // namespace bridge
