// The polled inbox of a daemon that does not block in its receive.
#pragma once
#include <cstddef>

extern "C" {
int OpenProcessRecvMsg(const char* FileName, long* size) noexcept;
int CloseProcessRecvMsg(const char* FileName) noexcept;
int ReadRecvMsg(void* ptMsgArea, std::size_t iSize) noexcept;
}
