#pragma once

// Joint genotyping of the GVCFs of many samples: the algo reads the
// inputs' headers into one header with a column per input sample, and its
// shard engines genotype every site any input reports, shard by shard.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/gvcftyper/GVCFtyperEngine.h"
#include "readdata/vcf/VCFCache.h"

class GVCFtyper : public GVCFtyperBase {
public:
    // Reads every input over a shard's windows through its own reader
    // clones and merges the records at each selected position. A shard
    // writes exactly the sites that start inside it; before its first
    // window it replays, without output, the sites before it whose
    // deletions reach into it, so that "*" alleles see them whatever the
    // shard size.
    class ShardEngine : public Engine {
    public:
        ShardEngine(const AlgoContext& ctx, GVCFtyper* algo);
        ~ShardEngine() override;

        void begin() override;
        void exec(uint32_t from, uint32_t to) override;
        Algo::Result* done() override;
        void writeRecord(VCFRecord& record) override;

    protected:
        // One selected position: the states are set; replays write nothing.
        virtual void mergeSite(uint32_t pos, const std::vector<DbsnpEvent>& dbsnp);

    private:
        // Genotypes the selected positions of [from, to); with replay only
        // the positions in `only` (ascending) and nothing is written.
        void genotypeWindow(uint32_t from, uint32_t to, const std::vector<uint32_t>* only);
        void replayBefore(uint32_t start);
        // True when pos lies in a traversal interval of the shard's contig
        // (always without intervals).
        bool traversed(uint32_t pos) const;

        GVCFtyper* typer;
        std::vector<std::unique_ptr<VCFCache>> readers; // one per input
        // Per window position: each input's record there, empty when none.
        std::vector<std::vector<const VCFCache::Event*>> slots;
        std::vector<const VCFCache::Event*> events; // scratch
        std::vector<DbsnpEvent> noDbsnp;
    };

    // Streaming mode (io_threads above 0), in GVCFtyperStream.h.
    class StreamTask;
    class StreamResult;
    class StreamEngine;
    class StreamHandler;
    class Streamer;

    // argv[0] is the algo name.
    GVCFtyper(const AlgoContext& ctx, int argc, char** argv);
    ~GVCFtyper() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* newEngine(const AlgoContext& ctx) override;
    void summary(RunSummary& summary) override;
    // Streaming mode numbers its gate by every shard's sequence, so it
    // sees the (empty) shard of reads without coordinates too.
    bool ignoreNoCoor() const override { return io_threads <= 0; }

    // Opens every input, checks it and merges the headers into `header`,
    // batch by batch on the pool; fills sampleMaps, ploidies, samples.
    void mergeVCFHeaders();
    // Inputs [first, last) into a header and a ploidy list of their own.
    void prepareInputs(size_t first, size_t last, const GenomeIndex::Param& param, VCFHeader& into,
                       std::vector<int>& ploidyList, std::vector<char>& modelFlags);
    // All inputs written with a model, or none.
    bool checkInputKinds(const std::vector<char>& modelFlags) const;

    bool uniquify_samples = false;
    int io_threads = 0;
    int io_qdepth = 0;
    int io_winsize = 0;
    int io_minskip = 0;
    std::vector<std::string> inputs;          // command-line order, repeats kept
    // Per input, its line in the list read from standard input; 0 (or none)
    // for a name given as an argument.
    std::vector<int> inputListLines;
    std::vector<std::string> annotationNames; // "annotation" items in order
    // One per input, opened by the header merge; engines read clones.
    std::vector<std::unique_ptr<VCFCache>> inputReaders;

private:
    // Made by init in streaming mode, drained and destroyed by finish.
    std::unique_ptr<Streamer> streamer_;
    // The reference's contigs while the header merge runs (read-only there).
    const std::vector<Contig>* refContigs_ = nullptr;
    const std::map<std::string, int>* refByName_ = nullptr;
};

class FAHandle;

// Reads the reference bases of [from - 10, to + 110) (from 0 at the contig
// start) into buffer; where the contig ends the window and to are clipped.
void fetchReferenceWindow(FAHandle* ref, const char* contig, uint32_t from, uint32_t& to, std::vector<char>& buffer,
                          int& windowStart, int& windowEnd);

// Reads input names, one per whole line, without trailing CR and LF; lines
// that are empty or blanks only name nothing. lines, when given, receives
// each name's line number (1-based).
std::vector<std::string> readNameList(FILE* in, std::vector<int>* lines = nullptr);
