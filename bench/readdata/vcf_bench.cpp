// bench_vcf write IN OUT -t N [--shard-bases B]
//
// Rewrites IN's records (plain or BGZF VCF) through VCFRecord, shard by
// shard, on N threads: each shard is parsed and written by a clone of the
// main writer into a part file, and the parts are appended to OUT in order
// by block copy, as the driver's collector does. OUT gets its index.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/coop/thread_coop.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"
#include "bench/readdata/vcf_sort_cmds.h"

namespace {

// Shards refer into the read chunks; nothing is copied line by line.
struct Span {
    // Shared ownership keeps the bytes behind data alive until the last span that points into the
    // chunk is gone.
    std::shared_ptr<const std::vector<char>> chunk;
    const char* data;
    size_t size;
};

// One unit of work, handed from thread to thread. The reader fills in contig, spans and seq,
// submit names the part file, a pool thread writes that file and fills result, and the collector
// merges it.
struct ShardText {
    std::string contig;
    std::vector<Span> spans; // whole lines
    // Makes the part name unique within the run; the merge order comes from the queue, not from
    // this number.
    int seq = 0;
    std::string part;
    VCFWriter::Result result;
};

int usage()
{
    std::fprintf(stderr, "usage: bench_vcf write IN OUT -t N [--shard-bases B]\n"
                         "       bench_vcf index IN [OUT]\n"
                         "       bench_vcf sort OUT IN... [-t N] [--tmp DIR]\n"
                         "       bench_vcf query IN REGION...\n"
                         "       bench_vcf scan IN [-t N]\n");
    return 1;
}

// Accepts a positive decimal number that takes up the whole text. errno is cleared first because
// strtol sets it on overflow but does not reset it on success. v is overwritten even when the
// result is false.
bool parseCount(const char* s, long& v)
{
    char* end;
    errno = 0;
    v = std::strtol(s, &end, 10);
    return errno == 0 && *s && !*end && v > 0;
}

// The pieces are views into s, and out is reused to save allocations. Empty fields are kept:
// "a,,b" gives three pieces, and an empty s gives one empty piece.
void split(std::string_view s, char sep, std::vector<std::string_view>& out)
{
    out.clear();
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return;
        from = at + 1;
    }
}

// Parses one data line into the record and writes it; the record refers
// into the line, which outlives the write.
void rewrite(std::string_view line, VCFRecord& r, VCFWriter& w, const std::vector<std::string>& samples,
             std::vector<std::string_view>& cols, std::vector<std::string_view>& items,
             std::vector<std::string_view>& keys, std::vector<std::string_view>& values)
{
    split(line, '\t', cols);
    // The eight fixed columns run from CHROM to INFO; FORMAT and the samples may be absent.
    if (cols.size() < 8) throw RuntimeError(format_message("bench_vcf: a line with %zu columns\n", cols.size()));
    // The same record serves line after line, and the columns given as "." below are simply
    // skipped, so old values have to go first.
    r.clear();
    r.chrom.assign(cols[0]);
    // VCF counts from 1 and the record from 0, so POS 100 becomes 99. The copy into a string
    // supplies the terminator that atoi needs and a view lacks.
    r.pos = std::atoi(std::string(cols[1]).c_str()) - 1;
    if (cols[2] != ".") r.id.assign(cols[2]);
    r.ref = VcfAllele{cols[3].data(), static_cast<int32_t>(cols[3].size())};
    if (cols[4] != ".") {
        split(cols[4], ',', items);
        for (std::string_view a : items) r.alts.push_back(vcfAllele(a.data(), static_cast<int32_t>(a.size())));
    }
    if (cols[5] != ".") r.qual = std::strtod(std::string(cols[5]).c_str(), nullptr);
    if (cols[6] != ".") {
        split(cols[6], ';', items);
        for (std::string_view f : items) r.filters.emplace(f);
    }
    // The end is exclusive: POS 100 with REF ACG gives 99 to 102. An END in INFO replaces it below
    // without subtracting 1, because a 1-based inclusive end equals a 0-based exclusive one.
    r.end = r.pos + static_cast<int32_t>(cols[3].size());
    if (cols[7] != ".") {
        split(cols[7], ';', items);
        for (std::string_view kv : items) {
            const size_t eq = kv.find('=');
            if (eq == std::string_view::npos) {
                // A flag has no '='; indexing the map creates its key, with an empty list.
                r.info[kv].clear();
                continue;
            }
            const std::string_view key = kv.substr(0, eq);
            const std::string_view v = kv.substr(eq + 1);
            if (key == "END") r.end = std::atoi(std::string(v).c_str());
            split(v, ',', values);
            VCFRecord::Values& list = r.info[key];
            for (std::string_view x : values) list.emplace_back(x);
        }
    }
    // Column 9 is FORMAT, so sample data exists only from the tenth column on.
    if (cols.size() > 9) {
        split(cols[8], ':', keys);
        for (size_t s = 0; s + 9 < cols.size() && s < samples.size(); ++s) {
            split(cols[s + 9], ':', items);
            VCFRecord::ValueMap& m = r.format[samples[s]];
            // VCF lets a sample drop trailing fields: with keys GT:AD:DP and the value 0/1, only
            // GT is filled in.
            for (size_t k = 0; k < keys.size() && k < items.size(); ++k) {
                split(items[k], ',', values);
                VCFRecord::Values& list = m[keys[k]];
                for (std::string_view x : values) list.emplace_back(x);
            }
        }
    }
    r.write(w.output(), samples);
    w.indexRecord(static_cast<uint32_t>(r.pos), static_cast<uint32_t>(r.end));
}

// Runs on a pool thread. The clone gives the shard an output of its own, so main is not written to
// here. An exception leaves through the future and reaches the collector.
void writeShard(ShardText& s, const VCFWriter& main, const std::vector<std::string>& samples)
{
    std::unique_ptr<VCFWriter> w = main.clone();
    w->open(s.part);
    w->startContig(s.contig.c_str());
    VCFRecord r;
    std::vector<std::string_view> cols, items, keys, values;
    for (const Span& span : s.spans) {
        std::string_view text(span.data, span.size);
        size_t at = 0;
        while (at < text.size()) {
            // The newline is always found, since the reader puts only whole lines into spans and
            // completes an unterminated last line.
            const size_t nl = text.find('\n', at);
            rewrite(text.substr(at, nl - at), r, *w, samples, cols, items, keys, values);
            at = nl + 1;
        }
    }
    if (w->output()->error())
        throw RuntimeError(format_message("bench_vcf: Failed to write to file %s, %s\n", s.part.c_str(),
                                          w->output()->errorText()));
    // Fills the result that the collector later passes to mergeTempFile along with the part's
    // name.
    w->flush(s.result);
    w->close();
    // Lets go of the chunks now, as the finished shard may still wait in the queue for its turn.
    s.spans.clear();
}

int writeMain(const std::string& in, const std::string& out, int threads, long shardBases)
{
    const auto t0 = std::chrono::steady_clock::now();
    IOHandlePtr input(openIOHandleGz(in.c_str(), "r"));
    if (!input) {
        std::fprintf(stderr, "bench_vcf: cannot open %s: %s\n", in.c_str(), std::strerror(errno));
        return 1;
    }
    VCFHeader header;
    (void)header.read(input.get());
    const std::vector<std::string> samples = header.getSamples();

    thread_coop pool;
    // Pool threads keep running tasks until this is cleared, which must wait until the collector
    // has received its last future.
    bool running = true;
    for (int i = 0; i < threads; ++i)
        pool.add_thread([&] {
            while (__atomic_load_n(&running, __ATOMIC_ACQUIRE)) pool.run(20);
        });

    VCFWriter writer("bench_vcf");
    writer.open(out);
    writer.writeHeader(header);

    // The collector appends finished shards in order on its own thread, as
    // the driver's does, so reading never waits for merging.
    struct InFlight {
        // Owns the shard while the pool task works on it through a raw pointer, so it must not be
        // destroyed before done is ready.
        std::unique_ptr<ShardText> shard;
        std::future<void> done;
    };
    std::deque<InFlight> queue;
    // Guards queue and inputDone. The condition variable serves both directions: the collector
    // waits for work and submit waits for room.
    std::mutex mutex;
    std::condition_variable changed;
    bool inputDone = false;
    std::exception_ptr failure;
    // Bounds the text held in memory when merging falls behind: 8 threads allow 32 queued shards.
    const size_t maxInFlight = static_cast<size_t>(threads) * 4;
    std::thread collector([&] {
        for (;;) {
            InFlight f;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return !queue.empty() || inputDone; });
                // The wait ends with an empty queue only after inputDone, so shards still queued
                // are handled before the thread exits.
                if (queue.empty()) return;
                f = std::move(queue.front());
                queue.pop_front();
            }
            changed.notify_all();
            try {
                // Waits for the shard's task and rethrows its exception. After the first failure
                // nothing more is merged, but later shards are still awaited and their part files
                // removed.
                f.done.get();
                if (!failure) writer.mergeTempFile(&f.shard->result, f.shard->part);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure) failure = std::current_exception();
            }
            std::remove(f.shard->part.c_str());
        }
    });

    int64_t records = 0;
    // For calls.vcf.gz, shard 3 of process 4242 is written to calls_part3_4242.vcf.gz, so parts
    // keep the output's extension. A name without .vcf is used whole, with an empty suffix.
    const std::string partBase = out.substr(0, out.rfind(".vcf")) + "_part";
    const std::string suffix = out.substr(out.rfind(".vcf") == std::string::npos ? out.size() : out.rfind(".vcf"));
    auto submit = [&](std::unique_ptr<ShardText> s) {
        s->part = partBase + std::to_string(s->seq) + "_" + std::to_string(::getpid()) + suffix;
        // Taken before the unique_ptr is moved into the queue; the move leaves the object at the
        // same address.
        ShardText* raw = s.get();
        // The task is given to the pool before the wait for room, so it can already run while the
        // reader is held back here.
        std::future<void> done = pool.async([raw, &writer, &samples] { writeShard(*raw, writer, samples); });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return queue.size() < maxInFlight; });
        queue.push_back({std::move(s), std::move(done)});
        changed.notify_all();
    };

    if (auto* bgzf = dynamic_cast<BGZFHandle*>(input.get())) bgzf->setReadAhead(&pool);
    // Big reads; lines are cut into shards in runs, not one by one.
    std::unique_ptr<ShardText> cur;
    int seq = 0;
    long shardEnd = 0;
    constexpr size_t kChunk = 4 << 20;
    std::vector<char> carry;
    bool eof = false;
    while (!eof) {
        // Leaves room to read even when one line outgrows a chunk: a carry of 5,000,000 bytes
        // gives a buffer of 10,000,001, enough for 5,000,000 more and the spare byte.
        auto chunk = std::make_shared<std::vector<char>>(std::max(kChunk, 2 * carry.size() + 1));
        std::copy(carry.begin(), carry.end(), chunk->begin());
        const int64_t n = input->read(chunk->data() + carry.size(), chunk->size() - carry.size() - 1);
        if (n < 0) {
            std::fprintf(stderr, "bench_vcf: cannot read %s: %s\n", in.c_str(), input->errorText());
            return 1;
        }
        size_t have = carry.size() + static_cast<size_t>(n);
        // The pass that reads nothing still runs the loop below, so that a last line without a
        // newline is taken from the carry.
        eof = n == 0;
        if (eof && have > 0 && (*chunk)[have - 1] != '\n') (*chunk)[have++] = '\n'; // the room left above
        const char* data = chunk->data();
        // at is the start of the next line; run is the start of the lines not yet put into a span.
        size_t at = 0, run = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', have - at));
            if (!nl) break;
            const char* tab = static_cast<const char*>(std::memchr(data + at, '\t', static_cast<size_t>(nl - data) - at));
            const std::string_view contig(data + at, tab ? static_cast<size_t>(tab - data) - at : 0);
            const long pos = tab ? std::atol(tab + 1) : 0;
            // A shard ends when the contig changes or the position passes its window. The current
            // line then opens the next shard, so the span closed here stops just before it.
            if (!cur || cur->contig != contig || pos > shardEnd) {
                if (cur) {
                    if (at > run) cur->spans.push_back({chunk, data + run, at - run});
                    submit(std::move(cur));
                }
                cur = std::make_unique<ShardText>();
                cur->contig.assign(contig);
                cur->seq = seq++;
                // Windows are aligned to multiples of shardBases, in 1-based positions. With
                // 1,000,000, position 1,500,000 gives an end of 2,000,000; position 2,000,000 is
                // still inside, and 2,000,001 starts a new shard.
                shardEnd = (pos - 1) / shardBases * shardBases + shardBases;
                run = at;
            }
            ++records;
            at = static_cast<size_t>(nl - data) + 1;
        }
        // The shard may go on into the next chunk, so the lines found so far become one span and
        // later chunks add more.
        if (cur && at > run) cur->spans.push_back({chunk, data + run, at - run});
        carry.assign(data + at, data + have);
    }
    if (cur) submit(std::move(cur));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock so that the collector can't miss the change between testing its
        // condition and going to sleep.
        inputDone = true;
    }
    changed.notify_all();
    // The collector is joined before the pool is stopped, because it waits for futures that pool
    // threads complete. After the join, failure can be read without the lock.
    collector.join();
    __atomic_store_n(&running, false, __ATOMIC_RELEASE);
    pool.join();
    if (failure) std::rethrow_exception(failure);
    writer.close();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "bench_vcf: %lld records, %d shards, %d threads, %.2f s\n", static_cast<long long>(records),
                 seq, threads, secs);
    return 0;
}

} // namespace

int vcfQueryMain(int argc, char** argv); // vcf_read_bench.cpp
int vcfScanMain(int argc, char** argv);

int main(int argc, char** argv)
{
    // index and sort get the arguments shifted by one, with their own name as argv[0]; query and
    // scan get them unshifted.
    if (argc >= 2 && std::strcmp(argv[1], "index") == 0) return vcfIndexMain(argc - 1, argv + 1);
    if (argc >= 2 && std::strcmp(argv[1], "sort") == 0) return vcfSortMain(argc - 1, argv + 1);
    if (argc >= 2 && (std::strcmp(argv[1], "query") == 0 || std::strcmp(argv[1], "scan") == 0)) {
        try {
            return argv[1][0] == 'q' ? vcfQueryMain(argc, argv) : vcfScanMain(argc, argv);
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s", e.what());
            return 1;
        }
    }
    if (argc < 4 || std::strcmp(argv[1], "write") != 0) return usage();
    long threads = 1, shardBases = 1000000;
    for (int i = 4; i < argc; ++i) {
        // An option without a value fails the i + 1 test and falls through to the usage text.
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            if (!parseCount(argv[++i], threads)) return usage();
        } else if (std::strcmp(argv[i], "--shard-bases") == 0 && i + 1 < argc) {
            if (!parseCount(argv[++i], shardBases)) return usage();
        } else {
            return usage();
        }
    }
    try {
        return writeMain(argv[2], argv[3], static_cast<int>(threads), shardBases);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
}
