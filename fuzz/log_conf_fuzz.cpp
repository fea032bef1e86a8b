// The log-switch reader on any file content.
#include "common/eqpmng_cmn.h"
#include "fuzz/temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    log_out_s rec{};
    (void)ReadLogConfigFile(fuzz::WriteScratch(data, size), &rec);
    return 0;
}
