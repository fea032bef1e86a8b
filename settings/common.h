// Value conversions out of the interpreter's objects, the rejected-labels list (NGINFO) and
// the identifiers of the web UI's settings screens.
#pragma once

#include <Python.h>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

extern "C" {

// Identifiers of the web UI's settings screens, carried by every settings-updated message.
enum LIB_NOTIFY_BUS_SCREEN_ID {
    LIB_NOTIFY_BUS_SCREEN_ID_NONE = 0,
    LIB_NOTIFY_BUS_SCREEN_ID_LOGIN = 1,
    LIB_NOTIFY_BUS_SCREEN_ID_INIT = 2,
    LIB_NOTIFY_BUS_SCREEN_ID_STATUS = 3,
    LIB_NOTIFY_BUS_SCREEN_ID_SCHEDULE = 4,
    LIB_NOTIFY_BUS_SCREEN_ID_EVENT = 5,
    LIB_NOTIFY_BUS_SCREEN_ID_MEDIA = 6,
    LIB_NOTIFY_BUS_SCREEN_ID_EQ = 7,
    LIB_NOTIFY_BUS_SCREEN_ID_PATTERN = 8,
    LIB_NOTIFY_BUS_SCREEN_ID_SETTING = 9,
    LIB_NOTIFY_BUS_SCREEN_ID_NETWORK = 10,
    LIB_NOTIFY_BUS_SCREEN_ID_PRIORITY = 11,
    LIB_NOTIFY_BUS_SCREEN_ID_AUDIO = 12,
    LIB_NOTIFY_BUS_SCREEN_ID_SIP = 13,
    LIB_NOTIFY_BUS_SCREEN_ID_ONVIF = 14,
    LIB_NOTIFY_BUS_SCREEN_ID_MULTICAST = 15,
    LIB_NOTIFY_BUS_SCREEN_ID_GPIO = 16,
    LIB_NOTIFY_BUS_SCREEN_ID_APPLICATION = 17,
    LIB_NOTIFY_BUS_SCREEN_ID_USER = 18,
    LIB_NOTIFY_BUS_SCREEN_ID_MAINTENANCE = 19,
    LIB_NOTIFY_BUS_SCREEN_ID_LOG = 20,
    LIB_NOTIFY_BUS_SCREEN_ID_FAULTDETECTION = 21,
    LIB_NOTIFY_BUS_SCREEN_ID_OTHERS = 22,
    LIB_NOTIFY_BUS_SCREEN_ID_MAX = 23, // count, not a screen
};

// Labels whose values the web server rejected. Items point into Buffer (null for an entry
// that was not text); the record owns both and FreePythonNGInfo releases them.
struct NGINFO {
    std::size_t Length;
    char** Items;
    char* Buffer;
};
static_assert(std::is_trivially_copyable_v<NGINFO> && std::is_standard_layout_v<NGINFO>);

// Empties the record (no release); null is ignored. Returns the record.
NGINFO* InitNGInfo(NGINFO* info) noexcept;
// Copies a list of rejected labels into the record: 1, or 0 (record untouched) when the
// object is not exactly a list. An empty list only sets Length 0. The record must be empty.
int PythonNGListToNGInfo(PyObject* list, NGINFO* info) noexcept;
// Releases the record's storage if it holds entries and empties it; null is ignored.
void FreePythonNGInfo(NGINFO* info) noexcept;
// Entry index as printable text: "" for an entry that was not text or an index out of range.
const char* NGInfoText(const NGINFO* info, std::size_t index) noexcept;

// Value conversions: 1 when converted, 0 otherwise with the destination left unchanged.
// String copies at most len - 1 characters and always terminates. The List forms convert a
// list's element, the Dict forms a dictionary's entry (key object, or C text for ...C);
// a missing element or entry counts as not converted.
int ParseArgString(PyObject* obj, char* buf, std::size_t len) noexcept;
int ParseArgChar(PyObject* obj, char* out) noexcept;
int ParseArgByte(PyObject* obj, std::uint8_t* out) noexcept;
int ParseArgShort(PyObject* obj, std::int16_t* out) noexcept;
int ParseArgWord(PyObject* obj, std::uint16_t* out) noexcept;
int ParseArgInt(PyObject* obj, std::int32_t* out) noexcept;
int ParseArgUInt(PyObject* obj, std::uint32_t* out) noexcept;

int ListParseArgString(PyObject* list, Py_ssize_t index, char* buf, std::size_t len) noexcept;
int ListParseArgChar(PyObject* list, Py_ssize_t index, char* out) noexcept;
int ListParseArgByte(PyObject* list, Py_ssize_t index, std::uint8_t* out) noexcept;
int ListParseArgShort(PyObject* list, Py_ssize_t index, std::int16_t* out) noexcept;
int ListParseArgWord(PyObject* list, Py_ssize_t index, std::uint16_t* out) noexcept;
int ListParseArgInt(PyObject* list, Py_ssize_t index, std::int32_t* out) noexcept;
int ListParseArgUInt(PyObject* list, Py_ssize_t index, std::uint32_t* out) noexcept;

int DictParseArgString(PyObject* dict, PyObject* key, char* buf, std::size_t len) noexcept;
int DictParseArgChar(PyObject* dict, PyObject* key, char* out) noexcept;
int DictParseArgByte(PyObject* dict, PyObject* key, std::uint8_t* out) noexcept;
int DictParseArgShort(PyObject* dict, PyObject* key, std::int16_t* out) noexcept;
int DictParseArgWord(PyObject* dict, PyObject* key, std::uint16_t* out) noexcept;
int DictParseArgInt(PyObject* dict, PyObject* key, std::int32_t* out) noexcept;
int DictParseArgUInt(PyObject* dict, PyObject* key, std::uint32_t* out) noexcept;

int DictParseArgStringC(PyObject* dict, const char* key, char* buf, std::size_t len) noexcept;
int DictParseArgCharC(PyObject* dict, const char* key, char* out) noexcept;
int DictParseArgByteC(PyObject* dict, const char* key, std::uint8_t* out) noexcept;
int DictParseArgShortC(PyObject* dict, const char* key, std::int16_t* out) noexcept;
int DictParseArgWordC(PyObject* dict, const char* key, std::uint16_t* out) noexcept;
int DictParseArgIntC(PyObject* dict, const char* key, std::int32_t* out) noexcept;
int DictParseArgUIntC(PyObject* dict, const char* key, std::uint32_t* out) noexcept;

} // extern "C"

namespace settings
{

// The text of a str object as the String conversions take it (UTF-8, no NUL inside), borrowed
// from the object: true, or false with `text` unchanged.
bool TextOf(PyObject* obj, std::string_view& text) noexcept;

// Owns a rejected-labels list for one read and releases it on every path.
struct NgList {
    NGINFO ng;
    NgList() { InitNGInfo(&ng); }
    ~NgList() { FreePythonNGInfo(&ng); }
    NgList(const NgList&) = delete;
    NgList& operator=(const NgList&) = delete;
};

} // namespace settings
