/*
 * Prepares what a tumour-normal caller needs before and after its engines run. Lookup tables for
 * base qualities and base codes are built on first use and then shared read-only. The pair-HMM,
 * the VCF header and the debug BAM writer are configured from the caller's options. The
 * area-statistics file has two steps: openAreaInfo creates it with its column line, and
 * appendAreaPart later copies an engine's part behind that line through the same descriptor.
 */
#include "algo/onco/region/SomaticSetup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/align/pairhmm/PairHMM.h"
#include "algo/onco/region/CallerSetup.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "algo/vcall/base/VariantCallAlgo.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "readdata/io/OutputFile.h"
#include "readdata/reads/BamHeaderOut.h"

namespace onco {

namespace {

// Subtracting these in log10 space divides by 2 and by 3.
constexpr double kLog10Two = 0.3010299956639812;
constexpr double kLog10Three = 0.47712125471966244;

} // namespace

const QualTerms* qualTable()
{
    // Built once on first use (a thread-safe static), constant afterwards.
    static const std::vector<QualTerms> table = [] {
        std::vector<QualTerms> rows(kQualRows);
        for (int q = 0; q < kQualRows; ++q) {
            // For q = 20, e is 0.01 and c is 0.99, which gives logC about -0.0044, logHet about
            // -0.304, logE3 about -2.477 and logTwoC3 about -0.180. For q = 0, c is 0, so logC and
            // logTwoC3 are minus infinity, and users of that row must cope with it.
            const double e = std::pow(10.0, -q / 10.0), c = 1 - e;
            QualTerms& r = rows[static_cast<size_t>(q)];
            r.logC = std::log10(c);
            r.logHet = approximateLog10SumLog10(r.logC - kLog10Two, std::log10(e / 3) - kLog10Two);
            // Comes straight from q, so it needs no logarithm of the rounded power.
            r.logE3 = -q / 10.0 - kLog10Three;
            r.c = c;
            r.c3 = c / 3;
            r.e3 = e / 3;
            r.logTwoC3 = std::log10(2 * c / 3);
        }
        return rows;
    }();
    return table.data();
}

const uint8_t* baseIndex()
{
    static const std::vector<uint8_t> index = [] {
        // All 256 byte values have an entry, so an index taken as an unsigned byte stays in range.
        // Lower-case letters also land on 4, so callers must fold case first if they want them
        // counted as bases.
        std::vector<uint8_t> t(256, 4);
        t['A'] = 0;
        t['C'] = 1;
        t['G'] = 2;
        t['T'] = 3;
        return t;
    }();
    return index.data();
}

std::unique_ptr<PairHMM> makeSomaticPairHmm(const VariantCallAlgo& algo, int32_t pcrIndelModel,
                                            const std::string& pcrIndelTable, int32_t normalSample,
                                            bool noMapqCap, const std::string& phmmParam)
{
    // An empty table name selects the indel model number; otherwise that number is ignored.
    auto phmm = pcrIndelTable.empty() ? std::make_unique<PairHMM>(pcrIndelModel, normalSample)
                                      : std::make_unique<PairHMM>(pcrIndelTable, normalSample);
    if (noMapqCap) (void)phmm->setParams({{"tumor:mapQualCap", 60.0}});
    if (!phmmParam.empty()) algo.applyPairHMMSettings(*phmm, phmmParam);
    return phmm;
}

void removeGermlineInfoAnnotations(VariantCallAlgo& algo)
{
    // Only the INFO side is withdrawn; the FORMAT fields AF and DP of addSomaticHeaderLines share
    // names with entries here but are separate.
    for (const char* a : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
                          "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
        algo.removeInfoAnnotation(a);
}

void addSomaticHeaderLines(VariantCallAlgo& algo, const SomaticHeaderSpec& spec,
                           const std::vector<std::pair<std::string, int>>& columns)
{
    struct Filter {
        const char* id;
        const char* description;
    };
    static const Filter kFilters[] = {
        {"PASS", "Accept as a confident somatic mutation"},
        {"alt_allele_in_normal", "Evidence seen in the normal sample"},
        {"clustered_events", "Clustered events observed in the tumor"},
        {"germline_risk", "Evidence indicates this site is germline, not somatic"},
        {"homologous_mapping_event", "More than three events were observed in the tumor"},
        {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
        {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
        {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
        {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
        {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
        {"low_t_alt_frac", "Site filtered due to low alt allele fraction"},
    };
    VCFHeader& header = algo.header;
    // Adds the quotes around the description itself, so filter texts are passed bare, while the
    // addFormat and addInfo texts below carry their own.
    auto filter = [&](const char* id, const char* description) {
        header.addEntry("FILTER", id, {"Description", std::string("\"") + description + "\""});
    };
    for (const Filter& f : kFilters) filter(f.id, f.description);
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    if (spec.formatDp)
        header.addFormat("DP", "1", "Integer",
                         "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    for (const char* id : {"GQ", "GT", "PL"}) header.addStdFormat(id);
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
    header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
    header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    for (const char* a : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
        algo.addFormatAnnotation(a);
    for (const char* a : {"RPA", "RU", "STR"}) algo.addInfoAnnotation(a);
    if (spec.psRankSums)
        for (const char* a : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS",
                              "ReadPosEndDistPS", "NBQPS"})
            algo.addFormatAnnotation(a);
    // Both cases are stated outright, so the outcome does not depend on whether the base had
    // already requested these two.
    for (const char* a : {"PID", "PGT"}) {
        if (spec.phasing)
            algo.addFormatAnnotation(a);
        else
            algo.removeFormatAnnotation(a);
    }
    setSampleColumns(algo, columns);
    // The filter and its four offsets are declared together, since the filter concerns the
    // read-end distances these annotations report.
    if (spec.clusteredReadPosition) {
        filter("clustered_read_position", "Evidence for somatic variant clusters near the ends of reads");
        for (const char* a : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            algo.addInfoAnnotation(a);
    }
    if (spec.strandArtifact) {
        filter("strand_artifact", "Evidence for alt allele comes from one read direction only");
        header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
        header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
        header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
        header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
    }
    if (spec.entropy) header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
}

int openAreaInfo(AtomicOutput& area, const std::string& path, const std::string& algo)
{
    static const char kHeader[] = "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\t"
                                  "diploid_read_ratio\tpoor_read_ratio\tentropy\thap_cnt\tphase_span\n";
    int fd = -1, err = 0;
    try {
        area = AtomicOutput(path);
        fd = area.openForWrite();
        // errno is saved at once, before a later call can change it.
        err = errno;
        // The terminating zero of the array is left out of the file. A short write counts as a
        // failure too, so a file with a cut column line is never handed back.
        if (fd >= 0 && ::write(fd, kHeader, sizeof kHeader - 1) != ssize_t(sizeof kHeader - 1)) {
            err = errno ? errno : ENOSPC;
            ::close(fd);
            fd = -1;
        }
    } catch (const std::exception& e) {
        // The exception's own text is printed here. err is still 0 if creating or opening the
        // output threw, so no second, meaningless system message follows below.
        std::fprintf(stderr, "%s\n", e.what());
        fd = -1;
    }
    if (fd < 0) {
        if (err) std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(err));
        // The output is given up before the throw, so the failed attempt does not replace an
        // earlier file of that name.
        area.abandon();
        throw RuntimeError(algo + ": failed to create area info file.");
    }
    return fd;
}

std::unique_ptr<HapBamWriter> makeHapBamWriter(const ReadFileHeader* header, const std::string& algo,
                                               const std::string& commandLine)
{
    OutputHeaderSpec spec;
    spec.header = header;
    addProgram(spec, "pelorath-" + algo, commandLine, "");
    return std::make_unique<HapBamWriter>(spec, ReadWriter::Options{});
}

void appendAreaPart(const std::string& algo, int fd, const std::string& part)
{
    const char* name = algo.c_str();
    const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::perror(part.c_str());
        throw RuntimeError(algo + ": failed to open temp file");
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        // Saved before the close below, which may set errno itself.
        const int readError = errno;
        if (n < 0) {
            ::close(in);
            throw RuntimeError(
                format_message("%s: Failed to read file %s: %s\n", name, part.c_str(), std::strerror(readError)));
        }
        if (n == 0) break;
        // A write may take only part of the buffer. If 16384 bytes were read and 10000 written,
        // the next turn writes the remaining 6384 from offset 10000; done moves only after a
        // successful write.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write of zero bytes sets no errno, so it is reported as a full device;
                // retrying it could loop for ever.
                const int err = w < 0 ? errno : ENOSPC;
                ::close(in);
                throw RuntimeError(
                    format_message("%s: Failed to write to file %s: %s\n", name, part.c_str(), std::strerror(err)));
            }
            done += w;
        }
    }
    ::close(in);
    // Reached only after the whole part was copied. On an error the part stays on disk, while the
    // area file may already hold its beginning.
    std::remove(part.c_str());
    forgetCreated(part);
}

} // namespace onco
