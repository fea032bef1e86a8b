#include "priority_control/prictl_priority.h"

extern "C" {

// Not arbitrated yet: the loop logs the failure and still publishes the playing state.
int prictlSipNotifyStatus(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}
int prictlSipControl(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}
int prictlSipControlResponse(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}
int prictlRecvNotifySipRegInfo(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}
int prictlRecvNotifySipConnectInfo(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}

} // extern "C"
