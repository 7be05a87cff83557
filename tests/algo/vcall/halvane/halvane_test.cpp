// The model-assisted caller: its option table (through the driver), the
// computed ALT limit and quality table, the region trace on the example
// data at 1 and 8 threads, and the clip trimming on small read fixtures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vcall/halvane/Halvane.h"
#include "algo/vmodel/ModelFile.h"
#include "base/LogSpace.h"
#include "readdata/bam/bam.h"
#include "readdata/reads/Read.h"
#include "tests/readdata/bam/bam_test_util.h"

namespace {

using testutil::run;
using testutil::shq;
using testutil::TempDir;

// The macro must expand to a string literal. The three paths below are built from kSrc during
// static initialization, which follows definition order within a file, so kSrc has to stay first.
const std::string kSrc = PEL_SOURCE_DIR;
const std::string kRef = kSrc + "/examples/ref.fa";
const std::string kBam = kSrc + "/examples/sample.bam";
const std::string kTruth = kSrc + "/examples/truth.vcf.gz";

struct Outcome {
    int status;
    std::string err;
};

// Both strings go to the shell unquoted: callers quote paths with shq, and env must end in a space
// so that its assignment stays apart from the program path. The redirections depend on their
// order: stderr is first pointed at the captured pipe, then stdout alone is dropped. Swapped, both
// would go to /dev/null and err would be empty.
Outcome driver(const std::string& args, const std::string& env = "")
{
    int st;
    std::string err = run(env + std::string(PEL_DRIVER_PATH) + " " + args + " 2>&1 >/dev/null", &st);
    return Outcome{st, err};
}

// A file that cannot be opened yields an empty string, not an error, so two missing files compare
// equal. Callers that compare listings need a status check or a non-empty check beside the
// comparison.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HalvaneOptions, EveryRejectionNamesTheOptionAndValue)
{
    TempDir d;
    // The trailing space lets each case's arguments be appended directly, after --algo, so they
    // are parsed as Halvane options. The output path in out brings its own leading space.
    const std::string base = "-r " + shq(kRef) + " -i " + shq(kBam) + " --algo Halvane ";
    const std::string out = ' ' + shq(d.path() + "/o.vcf.gz");
    struct Case {
        std::string args, message;
    };
    // Messages are matched as substrings of stderr. Two rows show that the value is reported after
    // parsing: "+12,y" comes back without its plus sign, and two --phmm_param options come back
    // joined by a comma. The gvcf/given conflict is listed in both option orders and both letter
    // cases, so the check cannot depend on which option is read first.
    const Case cases[] = {
        {"--var_type snp,foo", "Halvane: unknown variant type foo"},
        {"--emit_mode bogus", "Halvane: unknown emit mode bogus"},
        {"--genotype_model x", "Halvane: unknown genotype model x"},
        {"--gq_bands 9-1", "Halvane: invalid GQ bands 9-1"},
        {"--kmer_sizes 10,x", "Halvane: kmer size list 10,x"},
        {"--kmer_sizes +12,y", "Halvane: kmer size list 12,y"},
        {"--kmer_sizes ''", "Halvane: invalid kmer_sizes "},
        {"--max_alt_alleles -1", "Halvane: invalid max_alt_alleles -1"},
        {"--min_base_qual 256", "Halvane: invalid min_base_qual 256"},
        {"--min_map_qual -1", "Halvane: invalid min_map_qual -1"},
        {"--min_base_qual_asm 300", "Halvane: invalid min_base_qual_asm 300"},
        {"--fg_min_base_qual 999", "Halvane: invalid fg_min_base_qual 999"},
        {"--pcr_indel_model nosuchmodel", "Halvane: invalid PCR indel model nosuchmodel"},
        {"--ploidy 0", "Halvane: invalid ploidy 0"},
        {"--resample_read_len 0", "Halvane: invalid resample_read_len 0"},
        {"--resample_read_len -5", "Halvane: invalid resample_read_len -5"},
        {"--max_region_size 0", "Halvane: invalid max_region_size 0"},
        {"--assemble_mode 5", "Halvane: invalid assemble_mode 5"},
        {"--assemble_mode 13", "Halvane: invalid assemble_mode 13"},
        {"--assemble_mode -1", "Halvane: invalid assemble_mode -1"},
        {"--prune_factor 2x", "Halvane: invalid prune_factor 2x"},
        {"--call_conf abc", "Halvane: invalid call_conf abc"},
        {"--phmm_param a", "Halvane: invalid phmm_param format a"},
        {"--phmm_param a=1 --phmm_param b=", "Halvane: invalid phmm_param format a=1,b="},
        {"--ploidy 1 --phasing 1", "Halvane: phasing is only support for diploid samples"},
        {"--emit_mode gvcf --given " + shq(kTruth), "Halvane: cannot specify a given vcf in gvcf emit mode"},
        {"--given " + shq(kTruth) + " --emit_mode GVCF", "Halvane: cannot specify a given vcf in gvcf emit mode"},
        {"--apply x.vcf.gz", "Halvane: cannot apply with a model"},
        {"--nosuchoption 1", "Halvane: unknown option"},
        {"--var_type snp,indel,bogus", "Halvane: unknown variant type bogus"},
        {"--sample NOBODY", "Halvane: invalid sample list"},
    };
    for (const Case& c : cases) {
        // The non-fatal EXPECT checks let the remaining rows run after one fails; the row's
        // arguments are printed to identify it.
        const Outcome o = driver(base + c.args + out);
        EXPECT_NE(o.status, 0) << c.args;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << "\n" << o.err;
    }
    // Output checks and the run-mode checks.
    EXPECT_NE(driver(base).err.find("Halvane: missing output file"), std::string::npos);
    // The first positional argument is taken as the output, so the second one triggers the
    // message.
    EXPECT_NE(driver(base + "a.vcf b.vcf").err.find("Halvane: extra argument after output"), std::string::npos);
    EXPECT_NE(driver("--algo Halvane " + shq(d.path() + "/o.vcf.gz")).err.find("Halvane: Missing reference and bam input"),
              std::string::npos);
    // Here the partial file is present and -r is the offending input; the next check drops -r and
    // gives no partial file, so each run breaks one rule.
    EXPECT_NE(driver("-r " + shq(kRef) + " --algo Halvane --merge x.vcf.gz p1").err.find("--merge must not have input"),
              std::string::npos);
    EXPECT_NE(driver("--algo Halvane --merge x.vcf.gz").err.find("no partial files for merge"), std::string::npos);
}

// Runs the same interval three times: with the option typed, with the option stored in a model,
// and without it. The first two traces must match and the third must differ. The rest covers how
// --apply checks its model and its paths before anything is written.
TEST(HalvaneOptions, SealedModelActsAsTypedAndApplyNeverReadsItsOwnOutput)
{
    TempDir d("halvane_model");
    int st;
    // The public key is derived from the freshly generated private key, so the two always form a
    // pair. The && makes a failure of either command show up in st.
    run("openssl genrsa -out " + shq(d.file("key.pem")) + " 2048 2>/dev/null && openssl rsa -in " +
            shq(d.file("key.pem")) + " -pubout -out " + shq(d.file("pub.pem")) + " 2>/dev/null",
        &st);
    ASSERT_EQ(st, 0);
    ModelKeys keys;
    keys.private_key = d.file("key.pem");
    keys.public_key = d.file("pub.pem");
    ASSERT_TRUE(saveModelFile(d.file("hv.model"), modelFileHeader(),
                              R"({"algo_name":"Halvane","model_ID":"t","algo_param":"--min_map_qual 30"})", keys));
    // A shell assignment placed before the driver path, so it applies to that one process. The
    // trailing space is required by driver().
    const std::string env = "PELORATH_MODEL_KEY=" + shq(d.file("key.pem")) + " ";
    const std::string io = "-t 2 -r " + shq(kRef) + " -i " + shq(kBam) + " --interval chrA:1-60000 --algo Halvane ";
    const std::string typed = d.file("typed.txt"), model = d.file("model.txt"), plain = d.file("plain.txt");
    ASSERT_EQ(driver(io + "--trace_regions --min_map_qual 30 " + shq(typed), env).status, 0);
    const Outcome m = driver(io + "--trace_regions --model " + shq(d.file("hv.model")) + " " + shq(model), env);
    ASSERT_EQ(m.status, 0) << m.err;
    ASSERT_EQ(driver(io + "--trace_regions " + shq(plain), env).status, 0);
    // This equality alone would also hold if the option had no effect or if both files were empty;
    // the inequality that follows rules out both.
    EXPECT_EQ(slurp(model), slurp(typed));
    EXPECT_NE(slurp(model), slurp(plain)); // the mapping-quality floor changes the depth column

    const std::string withModel = io + "--model " + shq(d.file("hv.model")) + " ";
    const std::string out = d.file("o.vcf.gz");
    // Input and output are the same path here too, yet the complaint is about the model. With a
    // model given, the next check gets the same-file message for the same pair of paths.
    EXPECT_NE(driver(io + "--apply " + shq(out) + " " + shq(out), env).err.find("Halvane: cannot apply with a model"),
              std::string::npos);
    EXPECT_NE(driver(withModel + "--apply " + shq(out) + " " + shq(out), env).err.find("is the output file"),
              std::string::npos);
    EXPECT_NE(driver(withModel + "--apply " + shq(out) + " -", env).err.find("standard output"), std::string::npos);
    // A well-formed apply with a model that has no trees: the applier
    // refuses it and neither file is written.
    const Outcome both = driver(withModel + "--apply " + shq(d.file("final.vcf.gz")) + " " + shq(out), env);
    EXPECT_NE(both.status, 0);
    EXPECT_NE(both.err.find("some required parameters are missing"), std::string::npos) << both.err;
    // Opening for reading succeeds only if the file exists, so good() being false shows that no
    // output was left behind.
    EXPECT_FALSE(std::ifstream(out).good());
    EXPECT_FALSE(std::ifstream(d.file("final.vcf.gz")).good());
}

TEST(HalvaneOptions, HelpListsTheVisibleOptionsOnly)
{
    int st = 0;
    // Stderr is merged in, so the test does not depend on which stream the help goes to.
    const std::string help = run(std::string(PEL_DRIVER_PATH) + " --help algo Halvane 2>&1", &st);
    EXPECT_EQ(st, 0);
    for (const char* shown : {"--annotation", "--var_type", "--filter_chimeric_reads", "--trim_adaptor",
                              "--trim_large_insert", "--trim_soft_clip", "--ploidy", "--phasing"})
        EXPECT_NE(help.find(shown), std::string::npos) << shown;
    for (const char* hidden : {"--apply", "--kmer_sizes", "--assemble_mode", "--trim_str_errors", "--active_thresh",
                               "--trace_regions"})
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
}

// The listing is the content of the trace file, while err holds the driver's stdout and stderr
// together, including the shard figures that the thread-count test parses.
struct TraceRun {
    std::string listing, err;
    int status = 0;
};

// The two argument strings land on different sides of --algo: extra holds driver options such as
// -t, algoArgs holds options of Halvane itself. The file is read into the result before the
// temporary directory goes out of scope.
TraceRun trace(const std::string& extra, const std::string& algoArgs = "")
{
    TempDir d;
    const std::string out = d.path() + "/trace.txt";
    TraceRun r;
    int st = 0;
    r.err = run(std::string(PEL_DRIVER_PATH) + " -r " + shq(kRef) + " -i " + shq(kBam) + " " + extra +
                    " --algo Halvane --trace_regions " + algoArgs + " " + shq(out) + " 2>&1",
                &st);
    r.status = st;
    r.listing = slurp(out);
    return r;
}

struct Region {
    std::string contig;
    uint32_t start, end; // 1-based, inclusive
    std::vector<std::string> haps;
};

// Parses the tab-separated trace. A REGION line opens a new entry and each HAP line is attached to
// the latest one, so line order carries the grouping. HAP lines ahead of the first REGION are
// ignored, as are other record types.
std::vector<Region> regions(const std::string& listing)
{
    std::vector<Region> out;
    for (const std::string& l : bamtest::lines(listing)) {
        const std::vector<std::string> f = bamtest::split(l, '\t');
        if (f[0] == "REGION")
            out.push_back(Region{f[1], uint32_t(std::stoul(f[2])), uint32_t(std::stoul(f[3])), {}});
        else if (f[0] == "HAP" && !out.empty())
            out.back().haps.push_back(f[3]);
    }
    return out;
}

TEST(HalvaneTrace, EveryPlantedVariantLiesInAnActiveRegion)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    const TraceRun one = trace("-t 1");
    ASSERT_EQ(one.status, 0) << one.err;
    const std::vector<Region> rs = regions(one.listing);
    ASSERT_FALSE(rs.empty());
    const std::string truth = run("bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n' " + shq(kTruth));
    int planted = 0;
    for (const std::string& l : bamtest::lines(truth)) {
        const std::vector<std::string> f = bamtest::split(l, '\t');
        const uint32_t pos = uint32_t(std::stoul(f[1]));
        bool inside = false;
        // VCF positions and region bounds are both 1-based and the bounds inclusive, so they
        // compare without an offset.
        for (const Region& r : rs) inside |= r.contig == f[0] && r.start <= pos && pos <= r.end;
        EXPECT_TRUE(inside) << l;
        ++planted;
    }
    // The fixed count keeps the test from passing with an empty loop, for instance when bcftools
    // prints nothing.
    EXPECT_EQ(planted, 37);
}

// Indels of a haplotype as "I<len>" / "D<len>" with the 1-based reference
// position before them.
std::vector<std::pair<uint32_t, std::string>> indels(uint32_t start, const std::string& cigar)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    // r is the reference position of the next base to consume and n the length read so far. From
    // start 100, "20M3D10M" moves r to 120, emits D3 at 119, then moves r to 123.
    uint32_t r = start, n = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        // Must run before r advances: a deletion would otherwise be placed at its last deleted
        // base instead of the base before it.
        if (c == 'I' || c == 'D') out.emplace_back(r - 1, std::string(1, c) + std::to_string(n));
        // Insertions and clips use no reference bases, so they leave r alone.
        if (c == 'M' || c == 'D' || c == '=' || c == 'X') r += n;
        n = 0;
    }
    return out;
}

// Compares by kind and length near the expected position, not by inserted or deleted bases. The
// trace is read twice: once for the regions, once for the haplotype CIGARs.
TEST(HalvaneTrace, EveryPlantedIndelIsAmongTheAssembledHaplotypes)
{
    if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
    TempDir d;
    const std::string out = d.path() + "/trace.txt";
    int st = 0;
    // The debug list on every region also runs the debug paths.
    const std::string err = run("dbgloc='*#16' " + std::string(PEL_DRIVER_PATH) + " -t 4 -r " + shq(kRef) + " -i " +
                                    shq(kBam) + " --algo Halvane --trace_regions " + shq(out) + " 2>&1",
                                &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_NE(err.find("@chrA:"), std::string::npos);
    const std::vector<Region> rs = regions(slurp(out));
    // HAP lines again, with their starts and CIGARs.
    std::vector<std::vector<std::pair<uint32_t, std::string>>> found(rs.size());
    {
        // Starts at the largest size_t so that the first REGION line wraps it to 0. From then on k
        // matches the index in rs, because regions() also adds one entry per REGION line.
        size_t k = size_t(-1);
        for (const std::string& l : bamtest::lines(slurp(out))) {
            const std::vector<std::string> f = bamtest::split(l, '\t');
            if (f[0] == "REGION") ++k;
            if (f[0] == "HAP")
                for (const auto& e : indels(uint32_t(std::stoul(f[1])), f[4])) found[k].push_back(e);
        }
    }
    // Normalizing against the reference left-aligns the truth indels and trims shared bases, so
    // that length differences and positions are in canonical form.
    const std::string truth = run("bcftools norm -f " + shq(kRef) + " " + shq(kTruth) +
                                  " 2>/dev/null | bcftools query -i 'TYPE=\"indel\"' -f '%CHROM\\t%POS\\t%REF\\t%ALT\\n'");
    int planted = 0;
    for (const std::string& l : bamtest::lines(truth)) {
        const std::vector<std::string> f = bamtest::split(l, '\t');
        const uint32_t pos = uint32_t(std::stoul(f[1]));
        // The sign gives the kind and the size gives the length: REF CAA with ALT C is -2, hence
        // "D2", the same form that indels() produces.
        const long diff = long(f[3].size()) - long(f[2].size());
        const std::string want = (diff > 0 ? 'I' : 'D') + std::to_string(std::labs(diff));
        bool seen = false;
        for (size_t i = 0; i < rs.size(); ++i) {
            // Regions are widened by one base on each side, since an indel is recorded at the base
            // before it: a region starting at 500 still accepts position 499. Adding to one side
            // instead of subtracting from the other avoids unsigned wraparound.
            if (rs[i].contig != f[0] || pos + 1 < rs[i].start || pos > rs[i].end + 1) continue;
            // The 20-base tolerance below is likewise written with additions only, so a position
            // under 20 does not wrap.
            for (const auto& [at, what] : found[i])
                // Haplotype CIGARs need not be left-aligned: the same indel
                // within a few bases counts.
                seen |= what == want && at + 20 >= pos && at <= pos + 20;
        }
        EXPECT_TRUE(seen) << l;
        ++planted;
    }
    EXPECT_EQ(planted, 15);
}

TEST(HalvaneTrace, SameHaplotypesAtAnyThreadCountAndQueueBound)
{
    const TraceRun one = trace("-t 1");
    const TraceRun eight = trace("-t 8");
    // With a queue length of 0 the listing must still equal that of the default bound. This run
    // has no status check of its own; the comparison with the eight-thread listing covers it.
    const TraceRun inlineOnly = trace("-t 8", "--assemble_qlen 0");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(eight.status, 0) << eight.err;
    // Without this, runs that wrote nothing would count as identical.
    EXPECT_FALSE(one.listing.empty());
    EXPECT_EQ(one.listing, eight.listing);
    EXPECT_EQ(inlineOnly.listing, eight.listing);
    // Scheduling figures of every shard: bounded and in order.
    for (const TraceRun* r : {&one, &eight}) {
        int shards = 0;
        for (const std::string& l : bamtest::lines(r->err)) {
            size_t pending = 0, bound = 0;
            unsigned long long tasks = 0, late = 0;
            const size_t at = l.find("Halvane: shard ");
            if (at == std::string::npos) continue;
            // The first ": " follows "Halvane" and the second ends the shard label, which is where
            // the sscanf pattern begins. A colon without a space, as in chrA:1-60000, is not
            // mistaken for either.
            const char* p = std::strstr(l.c_str(), ": ");
            p = std::strstr(p + 2, ": ");
            ASSERT_EQ(std::sscanf(p, ": %llu tasks, at most %zu pending after a window (bound %zu), %llu finished",
                                  &tasks, &pending, &bound, &late),
                      4)
                << l;
            EXPECT_LE(pending, bound) << l;
            EXPECT_EQ(late, 0u) << l;
            ++shards;
        }
        // Fails if no line matched, so a changed message cannot silently disable the bounds checks
        // above.
        EXPECT_GT(shards, 0);
    }
}

// ---- clip trimming ----

// A read from SAM-like fields; the bases and qualities live in the fixture.
struct TestRead {
    // Read holds raw pointers into these members, so the object must stay at one address. Moving a
    // short string can relocate its characters, which is why makeRead returns the fixture on the
    // heap.
    std::string bases, quals, name;
    std::vector<uint32_t> cigar;
    Read read;
};

std::unique_ptr<TestRead> makeRead(const std::string& name, int32_t pos, const std::string& cigar,
                                   const std::string& bases, const std::string& quals, bool reverse)
{
    auto t = std::make_unique<TestRead>();
    // The copies are made first, and the pointers set below refer to them rather than to the
    // caller's arguments. Qualities are raw Phred values, not ASCII characters offset by 33.
    t->bases = bases;
    t->quals = quals;
    t->name = name;
    t->cigar = bamtest::parseCigar(cigar);
    Read& r = t->read;
    r.qname = t->name.c_str();
    r.bases = t->bases.data();
    r.quals = t->quals.data();
    r.l_qseq = int32_t(bases.size());
    r.pos = pos;
    r.cigar = t->cigar.data();
    r.n_cigar = int32_t(t->cigar.size());
    r.flag = reverse ? BAM_FREVERSE : 0;
    r.mapq = 60;
    // Sums the operations that consume reference, so insertions and soft clips do not count.
    // "10S30M" at 100 gives an exclusive end of 130.
    int32_t refLen = 0;
    for (uint32_t w : t->cigar)
        if (std::strchr("MDN=X", BAM_CIGAR_LETTERS[bam_cigar_op(w)])) refLen += int32_t(bam_cigar_oplen(w));
    r.end = pos + refLen;
    return t;
}

// Covers all stored bases as half-open ranges. With a leading soft clip, qstart is still 0 while
// rstart is the first aligned base, so the two starts need not be aligned to each other. The clip
// points at t.read, so t must outlive it.
ReadClip wholeClip(TestRead& t)
{
    ReadClip c;
    c.read = &t.read;
    c.qstart = 0;
    c.qend = t.read.l_qseq;
    c.rstart = uint32_t(t.read.pos);
    c.rend = uint32_t(t.read.end);
    return c;
}

// Reference: 20 A's, then 10 C's (homopolymer [20, 30)), then 30 bases of
// an ACGT cycle; reads compare against it from position 0.
std::string reference()
{
    // The layout is G in [0, 20), C in [20, 30) and the ACGT cycle in [30, 60). The neighbours G
    // and A differ from C, which keeps the run at exactly ten bases.
    std::string r(20, 'G');
    r += std::string(10, 'C');
    for (int i = 0; i < 30; ++i) r += "ACGT"[i % 4];
    return r;
}

// n high-quality mismatches after the run for a forward read at 10..50.
TEST(HalvaneClips, StrErrorsCutForwardReadsAtTheFirstCountedMismatch)
{
    const std::string ref = reference();
    const std::vector<char> refv(ref.begin(), ref.end());
    struct Case {
        int mismatches;
        char quality; // of the mismatching bases
        bool eventNearCut;
        bool cut;
    };
    // The rows sit on both sides of the limits passed below, 5 mismatches and quality 10. Five
    // suffice and four do not; quality 10 is not counted but 11 is. In the last row an event next
    // to the cut point prevents a cut that would otherwise happen.
    const Case cases[] = {
        {5, 40, false, true}, {4, 40, false, false}, {5, 10, false, false}, {6, 11, false, true}, {5, 40, true, false},
    };
    for (const Case& c : cases) {
        // The read covers reference [10, 50), so a query index is the reference position minus 10
        // and the C run lies at query 10 to 19.
        std::string bases = ref.substr(10, 40);
        std::string quals(40, char(40));
        // Mismatches at reference 32, 34, ... (query 22, 24, ...).
        for (int i = 0; i < c.mismatches; ++i) {
            const int q = 22 + 2 * i;
            // Swapping T for A and anything else for T guarantees a mismatch whatever the
            // reference base is.
            bases[size_t(q)] = bases[size_t(q)] == 'T' ? 'A' : 'T';
            quals[size_t(q)] = c.quality;
        }
        auto t = makeRead("r", 10, "40M", bases, quals, false);
        std::vector<ReadClip> clips{wholeClip(*t)};
        std::map<uint32_t, int> events;
        if (c.eventNearCut) events[31] = 1; // one base before the first mismatch
        clipStrErrors(clips, 5, 10, refv, 0, &events);
        ASSERT_EQ(clips.size(), 1u);
        if (c.cut) {
            // The cut falls at the first mismatch, reference 32, not at the end of the run at 30.
            // Both ends are exclusive, so the query end is 32 - 10 = 22.
            EXPECT_EQ(clips[0].rend, 32u) << c.mismatches;
            EXPECT_EQ(clips[0].qend, 22);
        } else {
            EXPECT_EQ(clips[0].rend, 50u) << c.mismatches << " q" << int(c.quality);
            EXPECT_EQ(clips[0].qend, 40);
        }
    }
}

TEST(HalvaneClips, StrErrorsRunLengthAndReverseReads)
{
    // Nine equal bases are no homopolymer: nothing changes.
    {
        std::string ref = std::string(9, 'C') + "ACGTACGTACGTACGTACGTACGT";
        const std::vector<char> refv(ref.begin(), ref.end());
        std::string bases = ref;
        // Five high-quality mismatches exceed the limit of 3 passed below, so the short run is the
        // only thing that holds back the cut.
        for (int i = 10; i < 20; i += 2) bases[size_t(i)] = bases[size_t(i)] == 'T' ? 'A' : 'T';
        auto t = makeRead("r", 0, std::to_string(ref.size()) + "M", bases, std::string(ref.size(), char(40)), false);
        std::vector<ReadClip> clips{wholeClip(*t)};
        clipStrErrors(clips, 3, 10, refv, 0, nullptr);
        EXPECT_EQ(clips[0].rend, uint32_t(ref.size()));
    }
    // A reverse read is cut before the run, at its last mismatch, and the
    // vector is sorted again.
    {
        // Gives an ACGT cycle in [0, 20), G in [20, 30), C in [30, 40) and ten more mixed bases.
        // The reverse read's mismatches all lie before the runs, which is the later part of the
        // read in sequencing order.
        const std::string ref = std::string(30, 'G').replace(0, 20, "ACGTACGTACGTACGTACGT") + std::string(10, 'C') +
                                "ACGTACGTAC";
        const std::vector<char> refv(ref.begin(), ref.end());
        std::string bases = ref.substr(0, 40);
        for (int q : {2, 4, 6, 8, 10}) bases[size_t(q)] = bases[size_t(q)] == 'T' ? 'A' : 'T';
        auto rev = makeRead("rev", 0, "40M", bases, std::string(40, char(40)), true);
        // Matches the reference throughout, so it keeps its start at 5. The reverse clip starts at
        // 0 and moves to 10, which swaps their order.
        auto fwd = makeRead("fwd", 5, "30M", ref.substr(5, 30), std::string(30, char(40)), false);
        std::vector<ReadClip> clips{wholeClip(*rev), wholeClip(*fwd)};
        clipStrErrors(clips, 5, 10, refv, 0, nullptr);
        ASSERT_EQ(clips.size(), 2u);
        EXPECT_EQ(clips[0].read, &fwd->read); // the moved reverse clip sorts after
        EXPECT_EQ(clips[1].rstart, 10u);
        EXPECT_EQ(clips[1].qstart, 10);
    }
}

// With h = 10, an insertion is split only when longer than 2h, and a soft clip keeps at most h
// bases. For 20M21I20M the insertion is query [20, 41): the first piece ends at 20 + 10 = 30, the
// second starts at 41 - 10 = 31, and base 30 belongs to neither.
TEST(HalvaneClips, LongInsertionsSplitAndSoftClipsShorten)
{
    const int h = 10;
    struct Case {
        std::string cigar;
        size_t pieces;
        // Half-open query ranges. In the three-piece case the insertions are [10, 35) and [45,
        // 70), so the middle piece keeps ten inserted bases on each side: 35 - 10 = 25 to 45 + 10
        // = 55.
        std::vector<std::pair<int32_t, int32_t>> query; // per piece, in clip order
    };
    const Case cases[] = {
        {"20M20I20M", 1, {{0, 60}}},
        {"20M21I20M", 2, {{0, 30}, {31, 61}}},
        {"10S30M", 1, {{0, 40}}},
        {"11S30M", 1, {{1, 41}}},
        {"30M11S", 1, {{0, 40}}},
        {"10M25I10M25I10M", 3, {{0, 20}, {25, 55}, {60, 80}}},
    };
    for (const Case& c : cases) {
        const std::vector<uint32_t> ops = bamtest::parseCigar(c.cigar);
        // Counts the operations that consume query bases, so that the generated sequence has the
        // length the CIGAR demands.
        int32_t len = 0;
        for (uint32_t w : ops)
            if (std::strchr("MIS=X", BAM_CIGAR_LETTERS[bam_cigar_op(w)])) len += int32_t(bam_cigar_oplen(w));
        auto t = makeRead("r", 100, c.cigar, std::string(size_t(len), 'A'), std::string(size_t(len), char(30)), false);
        std::vector<ReadClip> clips{wholeClip(*t)};
        trimLongInsertions(clips, h);
        // Fatal on purpose: the loop below indexes c.query by piece, and extra pieces would run
        // past its end.
        ASSERT_EQ(clips.size(), c.pieces) << c.cigar;
        for (size_t i = 0; i < clips.size(); ++i) {
            EXPECT_EQ(clips[i].qstart, c.query[i].first) << c.cigar << " piece " << i;
            EXPECT_EQ(clips[i].qend, c.query[i].second) << c.cigar << " piece " << i;
            EXPECT_LE(clips[i].rstart, clips[i].rend);
        }
    }
}

// Mates are pointers to elements of the same vector. Splitting adds an element, which can
// reallocate the storage and shift positions, so the pointers have to be rebuilt.
TEST(HalvaneClips, SplittingKeepsMatesPointingIntoTheVector)
{
    auto a = makeRead("pair", 100, "20M21I20M", std::string(61, 'A'), std::string(61, char(30)), false);
    auto b = makeRead("pair", 110, "30M", std::string(30, 'A'), std::string(30, char(30)), true);
    std::vector<ReadClip> clips{wholeClip(*a), wholeClip(*b)};
    clips[0].mate = &clips[1];
    clips[1].mate = &clips[0];
    trimLongInsertions(clips, 10);
    ASSERT_EQ(clips.size(), 3u);
    for (const ReadClip& c : clips) {
        // A piece may be left without a mate; those that have one must point inside the current
        // storage and at a clip of the other read.
        if (!c.mate) continue;
        EXPECT_GE(c.mate, clips.data());
        EXPECT_LT(c.mate, clips.data() + clips.size());
        EXPECT_NE(c.mate->read, c.read);
    }
    // The reverse read's mate is the first piece of the split read.
    for (const ReadClip& c : clips)
        if (c.read == &b->read) {
            // The loop above skips null mates, so this one must be checked before it is used.
            // Query start 0 identifies the first piece, as the second starts at 31.
            ASSERT_NE(c.mate, nullptr);
            EXPECT_EQ(c.mate->qstart, 0);
        }
}

} // namespace
