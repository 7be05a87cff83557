/*
 * Builds two text reports from a stream of reads: the share of each base at every sequencing
 * cycle, and totals of reads, bases and quality. For both, an algo object parses its options and
 * registers a factory, and the factory's objects take reads one at a time, can be merged with
 * others of their kind and then print rows. The base distribution keeps raw counts until output
 * and works out its percentages there. The quality yield converts its sums in finalize, so that
 * step belongs after the last merge and before output.
 */
#include "algo/metrics/BaseMetrics.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

#include "readdata/reads/Read.h"

namespace {

// Base class of a byte: 0-3 for A, C, G, T in either case, 4 for anything else.
struct BaseClassTable {
    std::array<uint8_t, 256> of{};
    BaseClassTable()
    {
        // The fill comes first because the array starts as zeros, and 0 means A. Without it an N,
        // or any other unlisted byte, would count as an A.
        of.fill(4);
        of['A'] = of['a'] = 0;
        of['C'] = of['c'] = 1;
        of['G'] = of['g'] = 2;
        of['T'] = of['t'] = 3;
    }
};
const BaseClassTable kBaseClass;

const OptionSpec kBaseDistributionOptions[] = {
    {"aligned_reads_only", 1, 0, "Calculate the base distribution over aligned reads only\n(default: false)"},
    {"pf_reads_only", 1, 0, "Calculate the base distribution over PF reads only\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

const OptionSpec kQualityYieldOptions[] = {
    {"include_secondary", 1, 0, "Include bases from secondary alignments in metrics\n(default: false)"},
    {"include_supplementary", 1, 0, "Include bases from supplementary alignments in metrics\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

} // namespace

// ---- base distribution by cycle ------------------------------------------------------

ReadMetrics* BaseDistributionByCycleMetricsBuilder::create() const
{
    return new BaseDistributionByCycleMetrics(*this);
}

// All count and total vectors share one length, so testing the first total is enough. Vectors only
// lengthen here and new cycles start at 0, so earlier counts survive a longer read.
void BaseDistributionByCycleMetrics::grow(size_t cycles)
{
    if (totals_[0].size() >= cycles) return;
    for (auto& end : counts_)
        for (auto& v : end) v.resize(cycles, 0);
    for (auto& v : totals_) v.resize(cycles, 0);
}

void BaseDistributionByCycleMetrics::handleRead(Read* read, std::string_view, uint32_t)
{
    const uint16_t flag = read->flag;
    if (flags_.pfOnly && (flag & 0x200)) return;
    // Secondary and supplementary records are dropped whatever the options say, since they are
    // further alignments of a read and would count its cycles again.
    if (flag & (0x100 | 0x800)) return;
    if (flags_.alignedOnly && (flag & 0x4)) return;
    // Counted before the length test, so a read with no bases still adds to the read count.
    ++readCount_;
    const int32_t length = read->l_qseq;
    if (length <= 0) return;
    // Must precede taking the data pointers below, because a resize can move the vectors' storage.
    grow(static_cast<size_t>(length));
    const char* bases = read->getBases();
    // Both bits are needed, paired and second in pair. Flag 147 (0x93) gives 0x81 and so end 1,
    // while 83 (0x53) gives 0x01 and so end 0; unpaired reads also go to end 0.
    const int end = (flag & 0x81) == 0x81 ? 1 : 0;
    double* counts[kClasses];
    for (size_t k = 0; k < kClasses; ++k) counts[k] = counts_[static_cast<size_t>(end)][k].data();
    int64_t* totals = totals_[static_cast<size_t>(end)].data();
    if (flag & 0x10) {
        // A reverse-strand read is stored backwards, so the index is mirrored to recover the
        // cycle: with length 100, stored base 0 belongs to index 99. The base is counted as
        // stored, not complemented. The cast keeps a negative char from indexing before the table.
        for (int32_t i = 0; i < length; ++i) counts[kBaseClass.of[static_cast<uint8_t>(bases[i])]][length - 1 - i] += 1;
        for (int32_t i = 0; i < length; ++i) ++totals[i];
    } else {
        for (int32_t i = 0; i < length; ++i) counts[kBaseClass.of[static_cast<uint8_t>(bases[i])]][i] += 1;
        for (int32_t i = 0; i < length; ++i) ++totals[i];
    }
}

// The other object must be of the same type, or the reference cast throws std::bad_cast. Growing
// to its length first makes every index below valid; if this object is already longer, its extra
// cycles stay as they are.
void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const BaseDistributionByCycleMetrics&>(other);
    readCount_ += o.readCount_;
    const size_t n = o.totals_[0].size();
    grow(n);
    for (size_t e = 0; e < 2; ++e) {
        for (size_t k = 0; k < kClasses; ++k)
            for (size_t c = 0; c < n; ++c) counts_[e][k][c] += o.counts_[e][k][c];
        for (size_t c = 0; c < n; ++c) totals_[e][c] += o.totals_[e][c];
    }
}

// Clearing to length 0, rather than just zeroing, also forgets the longest read, so later output
// has only the cycles seen since. The next grow fills with zeros again.
void BaseDistributionByCycleMetrics::reset()
{
    for (auto& end : counts_)
        for (auto& v : end) v.clear();
    for (auto& v : totals_) v.clear();
    readCount_ = 0;
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    lines.assign(1, {});
    const size_t n = totals_[0].size();
    auto block = [&](size_t e) {
        for (size_t c = 0; c < n; ++c) {
            std::string row;
            // Cycles of the second end continue after those of the first: with n = 100, its first
            // row is "2", then 101. Here n is the longest read of either end.
            appendf(row, "%d\t%d", static_cast<int>(e + 1), static_cast<int>(e * n + c + 1));
            // A cycle no read of this end reached is 0 / 0, written "nan".
            for (size_t k = 0; k < kClasses; ++k) {
                // Each counted base adds one to a single class and one to the total, so 50 of 200
                // gives 25 and a row's percentages sum to 100 apart from rounding.
                row += '\t';
                appendRatio(row, counts_[e][k][c] * 100 / static_cast<double>(totals_[e][c]));
            }
            lines[0].push_back(std::move(row));
        }
    };
    // The first end is printed even when only second-end reads were seen; the second end is
    // printed only if it has a count.
    block(0);
    if (std::any_of(totals_[1].begin(), totals_[1].end(), [](int64_t v) { return v > 0; })) block(1);
}

// ---- quality yield ----------------------------------------------------------------------

ReadMetrics* QualityYieldMetricsBuilder::create() const
{
    return new QualityYieldMetrics(*this);
}

void QualityYieldMetrics::handleRead(Read* read, std::string_view, uint32_t)
{
    const uint16_t flag = read->flag;
    // The two flags are tested separately, so a record carrying both needs both options to be
    // counted.
    if ((flag & 0x100) && !flags_.includeSecondary) return;
    if ((flag & 0x800) && !flags_.includeSupplementary) return;
    const int32_t length = std::max(read->l_qseq, 0);
    const bool pf = !(flag & 0x200);
    ++totalReads;
    totalBases += length;
    if (pf) {
        ++pfReads;
        pfBases += length;
    }
    // A read without qualities has bases but no quality to count.
    if (!read->hasQualities()) return;
    // Scores are compared as plain numbers with no character offset. A score of 30 adds to both
    // the q20 and q30 counts.
    const auto* quals = reinterpret_cast<const uint8_t*>(read->getQuals());
    int64_t sum = 0, q20 = 0, q30 = 0;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t q = quals[i];
        sum += q;
        q20 += q >= 20;
        q30 += q >= 30;
    }
    q20EquivalentYield += sum;
    q20Bases += q20;
    q30Bases += q30;
    if (pf) {
        pfQ20EquivalentYield += sum;
        pfQ20Bases += q20;
        pfQ30Bases += q30;
    }
}

// Adds raw sums, so both sides must be unfinalized. Quality sums of 30 and 30 merge to 60 and
// yield 3, whereas dividing each first would give 1 + 1 = 2. The read length is left out because
// finalize derives it.
void QualityYieldMetrics::merge(const ReadMetrics& other)
{
    const auto& o = dynamic_cast<const QualityYieldMetrics&>(other);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    totalBases += o.totalBases;
    pfBases += o.pfBases;
    q20Bases += o.q20Bases;
    pfQ20Bases += o.pfQ20Bases;
    q30Bases += o.q30Bases;
    pfQ30Bases += o.pfQ30Bases;
    q20EquivalentYield += o.q20EquivalentYield;
    pfQ20EquivalentYield += o.pfQ20EquivalentYield;
}

void QualityYieldMetrics::reset()
{
    totalReads = pfReads = readLength = totalBases = pfBases = 0;
    q20Bases = pfQ20Bases = q30Bases = pfQ30Bases = q20EquivalentYield = pfQ20EquivalentYield = 0;
}

// Divides the quality sums in place, so a second call would divide them again. All divisions
// truncate: 301 bases in 2 reads give a length of 150. With no reads the length is 0.
void QualityYieldMetrics::finalize()
{
    readLength = totalReads ? totalBases / totalReads : 0;
    q20EquivalentYield /= 20;
    pfQ20EquivalentYield /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const
{
    titles.assign(1, "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
                     "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const
{
    std::string row;
    // The values follow the column order of getTitles, so a new column has to be added at the same
    // position in both. The casts make each argument match %ld.
    appendf(row, "%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld", long(totalReads), long(pfReads),
            long(readLength), long(totalBases), long(pfBases), long(q20Bases), long(pfQ20Bases), long(q30Bases),
            long(pfQ30Bases), long(q20EquivalentYield), long(pfQ20EquivalentYield));
    lines.assign(1, {row});
}

// ---- the algos ---------------------------------------------------------------------------

BaseDistributionByCycle::BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv)
{
    bool alignedOnly = false, pfOnly = false;
    Setup setup;
    setup.options = kBaseDistributionOptions;
    setup.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s bd_metrics.txt\n\n";
    // Any option other than the first lands in pfOnly, so a new row in the option table needs its
    // own branch here. The factory is built after setUp because its values are set during parsing.
    const bool ready = setUp(argc, argv, setup, [&](const std::string& option, const char* arg) {
        (option == "aligned_reads_only" ? alignedOnly : pfOnly) = parseTrueFalse(name, option, arg);
    });
    if (ready) addFactory(std::make_unique<BaseDistributionByCycleMetricsBuilder>(alignedOnly, pfOnly));
}

QualityYield::QualityYield(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv)
{
    bool secondary = false, supplementary = false;
    Setup setup;
    setup.options = kQualityYieldOptions;
    setup.usage = "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                  "         --algo %s qy_metrics.txt\n\n";
    const bool ready = setUp(argc, argv, setup, [&](const std::string& option, const char* arg) {
        (option == "include_secondary" ? secondary : supplementary) = parseTrueFalse(name, option, arg);
    });
    // No factory is added when setUp returns false.
    if (ready) addFactory(std::make_unique<QualityYieldMetricsBuilder>(secondary, supplementary));
}

PEL_REGISTER_ALGO(BaseDistributionByCycle, "BaseDistributionByCycle", "Metrics");
PEL_REGISTER_ALGO(QualityYield, "QualityYield", "Metrics");
