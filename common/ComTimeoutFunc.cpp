/*
 * Setting or clearing the timeout overwrites the whole shared record, count included.
 */
#include "common/ComTimeoutFunc.h"

#include <ctime>

extern "C" {

st_com_func_timuout_s g_com_timeout{};

void SetTimeout(int timeout) noexcept
{
    g_com_timeout = {CMN_TIMER_SET_ENABLE, timeout, 0};
}

void ClearTimeout() noexcept
{
    g_com_timeout = {CMN_TIMER_SET_DISABLE, 0, 0};
}

int msWait(int iwait) noexcept
{
    // The seconds stay 0, so iwait must be 0 to 999: 250 becomes 250000000 ns.
    struct timespec ts {
        0, static_cast<long>(iwait) * 1000000L
    };
    return nanosleep(&ts, nullptr);
}

} // extern "C"
