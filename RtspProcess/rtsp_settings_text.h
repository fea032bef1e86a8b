// The RTSP server's port and payload type as the web bridge's settings notice carries them.
#pragma once

#include "RtspProcess/rtsp_shm.h"

#include <cstddef>

// Port and payload texts, each read at most its field long (terminated or not): 0 with the
// values when both are decimal digits only, port 1..65535 and payload 0..127; else -1 and
// `out` untouched.
int RtspParseSettingFileInfo(const char* port, std::size_t portSize, const char* payload,
                             std::size_t payloadSize, Rtsp_setting_file_info_s* out) noexcept;
