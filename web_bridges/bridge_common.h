// Helpers shared by the web command bridges: the log file, address and number parsing and the
// closing result line that tells the web server whether the send worked.
#pragma once

#include <cstddef>

namespace bridge
{

// Closing codes printed as "RESULT <code>": the client's own result when a message was sent
// (0 queued, -1 inbox missing, 1 send failed, -2 refused by the client), else one of these.
constexpr int kResultRefused = -2; // an argument was refused before sending
constexpr int kResultUsage = -3;   // unknown command or wrong argument count
constexpr int kResultNoLog = -4;   // the log file could not be opened; nothing sent

// The bridge's log file in the working directory. Opened owner-only and never through a link
// or onto anything but a regular file; writes are dropped when it is not open.
class BridgeLog
{
  public:
    BridgeLog(const char* name, bool append) noexcept;
    ~BridgeLog();
    BridgeLog(const BridgeLog&) = delete;
    BridgeLog& operator=(const BridgeLog&) = delete;

    bool ok() const noexcept { return fd_ >= 0; }
    // Formats are literals only; outside text goes in as an argument.
    void Write(const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

  private:
    int fd_ = -1;
};

// Prints the closing line on standard output.
void PrintResult(int code) noexcept;

// Dotted IPv4 text into four octets: exactly four parts of one to three digits, each 0..255.
// On failure the output is left as it was.
bool ConvertAddrress(const char* text, unsigned char (&out)[4]) noexcept;

// atoi's reading of a number, saturated at the int range instead of undefined beyond it.
int ToInt(const char* text) noexcept;

// A decimal volume scaled by 1000 and cut to an integer; false for text that is not a finite
// number or whose scaled value does not fit an int.
bool ScaledVolume(const char* text, int& out) noexcept;

// Argument i, or "" when the command line is shorter.
inline const char* Arg(int argc, char** argv, int i) noexcept
{
    return i < argc && argv[i] ? argv[i] : "";
}

} // namespace bridge
