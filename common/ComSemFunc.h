// Named semaphores: the creator (mode 0) replaces a stale one, everyone else opens it.
#pragma once
#include <semaphore.h>

extern "C" {
sem_t* ComCreateSem(int mode, const char* psName) noexcept;
int ComDestrySem(sem_t* ptSem, const char* psName) noexcept;
}
