/*
 * Keeps one static copy of the settings screens the arbiter works from, fills it through the
 * settings library and hands out parts of it. A loader reads into a key map that lives only for
 * the call, copies the result into the caller's structure and returns 0, or -1 on failure. The
 * group load fills the pattern, priority, media and ONVIF screens and stops at the first failure,
 * while the event screen is loaded on its own. The getters copy from whatever the last load left.
 * Start-up sets up the labels before the first load.
 */
#include "priority_control/prictl_config.h"

#include "common/cmn_raii.h"
#include "common/eqpmng_if.h"
#include "priority_control/prictl_log.h"
#include "settings/OperationMediaData.h"
#include "settings/labelname.h"
#include "settings/screen_read.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace
{

constexpr const char* kUnit = "prictl_config";

PriorityProcessSetting_s _processSetting{};

using settings::NgList;

// Owners that release the key maps on every path.
struct PatternKeys {
    PATTERN_MAP map;
    PatternKeys()
    {
        // The keys 1 to PRICTL_PATTERN_COUNT are added in order with no value yet. The loader
        // relies on that order: entry i of the map goes to index i of the destination, so key 1
        // fills index 0.
        InitPatternMap(&map, PRICTL_PATTERN_COUNT);
        for (int k = 1; k <= PRICTL_PATTERN_COUNT; ++k)
            AddPatternMap(&map, k, nullptr);
    }
    ~PatternKeys() { ClearPatternMap(&map); }
    // Two owners of one map would each clear it, so copying is ruled out.
    PatternKeys(const PatternKeys&) = delete;
    PatternKeys& operator=(const PatternKeys&) = delete;
};

struct PriorityKeys {
    PRIORITY_MAP map;
    PriorityKeys()
    {
        // Only 112 keys are asked for although the destination has 114 rows; the loader never
        // writes the last two.
        InitPriorityMap(&map, PRICTL_PRIORITY_SLOTS);
        for (int k = 1; k <= PRICTL_PRIORITY_SLOTS; ++k)
            AddPriorityMap(&map, k, nullptr);
    }
    ~PriorityKeys() { ClearPriorityMap(&map); }
    PriorityKeys(const PriorityKeys&) = delete;
    PriorityKeys& operator=(const PriorityKeys&) = delete;
};

struct MediaKeys {
    MEDIA_MAP map;
    MediaKeys()
    {
        // Only the first 20 sets are requested, while the destination has 100 slots.
        InitMediaMap(&map, PRICTL_MEDIA_LOADED);
        for (int k = 1; k <= PRICTL_MEDIA_LOADED; ++k)
            AddMediaMap(&map, k, nullptr);
    }
    ~MediaKeys() { ClearMediaMap(&map, 1); }
    MediaKeys(const MediaKeys&) = delete;
    MediaKeys& operator=(const MediaKeys&) = delete;
};

// A media path written over the one before: the bytes past a path are zero, as a zeroed
// slot that was copied into would hold them, but only the old path's bytes are cleared (a
// whole load would otherwise clear half a megabyte).
void PutPath(char (&entry)[PRICTL_MEDIA_PATH_SIZE], std::string_view path) noexcept
{
    // A path is cut to 255 bytes so that its terminator still fits.
    const std::size_t n = std::min(path.size(), sizeof entry - 1);
    const std::size_t old = entry[0] ? strnlen(entry, sizeof entry) : 0;
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (n)
        memcpy(entry, path.data(), n);
    // With an old path of 10 bytes and a new one of 4, bytes 4 to 9 are cleared and byte 10 is
    // zero already. With 4 old and 10 new, only the terminator at index 10 is written.
    if (old > n)
        memset(entry + n, 0, old - n);
    else
        entry[n] = '\0';
}

struct MediaFill {
    MediaList_s* dst;
    std::array<std::size_t, PRICTL_MEDIA_SLOTS> files; // paths written per set
};

// Each set's name, then its files in selection order, packed; a longer list is cut at 100.
bool PutMediaText(void* ctx, std::size_t set, int selection, const char* text,
                  std::size_t size) noexcept
{
    auto& fill = *static_cast<MediaFill*>(ctx);
    // Text without a place is dropped and answered with true, just like text that was stored.
    if (set >= PRICTL_MEDIA_SLOTS)
        return true;
    MediaData_s& slot = fill.dst->media[set];
    if (selection == 0) {
        // The whole name field is cleared first, so a shorter name leaves no tail of the old one
        // and a name cut to 24 bytes stays terminated.
        memset(slot.playListName, 0, sizeof slot.playListName);
        if (size)
            memcpy(slot.playListName, text, std::min(size, sizeof slot.playListName - 1));
        return true;
    }
    // The count is also the next free index; the selection number itself is not used as one.
    // Selections 1, 3 and 4 therefore land in entries 0, 1 and 2.
    std::size_t& files = fill.files[set];
    if (files < PRICTL_MEDIA_FILES)
        PutPath(slot.selectMedia[files++], {text, size});
    return true;
}

// Values read are used even when some were rejected; the rejection is shown on the unit.
void ReportRejected(const NGINFO& ng)
{
    if (ng.Length == 0)
        return;
    LogNgInfo(&ng);
    (void)EqpmngSetFailureInfo();
}

} // namespace

extern "C" {

int InitSettingPrictlProcess() noexcept
{
    if (InitLabels() != 1) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed in initial labels");
        return -1;
    }
    return 0;
}

PriorityProcessSetting_s* GetPriorityProcessSetting() noexcept
{
    // This is the live copy: a later load changes what the pointer shows.
    return &_processSetting;
}

void LogNgInfo(const NGINFO* ng) noexcept
{
    // Each line is passed as an argument to "%s", so a percent sign in a rejected value is not
    // taken as a format.
    if (ng)
        settings::LogRejected(*ng, [](const char* line) { PRI_LOG(LOG_LV_ERR, "%s", line); });
}

int LoadMasterSettingPattern(PatternList_s* dst) noexcept
{
    if (!dst)
        return -1;
    NgList ng;
    PatternKeys keys;
    // A failed read returns before dst is touched, so the previous patterns stay in use.
    if (ReadOperationPattern(&keys.map, &ng.ng) != 1) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to read Pattern");
        return -1;
    }
    const KEYVALUE* kv = RefReadonlyMap(&keys.map.Map);
    std::size_t n = keys.map.Map.v.Length;
    // Entries are copied by value because the map is cleared when keys goes out of scope. A key
    // without a value gives a zeroed pattern, not the one from the previous load.
    for (std::size_t i = 0; kv && i < n && i < PRICTL_PATTERN_COUNT; ++i)
        dst->pattern[i] =
            kv[i].Value ? *static_cast<const PATTERN_DATA*>(kv[i].Value) : PATTERN_DATA{};
    ReportRejected(ng.ng);
    return 0;
}

int LoadMasterSettingPriority(PriorityList_s* dst) noexcept
{
    if (!dst)
        return -1;
    NgList ng;
    PriorityKeys keys;
    if (ReadConfigPriority(&keys.map, &ng.ng) != 1) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to read Priority");
        return -1;
    }
    const KEYVALUE* kv = RefReadonlyMap(&keys.map.Map);
    std::size_t n = keys.map.Map.v.Length;
    // The bound is the number of keys asked for, not the size of the destination array.
    for (std::size_t i = 0; kv && i < n && i < PRICTL_PRIORITY_SLOTS; ++i)
        dst->priority[i] =
            kv[i].Value ? *static_cast<const PRIORITY_DATA*>(kv[i].Value) : PRIORITY_DATA{};
    ReportRejected(ng.ng);
    return 0;
}

int LoadMasterSettingMedia(MediaList_s* dst) noexcept
{
    if (!dst)
        return -1;
    NgList ng;
    MediaKeys keys;
    MediaFill fill{dst, {}};
    // The callback writes straight into dst while the read runs; the map only supplies the number
    // of sets afterwards.
    if (ReadOperationMediaTexts(&keys.map, &ng.ng, PutMediaText, &fill) != 1) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to read Media");
        return -1;
    }
    const std::size_t sets = std::min<std::size_t>(keys.map.Map.v.Length, PRICTL_MEDIA_SLOTS);
    // Empties the entries that this load did not fill. If a set had 5 files and now has 3, entries
    // 3 and 4 lose their paths, and the entries after them cost a single byte each because they
    // were empty already.
    for (std::size_t i = 0; i < sets; ++i)
        for (std::size_t j = fill.files[i]; j < PRICTL_MEDIA_FILES; ++j)
            PutPath(dst->media[i].selectMedia[j], {});
    ReportRejected(ng.ng);
    return 0;
}

int LoadMasterSettingOnvif(ONVIF_DATA* dst) noexcept
{
    if (!dst)
        return -1;
    if (!settings::ReadScreen(dst, ReadConfigOnvif, ReportRejected)) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to read Onvif");
        return -1;
    }
    return 0;
}

int LoadMasterSettingEvent(EVENT_DATA* dst) noexcept
{
    if (!dst)
        return -1;
    if (!settings::ReadScreen(dst, ReadOperationEvent, ReportRejected)) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to read Event");
        return -1;
    }
    return 0;
}

int LoadMasterSettingPriorityProcess() noexcept
{
    PriorityProcessSetting_s& s = _processSetting;
    // Screens loaded before a failing one keep their new contents; nothing is rolled back.
    if (LoadMasterSettingPattern(&s.patternScreen) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to load Pattern Config");
        return -1;
    }
    if (LoadMasterSettingPriority(&s.priorityScreen) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to load Priority Config");
        return -1;
    }
    if (LoadMasterSettingMedia(&s.mediaScreen) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to load Media Config");
        return -1;
    }
    if (LoadMasterSettingOnvif(&s.onvifScreen) != 0) {
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to load Onvif Config");
        return -1;
    }
    return 0;
}

int LoadReferencePrioritySetting() noexcept
{
    if (LoadMasterSettingEvent(&_processSetting.eventScreen) != 0) {
        PRI_LOG(LOG_LV_ERR, "%s : %d : LoadMasterSetting->LoadMasterSettingEvent", kUnit, __LINE__);
        return -1;
    }
    return 0;
}

int LoadSettingPriorityProcess(unsigned int screenId) noexcept
{
    PriorityProcessSetting_s& s = _processSetting;
    // An id without a case below leaves rc at -1 and loads nothing.
    int rc = -1;
    switch (screenId) {
    case LIB_NOTIFY_BUS_SCREEN_ID_EVENT:
        rc = LoadMasterSettingEvent(&s.eventScreen);
        break;
    case LIB_NOTIFY_BUS_SCREEN_ID_MEDIA:
        rc = LoadMasterSettingMedia(&s.mediaScreen);
        break;
    case LIB_NOTIFY_BUS_SCREEN_ID_PATTERN:
        rc = LoadMasterSettingPattern(&s.patternScreen);
        break;
    case LIB_NOTIFY_BUS_SCREEN_ID_ONVIF:
        rc = LoadMasterSettingOnvif(&s.onvifScreen);
        break;
    default:
        break;
    }
    if (rc != 0)
        PRI_TRACE(kUnit, LOG_LV_ERR, "failed to load Config(screenID[%d])", screenId);
    else
        PRI_TRACE(kUnit, LOG_LV_ERR, "succeeded to load Config(screenID[%d])", screenId);
    return rc;
}

int GetPatternInfo(int patternNo, PATTERN_DATA* out) noexcept
{
    // Pattern numbers start at 1: number 1 reads index 0 and number 100 reads index 99.
    if (patternNo < 1 || patternNo > PRICTL_PATTERN_COUNT || !out)
        return -1;
    *out = _processSetting.patternScreen.pattern[patternNo - 1];
    return 0;
}

int GetPlayList(const char* name, MediaData_s* out) noexcept
{
    if (!name || !out)
        return -1;
    // The first slot with the name wins. The copy is the whole set, 25 + 100 * 256 = 25625 bytes,
    // which counts when out is placed on a stack.
    for (const auto& m : _processSetting.mediaScreen.media)
        if (strncmp(m.playListName, name, sizeof m.playListName) == 0 &&
            strlen(name) < sizeof m.playListName) {
            *out = m;
            return 0;
        }
    return -1;
}

int GetPriorityNumber(int slot, std::uint16_t* out) noexcept
{
    // A slot outside 1 to 112 leaves *out as it was and the result is still 0, so a caller has to
    // preset *out to notice it.
    if (slot >= 1 && slot <= PRICTL_PRIORITY_SLOTS && out) {
        *out = _processSetting.priorityScreen.priority[slot - 1].Type;
        PRI_LOG(LOG_LV_NOTICE, "type = %d, priority = %d", slot, *out);
    }
    return 0;
}

int GetOnvifData(ONVIF_DATA* out) noexcept
{
    if (out)
        *out = _processSetting.onvifScreen;
    return 0;
}

} // extern "C"
