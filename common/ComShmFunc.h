// Shared-memory segments and their semaphore-guarded copies.
#pragma once
#include <cstddef>
#include <semaphore.h>

extern "C" {
void* ComOpenShm(int mode, const char* psName, std::size_t isSize, int* fd) noexcept;
void ComCloseShm(int fd, const char* psName) noexcept;
// Returns 0 after copying isSize bytes, or -2 without touching the semaphore when a pointer is
// null; both areas must hold isSize bytes.
int ReadShmData(void* pRdata, const void* pShm, std::size_t isSize, sem_t* pSem) noexcept;
int WriteShmData(const void* pWdata, void* pShm, std::size_t isSize, sem_t* pSem) noexcept;
}
