// Joint genotyping of GVCF records at one position: reading an input's
// record, the allele merge, the per-sample re-indexing with its errors,
// genotyping and emission, and the GT fixer. Records are hand-made GVCF
// lines on a small made-up reference; a test engine captures what it would
// write.

#include "algo/vcall/gvcftyper/GVCFtyperEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/gvcftyper/GTFixer.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// A writable array rather than a string literal, because the argument vector built from it below
// holds plain char pointers. The trailing null pointer follows the argv convention and is not
// counted in the argument count of 1 that Typer passes.
char kName[] = "GVCFtyper";
char* kArgv[] = {kName, nullptr};

// Stands in for the real tool. Its engine has exec emptied, so the tests drive the merge directly,
// and writeRecord collects records in memory. The accessors expose the engine's working state,
// which describes the site merged last.
class Typer : public GVCFtyperBase {
public:
    class Engine : public GVCFtyperBase::Engine {
    public:
        using GVCFtyperBase::Engine::Engine;
        void exec(uint32_t, uint32_t) override {}
        // Stores a copy, so a later merge does not change the fields of records already collected.
        // The priv pointer is copied as a pointer, though, and still leads to the engine's live
        // per-sample data.
        void writeRecord(VCFRecord& r) override { written.push_back(r); }

        const std::vector<AlleleRef>& merged() const { return mergedAlts; }
        const std::vector<std::string>& haps() const { return bndHaps; }
        const std::vector<std::vector<int>>& maps() const { return alleleMaps; }
        const std::vector<SampleLikelihoods>& likelihoods() const { return sampleLikelihoods; }
        const std::vector<SampleData>& data() const { return sampleData; }
        // The merged REF is a pointer with a length, so the string is built from both instead of
        // relying on a terminator.
        std::string ref() const { return std::string(mergedRef.data, static_cast<size_t>(mergedRef.len)); }
        bool onlyRef() const { return refOnly; }
        double homRef() const { return homRefPhred; }
        // The allele half alone.
        bool alleles(uint32_t pos, std::vector<InputState>& states, const char* refBase)
        {
            // Repeats the allele steps without genotyping. A false result from mergeAlleles means
            // there is no site, and the maps must not be read then. Trimming has to come before
            // buildAlleleMaps, because the maps are indexed by the final list of merged ALTs. A
            // limit of 0 or less turns trimming off.
            currentPos = pos;
            if (!mergeAlleles("chr1", pos, states, refBase)) return false;
            if (maxAltAlleles > 0 && mergedAlts.size() > static_cast<size_t>(maxAltAlleles))
                trimAlleles("chr1", pos, states);
            buildAlleleMaps(states);
            return true;
        }

        std::vector<VCFRecord> written;
    };

    explicit Typer(const AlgoContext& ctx) : GVCFtyperBase(ctx, 1, kArgv) {}
    // Returns a bare owning pointer. Joint puts it in a unique_ptr and casts it down to
    // Typer::Engine, which is valid because this override creates exactly that type.
    Algo::Engine* newEngine(const AlgoContext& ctx) override { return new Engine(ctx, this); }
};

// 0-based 99.. of the reference: T A C G T A C C G T A G C, T elsewhere.
std::string makeReference()
{
    std::string r(300, 'T');
    // Offset 100 is POS 101, so POS 101 is A, 102 is C, 103 is G, 104 is T and 105 is A. The REF
    // strings in the cases below have to agree with these bases.
    r.replace(100, 12, "ACGTACCGTAGC");
    return r;
}

// One GVCF line: POS is 1-based; samples are whole sample columns.
std::string line(int pos1, const std::string& ref, const std::string& alt, const std::string& info,
                 const std::string& format, const std::vector<std::string>& samples)
{
    // ID, QUAL and FILTER are fixed to the missing value. The info argument is inserted as it
    // stands, so a caller without INFO passes "." itself.
    std::string s = "chr1\t" + std::to_string(pos1) + "\t.\t" + ref + "\t" + alt + "\t.\t.\t" + info + "\t" + format;
    for (const std::string& c : samples) s += "\t" + c;
    return s;
}

// A reference block: one base, <NON_REF> as its lone ALT, and an inclusive 1-based END. The sample
// text must follow the fixed FORMAT order, so "0/0:20:60:18:0,60,600" means DP 20, GQ 60 and
// MIN_DP 18.
std::string block(int pos1, char base, int end1, const std::string& sample)
{
    return line(pos1, std::string(1, base), "<NON_REF>", "END=" + std::to_string(end1), "GT:DP:GQ:MIN_DP:PL",
                {sample});
}

// Inputs of one sample each, named S1, S2, ...
struct Joint {
    // Declaration order matters in this fixture. Members are destroyed in reverse, so the engine
    // goes before the typer it was created from, and the states go before the events and texts
    // they point into.
    AlgoContext ctx;
    std::unique_ptr<Typer> typer;
    std::unique_ptr<Typer::Engine> engine;
    std::string reference = makeReference();
    // A deque keeps references to its elements valid while it grows at the end. In a vector,
    // growth could move a short string together with its characters and leave earlier events
    // pointing at freed memory.
    std::deque<std::string> texts; // events point into these
    std::deque<VCFCache::Event> events;
    std::vector<GVCFtyperBase::InputState> states;

    explicit Joint(int inputs, int emitMode = kEmitVariant, int maxAlt = 100, bool model = false)
    {
        initLog10Cache(64);
        typer = std::make_unique<Typer>(ctx);
        // Gives each input one sample of its own: input 0 holds S1, input 1 holds S2, and both the
        // output number and the sample map follow the input's index.
        for (int i = 0; i < inputs; ++i) {
            typer->samples.push_back('S' + std::to_string(i + 1));
            typer->inputSampleOf.push_back(-1);
            typer->outputSampleOf.push_back(i);
            typer->sampleMaps.push_back({i});
            typer->ploidies.push_back(2);
        }
        typer->emit_mode = emitMode;
        typer->max_alt_alleles = maxAlt;
        typer->modelInputs = model;
        // With model inputs both confidence thresholds go to 0.
        if (model) typer->call_conf = typer->emit_conf = 0;
        ctx.shard.contig = "chr1";
        // Created after the options above are filled in. The test that changes genotype_model
        // later builds a new engine for the same reason.
        engine.reset(static_cast<Typer::Engine*>(typer->newEngine(ctx)));
        states.resize(static_cast<size_t>(inputs));
    }

    // Parses one line and keeps it alive for the life of the fixture. Empty text yields a null
    // event, which is how a test says that an input has no record here. A parse error is reported
    // with the text, but does not stop the test.
    const VCFCache::Event* event(const std::string& text)
    {
        if (text.empty()) return nullptr;
        texts.push_back(text);
        events.emplace_back();
        EXPECT_EQ(events.back().parse(texts.back().data()), 0) << text;
        return &events.back();
    }
    void set(const std::vector<std::string>& lines)
    {
        // Inputs beyond the end of the list are set to null as well, so nothing from an earlier
        // position lingers in a state when the fixture is used again.
        for (size_t i = 0; i < states.size(); ++i) states[i].set(i < lines.size() ? event(lines[i]) : nullptr);
    }
    // Merges at 1-based pos1; the records written so far.
    const std::vector<VCFRecord>& at(int pos1, const std::vector<std::string>& lines)
    {
        set(lines);
        // The engine counts positions from 0 while the tests use POS, hence the subtraction: POS
        // 101 goes in as 100.
        engine->mergeRecords("chr1", static_cast<uint32_t>(pos1 - 1), states, 0,
                             static_cast<int>(reference.size()), reference.data(), {});
        // The list grows over successive calls and is returned by reference. A test that merges
        // several positions finds the newest record at the end, not at index 0.
        return engine->written;
    }
    // Runs the allele half alone, so a case can look at the merged alleles and maps without
    // genotyping or emission. The pointer handed over is to the reference base at this same
    // position.
    bool alleles(int pos1, const std::vector<std::string>& lines)
    {
        set(lines);
        return engine->alleles(static_cast<uint32_t>(pos1 - 1), states, reference.data() + pos1 - 1);
    }
};

std::string joinAlts(const std::vector<VcfAllele>& alts)
{
    std::string s;
    for (const VcfAllele& a : alts) { if (!s.empty()) s += ','; s += alleleString(a); }
    // An empty list prints as ".", the VCF notation for no ALT, so a site without ALT reads "C>.".
    return s.empty() ? "." : s;
}

// "REF>ALTS" of a record.
std::string site(const VCFRecord& r) { return alleleString(r.ref) + ">" + joinAlts(r.alts); }

std::string values(const VCFRecord::Values& v)
{
    std::string out;
    for (const std::string& x : v) { if (!out.empty()) out += ','; out += x; }
    return out;
}

std::string info(const VCFRecord& r, const std::string& key)
{
    auto it = r.info.find(key);
    return it == r.info.end() ? "<none>" : values(it->second);
}

std::string fmt(const VCFRecord& r, const std::string& sample, const std::string& key)
{
    auto s = r.format.find(sample);
    if (s == r.format.end()) return "<none>";
    auto it = s->second.find(key);
    return it == s->second.end() ? "<none>" : values(it->second);
}

std::string ints(const std::vector<int>& v)
{
    std::string s;
    for (int x : v) { if (!s.empty()) s += ','; s += std::to_string(x); }
    return s;
}

// The unused int makes this a separate overload. Where int32_t is int, both functions would
// otherwise have the same signature and fail to compile.
std::string ints(const std::vector<int32_t>& v, int) { return ints(std::vector<int>(v.begin(), v.end())); }

// Likelihoods as rounded PL-style integers.
std::string pls(const std::vector<double>& v)
{
    std::string s;
    // Undoes the scaling of PL: a log10 likelihood of -3 prints as 30. Rounding to the nearest
    // integer hides floating-point noise from the string comparison.
    for (double x : v) { if (!s.empty()) s += ','; s += std::to_string(static_cast<int>(std::lround(-10 * x))); }
    return s;
}

// Strong diploid calls over ALTs "X,<NON_REF>" (six PL values).
const char* kHet = "0/1:10,10,0:20:300,0,300,300,300,600";
// PL values run in the order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. The 0 in third place makes 1/1 the best
// genotype here, while the het string above has its 0 in second place.
const char* kHomAlt = "1/1:0,20,0:20:600,60,0,600,60,600";
const char* kFmt = "GT:AD:DP:PL";

// ---- reading a record ----

TEST(GvcfMergeInputState, ReadsRecordAlleles)
{
    // Covers the ALT spellings the reader has to handle: "." gives an empty list, "<*:DEL>" is
    // read as "*", and breakends keep their dot on whichever side it stands.
    struct Case {
        std::string ref, alt;
        int reflen;
        std::vector<std::string> alts; // printed; <NON_REF> and "*" by name
    } cases[] = {
        {"A", "G,<NON_REF>", 1, {"G", "<NON_REF>"}},
        {"ACGT", "A", 4, {"A"}},
        {"A", ".", 1, {}},
        {"A", "*,<NON_REF>", 1, {"*", "<NON_REF>"}},
        {"A", "<*:DEL>", 1, {"*"}},
        {"A", "A.,.A", 1, {"A.", ".A"}},
    };
    for (const Case& c : cases) {
        std::string text = line(101, c.ref, c.alt, ".", "GT", {"0/1"});
        VCFCache::Event e;
        ASSERT_EQ(e.parse(text.data()), 0);
        GVCFtyperBase::InputState s;
        s.set(&e);
        EXPECT_EQ(s.reflen, c.reflen) << c.alt;
        EXPECT_EQ(std::string(s.ref, static_cast<size_t>(s.reflen)), c.ref);
        std::vector<std::string> got;
        for (const auto& a : s.alts) {
            // A freshly read ALT starts with index 0, before any merge has assigned it a place.
            EXPECT_EQ(a.index, 0);
            got.push_back(alleleString(VcfAllele{a.bases, a.len}));
        }
        EXPECT_EQ(got, c.alts) << c.alt;
        if (!s.alts.empty() && got.back() == "<NON_REF>") {
            // Compares pointers, not text: the symbolic allele must be the shared constant itself.
            // A copy that merely prints the same would fail.
            EXPECT_EQ(s.alts.back().bases, nonRefAllele.data);
        }
    }
}

// Setting the same event twice keeps the parsed ALTs, seen by the unchanged bases pointer, but
// must clear the indexes. The values 5 and -2 imitate leftovers of a previous merge, which would
// otherwise leak into the next position. A null event then clears both the record and the ALTs.
TEST(GvcfMergeInputState, SameRecordKeepsAllelesAndResetsIndexes)
{
    std::string text = line(101, "A", "G,<NON_REF>", ".", "GT", {"0/1"});
    VCFCache::Event e;
    ASSERT_EQ(e.parse(text.data()), 0);
    GVCFtyperBase::InputState s;
    s.set(&e);
    const char* first = s.alts[0].bases;
    s.alts[0].index = 5;
    s.alts[1].index = -2;
    s.set(&e);
    ASSERT_EQ(s.alts.size(), 2u);
    EXPECT_EQ(s.alts[0].bases, first);
    EXPECT_EQ(s.alts[0].index, 0);
    EXPECT_EQ(s.alts[1].index, 0);
    s.set(nullptr);
    EXPECT_EQ(s.record, nullptr);
    EXPECT_TRUE(s.alts.empty());
}

// ---- the allele merge ----

TEST(GvcfMergeAlleleMerge, UnionAndMaps)
{
    // A map has one entry for REF and one per merged ALT, holding the input's own allele number.
    // With input ALTs C (1) and <NON_REF> (2) and merged ALTs G,C, the map is "0,2,1": G falls
    // back to <NON_REF>, C is the input's first ALT. An input without <NON_REF> gets 0 for an
    // allele it lacks.
    struct Case {
        const char* name;
        int emitMode;
        int pos1;
        std::vector<std::string> lines;
        std::string ref, alts; // "" alts: no site
        std::vector<std::string> maps;
        bool refOnly = false;
    } cases[] = {
        {"longer REF extends the shorter one's ALT", kEmitVariant, 101,
         {line(101, "A", "G", ".", "GT", {"0/1"}), line(101, "AC", "A", ".", "GT", {"0/1"})},
         "AC", "GC,A", {"0,1,0", "0,0,1"}},
        {"lacking alleles take <NON_REF>", kEmitVariant, 101,
         {line(101, "A", "G,<NON_REF>", ".", "GT", {"0/1"}), line(101, "A", "C,<NON_REF>", ".", "GT", {"0/1"})},
         "A", "G,C", {"0,1,2", "0,2,1"}},
        {"equal ALTs merge", kEmitVariant, 101,
         {line(101, "A", "G", ".", "GT", {"0/1"}), line(101, "A", "G,<NON_REF>", ".", "GT", {"0/1"})},
         "A", "G", {"0,1", "0,1"}},
        {"covering deletion and a starting * give one *", kEmitVariant, 101,
         {line(100, "TAC", "T,<NON_REF>", ".", "GT", {"1/1"}), line(101, "A", "*,<NON_REF>", ".", "GT", {"0/1"})},
         "A", "*", {"0,1", "0,1"}},
        {"covering non-deletion has no counterpart", kEmitVariant, 101,
         {line(100, "TA", "GA,<NON_REF>", ".", "GT", {"0/1"}), line(101, "A", "C", ".", "GT", {"0/1"})},
         "A", "C", {"0,2", "0,1"}},
        {"reference blocks only, variant mode", kEmitVariant, 101,
         {block(100, 'T', 110, "0/0:20:60:18:0,60,600"), block(101, 'A', 105, "0/0:20:60:18:0,60,600")}, "A", "",
         {}},
        {"reference blocks only, confident mode", kEmitConfident, 102,
         {block(100, 'T', 110, "0/0:20:60:18:0,60,600"), block(101, 'A', 105, "0/0:20:60:18:0,60,600")}, "C",
         "<NON_REF>", {"0,1", "0,1"}, true},
        {"breakends come first, longest first", kEmitVariant, 101,
         {line(101, "A", "G,A.", "BNDHAP=,ACGTACGT|8M", "GT", {"0/1"}),
          line(101, "A", "AC.", "BNDHAP=TTTTACGTAC|10M", "GT", {"0/1"})},
         "A", "AC.,A.,G", {"0,0,2,1", "0,1,0,0"}},
    };
    for (const Case& c : cases) {
        Joint j(static_cast<int>(c.lines.size()), c.emitMode);
        const bool site = j.alleles(c.pos1, c.lines);
        // An empty alts string in a case means that mergeAlleles must report no site. The
        // remaining checks are then skipped, since there are no maps for this position.
        EXPECT_EQ(site, !c.alts.empty()) << c.name;
        if (!site) continue;
        std::string alts;
        for (const auto& a : j.engine->merged()) { if (!alts.empty()) alts += ','; alts += alleleString({a.bases, a.len}); }
        EXPECT_EQ(j.engine->ref(), c.ref) << c.name;
        EXPECT_EQ(alts, c.alts) << c.name;
        EXPECT_EQ(j.engine->onlyRef(), c.refOnly) << c.name;
        for (size_t i = 0; i < c.maps.size(); ++i) EXPECT_EQ(ints(j.engine->maps()[i]), c.maps[i]) << c.name;
    }
}

TEST(GvcfMergeAlleleMerge, BreakendHaplotypesJoinOnLongOverlaps)
{
    // Haplotypes of 30 bases sharing their last `common` bases.
    const std::string tail = "ACGTTGCAACGTTGCAACGTTGCAAC"; // 26
    // Both haplotypes are 30 bases long: a run of G or C, then the shared end. With common = 25
    // that is 5 differing bases and the last 25 of tail; with 18 it is 12 differing bases and the
    // last 18.
    struct Case {
        int common;
        std::string alts, haps;
    } cases[] = {
        // The walk counts the step that finds the difference: L = 26.
        {25, "A.", tail + "|26M"},
        // L = 19: below the overlap of 20, both stay.
        {18, "A.,A.", ""},
    };
    for (const Case& c : cases) {
        std::string ha = std::string(30 - c.common, 'G') + tail.substr(26 - c.common);
        std::string hb = std::string(30 - c.common, 'C') + tail.substr(26 - c.common);
        Joint j(2);
        ASSERT_TRUE(j.alleles(101, {line(101, "A", "A.", "BNDHAP=" + ha + "|30M", "GT", {"0/1"}),
                                    line(101, "A", "A.", "BNDHAP=" + hb + "|30M", "GT", {"0/1"})}));
        std::string alts;
        for (const auto& a : j.engine->merged()) { if (!alts.empty()) alts += ','; alts += alleleString({a.bases, a.len}); }
        EXPECT_EQ(alts, c.alts) << c.common;
        if (!c.haps.empty()) {
            ASSERT_EQ(j.engine->haps().size(), 1u);
            // The surviving haplotype is the last 26 bases of the second input's: one C from its
            // own run plus the 25 shared bases. Its CIGAR is cut from 30M to 26M to match.
            EXPECT_EQ(j.engine->haps()[0], hb.substr(4) + "|26M");
            // Both inputs point their single ALT at the one joined breakend.
            EXPECT_EQ(ints(j.engine->maps()[0]), "0,1");
            EXPECT_EQ(ints(j.engine->maps()[1]), "0,1");
        }
    }
}

TEST(GvcfMergeAlleleMerge, MaxAltAllelesKeepsTheBestScores)
{
    // Scores: C -50 (het 0 against hom-ref 50), G 0 (nothing beats
    // hom-ref), T -50, AC -50. Two are kept: the first two of the three
    // tied at -50.
    Joint j(4, kEmitVariant, 2);
    // A score is the lowest PL of a genotype carrying the allele minus the hom-ref PL, with 0 as
    // the ceiling. For T that is 0 - 50 = -50, for AC 10 - 60 = -50, and for G 10 - 0 would be
    // positive, so it stays at 0.
    ASSERT_TRUE(j.alleles(101, {line(101, "A", "C", ".", "GT:PL", {"0/1:50,0,100"}),
                                line(101, "A", "G", ".", "GT:PL", {"0/0:0,10,100"}),
                                line(101, "A", "T", ".", "GT:PL", {"0/1:50,0,90"}),
                                line(101, "A", "AC", ".", "GT:PL", {"1/1:60,20,10"})}));
    std::string alts;
    for (const auto& a : j.engine->merged()) { if (!alts.empty()) alts += ','; alts += alleleString({a.bases, a.len}); }
    EXPECT_EQ(alts, "C,T");
    // The maps cover REF and the two kept ALTs only. The inputs with G and AC lost their allele
    // and have no <NON_REF> to fall back on, so their entries are all 0.
    EXPECT_EQ(ints(j.engine->maps()[0]), "0,1,0");
    EXPECT_EQ(ints(j.engine->maps()[1]), "0,0,0");
    EXPECT_EQ(ints(j.engine->maps()[2]), "0,0,1");
    EXPECT_EQ(ints(j.engine->maps()[3]), "0,0,0");
}

TEST(GvcfMergeAlleleMerge, MaxAltAllelesChecksPlLength)
{
    // Two different ALTs against a limit of one force the trimming step, which reads PL to score
    // alleles. One ALT in a diploid sample needs three values, so four must raise the error
    // already here, before the per-sample re-indexing.
    Joint j(2, kEmitVariant, 1);
    try {
        j.alleles(101, {line(101, "A", "C", ".", "GT:PL", {"0/1:50,0,100,7"}), line(101, "A", "G", ".", "GT", {"0/1"})});
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Inconsistent PL length at chr1:101 for sample S1\n");
    }
}

TEST(GvcfMergeClipCigar, KeepsTheQueryInterval)
{
    // The interval is half-open and counts query bases. For 5S10M2I10M and [3, 18): 2 clipped
    // bases remain, then all 10 matches (5 to 15), the 2 inserted bases (15 to 17) and 1 match.
    // Deletions use no query bases, so one inside the interval is kept whole.
    struct Case {
        const char* cigar;
        int start, end;
        const char* out;
    } cases[] = {
        {"30M", 4, 30, "26M"},
        {"10M5D10M", 5, 15, "5M5D5M"},
        {"10M5D10M", 10, 20, "10M"}, // a deletion at the interval's start is left out
        {"5S10M2I10M", 3, 18, "2S10M2I1M"},
        {"10M3I10M", 0, 10, "10M"},
        {"10M", 0, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(clipCigar(Cigar(c.cigar), c.start, c.end).toString(), c.out) << c.cigar;
}

// ---- per-sample values ----

TEST(GvcfMergeRemapLikelihoods, AnyPloidy)
{
    // Every merged genotype is translated through the map and looked up in the input's PL. For map
    // 0,2,1 the merged genotypes 0/0, 0/1, 1/1, 0/2, 1/2, 2/2 become 0/0, 0/2, 2/2, 0/1, 1/2, 1/1,
    // which are PL entries 0, 3, 5, 1, 4, 2. In the triploid case several merged genotypes share
    // one input value.
    struct Case {
        std::vector<int> map;
        int ploidy;
        std::vector<int32_t> pl;
        std::string out;
    } cases[] = {
        // Input A,G,<NON_REF>; merged A,C,G: C takes <NON_REF>'s values.
        {{0, 2, 1}, 2, {0, 10, 20, 30, 40, 50}, "0,30,50,10,40,20"},
        {{0, 1}, 1, {7, 3}, "7,3"},
        {{0, 0, 1}, 1, {7, 3}, "7,7,3"},
        // Triploid over REF and one ALT, merged with an allele the input lacks.
        {{0, 1, 0}, 3, {0, 1, 2, 3}, "0,1,2,3,0,1,2,0,1,0"},
    };
    for (const Case& c : cases) {
        std::vector<double> out;
        // The input is integer PL and the output log10 likelihoods, so pls() converts back before
        // comparing.
        remapLikelihoods(c.map, c.ploidy, c.pl.data(), out);
        EXPECT_EQ(pls(out), c.out);
    }
}

TEST(GvcfMergeSampleValues, ReindexedIntoMergedOrder)
{
    // Expected values of one sample after the merge. A depth or GQ of -1 means that nothing was
    // given or derived, and a GQ of -2 marks likelihoods that were made up from GQ. SAC moves in
    // pairs, one pair per allele: under map 0,2,1 the values 4,3,2,2,1,1 become 4,3,1,1,2,2.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int sample;
        int ploidy;
        std::string likelihoods, gtCounts, ad, sac;
        int dp, gq;
        std::string fields;
    } cases[] = {
        {"block without PL: likelihoods from GQ",
         {line(101, "A", "<NON_REF>", "END=105", "GT:DP:GQ:MIN_DP", {"0/0:20:30:18"})},
         0, 2, "0,30,300", "2,0", "18,0", "", 18, -2, "MIN_DP=18"},
        {"lacking ALT takes <NON_REF> likelihoods, AD and SAC",
         {line(101, "A", "G,<NON_REF>", ".", "GT:AD:SAC:PL", {"0/1:5,3,1:3,2,2,1,1,0:40,0,50,45,55,99"}),
          line(101, "A", "C,<NON_REF>", ".", "GT:AD:SAC:PL", {"0/1:7,4,2:4,3,2,2,1,1:20,0,30,25,35,90"})},
         1, 2, "20,25,90,0,35,30", "1,0,1", "7,2,4", "4,3,1,1,2,2", -1, -1, ""},
        {"GT . is haploid", {line(101, "A", "G", ".", "GT:PL", {".:10,0"})}, 0, 1, "10,0", "", "", "", -1, -1, ""},
        {"no GT: ploidy 0, no likelihoods", {line(101, "A", "G", ".", "PL:DP", {"0,10,20:20"})}, 0, 0, "", "", "",
         "", 20, -1, ""},
        {"DP and MIN_DP: MIN_DP wins and passes through",
         {line(101, "A", "G", ".", "GT:DP:MIN_DP:PS", {"0/1:20:12:."})}, 0, 2, "", "1,1", "", "", 12, -1,
         "MIN_DP=12"},
        {"model probabilities without called alleles", {line(101, "A", "G", ".", "GT:ML:PGT", {"./.:0.2,0.7,0.1:0|1"})},
         0, 2, "", "1,1", "", "", -1, 5, "PGT=0|1"},
    };
    for (const Case& c : cases) {
        // Emitting all sites makes the block-only case produce a site too, so its sample values
        // get filled in.
        Joint j(static_cast<int>(c.lines.size()), kEmitAll);
        j.at(101, c.lines);
        const SampleLikelihoods& sl = j.engine->likelihoods()[static_cast<size_t>(c.sample)];
        const GVCFtyperBase::SampleData& sd = j.engine->data()[static_cast<size_t>(c.sample)];
        EXPECT_EQ(sl.ploidy, c.ploidy) << c.name;
        EXPECT_EQ(pls(sl.log10GLs), c.likelihoods) << c.name;
        EXPECT_EQ(ints(sd.gtCounts, 0), c.gtCounts) << c.name;
        EXPECT_EQ(ints(sd.ad, 0), c.ad) << c.name;
        EXPECT_EQ(ints(sd.sac, 0), c.sac) << c.name;
        EXPECT_EQ(sd.dp, c.dp) << c.name;
        EXPECT_EQ(sd.gq, c.gq) << c.name;
        std::string fields;
        for (const auto& f : sd.fields) {
            if (!fields.empty()) fields += ';';
            // A passed-through field is stored as offsets into the event's text, not as a string,
            // so that text has to outlive the sample data.
            fields.append(f.line + f.keyOffset, static_cast<size_t>(f.keyLen));
            fields += '=';
            fields.append(f.line + f.valueOffset, static_cast<size_t>(f.valueLen));
        }
        EXPECT_EQ(fields, c.fields) << c.name;
    }
}

TEST(GvcfMergeSampleValues, ModelProbabilities)
{
    // 0.2, 0.7, 0.1: the heterozygote, GQ -10 log10(0.3) = 5, hom-ref phred 6.99.
    Joint j(1, kEmitAll);
    j.at(101, {line(101, "A", "G", ".", "GT:ML", {"0/1:0.2,0.7,0.1"})});
    const GVCFtyperBase::SampleData& sd = j.engine->data()[0];
    EXPECT_EQ(sd.gq, 5);
    EXPECT_EQ(ints(sd.gtCounts, 0), "1,1");
    // Hom-ref phred is -10 log10(0.2) = 6.99, taken from the probability of 0/0 alone because the
    // one ALT has a counterpart.
    EXPECT_NEAR(j.engine->homRef(), 6.99, 0.005);

    // Without GT the most probable genotype gives the counts; genotypes with
    // an ALT that has no counterpart here count as hom-ref.
    Joint k(2, kEmitAll);
    k.at(101, {line(100, "TA", "GA,TT", ".", "GT", {"0/1"}),
               line(100, "TA", "GA,T", ".", "GT:ML:DP", {"./.:0.1,0.1,0.1,0.5,0.1,0.1:9"})});
    const GVCFtyperBase::SampleData& m = k.engine->data()[1];
    // Covering inputs: GA has no counterpart (-2), T is the "*" stand-in.
    // Pref = 0.1 + 0.1 (0/1) + 0.1 (1/1) + 0.1 (1/2) = 0.4; best is 0/2 at 0.5.
    EXPECT_EQ(m.gq, 3);
    // The winning 0/2 uses T, which is merged ALT 1, so REF and "*" are counted once each. The GQ
    // above comes from the remaining probability: -10 log10(0.5) = 3.01, rounded to 3.
    EXPECT_EQ(ints(m.gtCounts, 0), "1,1");
    EXPECT_NEAR(k.engine->homRef(), -10 * std::log10(0.4), 0.005);
}

TEST(GvcfMergeSampleValues, MalformedValuesNameTheSample)
{
    // With one ALT and ploidy 2 the expected counts are three for PL and ML, two for AD and four
    // for SAC. A sample column with more fields than FORMAT has keys is corrupt, and a PL value
    // that is not a number is reported as a length error.
    struct Case {
        std::string line;
        const char* message;
    } cases[] = {
        {line(101, "A", "G", ".", "GT:PL", {"0/1:0,10,20,30,40,50"}),
         "Inconsistent PL length at chr1:101 for sample S2\n"},
        {line(101, "A", "G", ".", "GT:ML", {"0/1:0.5,0.5"}), "Inconsistent ML length at chr1:101 for sample S2\n"},
        {line(101, "A", "G", ".", "GT:AD", {"0/1:1,2,3"}), "Inconsistent AD length at chr1:101 for sample S2\n"},
        {line(101, "A", "G", ".", "GT:SAC", {"0/1:1,2,3"}), "Inconsistent SAC length at chr1:101 for sample S2\n"},
        {line(101, "A", "G", ".", "GT:AD", {"0/1:1,2:5"}), "FORMAT column corrupted at chr1:101 for sample S2\n"},
        // An allele number past the ALTs would index past the allele map.
        {line(101, "A", "G", ".", "GT:PL", {"0/2:0,10,20"}), "Inconsistent GT allele at chr1:101 for sample S2\n"},
        {line(101, "A", "G", ".", "GT", {"0/x"}), "Inconsistent GT allele at chr1:101 for sample S2\n"},
        {line(101, "A", "G", ".", "GT:PL", {"0/1:0,ten,20"}), "Inconsistent PL length at chr1:101 for sample S2\n"},
    };
    for (const Case& c : cases) {
        Joint j(2, kEmitAll);
        try {
            // S1 is well formed in every case, so a message naming S2 shows that the error is
            // attributed to the sample holding the bad value and not simply to the first.
            j.at(101, {line(101, "A", "G", ".", "GT:PL", {"0/1:30,0,30"}), c.line});
            // Records the failure and goes on with the next case; FAIL() would leave the whole
            // test.
            ADD_FAILURE() << "no error: " << c.line;
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// ---- genotyping and emission ----

TEST(GvcfMergeJointCall, SitesAndTheirValues)
{
    // DP adds up over inputs: 20 from INFO plus the block's MIN_DP 18 gives 38, and 17 + 7 gives
    // 24. In the trimming case the merged REF is ACC with ALTs GCC and AC; the common last C is
    // removed, leaving AC>GC,A.
    struct Case {
        const char* name;
        int emitMode;
        int pos1;
        std::vector<std::string> lines;
        std::string site; // "" nothing written
        std::string gt1;  // GT of S1
        std::string dp;   // INFO DP
    } cases[] = {
        {"a het SNP beside a reference block", kEmitVariant, 101,
         {line(101, "A", "G,<NON_REF>", "DP=20", kFmt, {kHet}), block(101, 'A', 105, "0/0:20:60:18:0,60,600")},
         "A>G", "0/1", "38"},
        {"INFO DP counts, else the samples' depth (MIN_DP first)", kEmitVariant, 101,
         {line(101, "A", "G,<NON_REF>", "DP=17", kFmt, {kHet}), block(101, 'A', 105, "0/0:9:60:7:0,60,600")},
         "A>G", "0/1", "24"},
        {"REF and ALTs trimmed to their shortest form", kEmitVariant, 105,
         {line(105, "A", "G,<NON_REF>", "DP=20", kFmt, {kHet}), line(105, "ACC", "AC,<NON_REF>", "DP=20", kFmt, {kHet})},
         "AC>GC,A", "0/1", "40"},
        {"a called site without depth is dropped", kEmitVariant, 101,
         {line(101, "A", "G,<NON_REF>", "DP=0", "GT:PL", {"0/1:300,0,300,300,300,600"})}, "", "", ""},
        {"... but kept when every site is written", kEmitAll, 101,
         {line(101, "A", "G,<NON_REF>", "DP=0", "GT:PL", {"0/1:300,0,300,300,300,600"})}, "A>G", "0/1", "0"},
        {"a lone * without an emitted deletion: nothing", kEmitVariant, 101,
         {line(100, "TAC", "T,<NON_REF>", "DP=20", kFmt, {kHomAlt}), block(101, 'A', 105, "0/0:20:60:18:0,60,600")},
         "", "", ""},
        {"... or a site without ALT", kEmitConfident, 101,
         {line(100, "TAC", "T,<NON_REF>", "DP=20", kFmt, {kHomAlt}), block(101, 'A', 105, "0/0:20:60:18:0,60,600")},
         "A>.", "0/0", "38"},
        {"flat reference-only site: no data, QUAL missing", kEmitAll, 102,
         {block(101, 'A', 105, "0/0:0:0:0:0,0,0")}, "C>.", "./.", "0"},
        {"reference-only site in variant mode: nothing", kEmitVariant, 102,
         {block(101, 'A', 105, "0/0:20:60:18:0,60,600")}, "", "", ""},
        {"confident reference-only site", kEmitConfident, 102,
         {block(101, 'A', 105, "0/0:20:60:18:0,60,600")}, "C>.", "0/0", "18"},
    };
    for (const Case& c : cases) {
        Joint j(static_cast<int>(c.lines.size()), c.emitMode);
        const std::vector<VCFRecord>& out = j.at(c.pos1, c.lines);
        // Nothing may be written for such a case. The record is printed only if one exists, since
        // indexing an empty list would be undefined.
        if (c.site.empty()) {
            EXPECT_TRUE(out.empty()) << c.name << ": " << (out.empty() ? "" : site(out[0]));
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].pos, c.pos1 - 1) << c.name;
        EXPECT_EQ(site(out[0]), c.site) << c.name;
        EXPECT_EQ(fmt(out[0], "S1", "GT"), c.gt1) << c.name;
        EXPECT_EQ(info(out[0], "DP"), c.dp) << c.name;
    }
}

TEST(GvcfMergeJointCall, EitherGenotypeModel)
{
    for (int model : {kModelCoalescent, kModelMultinomial}) {
        Joint j(2);
        j.typer->genotype_model = model;
        // The multinomial model works from weights derived from the priors, so they are computed
        // before the engine is rebuilt with the new option.
        if (model == kModelMultinomial) deriveMultinomialWeights(j.typer->priors);
        j.engine.reset(static_cast<Typer::Engine*>(j.typer->newEngine(j.ctx)));
        const auto& out = j.at(101, {line(101, "A", "G,<NON_REF>", "DP=20", kFmt, {kHet}),
                                     line(101, "A", "G,<NON_REF>", "DP=20", kFmt, {kHomAlt})});
        ASSERT_EQ(out.size(), 1u) << model;
        EXPECT_EQ(site(out[0]), "A>G") << model;
        EXPECT_EQ(fmt(out[0], "S1", "GT"), "0/1") << model;
        EXPECT_EQ(fmt(out[0], "S2", "GT"), "1/1") << model;
        EXPECT_GT(out[0].qual, 100) << model;
    }
}

TEST(GvcfMergeJointCall, FlatReferenceSiteHasNoQual)
{
    Joint j(1, kEmitAll);
    const auto& out = j.at(102, {block(101, 'A', 105, "0/0:0:0:0:0,0,0")});
    ASSERT_EQ(out.size(), 1u);
    // A missing QUAL is held as NaN. An equality check could not detect it, because NaN compares
    // unequal even to itself.
    EXPECT_TRUE(std::isnan(out[0].qual));
}

TEST(GvcfMergeJointCall, FormatValuesFollowTheKeptAlleles)
{
    Joint j(2);
    const auto& out = j.at(101, {line(101, "A", "G,<NON_REF>", "DP=20", "GT:AD:DP:SAC:PL:PGT:PID",
                                      {"0/1:10,9,1:20:5,5,4,5,1,0:300,0,300,300,300,600:0|1:101_A_G"}),
                                 line(101, "A", "C,<NON_REF>", "DP=20", "GT:AD:DP:PL", {"0/0:20,0,0:20:0,60,600,60,600,600"})});
    ASSERT_EQ(out.size(), 1u);
    // C is not called: its AD and SAC go with it.
    EXPECT_EQ(site(out[0]), "A>G");
    // The input's third count, 1, belongs to <NON_REF>, which C had taken over in the merge. Once
    // C is dropped, only the REF and G counts remain; SAC loses its last pair in the same way.
    EXPECT_EQ(fmt(out[0], "S1", "AD"), "10,9");
    EXPECT_EQ(fmt(out[0], "S1", "SAC"), "5,5,4,5");
    EXPECT_EQ(fmt(out[0], "S1", "PGT"), "0|1");
    EXPECT_EQ(fmt(out[0], "S1", "PID"), "101_A_G");
    // S2 never saw G, so its G count is the 0 it reported for <NON_REF>.
    EXPECT_EQ(fmt(out[0], "S2", "AD"), "20,0");
    EXPECT_EQ(fmt(out[0], "S2", "DP"), "20");
    // The record carries a pointer to the engine's per-sample data, which is where GTFixer reads
    // the input genotypes and GQ from.
    EXPECT_EQ(out[0].priv, &j.engine->data());
}

TEST(GvcfMergeJointCall, SpanningDeletionsFollowEmittedDeletions)
{
    // One engine is kept through all three positions, because emitted deletions are remembered
    // from one merge to the next. The positions therefore have to be visited in ascending order.
    Joint j(4);
    const std::string del = line(100, "TACG", "T,<NON_REF>", "DP=20", kFmt, {kHomAlt});
    const std::string ref2 = block(100, 'T', 110, "0/0:20:60:18:0,60,600");
    // The deletion at 100 is emitted and spans [99, 103) (0-based).
    auto out = j.at(100, {del, ref2, "", ""});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(site(out[0]), "TACG>T");
    ASSERT_EQ(j.engine->deletions().size(), 1u);
    // The start is the 0-based position of the base before the deleted ones, and the end is start
    // plus REF length: 99 + 4 = 103, itself outside the span.
    EXPECT_EQ(j.engine->deletions()[0].start, 99u);
    EXPECT_EQ(j.engine->deletions()[0].end, 103u);

    // Inside it, the * of its sample stays.
    out = j.at(101, {del, ref2, line(101, "A", "G,<NON_REF>", "DP=20", kFmt, {kHet}), ""});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(site(out[1]), "A>G,*");
    // S1 is homozygous for the deletion, so at the next base both its copies are "*", the second
    // ALT of this record.
    EXPECT_EQ(fmt(out[1], "S1", "GT"), "2/2");

    // At its end a * from a deletion nobody emitted is dropped.
    out = j.at(104, {"", ref2, line(104, "T", "C,<NON_REF>", "DP=20", kFmt, {kHet}),
                     line(103, "GTA", "G,<NON_REF>", "DP=20", kFmt, {kHomAlt})});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(site(out[2]), "T>C");
    // POS 104 is 103 counted from 0, exactly the exclusive end, so the remembered deletion has
    // expired. The fourth input's deletion at POS 103 was never merged as a site of its own and
    // cannot justify a "*".
    EXPECT_TRUE(j.engine->deletions().empty());
}

TEST(GvcfMergeJointCall, SilentReplayLearnsDeletionsOnly)
{
    Joint j(1);
    // In silent mode the site is still genotyped far enough to know that the deletion would be
    // emitted, but no record comes out. Its end, 99 + 4 = 103, must be remembered just as in a
    // normal run.
    j.engine->silent = true;
    const auto& out = j.at(100, {line(100, "TACG", "T,<NON_REF>", "DP=20", kFmt, {kHomAlt})});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(j.engine->activeDeletionEnd(0), 103u);
}

TEST(GvcfMergeJointCall, RawInfoMergedAcrossInputs)
{
    Joint j(2);
    const auto& out = j.at(101, {line(101, "A", "G,<NON_REF>", "DP=20;MQRankSum=1.5;END=101;ZZ", kFmt, {kHet}),
                                 line(101, "A", "G,<NON_REF>", "DP=30;MQRankSum=0.5", kFmt, {kHet})});
    ASSERT_EQ(out.size(), 1u);
    // Depths are summed, 20 + 30. END describes an input's own record and the valueless ZZ gives
    // nothing to merge, so neither reaches the output.
    EXPECT_EQ(info(out[0], "DP"), "50");
    EXPECT_EQ(info(out[0], "END"), "<none>");
    EXPECT_EQ(info(out[0], "ZZ"), "<none>");
}

TEST(GvcfMergeJointCall, BreakendHaplotypesReachTheRecord)
{
    Joint j(1);
    const auto& out = j.at(101, {line(101, "A", "A.,<NON_REF>", "DP=20;BNDHAP=ACGTACGTACGT|12M", kFmt, {kHet})});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(site(out[0]), "A>A.");
    // The haplotype list follows the written ALTs: <NON_REF> is gone and the breakend's entry
    // remains with its CIGAR.
    EXPECT_EQ(info(out[0], "BNDHAP"), "ACGTACGTACGT|12M");
}

// ---- model inputs and the GT fixer ----

TEST(GvcfMergeJointCall, ModelInputsUseTheInputGenotypes)
{
    // The last argument switches on model inputs. Genotype and GQ must then come from the input's
    // GT and ML, here through the GTFixer added below.
    Joint j(2, kEmitVariant, 100, true);
    j.typer->annotators.push_back(new GTFixer(true));
    const auto& out =
        j.at(101, {line(101, "A", "G,C", "DP=20", "GT:ML:PL", {"0/1:0.2,0.7,0.1,0,0,0:30,0,40,99,99,99"}),
                   line(101, "A", "G", "DP=20", "GT:ML", {"0/0:0.9,0.05,0.05"})});
    ASSERT_EQ(out.size(), 1u);
    // Nobody carries C: it is not written.
    EXPECT_EQ(site(out[0]), "A>G");
    EXPECT_EQ(fmt(out[0], "S1", "GT"), "0/1");
    // For S1 the other genotypes sum to 0.2 + 0.1 = 0.3, giving 5.2 and so GQ 5. PL is removed
    // although the input had it. For S2 the remainder is 0.1, giving GQ 10.
    EXPECT_EQ(fmt(out[0], "S1", "GQ"), "5");
    EXPECT_EQ(fmt(out[0], "S1", "PL"), "<none>");
    EXPECT_EQ(fmt(out[0], "S2", "GT"), "0/0");
    EXPECT_EQ(fmt(out[0], "S2", "GQ"), "10");
}

TEST(GvcfMergeGTFixer, FixesSampleValues)
{
    // The data braces start with depth and GQ, then the allele counts. The gt, gq, pl and pgt
    // strings are what the record must hold after the fixer has run over the same starting values.
    struct Case {
        const char* name;
        bool model;
        int ploidy;
        GVCFtyperBase::SampleData data;
        std::vector<int> called; // the context's genotype
        std::string gt, gq, pl, pgt;
    } cases[] = {
        {"model: removed ALT takes no number", true, 2, {-1, 40, {1, 0, 1}, {}, {}, {}}, {2, 0, 0}, "0/1", "40",
         "<none>", "0|1"},
        {"model: no GQ derived", true, 2, {-1, -1, {1, 0, 1}, {}, {}, {}}, {2, 0, 0}, "0/0", "50", "<none>", "0|1"},
        {"model: triploid without counts", true, 3, {-1, 7, {}, {}, {}, {}}, {}, "././.", "7", "<none>", "0|1"},
        {"GQ-made likelihoods lose PL", false, 2, {20, -2, {}, {}, {}, {}}, {2, 0, 0}, "0/0", "50", "<none>", "0|1"},
        {"no called genotype loses PGT and PID", false, 2, {20, -1, {}, {}, {}, {}}, {}, "0/0", "50", "0,50,500",
         "<none>"},
    };
    for (const Case& c : cases) {
        GTFixer fixer(c.model);
        std::vector<GVCFtyperBase::SampleData> data{c.data};
        std::vector<std::string> names{"S1"};
        std::vector<SampleLikelihoods> sls(1);
        sls[0].ploidy = c.ploidy;
        // The second member is the allele's length, and length 0 marks G as removed. Counts of
        // 1,0,1 thus mean REF and C, and C is numbered 1 in GT because G takes no number.
        std::vector<VcfAllele> alts{VcfAllele{"G", 0}, VcfAllele{"C", 1}};
        AnnotationContext ctx;
        ctx.sampleNames = &names;
        ctx.sampleLikelihoods = &sls;
        ctx.alts = &alts;
        // One called genotype for the single sample. An empty one stands for no call, which costs
        // the record its PGT unless model inputs are used.
        ctx.genotypes = {c.called};
        VCFRecord r;
        r.priv = &data;
        r.addFormat("S1", "GT", "%s", "0/0");
        r.addFormat("S1", "GQ", 50);
        // Repeated addFormat calls append to the same key, so the starting PL reads "0,50,500".
        for (int v : {0, 50, 500}) r.addFormat("S1", "PL", v);
        r.addFormat("S1", "PGT", "%s", "0|1");
        r.addFormat("S1", "PID", "%s", "x");
        fixer.annotate(r, ctx);
        EXPECT_EQ(fmt(r, "S1", "GT"), c.gt) << c.name;
        EXPECT_EQ(fmt(r, "S1", "GQ"), c.gq) << c.name;
        EXPECT_EQ(fmt(r, "S1", "PL"), c.pl) << c.name;
        EXPECT_EQ(fmt(r, "S1", "PGT"), c.pgt) << c.name;
        if (c.model && c.data.gq >= 0) {
            // In model mode the fixer also replaces the context's genotype with the input's
            // counts, for instance 2,0,0 with 1,0,1, so the context agrees with the rewritten GT.
            EXPECT_EQ(ctx.genotypes[0], std::vector<int>(c.data.gtCounts.begin(), c.data.gtCounts.end())) << c.name;
        }
    }
}

// ML is an input-only field and loses its header line in both modes. PL is withdrawn only with
// model inputs, in step with annotate, which then strips PL from the samples.
TEST(GvcfMergeGTFixer, WithdrawsHeaderLines)
{
    for (bool model : {false, true}) {
        VCFHeader h;
        h.addFormat("ML", "G", "Float", "\"model\"");
        h.addFormat("PL", "G", "Integer", "\"likelihoods\"");
        GTFixer(model).addHeader(h);
        const char *n, *t, *d;
        EXPECT_FALSE(h.getFormatDef("ML", n, t, d));
        EXPECT_EQ(h.getFormatDef("PL", n, t, d), !model);
    }
}

} // namespace
