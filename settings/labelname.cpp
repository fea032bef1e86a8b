#include "settings/labelname.h"

#include "settings/screen_io.h"

#include "common/cmn_raii.h"
#include "settings/py_ref.h"

#include <array>
#include <cstring>

#define QEL_DEFINE_LABEL(scr, key, dflt) char LBL_##scr##_##key[LBL_SIZE];
#define QEL_DEFINE_SCREEN_LABELS(name, list) list(QEL_DEFINE_LABEL)
QEL_LABEL_SCREENS(QEL_DEFINE_SCREEN_LABELS)
#undef QEL_DEFINE_SCREEN_LABELS
#undef QEL_DEFINE_LABEL

namespace
{

using settings::PyRef;

struct LabelEntry {
    const char* key;  // key inside the screen's published dictionary
    const char* dflt; // built-in label
    char* buf;        // LBL_<SCR>_<KEY>
};

struct LabelScreen {
    const char* name; // key of the published dictionary
    const LabelEntry* entries;
    std::size_t count;
    void (*setDefault)() noexcept;
};

#define QEL_LABEL_ENTRY(scr, key, dflt) LabelEntry{#key, dflt, LBL_##scr##_##key},
#define QEL_SCREEN_ENTRIES(name, list)                                                             \
    constexpr LabelEntry k##name##Labels[] = {list(QEL_LABEL_ENTRY)};
QEL_LABEL_SCREENS(QEL_SCREEN_ENTRIES)
#undef QEL_SCREEN_ENTRIES
#undef QEL_LABEL_ENTRY

void CopyDefaults(const LabelEntry* e, std::size_t n) noexcept
{
    settings::ForgetLabelObjects();
    for (std::size_t i = 0; i < n; ++i)
        cmn::CopyText(e[i].buf, LBL_SIZE, e[i].dflt);
}

} // namespace

// These have to stay outside the unnamed namespaces, being the functions labelname.h declares.
// They come after the tables they copy from and before kScreens, which takes their addresses.
#define QEL_SET_DEFAULT(name, list)                                                                \
    void SetDefault_##name(void) noexcept                                                          \
    {                                                                                              \
        CopyDefaults(k##name##Labels, std::size(k##name##Labels));                                 \
    }
QEL_LABEL_SCREENS(QEL_SET_DEFAULT)
#undef QEL_SET_DEFAULT

namespace
{

#define QEL_SCREEN_ROW(name, list)                                                                 \
    LabelScreen{#name, k##name##Labels, std::size(k##name##Labels), SetDefault_##name},
constexpr LabelScreen kScreens[] = {QEL_LABEL_SCREENS(QEL_SCREEN_ROW)};
#undef QEL_SCREEN_ROW

constexpr std::size_t CountLabels()
{
    std::size_t n = 0;
    for (const auto& s : kScreens)
        n += s.count;
    return n;
}
static_assert(std::size(kScreens) == 15);
static_assert(CountLabels() == LBL_COUNT);

// Copies the published text of one key, or leaves the default when it is missing or not text.
void TakePublished(PyObject* screen, const LabelEntry& e) noexcept
{
    PyObject* v = PyDict_GetItemString(screen, e.key); // borrowed; swallows lookup errors
    if (!v || !PyUnicode_Check(v))
        return;
    const char* text = PyUnicode_AsUTF8(v);
    if (!text) {
        // The failed conversion left an exception pending, and the next Python call must not start
        // with one.
        PyErr_Clear();
        return;
    }
    // Cut at 24 bytes, but never inside a character, so that the label stays valid text.
    std::size_t n = strnlen(text, LBL_SIZE);
    // A result of LBL_SIZE means at least 25 bytes. If a 3-byte character occupies bytes 22 to 24,
    // byte 24 is a continuation byte, so n goes back to 22 and the whole character is dropped. A
    // text of exactly 24 bytes is copied uncut.
    if (n == LBL_SIZE) {
        n = LBL_SIZE - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(e.buf, text, n);
    e.buf[n] = '\0';
}

} // namespace

int InitLabels(void) noexcept
{
    PyRef result;
    {
        PyRef module = PyRef::Steal(PyImport_ImportModule("GetLabel"));
        PyRef fn =
            module ? PyRef::Steal(PyObject_GetAttrString(module.get(), "GetAllLabels")) : PyRef();
        if (fn)
            result = PyRef::Steal(PyObject_CallNoArgs(fn.get()));
    }
    // A failed import, a missing function and a failed call all arrive here with result empty. No
    // buffer has been touched yet, so a failure leaves the labels as they were.
    if (!result || !PyDict_Check(result.get())) {
        PyErr_Clear();
        return 0;
    }
    settings::ForgetLabelObjects();
    for (const LabelScreen& s : kScreens) {
        s.setDefault();
        PyObject* screen = PyDict_GetItemString(result.get(), s.name); // borrowed
        if (!screen || !PyDict_Check(screen))
            continue;
        for (std::size_t i = 0; i < s.count; ++i)
            TakePublished(screen, s.entries[i]);
    }
    PyErr_Clear();
    return 1;
}
