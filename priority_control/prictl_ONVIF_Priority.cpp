#include "priority_control/prictl_priority.h"

extern "C" {

// Not arbitrated yet: the loop logs the failure and still publishes the playing state.
int prictlOnvifReception(const common_msg_s*, std::size_t) noexcept
{
    return -1;
}

} // extern "C"
