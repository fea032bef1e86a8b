/*
 * Runs a bridge around its handler; the process exits with 0 even on failure, so a caller must
 * read the printed code.
 */
#include "common/cmn_access.h"
#include "web_bridges/bridges.h"

namespace bridge
{

int Main(const char* logName, const char* startText, Handler handler, int argc, char** argv,
         LogMode mode, Prologue prologue) noexcept
{
    // Comes before the log is opened, since the umask acts when a file is created.
    CmnPrivateUmask();
    BridgeLog log(logName, mode == LogMode::kAppend);
    if (!log.ok()) {
        PrintResult(kResultNoLog);
        return 0;
    }
    if (prologue)
        prologue(log, argc, argv);
    log.Write("%s START \n", startText);
    int code = handler(log, argc, argv);
    log.Write("%s END \n", startText);
    PrintResult(code);
    return 0;
}

} // namespace bridge
