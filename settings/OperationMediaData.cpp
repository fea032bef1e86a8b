#include "settings/OperationMediaData.h"

#include "common/cmn_raii.h"
#include "settings/labelname.h"
#include "settings/screen_io.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

using settings::PyRef;

namespace
{

// One name plus 100 selections makes 101, so the set at map position 2 has its name label at list
// index 202 and selection 5 at 207.
constexpr Py_ssize_t kLabelsPerSet = 1 + MEDIA_SELECTIONS;

// A private copy of at most 255 characters, or null.
char* CopySelection(const char* text) noexcept
{
    // A text of 300 characters gives n = 255 and a block of 256 bytes, terminator included.
    const std::size_t n = strnlen(text, MEDIA_SELECTION_SIZE - 1);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) {
        std::memcpy(copy, text, n);
        copy[n] = '\0';
    }
    return copy;
}

// The texts are reached through the selection map, so they go first, then the map, then the set.
// With freeTexts false the texts outlive the set and someone else must hold their pointers.
void FreeSet(MEDIA_DATA* set, bool freeTexts) noexcept
{
    // Null is a normal value here, because a number may be in the map without a set.
    if (!set)
        return;
    if (freeTexts)
        for (std::size_t i = 0; i < set->Setsel.v.Length; ++i)
            std::free(RefMap(&set->Setsel)[i].Value);
    ClearMap(&set->Setsel);
    std::free(set);
}

PyRef SelectionLabel(int set, int selection) noexcept
{
    return settings::SelectionLabelObject(LBL_MED_SETSEL, set, selection);
}

// Puts the set's 101 labels into seq (tuple or list) from index at.
bool PutSetLabels(PyObject* seq, Py_ssize_t at, int set) noexcept
{
    const bool tuple = PyTuple_Check(seq);
    for (int j = 0; j <= MEDIA_SELECTIONS; ++j) {
        PyRef label =
            j == 0 ? settings::NumberedLabel(LBL_MED_SETNAME, set) : SelectionLabel(set, j);
        // The remaining slots stay null; the caller gives up the whole sequence.
        if (!label)
            return false;
        // SET_ITEM takes over the reference, hence release(). It does not drop a former item, so
        // the slots must still be unfilled.
        if (tuple)
            PyTuple_SET_ITEM(seq, at + j, label.release());
        else
            PyList_SET_ITEM(seq, at + j, label.release());
    }
    return true;
}

PyRef BuildLabelList(const BINARY_MAP* map, const void*) noexcept
{
    PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(map->v.Length) * kLabelsPerSet));
    if (!list) {
        PyErr_Clear();
        return {};
    }
    const KEYVALUE* kv = RefReadonlyMap(map);
    for (std::size_t k = 0; k < map->v.Length; ++k)
        if (!PutSetLabels(list.get(), static_cast<Py_ssize_t>(k) * kLabelsPerSet, kv[k].Key))
            return {};
    return list;
}

constexpr char kLabelListTag = 0;

PyRef MakeLabelList(const BINARY_MAP* map) noexcept
{
    return settings::KeptLabelList(&kLabelListTag, map, BuildLabelList, nullptr);
}

// Hands set k's texts (under labels[at ...]) to put: the name always (empty when it is not
// text), then every selection that is text, each cut to what MEDIA_DATA holds.
bool PutSetTexts(PyObject* dict, PyObject* labels, Py_ssize_t at, std::size_t k, MediaTextSink put,
                 void* ctx) noexcept
{
    constexpr std::size_t kNameMax = sizeof(MEDIA_DATA::Setname) - 1;
    constexpr std::size_t kSelectionMax = MEDIA_SELECTION_SIZE - 1;
    std::string_view text;
    PyObject* name = PyDict_GetItemWithError(dict, PyList_GET_ITEM(labels, at)); // borrowed
    if (!name)
        PyErr_Clear();
    if (!settings::TextOf(name, text))
        text = {};
    if (!put(ctx, k, 0, text.data(), std::min(text.size(), kNameMax)))
        return false;
    for (int j = 1; j <= MEDIA_SELECTIONS; ++j) {
        PyObject* v = PyDict_GetItemWithError(dict, PyList_GET_ITEM(labels, at + j));
        if (!v) {
            PyErr_Clear();
            continue;
        }
        if (settings::TextOf(v, text) &&
            !put(ctx, k, j, text.data(), std::min(text.size(), kSelectionMax)))
            return false;
    }
    return true;
}

// A private copy of the text, terminated, or null.
char* CopyView(const char* text, std::size_t size) noexcept
{
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (copy) {
        if (size)
            std::memcpy(copy, text, size);
        copy[size] = '\0';
    }
    return copy;
}

// Builds the map's sets: a fresh set for each name, then its selections' copies.
bool PutIntoMap(void* ctx, std::size_t k, int selection, const char* text,
                std::size_t size) noexcept
{
    KEYVALUE* kv = RefMap(&static_cast<MEDIA_MAP*>(ctx)->Map);
    if (selection == 0) {
        auto* set = static_cast<MEDIA_DATA*>(std::calloc(1, sizeof(MEDIA_DATA)));
        if (!set)
            return false;
        InitMap(&set->Setsel, 0);
        if (size)
            std::memcpy(set->Setname, text, size);
        FreeSet(static_cast<MEDIA_DATA*>(std::exchange(kv[k].Value, set)), true);
        return true;
    }
    auto* set = static_cast<MEDIA_DATA*>(kv[k].Value);
    char* copy = CopyView(text, size);
    if (!copy || AddMap(&set->Setsel, selection, copy) != 0) {
        std::free(copy);
        return false;
    }
    return true;
}

// One call into the module for every set of the map, each set's texts handed to put.
int WalkMedia(const MEDIA_MAP* map, NGINFO* ng, MediaTextSink put, void* ctx) noexcept
{
    if (!map || !put)
        return 0;
    PyRef labels = MakeLabelList(&map->Map);
    PyRef ngList = PyRef::Steal(PyList_New(0));
    if (!labels || !ngList) {
        PyErr_Clear();
        return 0;
    }
    PyObject* const args[] = {labels.get(), ngList.get()};
    PyRef dict = settings::CallForDict("ConfigMedia", "ReadJson_Media", args);
    if (!dict)
        return 0;
    for (std::size_t k = 0; k < map->Map.v.Length; ++k)
        if (!PutSetTexts(dict.get(), labels.get(), static_cast<Py_ssize_t>(k) * kLabelsPerSet, k,
                         put, ctx))
            return 0;
    if (ng)
        (void)PythonNGListToNGInfo(ngList.get(), ng);
    return 1;
}

bool SetText(PyObject* dict, PyObject* label, const char* text, std::size_t max) noexcept
{
    PyRef value = settings::TextObject(text, max);
    // The dictionary takes a reference of its own, so value can drop its reference on return.
    if (!value || PyDict_SetItem(dict, label, value.get()) != 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool AddSetValues(PyObject* dict, PyObject* labels, Py_ssize_t at, const MEDIA_DATA* set) noexcept
{
    if (!SetText(dict, PyList_GET_ITEM(labels, at), set->Setname, sizeof set->Setname))
        return false;
    for (int j = 1; j <= MEDIA_SELECTIONS; ++j) {
        // An empty text removes a stored selection, so the stored set becomes this one.
        const auto* text = static_cast<const char*>(FindMapValue(&set->Setsel, j));
        if (!SetText(dict, PyList_GET_ITEM(labels, at + j), text ? text : "",
                     MEDIA_SELECTION_SIZE - 1))
            return false;
    }
    return true;
}

} // namespace

void InitMediaMap(MEDIA_MAP* map, std::size_t capacity) noexcept
{
    if (map)
        InitMap(&map->Map, capacity);
}

int AddMediaMap(MEDIA_MAP* map, int key, const MEDIA_DATA* data) noexcept
{
    // A number already present is refused before anything is allocated, so its set stays as it
    // was.
    if (!map || FindMap(&map->Map, key, nullptr) != MAP_NOT_FOUND)
        return -1;
    MEDIA_DATA* copy = nullptr;
    if (data) {
        copy = static_cast<MEDIA_DATA*>(std::calloc(1, sizeof(MEDIA_DATA)));
        if (!copy)
            return -1;
        cmn::CopyText(copy->Setname, sizeof copy->Setname, data->Setname);
        InitMap(&copy->Setsel, data->Setsel.v.Length);
        const KEYVALUE* kv = RefReadonlyMap(&data->Setsel);
        for (std::size_t i = 0; i < data->Setsel.v.Length; ++i) {
            char* text =
                kv[i].Value ? CopySelection(static_cast<const char*>(kv[i].Value)) : nullptr;
            // A null text in the source is kept as a null entry; only a null copy of an existing
            // text means that memory ran out.
            if ((kv[i].Value && !text) || AddMap(&copy->Setsel, kv[i].Key, text) != 0) {
                std::free(text);
                FreeSet(copy, true);
                return -1;
            }
        }
    }
    // The map owns the copy only once AddMap has returned 0; until then it must be freed here.
    if (AddMap(&map->Map, key, copy) != 0) {
        FreeSet(copy, true);
        return -1;
    }
    return 0;
}

void ClearMediaMap(MEDIA_MAP* map, int freeTexts) noexcept
{
    if (!map)
        return;
    // The set pointers are read from the map, so it can be emptied only after this loop.
    for (std::size_t i = 0; i < map->Map.v.Length; ++i)
        FreeSet(static_cast<MEDIA_DATA*>(RefMap(&map->Map)[i].Value), freeTexts != 0);
    ClearMap(&map->Map);
}

PyObject* MakeLabels_Media(int key) noexcept
{
    PyRef t = PyRef::Steal(PyTuple_New(kLabelsPerSet));
    if (!t || !PutSetLabels(t.get(), 0, key)) {
        PyErr_Clear();
        return nullptr;
    }
    return t.release();
}

int ReadOperationMedia(MEDIA_MAP* map, NGINFO* ng) noexcept
{
    return WalkMedia(map, ng, PutIntoMap, map);
}

int ReadOperationMediaTexts(const MEDIA_MAP* map, NGINFO* ng, MediaTextSink put, void* ctx) noexcept
{
    return WalkMedia(map, ng, put, ctx);
}

int WriteOperationMedia(const MEDIA_MAP* map, NGINFO* ng) noexcept
{
    if (!map)
        return 0;
    PyRef labels = MakeLabelList(&map->Map);
    PyRef values = PyRef::Steal(PyDict_New());
    PyRef ngList = PyRef::Steal(PyList_New(0));
    if (!labels || !values || !ngList) {
        PyErr_Clear();
        return 0;
    }
    const KEYVALUE* kv = RefReadonlyMap(&map->Map);
    // A number without a set adds no values, though its 101 labels are still in the list.
    for (std::size_t k = 0; k < map->Map.v.Length; ++k)
        if (kv[k].Value &&
            !AddSetValues(values.get(), labels.get(), static_cast<Py_ssize_t>(k) * kLabelsPerSet,
                          static_cast<const MEDIA_DATA*>(kv[k].Value)))
            return 0;
    PyObject* const args[] = {values.get(), labels.get(), ngList.get()};
    // The returned dictionary serves only as a sign of success and is dropped at once.
    if (!settings::CallForDict("ConfigMedia", "WriteJson_Media", args))
        return 0;
    if (ng)
        (void)PythonNGListToNGInfo(ngList.get(), ng);
    return 1;
}
