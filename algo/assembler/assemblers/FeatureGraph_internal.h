#pragma once

// The steps of the feature-graph assembler, exposed for its tests.

#include "algo/align/sw/Cigar.h"
#include "algo/assembler/assemblers/FeatureGraphAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Read;
struct ReadClip;

namespace fgraph {

// One allele at one position: "" deletes the position, one letter is the
// base read there, a longer text is inserted bases followed by that base.
struct ReadFeature {
    std::string allele;
    int count = 0;
};

struct FeatureSite {
    uint32_t position = 0; // 0-based reference position
    char refBase = 'N';
    int depth = 0;                     // observations recorded here
    std::vector<ReadFeature> alleles;  // in order of first sight
    std::map<std::string, int, std::less<>> alleleIndex; // text -> index in alleles

    // Index of the allele with this text, -1 when absent.
    int find(std::string_view text) const;
};

// Adds n to the allele's count (appending it when new); the depth grows by
// one whatever n is.
void addFeature(FeatureSite& site, std::string_view allele, int n);

// Longest first, then byte-wise.
struct ClipKeyLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};
using ClipReads = std::map<std::string, std::vector<Read*>, ClipKeyLess>;

// Good soft-clipped bases per anchor. Leading clips are stored reversed
// (the base next to the alignment first), trailing ones in read order.
struct SoftClipSite {
    ClipReads leading, trailing;
};

struct ImpliedFeature {
    uint32_t position = 0;
    std::string allele;
};

// One group of equal or prefix-equal clips at one anchor.
struct SoftClipExtension {
    std::string clip;                    // as stored in SoftClipSite
    std::vector<Read*> reads;            // by address, for bisection
    std::vector<ImpliedFeature> implied; // empty when the clip aligned badly
};

struct SoftClipExtensionSite {
    std::vector<SoftClipExtension> leading, trailing;
};

// Collection into a table of one site per region position (refBases[0] is
// regionStart); with settings.fg_extend_softclip also the clip sites.
void collectFeatures(uint32_t regionStart, uint32_t regionEnd, const std::vector<ReadClip>& reads,
                     const char* refBases, std::vector<FeatureSite>& table, std::vector<SoftClipSite>& softClips,
                     const FeatureGraphSettings& settings);

// Aligns each group of clips to the reference beside its anchor and adds
// the alleles a good alignment implies to the table.
void handleSoftClips(uint32_t regionStart, uint32_t regionEnd, const char* refBases,
                     const std::vector<SoftClipSite>& softClips, std::vector<FeatureSite>& table,
                     std::vector<SoftClipExtensionSite>& extensions, int threshold);

// Positions with two or more retained alleles (variants) and with one
// retained non-reference allele (singles), in position order.
void selectFeatures(const std::vector<FeatureSite>& table, std::vector<FeatureSite>& variants,
                    std::vector<FeatureSite>& singles, const FeatureGraphSettings& settings);

// One allele index per variant position, -1 unset.
using Scaffold = std::vector<int>;

// -1 sorts after every allele index.
struct ScaffoldLess {
    bool operator()(const Scaffold& a, const Scaffold& b) const;
};
using ScaffoldCounts = std::map<Scaffold, int, ScaffoldLess>;

struct ScaffoldVertex {
    struct Info {
        Scaffold scaffold;
        int support = 0;
        int firstFeature = 0; // first known entry
        int endFeature = 0;   // last known entry + 1
    } vertexInfo;
};

struct ScaffoldColor {
    std::vector<int> alleles; // allele index per variant position, -1 unset
    double score = 0;         // summed support of its scaffolds
};

// Counts the scaffold of every eligible read (clips of one read together).
void buildScaffolds(uint32_t regionStart, uint32_t regionEnd, const std::vector<ReadClip>& reads, int minBaseQual,
                    const std::vector<FeatureSite>& variants, const std::vector<SoftClipExtensionSite>& extensions,
                    ScaffoldCounts& counts, int minScaffoldSupport, bool extendSoftclip, int minReadLength,
                    int minMappingQuality);

// Colours ordered by score, at most maxHaplotype of them, unset entries filled.
std::vector<ScaffoldColor> colorScaffolds(const ScaffoldCounts& counts, const std::vector<FeatureSite>& variants,
                                          unsigned maxHaplotype);

// "i:position_allele+" per known entry ("-" for a deletion).
std::string scaffoldToString(const Scaffold& scaffold, const std::vector<FeatureSite>& variants);

// Whether a colour agrees with a vertex wherever both are known.
bool compatible(const ScaffoldColor& color, const ScaffoldVertex::Info& v);

void appendAllele(const FeatureSite& site, int index, std::string& bases, Cigar& cigar);

// The reference of [regionStart, regionEnd) with the chosen allele of each
// variant (choice -1: reference) and allele 0 of every single put in. loc
// is left empty.
std::unique_ptr<Haplotype> createHaplotype(const std::vector<FeatureSite>& variants, const std::vector<int>& choice,
                                           const std::vector<FeatureSite>& singles, uint32_t regionStart,
                                           uint32_t regionEnd, const char* refBases, bool recomputeCigar);

// Scores scaled by 10^6 and truncated; 64 bits so that large scores keep
// their order.
int64_t scoreKey(double score);

} // namespace fgraph
