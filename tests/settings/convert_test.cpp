// Value conversions in their four forms, and the rejected-labels list.
#include "settings/common.h"
#include "tests/settings/settings_env.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace settings_test;

// Checks the conversion of Python values to C numbers, characters and strings, and of a Python
// list of rejected labels to an NGINFO record. Values are written as Python expressions,
// evaluated, and sent through four forms: the object itself, a list element, and a dictionary
// entry found by key object or by C text. Destinations are filled with a known pattern first, so a
// failed conversion that writes anything shows up. The label tests check the record's memory
// layout, its independence from Python objects, and that refused input leaves it as it was.
template <typename T> struct Case {
    const char* value; // Python expression
    int converted;
    T expected; // meaningful when converted
};

// The tests fill this by position, so the member order has to stay direct, list, dictionary by
// object, dictionary by C text. Forms two to four share the rules of the first and differ in how
// they find the value.
template <typename T> struct Forms {
    int (*parse)(PyObject*, T*);
    int (*list)(PyObject*, Py_ssize_t, T*);
    int (*dict)(PyObject*, PyObject*, T*);
    int (*dictC)(PyObject*, const char*, T*);
};

// Every case through every form: the direct value, element 0 of a list, entry "k" of a
// dictionary by key object and by C text. Not converted means the destination is untouched.
template <typename T>
void CheckKind(const Forms<T>& f, const std::vector<Case<T>>& cases, T sentinel)
{
    for (const Case<T>& c : cases) {
        SCOPED_TRACE(c.value);
        PyRef value = PyEval(c.value);
        PyRef list = PyEval(std::string("[") + c.value + "]");
        PyRef dict = PyEval(std::string("{'k': ") + c.value + "}");
        PyRef key = PyRef::Steal(PyUnicode_FromString("k"));
        ASSERT_TRUE(value && list && dict && key);
        // One expected value serves both outcomes: the converted number, or the sentinel when
        // nothing may be written. The sentinel therefore has to differ from whatever a wrong
        // conversion might store.
        const T want = c.converted ? c.expected : sentinel;
        T out = sentinel;
        EXPECT_EQ(f.parse(value.get(), &out), c.converted);
        EXPECT_EQ(out, want);
        out = sentinel;
        EXPECT_EQ(f.list(list.get(), 0, &out), c.converted);
        EXPECT_EQ(out, want);
        out = sentinel;
        EXPECT_EQ(f.dict(dict.get(), key.get(), &out), c.converted);
        EXPECT_EQ(out, want);
        out = sentinel;
        EXPECT_EQ(f.dictC(dict.get(), "k", &out), c.converted);
        EXPECT_EQ(out, want);

        // A missing element or entry, or the wrong container, is not converted.
        out = sentinel;
        EXPECT_EQ(f.list(list.get(), 1, &out), 0);
        // A negative index does not count from the end as it would in Python; it is simply a
        // missing element.
        EXPECT_EQ(f.list(list.get(), -1, &out), 0);
        EXPECT_EQ(f.list(dict.get(), 0, &out), 0);
        EXPECT_EQ(f.dictC(dict.get(), "absent", &out), 0);
        EXPECT_EQ(f.dict(list.get(), key.get(), &out), 0);
        EXPECT_EQ(out, sentinel);
        // A failed conversion has to clear the Python exception it caused, or the error would
        // surface in some later, unrelated interpreter call.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

class Conversions : public ConfigDirTest
{
};

TEST_F(Conversions, NumberKindsFollowTheInterpretersRangeRules)
{
    // "h" and "i" refuse out-of-range values; "B", "H" and "I" wrap.
    CheckKind<std::uint16_t>({ParseArgWord, ListParseArgWord, DictParseArgWord, DictParseArgWordC},
                             {{"65535", 1, 65535},
                              {"-6", 1, 65530},
                              {"65536", 1, 0},
                              {"True", 1, 1},
                              {"'12'", 0, 0},
                              {"1.5", 0, 0},
                              {"None", 0, 0}},
                             4242);
    // A signed 16-bit field ends at 32767, so 32768 is refused instead of turning into -32768.
    CheckKind<std::int16_t>(
        {ParseArgShort, ListParseArgShort, DictParseArgShort, DictParseArgShortC},
        {{"-32768", 1, -32768},
         {"32767", 1, 32767},
         {"32768", 0, 0},
         {"-32769", 0, 0},
         {"'-3'", 0, 0}},
        4242);
    // Wrapping keeps the low eight bits: 256 becomes 0 and -1 becomes 255. The sentinel is 42
    // because 4242 does not fit a byte.
    CheckKind<std::uint8_t>({ParseArgByte, ListParseArgByte, DictParseArgByte, DictParseArgByteC},
                            {{"255", 1, 255}, {"256", 1, 0}, {"-1", 1, 255}, {"b'a'", 0, 0}}, 42);
    CheckKind<std::int32_t>(
        {ParseArgInt, ListParseArgInt, DictParseArgInt, DictParseArgIntC},
        {{"-2**31", 1, INT32_MIN}, {"2**31 - 1", 1, INT32_MAX}, {"2**31", 0, 0}, {"'7'", 0, 0}},
        4242);
    // The unsigned kind takes -1 as 4294967295, where the signed kind above refuses 2**31.
    CheckKind<std::uint32_t>(
        {ParseArgUInt, ListParseArgUInt, DictParseArgUInt, DictParseArgUIntC},
        {{"2**32 - 1", 1, UINT32_MAX}, {"100000", 1, 100000}, {"-1", 1, UINT32_MAX}, {"[]", 0, 0}},
        4242);
    // A character comes from a bytes or bytearray object of length one; a one-letter text and a
    // number such as 120 are refused.
    CheckKind<char>({ParseArgChar, ListParseArgChar, DictParseArgChar, DictParseArgCharC},
                    {{"b'x'", 1, 'x'},
                     {"bytearray(b'y')", 1, 'y'},
                     {"'x'", 0, 0},
                     {"b'xy'", 0, 0},
                     {"120", 0, 0}},
                    '?');
}

TEST_F(Conversions, StringIsCutToTheBufferAndAlwaysTerminated)
{
    struct StringCase {
        const char* value;
        std::size_t len;
        int converted;
        const char* expected;
    };
    const StringCase cases[] = {
        {"'abcdefg'", 5, 1, "abcd"},
        {"'abcd'", 5, 1, "abcd"},
        {"''", 5, 1, ""},
        {"'abc'", 1, 1, ""},
        {"'a\\0b'", 5, 0, ""},
        {"b'abc'", 5, 0, ""},
        {"17", 5, 0, ""},
        {"'abc'", 0, 0, ""},
        // Text beyond ASCII arrives as UTF-8; text without a UTF-8 form is refused.
        {"'\\u00e9t\\u00e9'", 8, 1, "\xc3\xa9t\xc3\xa9"},
        {"'a\\ud800'", 5, 0, ""},
        {"type('Label', (str,), {})('ab')", 5, 1, "ab"},
        {"None", 5, 0, ""},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " into " + std::to_string(c.len));
        PyRef value = PyEval(c.value);
        PyRef list = PyEval(std::string("[") + c.value + "]");
        PyRef dict = PyEval(std::string("{'k': ") + c.value + "}");
        PyRef key = PyRef::Steal(PyUnicode_FromString("k"));
        for (int form = 0; form < 4; ++form) {
            char buf[8];
            std::memset(buf, '#', sizeof buf);
            int rc = 0;
            switch (form) {
            case 0:
                rc = ParseArgString(value.get(), buf, c.len);
                break;
            case 1:
                rc = ListParseArgString(list.get(), 0, buf, c.len);
                break;
            case 2:
                rc = DictParseArgString(dict.get(), key.get(), buf, c.len);
                break;
            case 3:
                rc = DictParseArgStringC(dict.get(), "k", buf, c.len);
                break;
            }
            EXPECT_EQ(rc, c.converted) << "form " << form;
            if (c.converted) {
                EXPECT_STREQ(buf, c.expected) << "form " << form;
            }
            // Nothing is written past the given length, and nothing at all on failure.
            const std::size_t untouchedFrom = c.converted ? c.len : 0;
            for (std::size_t i = untouchedFrom; i < sizeof buf; ++i)
                EXPECT_EQ(buf[i], '#') << "form " << form << " byte " << i;
        }
        EXPECT_FALSE(PyErr_Occurred());
    }
}

class NgConversion : public ConfigDirTest
{
};

TEST_F(NgConversion, TextsGoIntoOneBlockAndNonTextsBecomeNull)
{
    {
        PyRef list = PyEval("['a', 'bb', 'ccc']");
        NgGuard g;
        ASSERT_EQ(PythonNGListToNGInfo(list.get(), &g.ng), 1);
        ASSERT_EQ(g.ng.Length, 3u);
        // The texts lie back to back with their terminators: "a" takes 2 bytes and "bb" takes 3,
        // so the items start at offsets 0, 2 and 5, and the block is 9 bytes long.
        EXPECT_EQ(g.ng.Items[0], g.ng.Buffer);
        EXPECT_EQ(g.ng.Items[1], g.ng.Buffer + 2);
        EXPECT_EQ(g.ng.Items[2], g.ng.Buffer + 5);
        EXPECT_EQ(std::memcmp(g.ng.Buffer, "a\0bb\0ccc\0", 9), 0);
    }
    {
        PyRef list = PyEval("['sp_mute', 5, 'mic_gain', None]");
        NgGuard g;
        // Entries that are not texts keep their slot as null, so the indices still match the
        // Python list and callers have to expect null items.
        ASSERT_EQ(PythonNGListToNGInfo(list.get(), &g.ng), 1);
        ASSERT_EQ(g.ng.Length, 4u);
        EXPECT_STREQ(g.ng.Items[0], "sp_mute");
        EXPECT_EQ(g.ng.Items[1], nullptr);
        EXPECT_STREQ(g.ng.Items[2], "mic_gain");
        EXPECT_EQ(g.ng.Items[3], nullptr);
        // A null entry prints as an empty text, as does an index past the end.
        EXPECT_STREQ(NGInfoText(&g.ng, 1), "");
        EXPECT_STREQ(NGInfoText(&g.ng, 2), "mic_gain");
        EXPECT_STREQ(NGInfoText(&g.ng, 4), "");
        EXPECT_STREQ(NGInfoText(nullptr, 0), "");
        // The record no longer refers to the interpreter's objects.
        list.reset();
        // With the list released and collected, an item that pointed into a Python string would
        // now dangle; the text is readable because it was copied.
        PyExec("import gc; gc.collect()");
        EXPECT_STREQ(g.ng.Items[0], "sp_mute");
    }
    {
        PyRef list = PyEval("[]");
        NgGuard g;
        // An empty list is a success with nothing allocated, so a null Items does not signal
        // failure.
        ASSERT_EQ(PythonNGListToNGInfo(list.get(), &g.ng), 1);
        EXPECT_EQ(g.ng.Length, 0u);
        EXPECT_EQ(g.ng.Items, nullptr);
        EXPECT_EQ(g.ng.Buffer, nullptr);
    }
}

TEST_F(NgConversion, OnlyExactListsAreAcceptedAndTheRecordIsKeptOtherwise)
{
    // A subclass of list is refused too, since the check is for the exact type.
    PyExec("class L(list): pass");
    for (const char* notList : {"('a', 'b')", "L(['a'])", "'a'", "None", "{'a': 1}"}) {
        SCOPED_TRACE(notList);
        PyRef obj = PyEval(notList);
        // An invalid address on purpose: if the refused call freed or followed the old pointers
        // before checking the type, the test would crash.
        char* marker = reinterpret_cast<char*>(0x1);
        NGINFO ng{7, &marker, marker};
        EXPECT_EQ(PythonNGListToNGInfo(obj.get(), &ng), 0);
        EXPECT_EQ(ng.Length, 7u);
        EXPECT_EQ(ng.Items, &marker);
        EXPECT_EQ(ng.Buffer, marker);
    }
    PyRef list = PyEval("['a']");
    EXPECT_EQ(PythonNGListToNGInfo(list.get(), nullptr), 0);
    EXPECT_EQ(InitNGInfo(nullptr), nullptr);
    FreePythonNGInfo(nullptr);

    NGINFO ng;
    ASSERT_EQ(InitNGInfo(&ng), &ng);
    ASSERT_EQ(PythonNGListToNGInfo(list.get(), &ng), 1);
    // Freeing also resets the record to its empty state, so no stale pointers are left behind.
    FreePythonNGInfo(&ng);
    EXPECT_EQ(ng.Length, 0u);
    EXPECT_EQ(ng.Items, nullptr);
    EXPECT_EQ(ng.Buffer, nullptr);
}

} // namespace
