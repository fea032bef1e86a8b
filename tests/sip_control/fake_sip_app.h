// Control messages of the stand-in telephony thread (msg_kind; msg_type the value).
#pragma once

#include "common/eqpmng_cmn.h"

#define FAKE_CTRL_QUEUE "/SIP_FAKE_CTRL"

constexpr std::uint32_t FAKE_CTRL_STATUS = 1;  // write_status(msg_type)
constexpr std::uint32_t FAKE_CTRL_RESULT = 2;  // command msg_type answers NG when data[0] != 0
constexpr std::uint32_t FAKE_CTRL_DISPLAY = 3; // display_status = msg_type
constexpr std::uint32_t FAKE_CTRL_FLAG = 4;    // sip_flag = msg_type
constexpr std::uint32_t FAKE_CTRL_HOLD = 5;    // 1: stop taking commands, 0: go on
constexpr std::uint32_t FAKE_CTRL_CALLER = 6;  // recv_sip_no = the text in data
