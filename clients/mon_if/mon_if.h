// Client of the multicast monitor's inbox "/RTPMON_IFRecv".
#pragma once

#include <cstdint>

extern "C" {
constexpr std::uint32_t RTPMON_KIND_EXIT = 0x00210002;

int RTPMonExit() noexcept;
}
