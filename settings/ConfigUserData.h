// Screen "User": web UI login names and passwords.
#pragma once

#include "settings/common.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

struct USER_DATA {
    char Use_Namein[16];
    char Use_Oldpass[16];
    char Adm_Namein[16];
    char Adm_Oldpass[16];
};
static_assert(sizeof(USER_DATA) == 64);
static_assert(offsetof(USER_DATA, Adm_Oldpass) == 48);
static_assert(std::is_trivially_copyable_v<USER_DATA> && std::is_standard_layout_v<USER_DATA>);

// The screen's 4 labels as a new tuple, or null.
PyObject* MakeLabels_User(void) noexcept;
// 1 when read (record cleared, then filled), 0 on failure (record untouched).
int ReadConfigUser(USER_DATA* data, NGINFO* ng) noexcept;
// 1 when the web server accepted and stored the values, else 0.
int WriteConfigUser(const USER_DATA* data, NGINFO* ng) noexcept;

} // extern "C"
