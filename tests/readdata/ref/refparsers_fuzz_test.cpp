// Damaged inputs for every parser of the reference, index and interval
// readers: random byte changes, cuts and insertions of valid files must end in
// a clean success or failure, never a crash (run under -DSANITIZE=address).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/Error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/IntervalList.h"
#include "readdata/ref/LinearIndex.h"
#include "readdata/ref/RefSeq.h"
#include "TestUtil.h"
#include "readdata/ref/Tabix.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

std::string mutate(const std::string& in, std::mt19937& rng)
{
    std::string s = in;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !s.empty(); ++i) {
        size_t at = rng() % s.size();
        switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.resize(at); break;
        case 2: s.insert(at, 1, "\t\n0-:,#@>\xff"[rng() % 10]); break;
        default: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
        }
    }
    return s;
}

void writeBgzf(const std::string& path, const std::string& bytes)
{
    BGZFHandle out(openIOHandle(path.c_str(), "w"), -1);
    ASSERT_EQ(out.write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(out.close(), 0);
}

// Builds a small valid index of each kind to start from.
std::string validIndexBytes(const TempDir& dir, bool tabix)
{
    std::string data = dir.file(tabix ? "seed.vcf.gz" : "seed.vcf");
    writeFile(data, "x");
    std::unique_ptr<GenomeIndex> idx;
    if (tabix)
        idx = std::make_unique<Tabix>(GenomeIndex::Param());
    else
        idx = std::make_unique<LinearIndex>(GenomeIndex::Param());
    for (const char* name : {"chr1", "chr2"}) {
        auto ci = idx->newContigIndex(name);
        ci->setOffset(0);
        for (uint32_t i = 0; i < 50; ++i) ci->add(i * 3000, i * 3000 + 1 + (i % 7) * 9000, (i + 1) * 70);
        ci->finish();
        idx->addContigIndex(std::move(ci));
    }
    EXPECT_TRUE(idx->save(data.c_str()));
    if (!tabix) return testutil::readFile(data + ".idx");
    // The uncompressed content of the ".tbi".
    BGZFHandle in(openIOHandle((data + ".tbi").c_str(), "r"), -1);
    std::string out(1 << 16, '\0');
    int64_t n = in.read(out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(RefParsersFuzz, DamagedFilesNeverCrash)
{
    TempDir dir;
    // PEL_FUZZ_SEED explores other damage than the fixed default.
    const char* seed = std::getenv("PEL_FUZZ_SEED");
    std::mt19937 rng(seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 1234u);
    const std::string fasta = ">c1 GRCh37\nACGTACGTAC\nacgtac\n>c2\nNNNN\n";
    const std::string fai = "c1\t16\t11\t10\t11\nc2\t4\t33\t4\t5\n";
    const std::vector<std::string> intervalFiles = {
        "@HD\tVN:1\n@SQ\tSN:c1\tLN:100\nc1\t1\t50\t+\tA\nc1\t60\t70\t-\tB\n",
        "track x\nc1\t0\t10\tname\t0\t+\nc2 5 9\n",
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100>\n#CHROM\tPOS\nc1\t5\t.\tAC\tA\t.\t.\tEND=9;X=1\n",
        "c1:1-10\nc2:5\nc2\n",
    };
    const std::string refGene =
        "0\tNM_1\tc1\t+\t10\t100\t20\t90\t2\t10,50,\t40,100,\t0\tG\tcmpl\tcmpl\t0,1,\n";
    const std::string tbi = validIndexBytes(dir, true);
    const std::string idx = validIndexBytes(dir, false);
    ASSERT_GT(tbi.size(), 100u);
    ASSERT_GT(idx.size(), 100u);

    testing::internal::CaptureStderr();
    for (int round = 0; round < 400; ++round) {
        writeFile(dir.file("r.fa"), mutate(fasta, rng));
        writeFile(dir.file("r.fa.fai"), mutate(fai, rng));
        try {
            FAHandle fa(dir.file("r.fa").c_str());
            char buf[64];
            for (const char* c : {"c1", "c2"}) fa.read(c, rng() % 20, rng() % 64, buf);
        } catch (const Exception&) {
        }

        IntervalList list;
        for (const std::string& text : intervalFiles) {
            writeFile(dir.file("i.txt"), mutate(text, rng));
            if (list.load(dir.file("i.txt").c_str())) {
                list.pad(static_cast<int32_t>(rng() % 200) - 100);
                list.merge();
                list.split(100000000 + rng() % 10); // whole-contig intervals reach 2^32
                list.separate();
            }
        }

        writeFile(dir.file("g.txt"), mutate(refGene, rng));
        GeneList genes;
        std::vector<GeneList::Gene*> found;
        if (genes.load(dir.file("g.txt").c_str())) genes.findTranscripts("c1", 30, 60, found, round % 2);

        writeBgzf(dir.file("seed.vcf.gz.tbi"), mutate(tbi, rng));
        writeFile(dir.file("seed.vcf.idx"), mutate(idx, rng));
        for (int kind = 0; kind < 2; ++kind) {
            std::unique_ptr<GenomeIndex> gi;
            if (kind == 0)
                gi = std::make_unique<Tabix>(GenomeIndex::Param());
            else
                gi = std::make_unique<LinearIndex>(GenomeIndex::Param());
            if (!gi->loadIndices(dir.file(kind == 0 ? "seed.vcf.gz" : "seed.vcf").c_str())) continue;
            std::vector<GenomeIndex::Chunk> chunks;
            for (const Contig& c : gi->contigs) {
                if (GenomeIndex::ContigIndex* ci = gi->getContigIndex(c.name)) {
                    ci->query(rng() % 200000, rng() % 400000, chunks);
                    gi->releaseContigIndex(ci);
                }
            }
        }
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.empty()); // damage was noticed and reported
}

} // namespace
