#pragma once

// Sets of read names: in memory (StringHashSet) or in a single-file LMDB
// database (StringMdbSet), which duplicate marking writes and the read-name
// filter reads back. A set is filled by one thread before it is shared;
// afterwards only contains() runs, from any number of threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/CStrMap.h"

typedef struct MDB_env MDB_env;

class StringSetBase {
public:
    virtual ~StringSetBase() = default;
    virtual bool contains(const char* name) = 0;
    virtual uint64_t size() = 0;
    // Adds the name; true also when it was there already.
    virtual bool insert(const char* name) = 0;
    // Inserts every name of a text file (one per line, '#' lines skipped,
    // white space trimmed). False when the file cannot be opened; a read
    // error throws RuntimeError naming the file and line.
    virtual bool load(const char* path);
};

class StringHashSet : public StringSetBase {
public:
    StringHashSet() = default;
    StringHashSet(const StringHashSet&) = delete;
    StringHashSet& operator=(const StringHashSet&) = delete;
    ~StringHashSet() override = default;

    bool contains(const char* name) override;
    uint64_t size() override { return count; }
    bool insert(const char* name) override;

    static constexpr int32_t block_size = 1 << 20;

private:
    // Open addressing with linear probing: a lookup reads one slot line and,
    // only on an equal hash, the name; chained nodes cost a cache miss each.
    struct Slot {
        uint64_t hash = 0;
        const char* name = nullptr; // null: empty
    };
    const Slot* find(const char* name, uint64_t hash) const;
    // The multiply-by-131 hash keeps similar names in similar low bits; the
    // top bits of a Fibonacci product spread them.
    size_t home(uint64_t hash) const { return size_t((hash * 0x9E3779B97F4A7C15ull) >> shift); }
    void grow();

    int32_t used = 0;
    char* block = nullptr;
    // Names live here and never move; a name longer than a block gets a
    // block of its own.
    std::deque<std::unique_ptr<char[]>> blocks;
    std::vector<Slot> slots = std::vector<Slot>(16); // power-of-two size, at most half full
    int shift = 64 - 4;                              // 64 - log2(slots.size())
    uint64_t count = 0;
};

class StringMdbSet : public StringSetBase {
public:
    // rw_mode "r": read only; "w": read and write, the file created when
    // missing. Throws RuntimeError "mdb failed" when LMDB refuses.
    StringMdbSet(const char* filename, const char* rw_mode, size_t mapsize);
    StringMdbSet(const StringMdbSet&) = delete;
    StringMdbSet& operator=(const StringMdbSet&) = delete;
    ~StringMdbSet() override;

    bool contains(const char* name) override;
    uint64_t size() override;
    bool insert(const char* name) override;

    size_t mapSize() const { return mapsize; }

private:
    void open();
    void close();

    MDB_env* env = nullptr;
    unsigned int dbi = 0;
    std::string filename;
    std::string rw_mode;
    size_t mapsize;
};
