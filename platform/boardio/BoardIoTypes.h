// Records and values exchanged with the board I/O library. Kept apart from the functions so
// that programs which only carry these records (the event inbox client, the device manager's
// model) need not link the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// Hardware model, passed to every daemon as its second argument.
enum _HW_MODEL {
    HW_MODEL_NONE = 0,
    HW_MODEL_AF = 1,
    HW_MODEL_HORN_1 = 2,
    HW_MODEL_HORN_2 = 3,
    HW_MODEL_HORN_MASS = 4,
};

enum _HW_LED_TYPE {
    LED_OFF = 0,
    LED_ON_RED = 1,
    LED_ON_BLUE = 2,
    LED_ON_PINK = 3,
    LED_ON_GREEN = 4,
    LED_ON_YELLOW = 5,
    LED_ON_LIGHTBLUE = 6,
    LED_ON_WHITE = 7,
    LED_ON = 16,
    LED_AUTO = 32,
};
static_assert(sizeof(_HW_LED_TYPE) == 4);

enum _HW_SIGNAL {
    HW_SIGNAL_LOW = 0,
    HW_SIGNAL_HIGH = 1,
};

enum _HW_SIGNAL_MODE {
    HW_SIGNAL_LEVEL = 0,
    HW_SIGNAL_EDGE = 1,
};

// Line names are texts of at most 11 characters, terminated.
constexpr std::size_t HW_FUNC_NAME_SIZE = 12;
constexpr int HW_SETTING_COUNT = 70;
constexpr int HW_READ_LEVEL_COUNT = 70;

struct HwInSettingInfo_s {
    char funcName[HW_FUNC_NAME_SIZE];
    std::uint32_t isEnable;
    std::uint32_t trigger;     // 1 active high, 0 active low
    std::uint32_t signaleMode; // _HW_SIGNAL_MODE
    std::uint32_t duration;    // ms the input must hold a new state before it counts
};
static_assert(sizeof(HwInSettingInfo_s) == 28);
static_assert(offsetof(HwInSettingInfo_s, isEnable) == 12);
static_assert(offsetof(HwInSettingInfo_s, duration) == 24);

struct HwOutSettingInfo_s {
    char funcName[HW_FUNC_NAME_SIZE];
    std::uint32_t isEnable;
    std::uint32_t initialValue; // electrical level at initialisation
    std::uint32_t trigger;      // 1 active high, 0 active low
};
static_assert(sizeof(HwOutSettingInfo_s) == 24);
static_assert(offsetof(HwOutSettingInfo_s, trigger) == 20);

struct HwSetting_s {
    HwInSettingInfo_s inInfo[HW_SETTING_COUNT];
    HwOutSettingInfo_s outInfo[HW_SETTING_COUNT];
};
static_assert(sizeof(HwSetting_s) == 3640);
static_assert(offsetof(HwSetting_s, outInfo) == 1960);
static_assert(std::is_trivially_copyable_v<HwSetting_s> && std::is_standard_layout_v<HwSetting_s>);

struct ReadLevelData_s {
    char funcName[HW_FUNC_NAME_SIZE];
    std::uint32_t isActive; // 1 active
};
static_assert(sizeof(ReadLevelData_s) == 16);
static_assert(offsetof(ReadLevelData_s, isActive) == 12);

struct ReadLevelDataAll_s {
    ReadLevelData_s readHwData[HW_READ_LEVEL_COUNT];
};
static_assert(sizeof(ReadLevelDataAll_s) == 1120);
static_assert(std::is_trivially_copyable_v<ReadLevelDataAll_s> &&
              std::is_standard_layout_v<ReadLevelDataAll_s>);

// One cycle shows value1 for activeRangeMs and value2 for the rest of cycleMs; cycles repeat
// until timeoutMs (for ever when isEndLess), then the line takes valueRestore.
struct PulseSetting_s {
    bool value1;
    bool value2;
    bool valueRestore;
    std::int32_t activeRangeMs;
    std::int32_t cycleMs;
    std::uint32_t timeoutMs;
    bool isEndLess;
    bool isEndResponse;
    _HW_LED_TYPE ledColor;
};
static_assert(sizeof(PulseSetting_s) == 24);
static_assert(offsetof(PulseSetting_s, activeRangeMs) == 4);
static_assert(offsetof(PulseSetting_s, timeoutMs) == 12);
static_assert(offsetof(PulseSetting_s, isEndLess) == 16);
static_assert(offsetof(PulseSetting_s, ledColor) == 20);
static_assert(std::is_trivially_copyable_v<PulseSetting_s> &&
              std::is_standard_layout_v<PulseSetting_s>);

} // extern "C"
