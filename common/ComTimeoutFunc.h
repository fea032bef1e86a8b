// Millisecond sleep and the per-process one-slot timeout record.
#pragma once

extern "C" {
constexpr int CMN_TIMER_SET_DISABLE = 0;
constexpr int CMN_TIMER_SET_ENABLE = 1;

struct st_com_func_timuout_s {
    int status;
    int timeout;
    int count;
};

extern st_com_func_timuout_s g_com_timeout;

void SetTimeout(int timeout) noexcept;
void ClearTimeout() noexcept;
int msWait(int iwait) noexcept;
}
