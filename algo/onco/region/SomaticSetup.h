#pragma once

// Set-up steps the two assembly-based tumour-normal detectors share beyond
// their option texts: the error tables of the evidence, the pair-HMM with
// its tumour-normal model, the header lines of the somatic VCF, the
// area-statistics file and the haplotype debug BAM writer.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class AtomicOutput;
class HapBamWriter;
class PairHMM;
class VariantCallAlgo;
struct ReadFileHeader;

namespace onco {

// One quality's error terms, e = 10^(-q/10), c = 1 - e.
struct QualTerms {
    double logC;     // log10(c)
    double logHet;   // log10((c + e/3) / 2)
    double logE3;    // log10(e/3)
    double c;
    double c3;       // c/3
    double e3;       // e/3
    double logTwoC3; // log10(2c/3)
};
constexpr int kQualRows = 257;
// Rows q = 0..256, process-wide and constant once built.
const QualTerms* qualTable();
// 0 A, 1 C, 2 G, 3 T, 4 any other byte.
const uint8_t* baseIndex();

// The pair-HMM of the tumour-normal model: a table file when one is given,
// else the named PCR indel model; tumour reads keep mapping qualities up to
// 60 with noMapqCap; then the phmm_param text, which may override that.
std::unique_ptr<PairHMM> makeSomaticPairHmm(const VariantCallAlgo& algo, int32_t pcrIndelModel,
                                            const std::string& pcrIndelTable, int32_t normalSample,
                                            bool noMapqCap, const std::string& phmmParam);

// Withdraws the base's default INFO annotations, which describe germline
// sites; the annotation option may ask for them again.
void removeGermlineInfoAnnotations(VariantCallAlgo& algo);

// What varies in the somatic header between the detectors.
struct SomaticHeaderSpec {
    bool formatDp = false;        // a FORMAT DP line after AF
    bool psRankSums = false;      // the per-sample rank-sum FORMAT annotations
    bool phasing = true;          // PID and PGT asked for, else withdrawn
    bool clusteredReadPosition = false;
    bool strandArtifact = false;
    bool entropy = false;         // FORMAT HENTROPY
};
// The FILTER, FORMAT and INFO lines, the annotation requests and the
// sample columns (each a name and its read-group sample index, tumour first).
void addSomaticHeaderLines(VariantCallAlgo& algo, const SomaticHeaderSpec& spec,
                           const std::vector<std::pair<std::string, int>>& columns);

// The area-statistics file under a hidden name, with its header line: a
// failed run leaves no file and an earlier one as it was. Returns the
// descriptor; RuntimeError "<algo>: failed to create area info file." when
// it cannot be made.
int openAreaInfo(AtomicOutput& area, const std::string& path, const std::string& algo);

// Appends an engine's area part to the area file (descriptor fd), then
// removes the part. RuntimeError on a failed read or write.
void appendAreaPart(const std::string& algo, int fd, const std::string& part);

// The haplotype debug BAM's writer over the input header, with the program
// entry "pelorath-<algo>"; opened later.
std::unique_ptr<HapBamWriter> makeHapBamWriter(const ReadFileHeader* header, const std::string& algo,
                                               const std::string& commandLine);

} // namespace onco
