// Client of the outside ONVIF server's inbox "/ONVIF_IFRecv" (created by nvtd with its own
// attributes). Returns the transport's result (0, -1, 1) or -2 for a refused argument.
#pragma once

#include <cstdint>

extern "C" {

// The arbiter's answer whether ONVIF audio may play.
constexpr std::uint32_t ONVIF_MSG_KIND_PRICTL_RECEPTION = 0x01000009;
constexpr std::uint16_t ONVIF_MSG_TYPE_OK = 1;
constexpr std::uint16_t ONVIF_MSG_TYPE_NG = 2;

constexpr int ONVIF_STATUS_OK = 0;
constexpr int ONVIF_STATUS_NG = 1;

// OK (0) or NG (1), posted as type 1 or 2.
int OnvifPriCtlReception(int status) noexcept;
}
