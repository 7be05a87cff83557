#pragma once

// The base of every variant caller: the output VCF header and its sample
// columns, the thresholds and emit mode, the priors, the annotators and the
// output writer (VariantCallAlgo); per walker, the engine that scores a site
// with an allele-frequency model, assembles its record and writes it
// to the shard's part (VariantCallAlgo::Engine); per shard, the result that
// hands the part to the writer in shard order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/annotator/AlleleCount.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/core/Algo.h"
#include "algo/vcall/base/GivenRecords.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

class FAHandle;
class PairHMM;
class Read;
struct ReadClip;

enum EmitMode : int {
    kEmitVariant = 0,
    kEmitConfident = 1,
    kEmitAll = 2,
    kEmitGvcf = 3,
};

enum GenotypeModel : int {
    kModelCoalescent = 0,
    kModelMultinomial = 1,
};

struct GenotypePriors {
    double snp_heterozygosity = 0.001;
    double indel_heterozygosity = 1.25e-4;
    double heterozygosityStdev = 0.01;
    // Set only for the multinomial model.
    double multinomialWeight = 0;
    double snpPseudocount = 0;
    double indelPseudocount = 0;
    int multinomialMaxIterations = kMultinomialMaxIterations; // its EM iteration cap
    // Chromosome count -> log10 allele-count priors; each engine fills its own.
    std::map<int, std::vector<double>> snpPriorCache;
    std::map<int, std::vector<double>> indelPriorCache;
};

// The multinomial model's Dirichlet weights from the heterozygosities:
// REF gets snp_heterozygosity / stdev^2, an ALT that weight times the SNP or
// indel heterozygosity.
void deriveMultinomialWeights(GenotypePriors& priors);

// N + 1 log10 priors of 0..N ALT chromosomes: log10(h / k) for k >= 1 and
// log10(1 - sum) for k = 0. RuntimeError when the sum exceeds 1.
const std::vector<double>& getLog10Priors(GenotypePriors& priors, int n, bool snp);

// Bits of VariantTypeBits over the ALTs that differ from REF; ALTs of
// length 0 (dropped) are ignored.
int getVariantType(const VcfAllele& ref, const std::vector<VcfAllele>& alts);
// GQ band boundaries from items "lo[-hi[/step]]" joined by ",": lo, lo + step,
// ... below hi for each item, every boundary above the one before, then
// 2147483647. False (bands emptied) for a malformed or descending text.
bool parseGQBands(std::vector<int>& bands, const std::string& text);
// The GQ band list of GVCF output when none is given.
constexpr const char* kDefaultGQBands = "1-60,60-99/10,99";
// Highest ploidy any caller takes: beyond it the genotype tables of one
// position outgrow any machine, and building them would never end.
constexpr int kMaxPloidy = 64;

// Trims the bases every allele shares at its end, then at its start, keeping
// at least one base in each; a trimmed start moves pos.
void trimSharedAlleleBases(VcfAllele& ref, std::vector<VcfAllele>& alts, uint32_t& pos);

class VariantCallAlgo : public Algo {
public:
    class Result : public Algo::Result, public GVCFWriter::Result {
    public:
        int64_t size() const override;
        GivenRecordNotes given; // what the shard met among the given records
        // A second per-shard part some callers write beside the calls.
        std::shared_ptr<ShardPart> sidePart;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, VariantCallAlgo* algo);
        ~Engine() override;

        void begin() override;
        Algo::Result* done() override;
        // Writes one record to the shard's part.
        virtual void writeRecord(VCFRecord& record);

        // Runs the allele-frequency model on the site. Returns the number of
        // passing ALTs (failing ones get length 0), 0 when the site is not
        // written, -1 when it is written as a reference site.
        int computeQual(const VcfAllele& ref, std::vector<VcfAllele>& alts,
                        const std::vector<SampleLikelihoods>& samples, double& qual, int emitMode, double callConf,
                        double emitConf, int genotypeModel, bool snp);
        // Assembles and writes one record on the shard's contig.
        void emitVariant(int pos, const VcfAllele& ref, const std::vector<VcfAllele>& alts,
                         const std::vector<SampleLikelihoods>& samples, const std::vector<Read*>* reads, double qual,
                         const std::vector<ReadClip>* clips, const double* readAlleleLikelihoods);
        void outputVariant(const char* contig, int pos, const VcfAllele& ref, const std::vector<VcfAllele>& alts,
                           const std::vector<SampleLikelihoods>& samples, const std::vector<Read*>* reads,
                           double qual, const std::vector<ReadClip>* clips, const double* readAlleleLikelihoods,
                           int refStart, int refEnd, const char* refBases, const std::vector<DbsnpEvent>& events);

        // GVCF reference confidence of positions [s, e): their bases, depths
        // and k + 1 log10 genotype likelihoods each (hom-ref first, k >= 1).
        // Ranges come in ascending order and may overlap what came before;
        // positions inside the last record's span are skipped.
        void addRefSites(int32_t s, int32_t e, const char* bases, const int32_t* depths, const double* likelihoods,
                         int k);
        // Finishes the open block: written as a record, or kept as the
        // shard's first block, which may continue the previous shard's last.
        void flushBlock();
        const GQBlock& trailingBlock() const { return tailBlock; }
        const GQBlock& leadingBlock() const { return headBlock; }

    protected:
        VariantCallAlgo* caller;
        const VCFHeader& header;
        const std::vector<Annotator*>& annotators;
        const std::vector<std::string>& samples;
        const std::vector<int>& inputSampleOf;
        const std::vector<int>& outputSampleOf;
        std::string output;
        std::string partBase; // what shard parts are named after
        std::string tempPath; // the shard's part, for messages
        double call_conf, emit_conf;
        int emit_mode, genotype_model, var_type;
        std::unique_ptr<VCFWriter> shardWriter;
        GenotypePriors priors;
        AFCalculator afModel;
        AFResult afResult;
        std::vector<double> pseudocounts; // multinomial model, per allele of the site
        VCFRecord record;
        std::unique_ptr<VCFCache> dbsnpCursor; // this engine's clones; null when absent
        std::unique_ptr<VCFCache> givenCursor;
        // Given records against the reference; the shard's notes go with its result.
        GivenRecordCheck givenCheck;
        bool givenMode = false; // the caller genotypes given alleles
        std::vector<DbsnpEvent> dbsnpEvents; // of the current region, by position
        int refStart = 0, refEnd = 0;        // reference window [refStart, refEnd)
        std::vector<char> refBases;
        const std::vector<int>& gq_bands;
        // The open reference block; after a record it sits behind it, with
        // start at the record's end and end at its position.
        GQBlock tailBlock;
        // The shard's first block, handed to the writer; start -1 while unset.
        GQBlock headBlock;
    };

    // argv[0] is the algo name; the rest are the algo's own words.
    VariantCallAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~VariantCallAlgo() override;

    void init() override;
    void finish() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    void summary(RunSummary& summary) override;

    // The model document of --model; the base accepts any.
    virtual bool loadModel(const std::string&) { return true; }

    // Applies a --model option: the sealed model file's "algo_param" words
    // take the option's place in argv (kept in modelArgv), so they act as if
    // typed there and later options override them.
    void loadModelOption(int& argc, char**& argv);

    // The command-line header entry from the algo's words.
    void addCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& value);

    bool addInfoAnnotation(const std::string& name);
    bool addFormatAnnotation(const std::string& name);
    bool removeInfoAnnotation(const std::string& name);
    bool removeFormatAnnotation(const std::string& name);
    // Items in order: "none", "!name" (withdraw) or a name (add).
    void setAnnotations(const std::vector<std::string>& items);
    void initAnnotators();

    // With split groups in a run that is not sharded, a VCFSplitWriter whose
    // groups are checked against the header's samples first.
    std::unique_ptr<VCFWriter> createWriter(const std::string& path, const GenomeIndex::Param& param, bool gvcf);
    std::unique_ptr<VCFWriter> createSplitWriter(const std::string& path, const GenomeIndex::Param& param);
    // The header of a partial output; InvalidArgument naming it when it
    // cannot be read.
    void readPieceHeader(const std::string& path, VCFHeader& out) const;
    // Reads a split_by_sample file: "group<TAB>sample<TAB>..." lines; a line
    // that begins with a tab continues the group above.
    void loadSplitConfig(const std::string& path);
    // Opens an indexed VCF whose contigs must agree with the reference.
    std::unique_ptr<VCFCache> openVcf(const std::string& path);
    // Closes the output, which puts it and its index in place.
    void closeWriter();
    // Joins the partial outputs of earlier sharded runs into the output.
    void mergePartials(const std::vector<std::string>& paths);
    // --merge: the arguments after the output (argv[optind]) are the partial
    // files the run joins; a merge reads no reference or reads.
    void setUpMerge(int argc, char** argv);
    // Writes only the named samples, in the order named; each unknown or
    // repeated name is reported before the run is refused.
    void selectSamples(const std::vector<std::string>& names);

    // Option values the callers share. Each caller words its own refusal.
    // The whole text as a finite number.
    static bool parseNumber(const char* text, double& out);
    // Appends the comma-separated items of text.
    static void appendItems(std::vector<std::string>& list, const char* text);
    // Sets emit_mode from its name ("gvcf" only where the caller writes it);
    // false for an unknown name.
    bool parseEmitMode(const char* text, bool gvcfAllowed);
    // Sets genotype_model from its name; false for an unknown name.
    bool parseGenotypeModel(const char* text);
    // Applies "key=value,..." pair-HMM settings, refused in the caller's name.
    void applyPairHMMSettings(PairHMM& phmm, const std::string& settings) const;

    VCFHeader header;
    std::vector<Annotator*> annotators; // owned, in builder order
    std::set<std::string> infoAnnotations;
    std::set<std::string> formatAnnotations;
    std::vector<std::string> samples;
    std::vector<int> inputSampleOf;  // per output column: sample index in the read header
    std::vector<int> outputSampleOf; // per read-header sample: output column, -1 when not written
    double call_conf = 30.0;
    double emit_conf = 30.0;
    int emit_mode = kEmitVariant;
    int genotype_model = kModelCoalescent;
    int var_type = kVarSnp | kVarIndel;
    std::unique_ptr<VCFWriter> writer;
    // The writer's own reference (bases of blocks it rebuilds from records).
    std::unique_ptr<FAHandle> writerReference;
    std::vector<int> gq_bands; // GVCF band boundaries, the last 2147483647
    std::vector<std::string> inputFiles;
    std::string output;
    std::string dbsnp;
    std::string given; // given-alleles VCF; empty for none
    // Engines read through clones, destroyed before these.
    std::unique_ptr<VCFCache> dbsnpReader;
    std::unique_ptr<VCFCache> givenReader;
    GenotypePriors priors;
    // The given records left out, over the shards merged so far.
    GivenRecordTally givenTally;
    // Sites whose multinomial estimate stopped at the iteration cap; any
    // engine adds to it, finish reports it.
    std::atomic<uint64_t> unsettledSites{0};
    std::function<void()> mergeHandler;
    // Group output path -> its sample names, in file order.
    std::map<std::string, std::vector<std::string>> splitGroups;
    std::string modelPath;
    std::string modelId;
    std::vector<std::string> modelParams;
    std::vector<std::string> modelWords; // storage of modelArgv
    std::vector<char*> modelArgv;
};
