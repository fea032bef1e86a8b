// The vector's growth and moves, and the sorted map's search and insertion rules.
#include "settings/BinaryMap.h"
#include "settings/Vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

namespace
{

// Checks the untyped vector and the integer-keyed map built on it, by comparing their contents
// with expected lists and, for the map, with a std::map given the same operations. Elements are
// copied into the vector by address, while the map stores the value pointers themselves, so map
// checks compare addresses. Both are set up by an Init call before use and emptied by a Clear
// call, which leaves the storage pointer null.
std::vector<int> Contents(const VECTOR& v)
{
    std::vector<int> out;
    for (std::size_t i = 0; i < v.Length; ++i)
        out.push_back(*static_cast<int*>(GetVector(&v, i)));
    return out;
}

TEST(Vector, GrowsToTwiceTheCapacityButAtLeastFour)
{
    struct Growth {
        std::size_t initial;
        int inserts;
        std::size_t capacity;
    };
    // A full vector grows to the larger of four and twice its capacity. From 0, the first insert
    // gives 4 and the fifth gives 8; from 1, doubling would give only 2, so the result is 4; from
    // 3, it is 6.
    for (const Growth& g : {Growth{0, 1, 4}, Growth{0, 4, 4}, Growth{0, 5, 8}, Growth{0, 9, 16},
                            Growth{1, 2, 4}, Growth{3, 4, 6}, Growth{10, 11, 20}}) {
        SCOPED_TRACE(testing::Message() << g.initial << " then " << g.inserts << " inserts");
        VECTOR v;
        InitVector(&v, sizeof(int), g.initial);
        EXPECT_EQ(v.Capacity, g.initial);
        EXPECT_EQ(v.Values == nullptr, g.initial == 0);
        for (int i = 0; i < g.inserts; ++i)
            ASSERT_EQ(AddVector(&v, &i), 0);
        EXPECT_EQ(v.Capacity, g.capacity);
        std::vector<int> want(static_cast<std::size_t>(g.inserts));
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(Contents(v), want);
        ClearVector(&v);
    }
}

TEST(Vector, InsertAndRemoveMoveTheLaterElements)
{
    VECTOR v;
    InitVector(&v, sizeof(int), 0);
    for (int x : {10, 30, 50, 60})
        ASSERT_EQ(AddVector(&v, &x), 0);
    const int twenty = 20, forty = 40, zero = 0;
    // Four elements fill the capacity of 4, so this insert has to reallocate and shift 30, 50 and
    // 60 in the same call.
    ASSERT_EQ(InsertVector(&v, 1, &twenty), 0); // grows while inserting in the middle
    EXPECT_EQ(v.Capacity, 8u);
    ASSERT_EQ(InsertVector(&v, 3, &forty), 0); // in place
    ASSERT_EQ(InsertVector(&v, 0, &zero), 0);
    EXPECT_EQ(Contents(v), (std::vector<int>{0, 10, 20, 30, 40, 50, 60}));
    // The length is 7 here, so index 8 would leave a gap and is refused.
    EXPECT_EQ(InsertVector(&v, 8, &zero), -1);
    EXPECT_EQ(GetVector(&v, 7), nullptr);
    EXPECT_NE(GetVector(&v, 6), nullptr);

    // Each removal shifts the later indices: 0 drops the value 0, then 2 drops 30, then 4 drops
    // 60. Four elements remain, so a second removal at 4 is out of range.
    ASSERT_EQ(RemoveVector(&v, 0), 0);
    ASSERT_EQ(RemoveVector(&v, 2), 0);
    ASSERT_EQ(RemoveVector(&v, 4), 0);
    EXPECT_EQ(RemoveVector(&v, 4), -1);
    EXPECT_EQ(Contents(v), (std::vector<int>{10, 20, 40, 50}));
    EXPECT_EQ(v.Capacity, 8u); // removal keeps the storage

    ClearVector(&v);
    EXPECT_EQ(v.Length, 0u);
    EXPECT_EQ(v.Capacity, 0u);
    EXPECT_EQ(v.Values, nullptr);
    EXPECT_EQ(v.Unit, sizeof(int));
    EXPECT_EQ(GetVector(&v, 0), nullptr);
}

// RefReadonlyMap gives the start of the contiguous entries, or null for an empty map; the loop
// then runs zero times and the null is not read.
std::vector<int> Keys(const BINARY_MAP& m)
{
    std::vector<int> out;
    const KEYVALUE* kv = RefReadonlyMap(&m);
    for (std::size_t i = 0; i < m.v.Length; ++i)
        out.push_back(kv[i].Key);
    return out;
}

TEST(BinaryMap, KeepsKeysSortedAndUnique)
{
    int a = 1, b = 2, c = 3;
    BINARY_MAP m;
    InitMap(&m, 0);
    EXPECT_EQ(RefMap(&m), nullptr);
    EXPECT_EQ(m.v.Unit, sizeof(KEYVALUE));
    EXPECT_EQ(AddMap(&m, 5, &a), 0);
    EXPECT_EQ(AddMap(&m, 1, &b), 0);
    EXPECT_EQ(AddMap(&m, 3, &c), 0);
    EXPECT_EQ(Keys(m), (std::vector<int>{1, 3, 5}));
    // Adding an existing key fails and keeps the old value, so key 3 still yields &c; SetMap below
    // is the call that replaces.
    EXPECT_EQ(AddMap(&m, 3, &a), -1);
    EXPECT_EQ(Keys(m), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(FindMapValue(&m, 3), &c);

    struct Search {
        int key;
        std::size_t index;
        std::size_t position;
    };
    // The position is written only when the key is absent, and is where it would be inserted: 4
    // belongs between 3 and 5, at index 2. A hit leaves the 99 in place.
    for (const Search& s :
         {Search{1, 0, 99}, Search{5, 2, 99}, Search{4, MAP_NOT_FOUND, 2},
          Search{0, MAP_NOT_FOUND, 0}, Search{6, MAP_NOT_FOUND, 3}, Search{2, MAP_NOT_FOUND, 1}}) {
        SCOPED_TRACE(s.key);
        std::size_t pos = 99;
        EXPECT_EQ(FindMap(&m, s.key, &pos), s.index);
        EXPECT_EQ(pos, s.position);
    }
    EXPECT_EQ(FindMap(&m, 4, nullptr), SIZE_MAX);

    // The old value comes back on replacement, null when the key is new.
    EXPECT_EQ(SetMap(&m, 3, &b), &c);
    EXPECT_EQ(FindMapValue(&m, 3), &b);
    EXPECT_EQ(SetMap(&m, 4, &c), nullptr);
    EXPECT_EQ(Keys(m), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(RemoveMap(&m, 1), &b);
    EXPECT_EQ(RemoveMap(&m, 1), nullptr);
    EXPECT_EQ(FindMapValue(&m, 1), nullptr);
    EXPECT_EQ(Keys(m), (std::vector<int>{3, 4, 5}));
    ClearMap(&m);
    EXPECT_EQ(m.v.Length, 0u);
    EXPECT_EQ(m.v.Values, nullptr);
    EXPECT_EQ(RefReadonlyMap(&m), nullptr);
}

TEST(BinaryMap, AgreesWithAnOrderedMapOverManyOperations)
{
    std::mt19937 rng(12345);
    // With 401 possible keys and 5000 operations, keys repeat often, so both the present and the
    // absent branches are exercised.
    std::uniform_int_distribution<int> key(-200, 200);
    std::uniform_int_distribution<int> op(0, 2);
    std::map<int, void*> ref;
    BINARY_MAP m;
    InitMap(&m, 0);
    for (int i = 0; i < 5000; ++i) {
        const int k = key(rng);
        // Made-up addresses, to be compared but not dereferenced. Starting at 1 keeps them
        // non-null, so a null result can only mean an absent key.
        void* value = reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1));
        switch (op(rng)) {
        case 0: {
            auto it = ref.find(k);
            void* old = it == ref.end() ? nullptr : it->second;
            ASSERT_EQ(SetMap(&m, k, value), old);
            ref[k] = value;
            break;
        }
        case 1:
            ASSERT_EQ(AddMap(&m, k, value), ref.count(k) ? -1 : 0);
            // emplace leaves an existing entry alone, which matches AddMap's refusal of
            // duplicates.
            ref.emplace(k, value);
            break;
        default: {
            auto it = ref.find(k);
            ASSERT_EQ(RemoveMap(&m, k), it == ref.end() ? nullptr : it->second);
            if (it != ref.end())
                ref.erase(it);
        }
        }
    }
    ASSERT_EQ(m.v.Length, ref.size());
    std::size_t i = 0;
    // std::map iterates in ascending key order, so the i-th key here must sit at index i of the
    // sorted array.
    for (const auto& [k, v] : ref) {
        EXPECT_EQ(FindMap(&m, k, nullptr), i);
        EXPECT_EQ(FindMapValue(&m, k), v);
        ++i;
    }
    ClearMap(&m);
}

TEST(BinaryMap, NullMapIsIgnored)
{
    int x = 0;
    std::size_t pos = 7;
    InitMap(nullptr, 4);
    EXPECT_EQ(FindMap(nullptr, 1, &pos), MAP_NOT_FOUND);
    // Without a map there is no insertion position, so the caller's variable keeps its value.
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(AddMap(nullptr, 1, &x), -1);
    EXPECT_EQ(SetMap(nullptr, 1, &x), nullptr);
    EXPECT_EQ(RemoveMap(nullptr, 1), nullptr);
    EXPECT_EQ(FindMapValue(nullptr, 1), nullptr);
    EXPECT_EQ(RefMap(nullptr), nullptr);
    EXPECT_EQ(RefReadonlyMap(nullptr), nullptr);
    ClearMap(nullptr);
}

} // namespace
