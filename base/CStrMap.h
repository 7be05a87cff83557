#pragma once

// Hash maps keyed by C-string content, for tables whose keys are program
// constants or otherwise outlive the map (the map holds pointers only).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

// h = h * 131 + c over the bytes taken as signed 8-bit values.
struct CStrHash {
    size_t operator()(const char* s) const noexcept
    {
        uint64_t h = 0;
        for (; *s; ++s) h = h * 131 + uint64_t(int64_t(static_cast<signed char>(*s)));
        return size_t(h);
    }
};

struct CStrEqual {
    bool operator()(const char* a, const char* b) const noexcept { return std::strcmp(a, b) == 0; }
};

// Maps keyed by C-string content; they hold pointers only (program constants).
template <class V>
using CStrMap = std::unordered_map<const char*, V, CStrHash, CStrEqual>;

// The entry of key in map, or null.
template <class Map>
auto* cstrSetFind(Map& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}
