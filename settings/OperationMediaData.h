// Screen "Media": numbered media sets of up to 100 selections each, read into a map by number.
#pragma once

#include "common/abi.h"
#include "settings/BinaryMap.h"
#include "settings/common.h"

#include <cstddef>
#include <type_traits>

extern "C" {

constexpr int MEDIA_SELECTIONS = 100;
constexpr std::size_t MEDIA_SELECTION_SIZE = 256; // a selection holds at most 255 characters

struct MEDIA_DATA {
    char Setname[25];
    BINARY_MAP Setsel; // selection number 1 ... 100 -> owned text; numbers without text absent
};
static_assert(sizeof(MEDIA_DATA) == cmn::ByAbi<std::size_t>(44, 64));
static_assert(offsetof(MEDIA_DATA, Setsel) == cmn::ByAbi<std::size_t>(28, 32));
static_assert(std::is_trivially_copyable_v<MEDIA_DATA> && std::is_standard_layout_v<MEDIA_DATA>);

// Media set number -> MEDIA_DATA* owned by the map.
struct MEDIA_MAP {
    BINARY_MAP Map;
};
static_assert(std::is_trivially_copyable_v<MEDIA_MAP> && std::is_standard_layout_v<MEDIA_MAP>);

void InitMediaMap(MEDIA_MAP* map, std::size_t capacity) noexcept;
// Adds the number with a copy of the set (its own selection map and texts), or with null.
// 0, or -1 when the number is present.
int AddMediaMap(MEDIA_MAP* map, int key, const MEDIA_DATA* data) noexcept;
// Frees every set (and, if freeTexts is non-zero, its selection texts), then empties the
// map. With freeTexts 0 the texts belong to whoever took their pointers.
void ClearMediaMap(MEDIA_MAP* map, int freeTexts) noexcept;

// The 101 labels of media set `key` (name, then selections 1 ... 100) as a new tuple, or null.
PyObject* MakeLabels_Media(int key) noexcept;
// For every number in the map, a new set as its value (one call for all): 1, or 0.
int ReadOperationMedia(MEDIA_MAP* map, NGINFO* ng) noexcept;
// Takes one text of set number `set` (its index in the map): selection 0 is the set's name,
// 1 ... 100 its selections. The text is not terminated, is cut to what MEDIA_DATA holds and
// lives only during the call. False stops the read.
using MediaTextSink = bool (*)(void* ctx, std::size_t set, int selection, const char* text,
                               std::size_t size) noexcept;
// The texts ReadOperationMedia would store, handed to `put` straight from the module's answer
// in key and selection order (every set's name, empty when it has none, then each selection
// that has a text), so that a caller builds each text once where it keeps it: 1, or 0 (the
// module gave no answer: nothing was handed on; or `put` stopped the read).
int ReadOperationMediaTexts(const MEDIA_MAP* map, NGINFO* ng, MediaTextSink put,
                            void* ctx) noexcept;
// Stores the sets that have a record, each as a whole (a selection without text is
// removed): 1 when accepted, else 0.
int WriteOperationMedia(const MEDIA_MAP* map, NGINFO* ng) noexcept;

} // extern "C"
