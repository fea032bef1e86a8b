// Client of the multicast player's inbox "/RTPRCV_IFRecv".
#pragma once

#include <cstdint>

extern "C" {
constexpr std::uint32_t RTPRCV_KIND_EXIT = 0x00010004;

int RTPRcvExit() noexcept;
}
