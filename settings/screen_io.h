// The read and write pattern every settings screen follows, driven by a table of fields in
// the screen's label order. Internal to the settings library.
#pragma once

#include "settings/common.h"
#include "settings/py_ref.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

struct BINARY_MAP;

namespace settings
{

enum class FieldKind : std::uint8_t {
    Word,         // unsigned 16-bit
    Short,        // signed 16-bit, range-checked on read
    WrappedShort, // signed 16-bit read through the Word conversion: negatives arrive by the wrap
    UInt,         // unsigned 32-bit
    Text,         // NUL-terminated text of at most size - 1 characters
};

struct Field {
    constexpr Field(const char* l, FieldKind k, std::size_t off, std::size_t sz)
        : label(l), kind(k), offset(static_cast<std::uint16_t>(off)),
          size(static_cast<std::uint16_t>(sz))
    {
    }
    const char* label; // the label buffer (LBL_<SCR>_<KEY>)
    FieldKind kind;
    std::uint16_t offset;
    std::uint16_t size;
};

#define QEL_FIELD(rec, member, kind, label)                                                        \
    ::settings::Field(label, ::settings::FieldKind::kind, offsetof(rec, member),                   \
                      sizeof(rec::member))

struct Screen {
    const char* module;
    const char* readFn;
    const char* writeFn;
    std::span<const Field> fields;
};

// At most max bytes of text as an interpreter object; bytes that are not UTF-8 are replaced.
PyRef TextObject(const char* text, std::size_t max) noexcept;
// A label text as an interpreter object.
PyRef LabelObject(const char* text) noexcept;
// The label "<base><number>" (numbered screens).
PyRef NumberedLabel(const char* base, int number) noexcept;
// The label "<base><set>_<selection>" of a media selection.
PyRef SelectionLabelObject(const char* base, int set, int selection) noexcept;
// Numbered labels are made once and kept; this drops them. Called whenever the label
// buffers change and before the interpreter ends.
void ForgetLabelObjects() noexcept;
// Puts one label per field into seq (a tuple or list of the right size) from index `at`,
// numbered with `number` unless it is negative. False when an object could not be made.
bool PutLabels(PyObject* seq, Py_ssize_t at, std::span<const Field> fields, int number) noexcept;
// A tuple of the fields' labels.
PyRef MakeLabelTuple(std::span<const Field> fields) noexcept;
// One flat list holding, for every key of the map in key order, the fields' labels
// numbered with the key.
PyRef MakeNumberedLabelList(const BINARY_MAP* map, std::span<const Field> fields) noexcept;
// A new list equal to what make(map, arg) first made for this tag and the map's keys: that
// list is kept (until ForgetLabelObjects) and later calls copy it. The tag names the maker
// and its arguments.
PyRef KeptLabelList(const void* tag, const BINARY_MAP* map,
                    PyRef (*make)(const BINARY_MAP*, const void*), const void* arg) noexcept;

// module.function(args...); null (and no pending exception) when anything fails.
PyRef CallModule(const char* module, const char* function,
                 std::span<PyObject* const> args) noexcept;
// The call's result if it is a dictionary, else null.
PyRef CallForDict(const char* module, const char* function,
                  std::span<PyObject* const> args) noexcept;

// Converts the dictionary's entries under seq[at ...] into the record's fields; fields
// whose entry is missing or of the wrong kind are left as they are.
void FillRecord(PyObject* dict, PyObject* seq, Py_ssize_t at, std::span<const Field> fields,
                void* rec) noexcept;
// Adds label -> value for every field of the record. False when an object could not be made.
bool AddRecordValues(PyObject* dict, PyObject* seq, Py_ssize_t at, std::span<const Field> fields,
                     const void* rec) noexcept;

// Flat screens: the record (already cleared by the caller) is filled only on success.
int ReadScreenInto(const Screen& screen, void* rec, NGINFO* ng) noexcept;
int WriteScreen(const Screen& screen, const void* rec, NGINFO* ng) noexcept;

// Reads into a cleared copy and hands it over only on success: the caller's record is
// never touched by a failed read.
template <typename Rec> int ReadRecord(const Screen& screen, Rec* out, NGINFO* ng) noexcept
{
    if (!out)
        return 0;
    Rec tmp;
    std::memset(&tmp, 0, sizeof tmp); // the whole record, padding included
    if (!ReadScreenInto(screen, &tmp, ng))
        return 0;
    std::memcpy(out, &tmp, sizeof tmp);
    return 1;
}

} // namespace settings

namespace settings
{

// Numbered screens (one label set per map key, all in one call). Read: for every key a new
// zeroed record of recSize bytes (malloc) becomes the key's value, the old one is freed;
// on failure the values stay as they were. Write: keys with a null value are not sent.
int ReadNumberedScreen(const Screen& screen, BINARY_MAP* map, std::size_t recSize,
                       NGINFO* ng) noexcept;
int WriteNumberedScreen(const Screen& screen, const BINARY_MAP* map, NGINFO* ng) noexcept;
// A tuple of the fields' labels numbered with `number`.
PyRef MakeNumberedLabelTuple(std::span<const Field> fields, int number) noexcept;

} // namespace settings
