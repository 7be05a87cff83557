#include "readdata/ref/FAHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "TestUtil.h"

namespace {

using testutil::TempDir;
using testutil::writeFile;

const std::string kHtsTest = "/usr/share/htslib-test/test/";

std::string readBases(FAHandle& fa, const char* contig, uint32_t s, uint32_t e, int* rc = nullptr)
{
    std::string buf(e > s ? e - s : 0, '\0');
    int n = fa.read(contig, s, e, buf.data());
    if (rc) *rc = n;
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

std::string throwMessage(const std::string& path)
{
    try {
        FAHandle fa(path.c_str());
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "no exception";
}

TEST(FAHandle, ReadsThroughLineGeometry)
{
    TempDir dir;
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "crlf" : "lf");
        std::string e(eol);
        const std::string head = ">c description\n";
        const std::string body = "ACGT" + e + "acgt" + e + "AC" + e;
        writeFile(dir.file("t.fa"), head + body + ">d\nNNRY" + e);
        const size_t w = 4 + e.size();
        writeFile(dir.file("t.fa.fai"), "c\t10\t" + std::to_string(head.size()) + "\t4\t" + std::to_string(w) +
                                            "\nd\t4\t" + std::to_string(head.size() + body.size() + 3) + "\t4\t" +
                                            std::to_string(w) + "\n");
        FAHandle fa(dir.file("t.fa").c_str());
        int rc = 0;
        EXPECT_EQ(readBases(fa, "c", 3, 9, &rc), "TACGTA");
        EXPECT_EQ(rc, 6);
        EXPECT_EQ(readBases(fa, "c", 9, 10), "C"); // adjacent read without a seek
        EXPECT_EQ(readBases(fa, "c", 0, 100), "ACGTACGTAC");
        EXPECT_EQ(readBases(fa, "c", 5, 5, &rc), "");
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(readBases(fa, "c", 10, 20, &rc), "");
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(readBases(fa, "d", 0, 4), "NNRY");
        testing::internal::CaptureStderr();
        readBases(fa, "zz", 0, 4, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        fa.getContigs(contigs, byName);
        fa.getContigs(contigs, byName);
        ASSERT_EQ(contigs.size(), 2u);
        EXPECT_STREQ(contigs[1].name, "d");
        EXPECT_EQ(contigs[0].length, 10u);

        FAHandle copy(fa);
        EXPECT_TRUE(copy.shared());
        EXPECT_EQ(&copy.index(), &fa.index());
        EXPECT_EQ(readBases(copy, "c", 4, 8), "ACGT");
    }
}

TEST(FAHandle, OpeningRulesAndMessages)
{
    TempDir dir;
    const std::string fai = "c\t4\t3\t4\t5\n";
    writeFile(dir.file("ref.fa"), ">c\nACGT\n");
    EXPECT_EQ(throwMessage(dir.file("ref.fa")), "Error: Failed to find FASTA index file for " + dir.file("ref.fa") + "\n");
    writeFile(dir.file("ref.fai"), fai);
    EXPECT_NO_THROW(FAHandle(dir.file("ref.fa").c_str()));
    // The header scan comes first, so only an index without lines gets this far.
    writeFile(dir.file("empty.fai"), "");
    EXPECT_EQ(throwMessage(dir.file("empty.fai")), "Error: FASTA input " + dir.file("empty.fai") + " is an index file\n");
    writeFile(dir.file("empty.fai.fai"), "");
    EXPECT_EQ(throwMessage(dir.file("empty.fai")), "no exception");
    EXPECT_EQ(throwMessage(dir.file("nope.fa")),
              "Error: Failed to open FASTA file " + dir.file("nope.fa") + ": No such file or directory\n");

    struct Case {
        std::string name, text, build, err;
    } cases[] = {
        {"a.fa", "\n\r\n;comment\n>chr1 GRCh38 primary\nACGT\n", "hg38", ""},
        {"human_g1k_v37.fasta", ">1 no build here\nACGT\n", "b37", ""},
        {"x_hg19_b37.fa", ">1\nACGT\n", "b37", ""},
        {"plain.fa", ">1\nACGT\n", "unknown", ""},
        {"bad.fa", ";c\nACGT\n", "", "Error: FASTA: Invalid header at line 2 in %s\n"},
        {"cr.fa", "\rx\n>c\n", "", "Error: FASTA: Invalid header at line 1 in %s\n"},
        {"endcomment.fa", ">c\n", "", ""},
        {"longcomment.fa", ';' + std::string(1022 * 12, 'x') + "\n>c\nACGT\n", "", "Error: FASTA: Comment too long at line 1 in %s\n"},
        {"lastcomment.fa", "\n;no line end", "", "Error: FASTA: Comment too long at line 2 in %s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        writeFile(path, c.text);
        writeFile(path + ".fai", fai);
        testing::internal::CaptureStderr();
        std::string msg = throwMessage(path);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.err.empty()) {
            EXPECT_EQ(msg, "no exception");
            if (!c.build.empty()) {
                EXPECT_EQ(FAHandle(path.c_str()).build(), c.build);
            }
        } else {
            std::string want = c.err;
            want.replace(want.find("%s"), 2, path);
            EXPECT_EQ(err, want);
            EXPECT_EQ(msg, "Error: Invalid input file");
        }
    }
    EXPECT_STREQ(guessBuild("HS38DH"), "hg38");
    EXPECT_STREQ(guessBuild("ncbi36_b36"), "b36");
    EXPECT_STREQ(guessBuild("hg18"), "hg18");
}

TEST(FAHandle, MalformedIndexesAreRejected)
{
    TempDir dir;
    writeFile(dir.file("r.fa"), ">c\nACGT\n");
    struct Case {
        std::string fai, err;
    } cases[] = {
        {"c\t4\t3\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"c 4 3 4 5\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"c\t4\t3\t4\t5\nd\t1\t3\t0\t5\n", "Error: FASTA: Malformed index entry at line 2\n"},
        {"c\t4\t3\t4\t0\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"c\t4\t3\t4\t3\n", "Error: FASTA: Malformed index entry at line 1\n"},
        {"c\t4\t3\t4\t5\nc\t4\t3\t4\t5\n", "Error: FASTA: Duplicate index entry at line 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fai);
        writeFile(dir.file("r.fa.fai"), c.fai);
        testing::internal::CaptureStderr();
        std::string msg = throwMessage(dir.file("r.fa"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(msg, "Error: Invalid input file " + dir.file("r.fa.fai"));
    }
    // A name with a description, any blanks between numbers, an empty contig.
    writeFile(dir.file("r.fa.fai"), "c desc\t4 3\t 4\t5\textra\nempty\t0\t9\t0\t0\n");
    FAHandle fa(dir.file("r.fa").c_str());
    ASSERT_NE(fa.index().find("c"), nullptr);
    EXPECT_EQ(readBases(fa, "c", 0, 4), "ACGT");
    int rc = 1;
    readBases(fa, "empty", 0, 4, &rc);
    EXPECT_EQ(rc, 0);

    // A FASTA shorter than its index claims, and an index whose offset lies
    // past the file: a read of the missing bases is an error, never a short
    // or empty answer a caller could take for the end of the contig. What the
    // file still holds reads as before.
    struct Short {
        std::string fai, region;
        uint32_t from, to;
    } shortCases[] = {
        {"c\t8\t3\t4\t5\n", "c:1-8", 0, 8},
        {"c\t8\t3\t4\t5\n", "c:6-8", 5, 8},
        {"c\t4\t300\t4\t5\n", "c:1-4", 0, 4},
    };
    for (const Short& c : shortCases) {
        SCOPED_TRACE(c.fai + c.region);
        writeFile(dir.file("r.fa.fai"), c.fai);
        FAHandle shortFa(dir.file("r.fa").c_str());
        std::string msg = "no exception";
        try {
            readBases(shortFa, "c", c.from, c.to);
        } catch (const RuntimeError& e) {
            msg = e.what();
        }
        EXPECT_EQ(msg, "Error: Truncated contig c in FASTA file " + dir.file("r.fa") + ": " + c.region +
                           " is past the end of the file\n");
    }
    writeFile(dir.file("r.fa.fai"), "c\t8\t3\t4\t5\n");
    FAHandle shortFa(dir.file("r.fa").c_str());
    EXPECT_EQ(readBases(shortFa, "c", 0, 4), "ACGT");
}

// Random regions of real references read the same as samtools faidx,
// lower-case input included, and the index we write is the one samtools writes.
TEST(FAHandle, AgreesWithSamtoolsFaidx)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir dir;
    // ce.fa as is, and a soft-masked copy with CRLF lines and a short last line per contig.
    std::string ce = testutil::readFile(kHtsTest + "ce.fa");
    ASSERT_FALSE(ce.empty());
    std::string masked;
    {
        bool header = false;
        size_t col = 0;
        for (char ch : ce) {
            if (ch == '>') header = true;
            if (ch == '\n') {
                masked += "\r\n";
                header = false;
                continue;
            }
            masked += header || (col++ / 700) % 2 ? ch : static_cast<char>(std::tolower(ch));
        }
    }
    writeFile(dir.file("ce.fa"), ce);
    writeFile(dir.file("masked.fa"), masked);
    // The example reference that ships with the project.
    writeFile(dir.file("example.fa"), testutil::readFile(std::string(PEL_SOURCE_DIR) + "/examples/ref.fa"));
    for (const char* name : {"ce.fa", "masked.fa", "example.fa"}) {
        SCOPED_TRACE(name);
        std::string fa = dir.file(name);
        int st = 0;
        testutil::run("samtools faidx " + fa, &st);
        ASSERT_EQ(st, 0);
        FAHandle ref(fa.c_str());

        // The index we save is byte for byte the one samtools built.
        ASSERT_EQ(ref.index().save(dir.file("ours.fai").c_str()), 0);
        EXPECT_EQ(testutil::readFile(dir.file("ours.fai")), testutil::readFile(fa + ".fai"));

        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ref.getContigs(contigs, byName);
        std::mt19937 rng(11);
        std::string regions;
        std::vector<std::string> ours;
        for (int i = 0; i < 120; ++i) {
            const Contig& c = contigs[rng() % contigs.size()];
            uint32_t s = rng() % c.length;
            uint32_t len = 1 + rng() % (i % 10 == 0 ? 5000 : 150);
            uint32_t e = std::min(c.length, s + len);
            regions += ' ' + std::string(c.name) + ":" + std::to_string(s + 1) + "-" + std::to_string(e);
            ours.push_back(readBases(ref, c.name, s, e));
        }
        std::string out = testutil::run("samtools faidx -n 1000000 " + fa + regions);
        std::vector<std::string> theirs;
        for (size_t p = 0; p < out.size();) {
            size_t nl = out.find('\n', p);
            std::string line = out.substr(p, nl - p);
            p = nl + 1;
            if (line[0] == '>') theirs.emplace_back();
            else theirs.back() += line;
        }
        ASSERT_EQ(theirs.size(), ours.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            std::string upper = theirs[i];
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            EXPECT_EQ(ours[i], upper) << "region " << i;
        }

        // Per-thread copies share the index and read the same bases.
        std::vector<std::vector<std::string>> perThread(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                FAHandle mine(ref);
                std::mt19937 again(11);
                for (int i = 0; i < 120; ++i) {
                    const Contig& c = contigs[again() % contigs.size()];
                    uint32_t s = again() % c.length;
                    uint32_t len = 1 + again() % (i % 10 == 0 ? 5000 : 150);
                    perThread[static_cast<size_t>(t)].push_back(readBases(mine, c.name, s, std::min(c.length, s + len)));
                }
            });
        }
        for (auto& th : threads) th.join();
        for (const auto& got : perThread) EXPECT_EQ(got, ours);
    }
}

// One handle read from several threads at once (an engine and the CRAM
// encoder writing its reads share one): every read gets its own bases.
TEST(FAHandle, OneHandleSharedByThreads)
{
    const std::string ref = std::string(PEL_SOURCE_DIR) + "/examples/ref.fa";
    FAHandle fa(ref.c_str());
    std::string whole(200000, '\0');
    ASSERT_EQ(fa.read("chrA", 0, 200000, whole.data()), 200000);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::string buf(3000, '\0');
            for (int k = 0; k < 2000; ++k) {
                const uint32_t start = rng() % 190000, len = 1 + rng() % 3000;
                if (fa.read("chrA", start, start + len, buf.data()) != static_cast<int>(len) ||
                    buf.compare(0, len, whole, start, len) != 0)
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

} // namespace
