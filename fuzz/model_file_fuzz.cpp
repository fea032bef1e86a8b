// The model file: any content as a file and as one line.
#include "equipment_manage/eqpmnt_fnc.h"
#include "fuzz/temp_file.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const _HW_MODEL fromFile = LoadHwInfo(fuzz::WriteScratch(data, size));
    const std::string line(reinterpret_cast<const char*>(data), size);
    const _HW_MODEL fromLine = EqpmntModelFromLine(line.c_str());
    for (const _HW_MODEL m : {fromFile, fromLine})
        if (m < HW_MODEL_NONE || m > HW_MODEL_HORN_MASS)
            __builtin_trap();
    return 0;
}
