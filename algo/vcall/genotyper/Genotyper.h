#pragma once

// The pileup germline caller: SNVs from per-position base pileups and short
// indels from read-versus-haplotype likelihoods, one or more samples at once,
// into an indexed VCF through the caller base.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "algo/vcall/genotyper/SNPLikelihoodModel.h"
#include "readdata/reads/ReadClip.h"

class Genotyper : public VariantCallAlgo {
public:
    struct Param {
        int varTypes = kVarSnp;          // 1 SNP, 2 indel
        int minBaseQual = 17;            // bases below are counted, not scored
        int capBaseQual = 1;             // cap base qualities at the read's mapping quality
        int ploidy = 2;                  // of every sample
        std::string phmmParam;           // phmm_param items joined by commas
        uint32_t readMask = 0x370704;    // reads with any of these flag-word bits are not fetched
        static constexpr uint32_t kLockedMask = 0x360204; // bits read_flag_mask cannot change
    };

    // An allele of a given record or an indel candidate.
    struct AlleleEntry {
        VcfAllele ref;
        VcfAllele alt;
        int32_t anchor = 0; // INT32_MIN: discovered from reads; 0: given
    };

    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(const AlgoContext& ctx, Genotyper* algo);
        ~Engine() override;

        void exec(uint32_t start, uint32_t end) override;

        // Room for `length` positions, cleared.
        void resetEvidence(size_t length);
        void addReadEvidence(const std::vector<Read*>& reads, uint32_t start, uint32_t end);
        // Mates side by side.
        void addPairEvidence(const std::list<Read*>& pairs, uint32_t start, uint32_t end);
        // given: the given SNP alleles of p, or null when discovering.
        void callSNP(uint32_t p, uint32_t start, const std::vector<Read*>& reads,
                     const std::vector<AlleleEntry>* given = nullptr);
        // The given records of [start, end) among givenEvents, by normalised
        // position, the REF of each with alleles checked against refBases;
        // false when there are none.
        bool loadGivenAlleles(uint32_t start, uint32_t end);
        // Fills indelAlleles with the well-supported insertions and
        // deletions of the reads' CIGARs in [start, end).
        void findIndelCandidates(const std::vector<Read*>& reads, uint32_t start, uint32_t end);
        // Genotypes the indel alleles of p (indelAlleles) with the pair-HMM.
        void callIndel(uint32_t p, uint32_t start, const std::vector<Read*>& reads);

    private:
        int columnOf(const Read* read) const;
        char refAt(uint32_t p) const { return refBases[p - windowStart]; }
        double* sums(int column, size_t i) { return evidence.data() + (column * capacity + i) * rowLength; }
        void addSingle(int column, size_t i, const Read& read, int32_t q, int b);
        // A record without likelihoods (emit mode all).
        void emitEmpty(uint32_t p, const std::vector<Read*>& reads);
        // The SNP call at p, when its pileup allows one (i = p - start).
        void snpStep(uint32_t p, size_t i, uint32_t start, bool given);

        const Param* param;
        const PairHMM* phmm;
        const SNPLikelihoodModel* snpModel;
        GenotypeCounts genotype;      // over A, C, G, T
        GenotypeCounts siteGenotype;  // over the site's alleles
        size_t capacity = 0;          // positions held by the evidence buffer
        size_t rowLength = 0;
        std::vector<double> evidence; // per column: capacity rows of rowLength sums
        struct Counts {
            int32_t bases = 0;
            int32_t deletions = 0;
        };
        std::vector<Counts> counts;
        uint32_t windowStart = 0, windowEnd = 0;
        std::map<uint32_t, std::vector<AlleleEntry>> indelAlleles, snpAlleles, refOnlySites;
        std::vector<VcfAllele> alts;
        std::vector<SampleLikelihoods> sampleLikelihoods; // per output column
        std::vector<double> best;                         // per column: largest evidence value
        std::vector<Read*> reads;
        std::list<Read*> fetched, pairs;
        std::vector<Read*> singles;
        struct MateBase {
            int8_t base = -1; // -1: not covered by an aligned base
            uint8_t qual = 0;
        };
        std::vector<MateBase> mate;
        std::vector<const VCFCache::Event*> givenEvents, dbsnpLines;

        // Indel discovery scratch, one entry per shard position.
        struct IndelCounts {
            int32_t coverage = 0; // of the current sample
            int32_t events = 0;   // of the current sample
            int32_t insertions = 0;
            int32_t deletions = 0;
        };
        std::vector<IndelCounts> indelCounts;
        std::vector<std::vector<Read*>> readsOfColumn;
        // Indel calling, reused from call to call.
        struct Haplotype {
            size_t entry;   // index into the position's allele entries
            int32_t diff;   // ALT length minus REF length
            size_t offset;  // bases in hapBuffer
            int32_t length;
        };
        std::vector<Haplotype> haplotypes;
        std::vector<char> hapBuffer;
        std::vector<VcfAllele> hapAlleles;
        std::vector<ReadClip> clips;
        std::vector<double> readLikelihoods; // clip x (reference, haplotypes...)
        std::vector<HmmRead> hmmRead;
        std::vector<Allele> segments;
    };

    Genotyper(const AlgoContext& ctx, int argc, char** argv);
    ~Genotyper() override;

    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }

    Param param;
    std::unique_ptr<PairHMM> phmm;
    std::unique_ptr<SNPLikelihoodModel> snpModel;
};
