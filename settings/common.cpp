#include "settings/common.h"

#include "common/cmn_raii.h"
#include "settings/py_ref.h"
#include "settings/screen_read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using settings::PyRef;

namespace
{

// One value through the interpreter's own conversion code, so that range and type rules are
// exactly the interpreter's ("h" and "i" check the range, "B", "H" and "I" wrap).
template <typename T> int ParseScalar(PyObject* obj, const char* code, T* out) noexcept
{
    // Missing list elements and dictionary entries arrive here as null.
    if (!obj || !out)
        return 0;
    // Converting into a local keeps the destination unchanged on failure. T must be the C type
    // that the code stands for, since PyArg_Parse writes through the pointer unchecked.
    T v{};
    if (!PyArg_Parse(obj, code, &v)) {
        PyErr_Clear();
        return 0;
    }
    *out = v;
    return 1;
}

// The list's element (a reference of its own, so a conversion cannot lose it), or null.
PyRef ListItem(PyObject* list, Py_ssize_t index) noexcept
{
    // PyList_GET_ITEM checks nothing itself. Negative indexes are refused and do not count from
    // the end as in Python.
    if (!list || !PyList_Check(list) || index < 0 || index >= PyList_GET_SIZE(list))
        return {};
    return PyRef::Borrow(PyList_GET_ITEM(list, index));
}

PyRef DictItem(PyObject* dict, PyObject* key) noexcept
{
    if (!dict || !key || !PyDict_Check(dict))
        return {};
    // This lookup returns null both for an absent key and after an error, so clearing covers both
    // cases.
    PyObject* v = PyDict_GetItemWithError(dict, key); // borrowed
    if (!v)
        PyErr_Clear(); // absent, or an unhashable key
    return PyRef::Borrow(v);
}

PyRef DictItemC(PyObject* dict, const char* key) noexcept
{
    if (!key)
        return {};
    // A temporary key object is made for each lookup and dropped when the function returns.
    PyRef k = PyRef::Steal(PyUnicode_FromString(key));
    if (!k) {
        PyErr_Clear();
        return {};
    }
    return DictItem(dict, k.get());
}

} // namespace

NGINFO* InitNGInfo(NGINFO* info) noexcept
{
    // Storage the record already holds would be lost here, so a filled one goes through
    // FreePythonNGInfo.
    if (info) {
        info->Length = 0;
        info->Items = nullptr;
        info->Buffer = nullptr;
    }
    return info;
}

int PythonNGListToNGInfo(PyObject* list, NGINFO* info) noexcept
{
    // The exact check also refuses subclasses of list.
    if (!list || !info || !PyList_CheckExact(list))
        return 0;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    // Items and Buffer are left alone; with Length 0 FreePythonNGInfo does not free them.
    if (n == 0) {
        info->Length = 0;
        return 1;
    }
    // The interpreter's texts stay valid while the list holds its items; nothing below runs
    // interpreter code that could change the list.
    auto** items = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<std::size_t>(n)));
    if (!items)
        return 0;
    // The first pass parks the interpreter's own text pointers in items and adds up the space. For
    // ["ab", 5, "c"] the total is 3 + 2 = 5 bytes and items[1] is null.
    std::size_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const char* text = nullptr;
        if (!PyArg_Parse(PyList_GET_ITEM(list, i), "s", &text)) {
            PyErr_Clear();
            text = nullptr;
        }
        items[i] = const_cast<char*>(text);
        if (text)
            total += std::strlen(text) + 1;
    }
    // malloc(0) may return null, which would look like a lack of memory when no entry is text.
    char* buffer = static_cast<char*>(std::malloc(total ? total : 1));
    if (!buffer) {
        std::free(items);
        return 0;
    }
    char* w = buffer;
    // The second pass packs the texts one after another and redirects each pointer into the
    // buffer, so the result no longer depends on the list. In the example above, items[0] is at
    // offset 0 and items[2] at offset 3.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!items[i])
            continue;
        const std::size_t len = std::strlen(items[i]);
        std::memcpy(w, items[i], len + 1);
        items[i] = w;
        w += len + 1;
    }
    // The record is written only after both allocations have succeeded, which leaves it untouched
    // on failure. Its old pointers are overwritten without being freed.
    info->Length = static_cast<std::size_t>(n);
    info->Items = items;
    info->Buffer = buffer;
    return 1;
}

void FreePythonNGInfo(NGINFO* info) noexcept
{
    if (!info)
        return;
    // Length tells whether the pointers are owned, so a record must be initialised before it gets
    // here.
    if (info->Length != 0) {
        std::free(info->Items);
        std::free(info->Buffer);
    }
    // Resetting the fields makes a second release harmless.
    InitNGInfo(info);
}

const char* NGInfoText(const NGINFO* info, std::size_t index) noexcept
{
    // The result is never null. A text from the record is valid until FreePythonNGInfo releases
    // it.
    if (!info || index >= info->Length || !info->Items || !info->Items[index])
        return "";
    return info->Items[index];
}

int ParseArgString(PyObject* obj, char* buf, std::size_t len) noexcept
{
    if (!buf || len == 0)
        return 0;
    std::string_view text;
    if (!settings::TextOf(obj, text))
        return 0;
    const std::size_t n = std::min(text.size(), len - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return 1;
}

int ParseArgChar(PyObject* obj, char* out) noexcept
{
    // "c" takes a bytes or bytearray object of length 1, not a str.
    return ParseScalar(obj, "c", out);
}
int ParseArgByte(PyObject* obj, std::uint8_t* out) noexcept
{
    // Values wrap modulo 256, so 300 is stored as 44 and still counts as converted.
    return ParseScalar(obj, "B", out);
}
int ParseArgShort(PyObject* obj, std::int16_t* out) noexcept
{
    // 40000 is above 32767 and gives 0 with out unchanged.
    return ParseScalar(obj, "h", out);
}
int ParseArgWord(PyObject* obj, std::uint16_t* out) noexcept
{
    // No range check: 65537 becomes 1 and -1 becomes 65535.
    return ParseScalar(obj, "H", out);
}
int ParseArgInt(PyObject* obj, std::int32_t* out) noexcept
{
    return ParseScalar(obj, "i", out);
}
int ParseArgUInt(PyObject* obj, std::uint32_t* out) noexcept
{
    // Wraps as well: -1 becomes 4294967295.
    return ParseScalar(obj, "I", out);
}

int ListParseArgString(PyObject* list, Py_ssize_t index, char* buf, std::size_t len) noexcept
{
    // The temporary PyRef lives until the end of the full expression, so the element stays
    // referenced during the conversion. The other List and Dict forms rely on the same rule.
    return ParseArgString(ListItem(list, index).get(), buf, len);
}
int ListParseArgChar(PyObject* list, Py_ssize_t index, char* out) noexcept
{
    return ParseArgChar(ListItem(list, index).get(), out);
}
int ListParseArgByte(PyObject* list, Py_ssize_t index, std::uint8_t* out) noexcept
{
    return ParseArgByte(ListItem(list, index).get(), out);
}
int ListParseArgShort(PyObject* list, Py_ssize_t index, std::int16_t* out) noexcept
{
    return ParseArgShort(ListItem(list, index).get(), out);
}
int ListParseArgWord(PyObject* list, Py_ssize_t index, std::uint16_t* out) noexcept
{
    return ParseArgWord(ListItem(list, index).get(), out);
}
int ListParseArgInt(PyObject* list, Py_ssize_t index, std::int32_t* out) noexcept
{
    return ParseArgInt(ListItem(list, index).get(), out);
}
int ListParseArgUInt(PyObject* list, Py_ssize_t index, std::uint32_t* out) noexcept
{
    return ParseArgUInt(ListItem(list, index).get(), out);
}

int DictParseArgString(PyObject* dict, PyObject* key, char* buf, std::size_t len) noexcept
{
    // An absent key leaves buf as it was, so callers can put a default there beforehand.
    return ParseArgString(DictItem(dict, key).get(), buf, len);
}
int DictParseArgChar(PyObject* dict, PyObject* key, char* out) noexcept
{
    return ParseArgChar(DictItem(dict, key).get(), out);
}
int DictParseArgByte(PyObject* dict, PyObject* key, std::uint8_t* out) noexcept
{
    return ParseArgByte(DictItem(dict, key).get(), out);
}
int DictParseArgShort(PyObject* dict, PyObject* key, std::int16_t* out) noexcept
{
    return ParseArgShort(DictItem(dict, key).get(), out);
}
int DictParseArgWord(PyObject* dict, PyObject* key, std::uint16_t* out) noexcept
{
    return ParseArgWord(DictItem(dict, key).get(), out);
}
int DictParseArgInt(PyObject* dict, PyObject* key, std::int32_t* out) noexcept
{
    return ParseArgInt(DictItem(dict, key).get(), out);
}
int DictParseArgUInt(PyObject* dict, PyObject* key, std::uint32_t* out) noexcept
{
    return ParseArgUInt(DictItem(dict, key).get(), out);
}

int DictParseArgStringC(PyObject* dict, const char* key, char* buf, std::size_t len) noexcept
{
    // The key text is turned into a str object by DictItemC, and a null key counts as a missing
    // entry.
    return ParseArgString(DictItemC(dict, key).get(), buf, len);
}
int DictParseArgCharC(PyObject* dict, const char* key, char* out) noexcept
{
    return ParseArgChar(DictItemC(dict, key).get(), out);
}
int DictParseArgByteC(PyObject* dict, const char* key, std::uint8_t* out) noexcept
{
    return ParseArgByte(DictItemC(dict, key).get(), out);
}
int DictParseArgShortC(PyObject* dict, const char* key, std::int16_t* out) noexcept
{
    return ParseArgShort(DictItemC(dict, key).get(), out);
}
int DictParseArgWordC(PyObject* dict, const char* key, std::uint16_t* out) noexcept
{
    return ParseArgWord(DictItemC(dict, key).get(), out);
}
int DictParseArgIntC(PyObject* dict, const char* key, std::int32_t* out) noexcept
{
    return ParseArgInt(DictItemC(dict, key).get(), out);
}
int DictParseArgUIntC(PyObject* dict, const char* key, std::uint32_t* out) noexcept
{
    return ParseArgUInt(DictItemC(dict, key).get(), out);
}

namespace settings
{

bool TextOf(PyObject* obj, std::string_view& text) noexcept
{
    // As PyArg_Parse's "s" takes it (text only, no NUL inside, UTF-8), without its format walk:
    // a full settings load converts thousands of texts.
    if (!obj || !PyUnicode_Check(obj))
        return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    if (std::memchr(utf8, '\0', static_cast<std::size_t>(size)))
        return false;
    text = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
}

const char* FormatRejected(const NGINFO& ng, std::size_t index, RejectedLine& line) noexcept
{
    // A cut line is still terminated; the unit's log shows what fits.
    if (std::snprintf(line.data(), line.size(), "NgList : [%4d] = %s", static_cast<int>(index),
                      NGInfoText(&ng, index)) < 0)
        line[0] = '\0';
    return line.data();
}

} // namespace settings
