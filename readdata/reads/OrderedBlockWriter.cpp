/*
 * Copies records from reader to writer in blocks while keeping the input order. With fewer than
 * two pool threads, run reads, filters and writes one block after another on the calling thread.
 * Otherwise reading and filtering are pool tasks, and the calling thread writes. Blocks get rising
 * sequence numbers; a finished block waits in a heap until its number is next, and the reader
 * pauses when it is a window ahead of the writer. Written blocks go to a free list and are filled
 * again. stateMutex covers the heap, the counters and the done flag shared by the stages;
 * freeMutex covers the free list.
 */
#include "readdata/reads/OrderedBlockWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/bam/ReadWriter.h"
#include "readdata/reads/readstream.h"

namespace {

// _Exit runs no destructors or exit handlers, so nothing is torn down while other stages still use
// the queues.
[[noreturn]] void fatal(const Exception& e)
{
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(-1);
}

// The standard heap functions keep the largest element in front, so the reversed comparison puts
// the lowest sequence there.
bool laterSequence(const BlockStream::Data* a, const BlockStream::Data* b) { return a->sequence > b->sequence; }

} // namespace

BlockStream::Data::Data() : sources(kMaxRecords)
{
    // Zeroed slots start with a null data pointer and zero capacity, so a slot that never got a
    // buffer can be passed to free.
    records = static_cast<bam1_t*>(std::calloc(kMaxRecords, sizeof(bam1_t)));
    if (!records) throw RuntimeError(format_message("Out of memory for a block of records\n"));
}

BlockStream::Data::~Data() { clear(); }

void BlockStream::Data::clear()
{
    if (records) {
        // Goes up to highWater, not count: a reused block may hold fewer records now than before,
        // but the later slots still own their buffers.
        for (int i = 0; i < highWater; ++i) std::free(records[i].data);
        std::free(records);
        records = nullptr;
    }
    count = highWater = 0;
    bytes = 0;
}

BlockStream::BlockStream(const ReadFileHeader* h, ReadStream* in, ReadWriter* w, std::vector<ReadFilter*> rf,
                         std::vector<RawReadFilter*> raw, int64_t bb, int win, thread_coop* p)
    : header(h), input(in), writer(w), readFilters(std::move(rf)), rawFilters(std::move(raw)), blockBytes(bb),
      window(std::max(win, 1)), pool(p)
{
}

BlockStream::~BlockStream()
{
    dropFreeBlocks();
    for (Data* d : ready) delete d;
    delete workQueue;
}

void BlockStream::dropFreeBlocks()
{
    std::lock_guard lock(freeMutex);
    for (Data* d : freeBlocks) delete d;
    freeBlocks.clear();
}

BlockStream::Data* BlockStream::readBlock()
{
    Data* d = nullptr;
    {
        std::lock_guard lock(freeMutex);
        if (!freeBlocks.empty()) {
            d = freeBlocks.front();
            freeBlocks.pop_front();
        }
    }
    // The owner frees the block when reading throws or no record is left; release hands it to the
    // caller.
    std::unique_ptr<Data> owner(d ? d : new Data);
    d = owner.get();
    d->count = 0;
    d->bytes = 0;
    int n = 0;
    while (n < kMaxRecords) {
        bam1_t* rec = &d->records[n];
        if (input->readWithSource(&rec, &d->sources[static_cast<size_t>(n)]) <= 0) break;
        ++n;
        d->highWater = std::max(d->highWater, n);
        // Counts the buffer's capacity, not the bytes in use, so the limit bounds memory. It is
        // tested after the record is stored, so a block holds at least one record and may pass the
        // limit by its last one.
        d->bytes += rec->m_data + 56;
        if (d->bytes >= blockBytes) break;
    }
    if (n == 0) return nullptr; // owner frees the block
    d->count = n;
    total += static_cast<uint64_t>(n);
    return owner.release();
}

void BlockStream::filterBlock(Data* d)
{
    if (readFilters.empty() && rawFilters.empty()) return;
    for (int i = 0; i < d->count; ++i) {
        bam1_t* rec = &d->records[i];
        int& source = d->sources[static_cast<size_t>(i)];
        bool dropped = false;
        for (RawReadFilter* f : rawFilters) {
            bam1_t* out = f->filter(rec, source);
            if (!out) {
                dropped = true;
                break;
            }
            // A filter may answer with another record; copying it back into the slot lets the next
            // filter and the writer see the result.
            if (out != rec) bam_copy(rec, out);
        }
        if (dropped) {
            source = -1;
            continue;
        }
        if (readFilters.empty()) continue;
        const ReadGroup* rg = header->getReadGroup(rec, source);
        // The room the filters ask for is summed first because the read gets its buffer once, at
        // construction.
        int32_t extra = 0;
        for (ReadFilter* f : readFilters) extra += f->extraBytes(rg, rec);
        Read* read = new BAMRead(rec, rg, extra);
        for (ReadFilter* f : readFilters) {
            Read* out = f->filter(read);
            // A filter that returns another read, or null to drop it, leaves the old read to be
            // deleted here.
            if (out != read) delete read;
            read = out;
            if (!read) break;
        }
        if (!read) {
            source = -1;
            continue;
        }
        read->toBam(rec);
        delete read;
    }
}

void BlockStream::writeBlock(Data* d)
{
    for (int i = 0; i < d->count; ++i) {
        if (d->sources[static_cast<size_t>(i)] == -1) continue;
        if (writer->write(&d->records[i]) < 0)
            throw RuntimeError(format_message("Failed to write to %s: %s\n", writer->path.c_str(), writer->errorText()));
    }
    // The block goes back with its slot buffers intact, ready for readBlock to fill again.
    std::lock_guard lock(freeMutex);
    freeBlocks.push_front(d);
}

void BlockStream::finishWriter()
{
    if (writer->done() < 0)
        throw RuntimeError(format_message("Failed to write to %s: %s\n", writer->path.c_str(), writer->errorText()));
}

void BlockStream::pushReady(Data* d)
{
    std::lock_guard lock(stateMutex);
    ready.push_back(d);
    std::push_heap(ready.begin(), ready.end(), laterSequence);
    readyCond.notify_all();
}

void BlockStream::readingStage()
{
    try {
        while (Data* d = readBlock()) {
            d->sequence = lastSequence + 1;
            {
                std::unique_lock lock(stateMutex);
                lastSequence = d->sequence;
                // With a window of 2 and nothing written (lastWritten is -1), blocks 0 and 1 pass
                // and block 2 waits until the writer takes block 0.
                windowCond.wait(lock, [&] { return d->sequence <= lastWritten + window; });
            }
            if (workQueue) {
                workQueue->push(d);
            } else {
                filterBlock(d);
                pushReady(d);
            }
        }
        {
            std::lock_guard lock(stateMutex);
            // Set under the lock so the writer cannot miss it between its test and its wait.
            // Blocks may still be in the filter then, which is why the writer also compares the
            // counters.
            done = true;
            readyCond.notify_all();
        }
        // The null block ends the loop of the filtering stage.
        if (workQueue) workQueue->push(nullptr);
    } catch (const Exception& e) {
        fatal(e);
    }
}

void BlockStream::filteringStage()
{
    try {
        while (Data* d = workQueue->pop()) {
            filterBlock(d);
            pushReady(d);
            pool->run(0);
        }
    } catch (const Exception& e) {
        fatal(e);
    }
}

void BlockStream::writingStage()
{
    try {
        for (;;) {
            std::unique_lock lock(stateMutex);
            // For an empty input both counters are still -1, so the writer finishes as soon as
            // done is set.
            if (done && lastWritten == lastSequence) {
                lock.unlock();
                finishWriter();
                return;
            }
            if (!ready.empty() && ready.front()->sequence == lastWritten + 1) {
                std::pop_heap(ready.begin(), ready.end(), laterSequence);
                Data* d = ready.back();
                ready.pop_back();
                // Advanced before the block is written, so the reader can go on meanwhile; order
                // holds because one thread does all the writing.
                lastWritten = d->sequence;
                windowCond.notify_all();
                lock.unlock();
                writeBlock(d);
                continue;
            }
            readyCond.wait(lock);
        }
    } catch (const Exception& e) {
        fatal(e);
    }
}

void BlockStream::run()
{
    const int threads = pool ? static_cast<int>(pool->num_threads()) : 0;
    if (threads < 2) {
        while (Data* d = readBlock()) {
            d->sequence = ++lastSequence;
            filterBlock(d);
            writeBlock(d);
        }
        dropFreeBlocks();
        finishWriter();
        return;
    }
    // Without filters there is no queue, and the reading stage puts its blocks straight into the
    // heap.
    if (!readFilters.empty() || !rawFilters.empty())
        workQueue = new BlockingQueue<Data>(static_cast<uint32_t>(window));
    // A failing stage ends the process itself; the futures only tell when
    // the stages have let go of the queues.
    std::future<void> reading = pool->async([this] { readingStage(); });
    std::future<void> filtering;
    if (workQueue) filtering = pool->async([this] { filteringStage(); });
    writingStage();
    {
        std::lock_guard lock(stateMutex);
        readyCond.notify_all();
    }
    // Both tasks must have ended before the queue they use is deleted.
    reading.wait();
    if (filtering.valid()) filtering.wait();
    dropFreeBlocks();
    delete workQueue;
    workQueue = nullptr;
}
