#pragma once

// One shard's part of an output: written by an engine, appended to the
// output by the collector in shard order, then removed. A part stays in
// memory while it is small and the parts held in memory stay within one
// budget for the process; a part that grows past partMemoryLimit() bytes, or
// finds the budget spent, moves into a temporary file and goes on there.
// So an output of many small shards (a reference of many small contigs)
// costs no file per shard, while large parts go to files as they always did.
// The bytes are the same either way.
//
// The environment variable PELORATH_PART_MEMORY (bytes, read once) sets the
// budget; 0 writes every part to a file.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"

class ShardPart {
public:
    // Makes the part's file (new, empty and registered for removal should
    // the run fail) and returns its path; throws when it cannot. Called at
    // most once, on the thread that writes when the part outgrows memory.
    using FileMaker = std::function<std::string()>;

    // label names the part in messages while it is in memory.
    ShardPart(std::string label, FileMaker makeFile);
    // Frees the memory; a file stays (the run's registry of created files
    // removes it when the run fails; remove() does after a merge).
    ~ShardPart();
    ShardPart(const ShardPart&) = delete;
    ShardPart& operator=(const ShardPart&) = delete;

    // The write handle of a part (at most one, owned by the caller; it keeps
    // the part alive). Writes go where the handle stands, seeks as in a file.
    static IOHandle* openWrite(const std::shared_ptr<ShardPart>& part);

    // True while the bytes are in memory (no file was made).
    bool inMemory() const { return path_.empty(); }
    // The file, or the label while in memory.
    const std::string& name() const { return path_.empty() ? label_ : path_; }
    // Bytes held in memory: what a waiting part weighs.
    int64_t memoryBytes() const { return static_cast<int64_t>(bytes_.size()); }
    // After the write handle is closed: a read handle over the whole part
    // (a view of the memory, which must outlive it), or null with errno set
    // when the file cannot be opened.
    IOHandle* openRead() const;
    // The same as a stdio stream, for readers of streams.
    FILE* openStream() const;
    // Removes the file, if any, and frees the memory.
    void remove();

    // The most a part keeps in memory, and the budget of all parts in
    // memory (PELORATH_PART_MEMORY, default 64 MiB).
    static int64_t partMemoryLimit();
    static int64_t memoryBudget();
    // Another budget (tests); below 0, the environment's again.
    static void setMemoryBudget(int64_t bytes);
    // Bytes all parts of the process hold in memory now.
    static int64_t heldBytes();

private:
    class Writer;
    friend class Writer;

    bool reserve(size_t more);
    void release();

    std::string label_;
    FileMaker makeFile_;
    std::string path_;
    std::vector<char> bytes_;
    int64_t reserved_ = 0; // of the process budget
};
