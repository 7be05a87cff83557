#pragma once

// Interfaces of the filters a read cache runs over what it loads: raw
// filters see each input's records before they become reads, read filters
// see each new read once. Both are owned by the cache they are installed on;
// each walker's cache holds its own clones.

#include <cstdint>
#include <string>
#include <utility>

struct bam1_t;
class FAHandle;
class Read;
class ReadFileHeader;
class ReadGroup;
class thread_coop;

class ReadFilter {
public:
    ReadFilter() = default;
    explicit ReadFilter(std::string label) : label(std::move(label)) {}
    virtual ~ReadFilter() = default;

    // The same read (maybe changed in place), a replacement (the caller
    // deletes the given read and gives the new one its input index), or null
    // to drop it (the caller deletes it).
    virtual Read* filter(Read* read) = 0;
    virtual bool parse(const char* /*params*/) { return true; }
    // False when the filter cannot run.
    virtual bool init(ReadFileHeader* /*header*/, FAHandle* /*reference*/, thread_coop* /*pool*/)
    {
        return true;
    }
    // Bytes the filter needs behind the record in the new read's buffer.
    virtual int32_t extraBytes(const ReadGroup* /*readGroup*/, const bam1_t* /*record*/) { return 0; }
    // An independent copy for another walker's cache, made against that
    // walker's reference.
    virtual ReadFilter* clone(FAHandle* reference) = 0;
    // Called once on an installed filter after the run, when its clones are
    // gone (reports of collected statistics). False, after printing why,
    // fails the run.
    virtual bool finish() { return true; }

    std::string label; // prefix of the filter's messages
};

class RawReadFilter {
public:
    RawReadFilter() = default;
    explicit RawReadFilter(std::string label) : label(std::move(label)) {}
    virtual ~RawReadFilter() = default;

    // The record (maybe changed in place), another record, or null to drop
    // it. The result must stay valid until the caller has copied it.
    virtual bam1_t* filter(bam1_t* record, int32_t inputIndex) = 0;
    virtual bool parse(const char* /*params*/) { return true; }
    virtual bool init(FAHandle* /*reference*/) { return true; }
    virtual RawReadFilter* clone(FAHandle* reference) = 0;

    std::string label; // the transform's name, prefix of its messages
};
