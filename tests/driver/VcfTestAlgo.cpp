// VcfShardWriter: a test algo that writes VCF or GVCF records and reference
// blocks made from the reference, one part per shard, through the writers'
// clones. Positions decide everything, so the output cannot depend on the
// thread count or the shard size.
//
//   --algo VcfShardWriter [--gvcf] OUTPUT              (traversal, -r REF)
//   --algo VcfShardWriter [--gvcf] --merge OUTPUT PIECE...   (no inputs)
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "algo/core/Algo.h"
#include "base/Error.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Scrambles a 32-bit value with unsigned arithmetic that wraps. Each xor-shift and each
// multiplication by an odd number can be undone, so two different inputs never give the same
// result; zero gives zero.
uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    return x ^ (x >> 16);
}

// The contig enters through its fourth character alone, so a name needs at least three characters
// for contig[3] to be readable, and chr1 and chr10 get the same values. The multiplier is odd,
// hence no two positions of one contig share a hash.
uint32_t hashAt(const char* contig, uint32_t p) { return mix(p * 2654435761u + static_cast<uint32_t>(contig[3])); }

class VcfShardWriter : public Algo {
public:
    // Travels from done() to merge() as an Algo::Result pointer, and is also the
    // GVCFWriter::Result handed to the writer's flush() and mergeTempFile().
    class Result : public Algo::Result, public GVCFWriter::Result {
    public:
        // Path of the temporary file that done() fills; merge() deletes it once its content is
        // taken over.
        std::string part;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, VcfShardWriter* owner) : Algo::Engine(ctx, owner), owner(owner)
        {
            // Each engine writes through its own clone, so init() must have set the owner's writer
            // before an engine is made.
            writer = owner->writer->clone();
        }

        // Nothing is gathered here: the records depend on reference positions alone, so done()
        // does all the work for the shard.
        void exec(uint32_t, uint32_t) override {}

        Algo::Result* done() override
        {
            const Shard& s = context->shard;
            auto result = std::make_unique<Result>();
            const std::string base = owner->writer->partBaseName();
            const size_t ext = base.rfind(".vcf");
            // The second argument is the length of the ending from ".vcf" on, or 0 without one:
            // "out.vcf.gz" has 10 characters with ".vcf" at 3, which gives 7.
            result->part = tempfile(base, ext == std::string::npos ? 0 : static_cast<int>(base.size() - ext));
            writer->open(result->part);
            writer->startContig(s.contig);
            // Bases of the shard plus room for the longest REF.
            bases.assign(s.end - s.start + 64, 'N');
            // The longest REF has 40 bases; from the last position, s.end - 1, it reaches s.end +
            // 39, within the 64 extra. Near a contig's end, places that read() does not fill keep
            // the 'N' set above.
            const int got = context->reference->read(s.contig, s.start, s.end + 64, bases.data());
            if (got < 0) throw RuntimeError(format_message("VcfShardWriter: cannot read %s\n", s.contig));
            if (owner->gvcf)
                writeGvcf(s, *result);
            else
                writeVcf(s);
            // The head and tail blocks must be set in the result by now, and the flush has to come
            // before the close.
            writer->flush(*result);
            writer->close();
            // Ownership passes to the caller as a raw pointer; merge() puts it back into a
            // unique_ptr.
            return result.release();
        }

    private:
        // Valid only from the shard's start to the end of the padding, and only after done() has
        // filled bases.
        char baseAt(uint32_t p) const { return bases[p - context->shard.start]; }

        // Called after each write and before indexRecord(), so a record whose write failed stops
        // the run instead of entering the index.
        void check()
        {
            if (writer->output()->error())
                throw RuntimeError(format_message("VcfShardWriter: Failed to write to file %s, %s\n",
                                                  writer->outputPath().c_str(), writer->output()->errorText()));
        }

        void writeVcf(const Shard& s)
        {
            static const std::vector<std::string> kSamples{"S1"};
            for (uint32_t p = s.start; p < s.end; ++p) {
                const uint32_t h = hashAt(s.contig, p);
                // Keeps about one position in 53. A record belongs to the shard that holds its
                // first base, even when its REF runs on into the next shard.
                if (h % 53 != 0 || baseAt(p) == 'N') continue;
                // rec is a member reused for each record, so it is cleared before any field is
                // set.
                rec.clear();
                rec.chrom = s.contig;
                rec.pos = static_cast<int32_t>(p);
                const char* at = &bases[p - s.start];
                // The order of the tests matters: a hash divisible by both 7 and 3 becomes a
                // symbolic deletion. Among the kept hashes, 371 takes this branch, 159 the next
                // one with 2 + 159 % 39 = 5 bases, and 53 the last one.
                if (h % 7 == 0) { // a symbolic deletion with its END
                    rec.ref = VcfAllele{at, 1};
                    rec.alts = {vcfAllele("<DEL>", 5)};
                    // The end is exclusive, so counted from 0 it is the same number as the last
                    // base counted from 1, which END holds. With pos 99 and hash 371 it is 99 + 1
                    // + 11 = 111.
                    rec.end = rec.pos + 1 + static_cast<int32_t>(h % 40);
                    rec.addInfo("END", rec.end);
                } else if (h % 3 == 0) { // a deletion of up to 40 bases
                    const int32_t len = 2 + static_cast<int32_t>(h % 39);
                    rec.ref = VcfAllele{at, len};
                    rec.alts = {VcfAllele{at, 1}};
                    rec.end = rec.pos + len;
                } else {
                    rec.ref = VcfAllele{at, 1};
                    rec.alts = {VcfAllele{*at == 'A' ? "G" : "A", 1}};
                    rec.end = rec.pos + 1;
                }
                rec.qual = static_cast<double>(h % 10000) / 100;
                rec.addInfo("DP", static_cast<int>(h % 60));
                rec.addFormat("S1", "GT", "%s", h % 2 ? "0/1" : "1/1");
                rec.addFormat("S1", "DP", static_cast<int>(h % 60));
                rec.write(writer->output(), kSamples);
                check();
                writer->indexRecord(static_cast<uint32_t>(rec.pos), static_cast<uint32_t>(rec.end));
            }
        }

        // Keeps the position only; the alleles are read from bases when the item is written.
        struct Variant {
            uint32_t pos;
        };
        using Item = std::variant<GQBlock, Variant>;

        // Works in two passes: the first cuts the shard into blocks and variants in position
        // order, the second writes them without the blocks at the two ends, which go into the
        // result.
        void writeGvcf(const Shard& s, Result& result)
        {
            static const std::vector<std::string> kSamples{"samples"};
            std::vector<Item> items;
            GQBlock cur;
            cur.clearAt(static_cast<int32_t>(s.start));
            auto close = [&] {
                if (!cur.empty()) items.emplace_back(cur);
            };
            for (uint32_t p = s.start; p < s.end; ++p) {
                const uint32_t h = hashAt(s.contig, p);
                // An 'N' is never a variant; it falls through and is counted in a block like other
                // positions.
                if (h % 97 == 0 && baseAt(p) != 'N') {
                    close();
                    items.emplace_back(Variant{p});
                    // Without this restart, a following position of the same band would extend the
                    // block already stored, and close() would store it a second time.
                    cur.clearAt(static_cast<int32_t>(p + 1));
                    continue;
                }
                // The quality is constant over 41 positions counted from the contig's start, not
                // the shard's, so shards agree on it. A gq of 47 gives low 40; a neighbouring
                // stretch with 42 falls in the same band and continues the block.
                const int32_t gq = static_cast<int32_t>(mix(p / 41 + 7) % 70), low = gq / 10 * 10;
                if (cur.empty() || cur.gqLow != low) {
                    close();
                    cur.clearAt(static_cast<int32_t>(p));
                    cur.gqLow = low;
                    cur.gqHigh = low + 10;
                    // Seeded from the block's first position, so the minimums below start from a
                    // real value. With gq 47 and then 42, the last entry drops from 148 to 133.
                    cur.minPL = {0, gq, 3 * gq + 7};
                }
                cur.end = static_cast<int32_t>(p + 1);
                cur.GQs.push_back(gq);
                cur.DPs.push_back(20 + static_cast<int32_t>(h % 9));
                cur.refBases += baseAt(p);
                cur.minPL[1] = std::min(cur.minPL[1], gq);
                cur.minPL[2] = std::min(cur.minPL[2], 3 * gq + 7);
            }
            close();
            // The first and last blocks stay out of the part when nothing
            // precedes or follows them; otherwise empty blocks mark where the
            // shard's output begins and ends.
            size_t first = 0, last = items.size();
            result.head.clearAt(static_cast<int32_t>(s.start));
            result.tail.clearAt(static_cast<int32_t>(s.end));
            if (!items.empty() && std::holds_alternative<GQBlock>(items.front())) {
                result.head = std::get<GQBlock>(items.front());
                first = 1;
            }
            // The test on last keeps a lone block from being both head and tail: it becomes the
            // head, the tail stays empty at s.end, and the part gets no records.
            if (last > first && std::holds_alternative<GQBlock>(items.back())) {
                result.tail = std::get<GQBlock>(items.back());
                --last;
            }
            for (size_t i = first; i < last; ++i) {
                if (auto* b = std::get_if<GQBlock>(&items[i])) {
                    VCFRecord r(*b, s.contig, "samples");
                    r.write(writer->output(), kSamples);
                    check();
                    writer->indexRecord(static_cast<uint32_t>(b->start), static_cast<uint32_t>(b->end));
                    continue;
                }
                const uint32_t p = std::get<Variant>(items[i]).pos;
                rec.clear();
                rec.chrom = s.contig;
                rec.pos = static_cast<int32_t>(p);
                rec.ref = VcfAllele{&bases[p - s.start], 1};
                rec.alts = {VcfAllele{bases[p - s.start] == 'C' ? "T" : "C", 1}, nonRefAllele};
                rec.qual = 40;
                rec.addFormat("samples", "GT", "%s", "0/1");
                rec.addFormat("samples", "DP", 30);
                rec.write(writer->output(), kSamples);
                check();
                writer->indexRecord(p, p + 1);
            }
        }

        VcfShardWriter* owner;
        std::unique_ptr<VCFWriter> writer;
        std::vector<char> bases;
        VCFRecord rec;
    };

    VcfShardWriter(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
    {
        // Adds to the modes already set, so the algo can run by shards and also without a
        // traversal, as merging needs.
        modes |= 1u << kModeSharded | 1u << kModeNonTraversal;
        if (ctx.mode == kModeHelp) {
            std::fprintf(stderr, "VcfShardWriter [--gvcf] [--merge] OUTPUT [PIECE...]\n");
            // Help returns before the arguments are looked at, so a missing output file is no
            // error there.
            return;
        }
        std::vector<std::string> words;
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--gvcf") == 0)
                gvcf = true;
            else if (std::strcmp(argv[i], "--merge") == 0)
                mergeOnly = true;
            else
                words.push_back(argv[i]);
        }
        if (words.empty()) throw InvalidArgument(name + ": missing output file\n");
        // The first word that is not one of the two flags is the output; the others are pieces,
        // which only --merge reads.
        output = words[0];
        pieces.assign(words.begin() + 1, words.end());
    }

    void init() override
    {
        Algo::init();
        GenomeIndex::Param p = VCFWriter::defaultParam();
        p.noOptimize = context.mode == kModeSharded;
        p.coarse = gvcf;
        writer = gvcf ? std::make_unique<GVCFWriter>(name, p) : std::make_unique<VCFWriter>(name, p);
        writer->open(output);
        // Merging takes the pieces in command line order and returns before a header is built;
        // finish() then closes the output.
        if (mergeOnly) {
            for (const std::string& piece : pieces) writer->merge(piece);
            return;
        }
        if (context.reference) {
            // The member owns this clone, because the writer is given just a raw pointer to it.
            reference = context.reference->clone();
            if (auto* g = dynamic_cast<GVCFWriter*>(writer.get())) g->setReference(reference.get());
        }
        VCFHeader h;
        h.addLine("source", "VcfShardWriter");
        h.addInfo("END", "1", "Integer", "\"End position\"");
        h.addInfo("DP", "1", "Integer", "\"Depth\"");
        h.addEntry("ALT", "DEL", {"Description", "\"Deletion\""});
        h.addStdFormat("GT");
        h.addStdFormat("DP");
        if (gvcf) {
            h.addStdFormat("GQ");
            h.addStdFormat("PL");
            h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
            h.addEntry("ALT", "NON_REF", {"Description", "\"Represents any possible alternative allele\""});
        }
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        // Without a reference the contig list stays empty, and both the header and the index get
        // that empty list.
        if (context.reference) context.reference->getContigs(contigs, byName);
        h.setContigs(contigs, nullptr);
        h.addLine("PelorathCommandLine.VcfShardWriter", "<ID=VcfShardWriter,CommandLine=\"" + context.commandLine + "\">");
        h.addSample("S1");
        writer->getIndex()->setContigs(contigs);
        writer->writeHeader(h);
        if (context.pool) (void)writer->setThreadPool(context.pool);
    }

    void merge(const Shard&, Algo::Result* r) override
    {
        // The cast holds because newEngine() makes only this class's Engine, whose done() returns
        // a Result. The unique_ptr frees it even if merging throws.
        std::unique_ptr<Result> result(static_cast<Result*>(r));
        writer->mergeTempFile(result.get(), result->part);
        std::remove(result->part.c_str());
    }

    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    void finish() override { writer->close(); }

    bool gvcf = false;
    bool mergeOnly = false;
    std::string output;
    std::vector<std::string> pieces;
    // Opened on the final output; engines write to clones of it, and merge() brings their parts in
    // here.
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<FAHandle> reference;
};

} // namespace

PEL_REGISTER_ALGO(VcfShardWriter, "VcfShardWriter", "_test");
