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
// The environment variable PELORATH_PART_MEMORY (bytes, K/M/G allowed, read
// once) sets the budget; 0 writes every part to a file.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "readdata/io/IOHandle.h"

class ShardPart {
public:
    // Makes the part's file (new, empty and registered for removal should
    // the run fail) and returns its path; throws when it cannot. Called at
    // most once, on the thread that writes when the part outgrows memory.
    using FileMaker = std::function<std::string()>;

    // label names the part (the output and the shard, never a file, as none
    // exists while the part is in memory).
    ShardPart(std::string label, FileMaker makeFile);
    // Frees the memory; a file stays (the run's registry of created files
    // removes it when the run fails; remove() does after a merge).
    ~ShardPart();
    ShardPart(const ShardPart&) = delete;
    ShardPart& operator=(const ShardPart&) = delete;

    // The write handle of a part (at most one, owned by the caller; it keeps
    // the part alive). Writes go where the handle stands, seeks as in a file.
    // Once a write, spill, flush or close has failed, every later write fails
    // too and the part cannot be read: a part with a hole is never merged.
    static IOHandle* openWrite(const std::shared_ptr<ShardPart>& part);
    // The same as a buffered stdio stream, for writers that print; a failed
    // write shows in ferror and fclose as in a file's stream. Null with errno
    // set when no stream can be made.
    static FILE* openWriteStream(const std::shared_ptr<ShardPart>& part);

    // True while the bytes are in memory (no file was made).
    bool inMemory() const { return path_.empty(); }
    // True once writing the part failed.
    bool failed() const { return !failure_.empty(); }
    // The file, or for messages the label and "in memory".
    std::string name() const { return path_.empty() ? label_ + " in memory" : path_; }
    // Memory the part holds (its buffer's capacity): what a waiting part
    // weighs.
    int64_t memoryBytes() const { return static_cast<int64_t>(capacity_); }
    // After the write handle is closed: a read handle over the whole part
    // (a view of the memory, which must outlive it), or null with errno set
    // when the file cannot be opened. Throws RuntimeError naming the part
    // when writing it failed.
    IOHandle* openRead() const;
    // Reads the whole closed part through read, then removes it. False, with
    // errno set, when the part's file cannot be opened (nothing is read or
    // removed); throws as openRead does.
    [[nodiscard]] bool consume(const std::function<void(IOHandle& in)>& read);
    // consume, handing every byte in order to write. A failed read throws
    // RuntimeError, naming who reads and the part.
    [[nodiscard]] bool appendTo(const std::function<void(const char* data, size_t n)>& write, const std::string& who);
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
    // The budget a PELORATH_PART_MEMORY value sets (null: unset). A value
    // that is not a byte count keeps the default, with a warning.
    static int64_t budgetFromSetting(const char* text);

private:
    class Writer;
    friend class Writer;

    // Grows the buffer to hold more bytes, charging the budget for the new
    // capacity; false when the part or the budget has no room.
    bool grow(size_t more);
    void freeMemory();
    void fail(const std::string& why);

    std::string label_;
    FileMaker makeFile_;
    std::string path_;
    std::string failure_;
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0; // charged to the process budget
};
