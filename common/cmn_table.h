// Handler and action tables as data: one lookup and the shape checks every table uses.
#pragma once

#include <array>
#include <cstddef>

namespace cmn
{

// The first row whose `key` member equals `value`, or null.
template <typename Row, std::size_t N, typename Key, typename Value>
constexpr const Row* FindRow(const std::array<Row, N>& table, Key Row::*key, Value value) noexcept
{
    for (const Row& row : table)
        if (row.*key == static_cast<Key>(value))
            return &row;
    return nullptr;
}

// No two rows share a key (for static_assert).
template <typename Row, std::size_t N, typename Key>
constexpr bool UniqueKeys(const std::array<Row, N>& table, Key Row::*key) noexcept
{
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (table[i].*key == table[j].*key)
                return false;
    return true;
}

// Every row has its `member` set (for static_assert on handler tables).
template <typename Row, std::size_t N, typename Member>
constexpr bool AllSet(const std::array<Row, N>& table, Member Row::*member) noexcept
{
    for (const Row& row : table)
        if (!(row.*member))
            return false;
    return true;
}

} // namespace cmn
