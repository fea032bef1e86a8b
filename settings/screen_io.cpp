#include "settings/screen_io.h"

#include "settings/BinaryMap.h"
#include "settings/labelname.h"

#include <cstdio>
#include <unordered_map>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace settings
{

namespace
{

// Gives a borrowed reference without a bounds check: seq must be a tuple or list that stays alive,
// and i must lie inside it.
PyObject* SeqItem(PyObject* seq, Py_ssize_t i) noexcept
{
    return PyTuple_Check(seq) ? PyTuple_GET_ITEM(seq, i) : PyList_GET_ITEM(seq, i);
}

// Stores a new reference in a fresh tuple or list slot (the slot takes it over).
void SeqSet(PyObject* seq, Py_ssize_t i, PyRef item) noexcept
{
    // Neither macro releases what the slot held before, so filling a slot twice would leak the
    // first object.
    if (PyTuple_Check(seq))
        PyTuple_SET_ITEM(seq, i, item.release());
    else
        PyList_SET_ITEM(seq, i, item.release());
}

PyRef ValueObject(const Field& f, const unsigned char* rec) noexcept
{
    // The bytes are copied into a local of the field's width, so the record's alignment does not
    // matter.
    const unsigned char* p = rec + f.offset;
    PyObject* o = nullptr;
    switch (f.kind) {
    case FieldKind::Word: {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        o = PyLong_FromUnsignedLong(v);
        break;
    }
    // Both kinds go out as signed numbers: the bytes FF FF become -1. They differ only on the way
    // in, in FillRecord.
    case FieldKind::Short:
    case FieldKind::WrappedShort: {
        std::int16_t v;
        std::memcpy(&v, p, sizeof v);
        o = PyLong_FromLong(v);
        break;
    }
    case FieldKind::UInt: {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        o = PyLong_FromUnsignedLong(v);
        break;
    }
    case FieldKind::Text:
        return TextObject(reinterpret_cast<const char*>(p), f.size);
    }
    if (!o)
        PyErr_Clear();
    return PyRef::Steal(o);
}

// Converts into a local first, so a failed conversion leaves the record's bytes as they were.
template <typename T, typename Conv>
void Convert(PyObject* dict, PyObject* key, unsigned char* at, Conv conv) noexcept
{
    T v{};
    if (conv(dict, key, &v))
        std::memcpy(at, &v, sizeof v);
}

} // namespace

PyRef TextObject(const char* text, std::size_t max) noexcept
{
    // strnlen stops at max, so a full buffer without a NUL is not read past its end. A multi-byte
    // character cut there is replaced instead of failing the decode.
    PyRef o = PyRef::Steal(
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strnlen(text, max)), "replace"));
    if (!o)
        PyErr_Clear();
    return o;
}

// Made anew on each call, so flat screens see a changed label buffer without any cache to drop.
PyRef LabelObject(const char* text) noexcept
{
    return TextObject(text, LBL_SIZE);
}

namespace
{

// A full read names about 4,000 numbered labels; making each text anew on every read cost
// more than the settings module's own work. Keyed by the label buffer, which does not move.
struct LabelKey {
    // Compared by address, not by text: a buffer whose text changes would keep serving its old
    // labels until ForgetLabelObjects runs.
    const char* base;
    // b is -1 for labels with one number, which keeps "X1" and "X1_0" apart under the same base.
    int a, b;
    bool operator==(const LabelKey&) const = default;
};
struct LabelKeyHash {
    std::size_t operator()(const LabelKey& k) const noexcept
    {
        // Negative numbers wrap to large unsigned ones, which is well defined. A collision costs
        // only time, since operator== decides.
        return std::hash<const void*>()(k.base) ^ (static_cast<std::size_t>(k.a) * 1000003u) ^
               (static_cast<std::size_t>(k.b) * 7919u);
    }
};
// The map is never destroyed, so ForgetLabelObjects can use it however late the interpreter is
// torn down. Each stored pointer owns one reference.
std::unordered_map<LabelKey, PyObject*, LabelKeyHash>& LabelObjects()
{
    static auto* objects = new std::unordered_map<LabelKey, PyObject*, LabelKeyHash>();
    return *objects;
}

PyRef CachedLabel(const LabelKey& key, const char* fmt) noexcept
{
    auto& objects = LabelObjects();
    if (auto it = objects.find(key); it != objects.end())
        return PyRef::Borrow(it->second);
    char text[64];
    const int n = key.b < 0 ? std::snprintf(text, sizeof text, fmt, key.base, key.a)
                            : std::snprintf(text, sizeof text, fmt, key.base, key.a, key.b);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text)
        return {};
    PyRef o = TextObject(text, sizeof text);
    if (!o)
        return {};
    // Interned, as the settings modules' labels are: a dictionary lookup then meets the same
    // object and compares no text.
    PyObject* raw = o.release();
    PyUnicode_InternInPlace(&raw);
    o = PyRef::Steal(raw);
    try {
        objects.emplace(key, PyRef::Borrow(o.get()).release());
    } catch (...) {
        // Not kept: the label still serves this read.
    }
    return o;
}

// The label lists of whole reads as first made, by maker and map keys: a read copies its
// list in one go instead of looking thousands of labels up one at a time again.
struct KeptList {
    const void* tag;
    std::vector<int> keys;
    PyObject* list;
};
constexpr std::size_t kKeptListsMax = 16;

std::vector<KeptList>& KeptLists()
{
    static auto* lists = new std::vector<KeptList>();
    return *lists;
}

bool SameKeys(const KeptList& kept, const void* tag, const BINARY_MAP* map) noexcept
{
    if (kept.tag != tag || kept.keys.size() != map->v.Length)
        return false;
    const KEYVALUE* kv = RefReadonlyMap(map);
    for (std::size_t i = 0; i < kept.keys.size(); ++i)
        if (kept.keys[i] != kv[i].Key)
            return false;
    return true;
}

PyRef CopyList(PyObject* list) noexcept
{
    PyRef copy = PyRef::Steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
    if (!copy)
        PyErr_Clear();
    return copy;
}

} // namespace

void ForgetLabelObjects() noexcept
{
    auto& objects = LabelObjects();
    auto& lists = KeptLists();
    if (Py_IsInitialized()) {
        for (auto& [key, o] : objects)
            Py_DECREF(o);
        for (KeptList& kept : lists)
            Py_DECREF(kept.list);
    }
    objects.clear();
    lists.clear();
}

PyRef KeptLabelList(const void* tag, const BINARY_MAP* map,
                    PyRef (*make)(const BINARY_MAP*, const void*), const void* arg) noexcept
{
    if (!map || !make)
        return {};
    for (const KeptList& kept : KeptLists())
        if (SameKeys(kept, tag, map))
            return CopyList(kept.list);
    PyRef list = make(map, arg);
    if (!list || KeptLists().size() >= kKeptListsMax)
        return list;
    PyRef kept = CopyList(list.get());
    if (!kept)
        return list;
    try {
        std::vector<int> keys(map->v.Length);
        const KEYVALUE* kv = RefReadonlyMap(map);
        for (std::size_t i = 0; i < keys.size(); ++i)
            keys[i] = kv[i].Key;
        KeptLists().push_back({tag, std::move(keys), kept.get()});
        (void)kept.release();
    } catch (...) {
        // Not kept: the list still serves this read.
    }
    return list;
}

PyRef NumberedLabel(const char* base, int number) noexcept
{
    // The -1 makes CachedLabel pass a single number, as this format expects; change both together.
    return CachedLabel({base, number, -1}, "%s%d");
}

PyRef SelectionLabelObject(const char* base, int set, int selection) noexcept
{
    return CachedLabel({base, set, selection}, "%s%d_%d");
}

bool PutLabels(PyObject* seq, Py_ssize_t at, std::span<const Field> fields, int number) noexcept
{
    for (const Field& f : fields) {
        // Zero is a real number here: base "X" gives "X0", while -1 gives plain "X".
        PyRef label = number < 0 ? LabelObject(f.label) : NumberedLabel(f.label, number);
        if (!label)
            return false;
        SeqSet(seq, at++, std::move(label));
    }
    return true;
}

PyRef MakeLabelTuple(std::span<const Field> fields) noexcept
{
    PyRef t = PyRef::Steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    // A partly filled tuple can simply be dropped, as releasing it copes with empty slots.
    if (!t || !PutLabels(t.get(), 0, fields, -1)) {
        PyErr_Clear();
        return {};
    }
    return t;
}

namespace
{

PyRef BuildNumberedLabelList(const BINARY_MAP* map, const void* arg) noexcept
{
    const auto fields = *static_cast<const std::span<const Field>*>(arg);
    const std::size_t keys = map->v.Length;
    const KEYVALUE* kv = RefReadonlyMap(map);
    PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(keys * fields.size())));
    if (!list) {
        PyErr_Clear();
        return {};
    }
    for (std::size_t k = 0; k < keys; ++k)
        if (!PutLabels(list.get(), static_cast<Py_ssize_t>(k * fields.size()), fields, kv[k].Key))
            return {};
    return list;
}

} // namespace

PyRef MakeNumberedLabelList(const BINARY_MAP* map, std::span<const Field> fields) noexcept
{
    return KeptLabelList(fields.data(), map, BuildNumberedLabelList, &fields);
}

PyRef CallModule(const char* module, const char* function, std::span<PyObject* const> args) noexcept
{
    PyRef mod = PyRef::Steal(PyImport_ImportModule(module));
    // Each step runs only if the one before it worked, so the single PyErr_Clear below covers
    // import, lookup and call.
    PyRef fn = mod ? PyRef::Steal(PyObject_GetAttrString(mod.get(), function)) : PyRef();
    PyRef result =
        fn ? PyRef::Steal(PyObject_Vectorcall(fn.get(), args.data(), args.size(), nullptr))
           : PyRef();
    if (!result)
        PyErr_Clear();
    return result;
}

PyRef CallForDict(const char* module, const char* function,
                  std::span<PyObject* const> args) noexcept
{
    PyRef result = CallModule(module, function, args);
    // Any other result, None included, counts as a failure, so FillRecord only ever gets a
    // dictionary from the read functions.
    if (result && !PyDict_Check(result.get()))
        result.reset();
    return result;
}

void FillRecord(PyObject* dict, PyObject* seq, Py_ssize_t at, std::span<const Field> fields,
                void* rec) noexcept
{
    auto* bytes = static_cast<unsigned char*>(rec);
    for (const Field& f : fields) {
        // The index advances even when a conversion fails, which keeps labels and fields in step.
        PyObject* key = SeqItem(seq, at++);
        unsigned char* p = bytes + f.offset;
        switch (f.kind) {
        case FieldKind::Word:
        // The 16 bits of 65535 are those of -1, so a wrapped value is read back as negative by
        // ValueObject.
        case FieldKind::WrappedShort:
            Convert<std::uint16_t>(dict, key, p, DictParseArgWord);
            break;
        case FieldKind::Short:
            Convert<std::int16_t>(dict, key, p, DictParseArgShort);
            break;
        case FieldKind::UInt:
            Convert<std::uint32_t>(dict, key, p, DictParseArgUInt);
            break;
        case FieldKind::Text:
            (void)DictParseArgString(dict, key, reinterpret_cast<char*>(p), f.size);
            break;
        }
    }
}

bool AddRecordValues(PyObject* dict, PyObject* seq, Py_ssize_t at, std::span<const Field> fields,
                     const void* rec) noexcept
{
    const auto* bytes = static_cast<const unsigned char*>(rec);
    for (const Field& f : fields) {
        PyRef value = ValueObject(f, bytes);
        // The dictionary takes references of its own, so value is released here as usual and the
        // key stays with seq.
        if (!value || PyDict_SetItem(dict, SeqItem(seq, at++), value.get()) != 0) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

int ReadScreenInto(const Screen& screen, void* rec, NGINFO* ng) noexcept
{
    PyRef labels = MakeLabelTuple(screen.fields);
    PyRef ngList = PyRef::Steal(PyList_New(0));
    if (!labels || !ngList) {
        PyErr_Clear();
        return 0;
    }
    PyObject* const args[] = {labels.get(), ngList.get()};
    PyRef dict = CallForDict(screen.module, screen.readFn, args);
    if (!dict)
        return 0;
    // Missing entries do not fail the read: the result is 1 once the module has returned a
    // dictionary.
    FillRecord(dict.get(), labels.get(), 0, screen.fields, rec);
    if (ng)
        (void)PythonNGListToNGInfo(ngList.get(), ng);
    return 1;
}

int WriteScreen(const Screen& screen, const void* rec, NGINFO* ng) noexcept
{
    if (!rec)
        return 0;
    PyRef labels = MakeLabelTuple(screen.fields);
    PyRef values = PyRef::Steal(PyDict_New());
    PyRef ngList = PyRef::Steal(PyList_New(0));
    if (!labels || !values || !ngList) {
        PyErr_Clear();
        return 0;
    }
    // All values are gathered before the call, so a failure here sends nothing to the module.
    if (!AddRecordValues(values.get(), labels.get(), 0, screen.fields, rec))
        return 0;
    PyObject* const args[] = {values.get(), labels.get(), ngList.get()};
    // The returned dictionary's contents are not used; getting one is the sign of success. On
    // failure ng is left untouched.
    if (!CallForDict(screen.module, screen.writeFn, args))
        return 0;
    if (ng)
        (void)PythonNGListToNGInfo(ngList.get(), ng);
    return 1;
}

} // namespace settings

namespace settings
{

PyRef MakeNumberedLabelTuple(std::span<const Field> fields, int number) noexcept
{
    PyRef t = PyRef::Steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!t || !PutLabels(t.get(), 0, fields, number)) {
        PyErr_Clear();
        return {};
    }
    return t;
}

int ReadNumberedScreen(const Screen& screen, BINARY_MAP* map, std::size_t recSize,
                       NGINFO* ng) noexcept
{
    if (!map)
        return 0;
    PyRef labels = MakeNumberedLabelList(map, screen.fields);
    PyRef ngList = PyRef::Steal(PyList_New(0));
    if (!labels || !ngList) {
        PyErr_Clear();
        return 0;
    }
    // One call covers all keys, so the map's key order must not change until the loop below has
    // matched records to labels.
    PyObject* const args[] = {labels.get(), ngList.get()};
    PyRef dict = CallForDict(screen.module, screen.readFn, args);
    if (!dict)
        return 0;
    KEYVALUE* kv = RefMap(map);
    for (std::size_t k = 0; k < map->v.Length; ++k) {
        // Zeroed memory means that a field with no usable entry ends up 0 or empty, not at its
        // former value.
        void* rec = std::calloc(1, recSize);
        if (!rec)
            return 0;
        FillRecord(dict.get(), labels.get(), static_cast<Py_ssize_t>(k * screen.fields.size()),
                   screen.fields, rec);
        // The map owns its records and they must come from the malloc family. Pointers to the old
        // record are invalid after this.
        std::free(std::exchange(kv[k].Value, rec));
    }
    if (ng)
        (void)PythonNGListToNGInfo(ngList.get(), ng);
    return 1;
}

int WriteNumberedScreen(const Screen& screen, const BINARY_MAP* map, NGINFO* ng) noexcept
{
    if (!map)
        return 0;
    PyRef labels = MakeNumberedLabelList(map, screen.fields);
    PyRef values = PyRef::Steal(PyDict_New());
    PyRef ngList = PyRef::Steal(PyList_New(0));
    if (!labels || !values || !ngList) {
        PyErr_Clear();
        return 0;
    }
    const KEYVALUE* kv = RefReadonlyMap(map);
    // Labels of keys with a null value stay in the list, so the index formula holds for the keys
    // after them; only their values are absent from the dictionary.
    for (std::size_t k = 0; k < map->v.Length; ++k)
        if (kv[k].Value && !AddRecordValues(values.get(), labels.get(),
                                            static_cast<Py_ssize_t>(k * screen.fields.size()),
                                            screen.fields, kv[k].Value))
            return 0;
    PyObject* const args[] = {values.get(), labels.get(), ngList.get()};
    if (!CallForDict(screen.module, screen.writeFn, args))
        return 0;
    if (ng)
        (void)PythonNGListToNGInfo(ngList.get(), ng);
    return 1;
}

} // namespace settings
