#include "readdata/ref/FAHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/http/LoopbackServer.h"
#include "TestUtil.h"
#include "tests/readdata/ref/FastaText.h"

namespace {

using fastatext::fastaText;
using fastatext::lowerBases;
using fastatext::samtoolsFai;
using fastatext::Seq;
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
    EXPECT_EQ(throwMessage(dir.file("ref.fa")), "Error: Failed to find FASTA index file for " + dir.file("ref.fa") +
                                                     ": neither " + dir.file("ref.fa") + ".fai nor " +
                                                     dir.file("ref.fai") + " is there; make one with samtools faidx " +
                                                     shellWord(dir.file("ref.fa")) + "\n");
    writeFile(dir.file("ref.fai"), fai);
    EXPECT_NO_THROW(FAHandle(dir.file("ref.fa").c_str()));
    // The header scan comes first, so only an index without lines gets this far.
    writeFile(dir.file("empty.fai"), "");
    EXPECT_EQ(throwMessage(dir.file("empty.fai")), "Error: FASTA input " + dir.file("empty.fai") + " is an index file\n");
    writeFile(dir.file("empty.fai.fai"), "");
    EXPECT_EQ(throwMessage(dir.file("empty.fai")), "no exception");
    EXPECT_EQ(throwMessage(dir.file("nope.fa")),
              "Error: Failed to open FASTA file " + dir.file("nope.fa") + ": No such file or directory\n");

    // Each file that opens has the index that fits it.
    struct Case {
        std::string name, text, build, err, fai = "c\t4\t3\t4\t5\n";
    } cases[] = {
        {"a.fa", "\n\r\n;comment\n>chr1 GRCh38 primary\nACGT\n", "hg38", "", "chr1\t4\t33\t4\t5\n"},
        {"human_g1k_v37.fasta", ">1 no build here\nACGT\n", "b37", "", "1\t4\t17\t4\t5\n"},
        {"x_hg19_b37.fa", ">1\nACGT\n", "b37", "", "1\t4\t3\t4\t5\n"},
        {"plain.fa", ">1\nACGT\n", "unknown", "", "1\t4\t3\t4\t5\n"},
        {"bad.fa", ";c\nACGT\n", "", "Error: FASTA: Invalid header at line 2 in %s\n"},
        {"cr.fa", "\rx\n>c\n", "", "Error: FASTA: Invalid header at line 1 in %s\n"},
        {"endcomment.fa", ">c\n", "", "", "c\t0\t3\t0\t0\n"},
        {"longcomment.fa", ';' + std::string(1022 * 12, 'x') + "\n>c\nACGT\n", "", "Error: FASTA: Comment too long at line 1 in %s\n"},
        {"lastcomment.fa", "\n;no line end", "", "Error: FASTA: Comment too long at line 2 in %s\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        writeFile(path, c.text);
        writeFile(path + ".fai", c.fai);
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
    writeFile(dir.file("r.fa"), ">c\nACGT\n>empty\n");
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
    writeFile(dir.file("r.fa.fai"), "c desc\t4 3\t 4\t5\textra\nempty\t0\t15\t0\t0\n");
    FAHandle fa(dir.file("r.fa").c_str());
    ASSERT_NE(fa.index().find("c"), nullptr);
    EXPECT_EQ(readBases(fa, "c", 0, 4), "ACGT");
    int rc = 1;
    readBases(fa, "empty", 0, 4, &rc);
    EXPECT_EQ(rc, 0);

    // A FASTA shorter than its index claims, and an index whose offset lies
    // past the file, are refused when opened, naming the index.
    writeFile(dir.file("r.fa"), ">c\nACGT\n");
    for (const std::string fai : {"c\t8\t3\t4\t5\n", "c\t4\t300\t4\t5\n"}) {
        SCOPED_TRACE(fai);
        writeFile(dir.file("r.fa.fai"), fai);
        EXPECT_EQ(throwMessage(dir.file("r.fa")), "Error: Index file " + dir.file("r.fa.fai") + " does not match " +
                                                      dir.file("r.fa") + ": line 1 (c) ends at byte " +
                                                      (fai[2] == '8' ? "12" : "304") +
                                                      ", past the end of the file (8 bytes); rebuild the index "
                                                      "(samtools faidx " +
                                                      dir.file("r.fa") + ")\n");
    }

    // A file cut short after it was opened: a read of the missing bases is
    // an error, never a short or empty answer a caller could take for the end
    // of the contig. What the file still holds reads as before.
    writeFile(dir.file("r.fa"), ">c\nACGT\nACGT\n");
    writeFile(dir.file("r.fa.fai"), "c\t8\t3\t4\t5\n");
    FAHandle whole(dir.file("r.fa").c_str());
    EXPECT_EQ(readBases(whole, "c", 0, 4), "ACGT");
    std::filesystem::resize_file(dir.file("r.fa"), 8);
    for (auto [from, to, region] : {std::tuple{0u, 8u, "c:1-8"}, {5u, 8u, "c:6-8"}}) {
        SCOPED_TRACE(region);
        FAHandle shortFa(whole); // its own stream, which has read nothing yet
        std::string msg = "no exception";
        try {
            readBases(shortFa, "c", from, to);
        } catch (const RuntimeError& e) {
            msg = e.what();
        }
        EXPECT_EQ(msg, "Error: Truncated contig c in FASTA file " + dir.file("r.fa") + ": " + region +
                           " is past the end of the file\n");
    }
    FAHandle shortFa(whole);
    EXPECT_EQ(readBases(shortFa, "c", 0, 4), "ACGT");
}

// The numbers of a row are read as "%u%llu%u%u" reads them: blanks of any
// kind between them, signs, leading zeros, values cut to their field's type,
// and a row whose numbers stop early refused. Checked against sscanf itself.
TEST(FAHandle, IndexNumbersReadAsScanfReadsThem)
{
    TempDir dir;
    const std::string rows[] = {
        "c\t4\t3\t4\t5\n",
        "c\t 4 \t\v3\f4\r5\n",
        "c\t+4\t0003\t+4\t005\tmore\n",
        "c\t4294967300\t3\t4\t5\n",          // length past 32 bits: cut
        "c\t4\t18446744073709551616\t4\t5\n", // offset past 64 bits: clamped
        "c\t-1\t3\t-4\t-3\n",
        "c\t4\t3\t4\n",
        "c\t4\t3\t4\tx5\n",
        "c\t4\t-\t4\t5\n",
        "c\t\n",
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        unsigned length = 0, lineBases = 0, lineWidth = 0;
        unsigned long long offset = 0;
        const bool parses =
            std::sscanf(row.c_str() + 2, "%u%llu%u%u", &length, &offset, &lineBases, &lineWidth) == 4;
        const bool valid = parses && (length == 0 || (lineBases > 0 && lineWidth >= lineBases));
        writeFile(dir.file("r.fa.fai"), row);
        FaiIndex index;
        testing::internal::CaptureStderr();
        const int rc = index.load(dir.file("r.fa.fai").c_str());
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc == 0, valid);
        if (!valid) continue;
        const FaiIndex::Entry* e = index.find("c");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->length, length);
        EXPECT_EQ(e->offset, offset);
        EXPECT_EQ(e->lineBases, lineBases);
        EXPECT_EQ(e->lineWidth, lineWidth);
    }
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

// ---- the index against its file

// Bases made up from a seed.
std::string bases(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(n, 'A');
    for (char& c : out) c = "ACGT"[rng() % 4];
    return out;
}

// Every contig of the index read whole, by name.
std::map<std::string, std::string> readAll(FAHandle& fa)
{
    std::map<std::string, std::string> out;
    for (const std::string& name : fa.index().names)
        out[name] = readBases(fa, name.c_str(), 0, fa.index().find(name.c_str())->length);
    return out;
}

// FASTAs samtools indexes, in every layout it accepts that reads back right,
// open under that index and read what samtools reads. Our comments before
// the first header, which samtools refuses, open under an index that fits.
TEST(FAHandle, LegalLayoutsOpenUnderTheirIndex)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir dir;
    const std::string a = bases(130, 1), b = bases(75, 2), c = bases(9, 3);
    const std::string two = fastaText({{"a", a}}, 60) + fastaText({{"b some text", b}}, 70) + fastaText({{"c", c}}, 4);
    const std::string lower = lowerBases(fastaText({{"a", a}, {"b", b}}, 50)), ab = fastaText({{"a", a}, {"b", b}}, 60);
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"line widths per contig", two},
        {"no line end at the end", ab.substr(0, ab.size() - 1)},
        {"lines of whole contigs", fastaText({{"a", a.substr(0, 120)}, {"b", b.substr(0, 60)}}, 60)},
        {"one line per contig", fastaText({{"a", a}, {"b", b}}, 1000)},
        {"lower case", lower},
        {"CRLF", fastaText({{"a", a}, {"b\tdesc", b}}, 60, "\r\n")},
        {"blank lines", "\n\n" + fastaText({{"a", a}}, 60) + "\n\r\n" + fastaText({{"b", b}}, 60) + "\n\n"},
        {"contigs without bases", ">e1\n" + fastaText({{"a", a}}, 60) + ">e2 x\n\n>e3\n" + fastaText({{"b", b}}, 60)},
        {"blanks in headers", fastaText({{" \ta  desc", a}, {"b\x01x", b}, {"c\xc3\xa9", c}}, 60)},
        {"blanks after bases",
         ">a\n" + a.substr(0, 60) + " \n" + a.substr(60, 60) + " \n" + a.substr(120) + "\n>b\n" + b + "\n"},
        {"one base", ">a\nA\n>b\nC"},
        {"a CRLF line before the last", ">a\n" + a.substr(0, 60) + "\r\n" + a.substr(60, 50) + "\n>b\n" + b + "\n"},
        // Within a line, '>' is a base.
        {"'>' ending the first line",
         ">a\n" + a.substr(0, 59) + ">\n" + a.substr(60, 60) + "\n" + a.substr(120) + "\n>b\n" + b + "\n"},
        {"'>' ending a contig", ">a\n" + a.substr(0, 60) + "\n" + a.substr(60, 60) + "\n" + a.substr(120, 9) + ">\n>b\n" +
                                    b.substr(0, 74) + ">\n"},
        {"'>' within lines", ">a\n" + a.substr(0, 30) + ">" + a.substr(31, 29) + "\n" + a.substr(60, 60) + "\n" +
                                 a.substr(120, 5) + ">" + a.substr(126) + "\n>b\n" + b + "\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string fa = dir.file("legal.fa");
        writeFile(fa, k.text);
        const std::string fai = samtoolsFai(k.text);
        writeFile(fa + ".fai", fai);
        std::unique_ptr<FAHandle> opened;
        std::map<std::string, std::string> ours;
        try {
            opened = std::make_unique<FAHandle>(fa.c_str());
            ours = readAll(*opened);
        } catch (const Exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        FAHandle& ref = *opened;
        std::istringstream rows(fai);
        for (const std::string& name : ref.index().names) {
            // samtools' name for it: we cut names at a control or non-ASCII byte.
            std::string row;
            std::getline(rows, row);
            std::string theirs;
            std::istringstream out(testutil::run("samtools faidx -n 1000000 " + testutil::shq(fa) + " " +
                                                 testutil::shq(row.substr(0, row.find('\t')))));
            for (std::string line; std::getline(out, line);)
                if (line[0] != '>') theirs += line;
            std::transform(theirs.begin(), theirs.end(), theirs.begin(), ::toupper);
            EXPECT_EQ(ours.at(name), theirs) << name;
        }
    }
    writeFile(dir.file("comment.fa"), ";made by hand\n;\n>a x\n" + a.substr(0, 60) + "\n" + a.substr(60, 6) + "\n");
    writeFile(dir.file("comment.fa.fai"), "a\t66\t21\t60\t61\n");
    FAHandle ref(dir.file("comment.fa").c_str());
    EXPECT_EQ(readBases(ref, "a", 0, 66), a.substr(0, 66));
}

// Files whose bases are not where any line layout puts them, under the index
// of the file before the change or under a fresh one, are refused naming the
// file, the contig and the line, never as an index to rebuild; lines ending
// in many blanks read as samtools reads them.
TEST(FAHandle, LayoutsNoIndexMapsAreRefusedByTheirLine)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir dir;
    const std::string a = bases(600, 21), b = bases(100, 22);
    // Contig a's lines with the given widths, then b at 60 bases a line.
    auto wrapped = [&](std::vector<size_t> widths, const std::string& tail = "") {
        std::string out = ">a\n";
        for (size_t at = 0, k = 0; at < a.size(); at += widths[k], ++k) {
            if (k == widths.size()) widths.push_back(60);
            out += a.substr(at, widths[k]) + tail + '\n';
        }
        return out + fastaText({{"b", b}}, 60);
    };
    const std::string plain = wrapped({}), oldFai = samtoolsFai(plain);
    // A blank in each line: at its end, but after the tenth base of line 3.
    std::string blank3 = ">a\n";
    for (size_t at = 0; at < a.size(); at += 60)
        blank3 += at == 120 ? a.substr(at, 10) + ' ' + a.substr(at + 10, 50) + '\n' : a.substr(at, 60) + " \n";
    blank3 += fastaText({{"b", b}}, 60);

    struct Case {
        const char* what;
        std::string text;
        bool fresh;        // under a fresh index, else under the plain file's
        uint32_t from;     // a read of contig a from here to its end
        std::string why;   // empty: reads what samtools reads
    } cases[] = {
        {"lines 3 to 5 rewrapped 59, 60, 61", wrapped({60, 60, 59, 60, 61}), false, 0,
         "line 3 of contig a (byte 125) holds 59 bases in 60 bytes, where its first line holds 60 in 61"},
        {"the same, read from line 4", wrapped({60, 60, 59, 60, 61}), false, 200,
         "line 3 of contig a (byte 125) holds 59 bases in 60 bytes"},
        {"the same, read from line 5, where the lines fit again", wrapped({60, 60, 59, 60, 61}), false, 250, ""},
        {"lines 2 and 3 rewrapped 61, 59", wrapped({60, 61, 59}), false, 0,
         "line 2 of contig a (byte 64) is longer than its first line (61 bytes)"},
        {"a blank among line 3's bases", blank3, true, 0, "line 3 of contig a has a blank among its bases (byte 137)"},
        {"70 blanks after every line", wrapped({}, std::string(70, ' ')), true, 0, ""},
        {"70 blanks after every line, read from line 4", wrapped({}, std::string(70, ' ')), true, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fa = dir.file("x.fa");
        writeFile(fa, c.text);
        writeFile(fa + ".fai", c.fresh ? samtoolsFai(c.text) : oldFai);
        std::string msg = "no exception", got, gotB;
        try {
            // Each refusal comes from the read; opening finds the first and
            // last lines as the index says.
            FAHandle ref(fa.c_str());
            try {
                got = readBases(ref, "a", c.from, 600);
                gotB = readBases(ref, "b", 0, 100);
            } catch (const RuntimeError& e) {
                msg = e.what();
            }
        } catch (const InvalidArgument& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        if (c.why.empty()) {
            EXPECT_EQ(msg, "no exception");
            EXPECT_EQ(got, a.substr(c.from));
            EXPECT_EQ(gotB, b);
            continue;
        }
        EXPECT_EQ(msg.rfind("Error: FASTA file " + fa + " cannot be read by position: ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
        EXPECT_EQ(msg.find("rebuild"), std::string::npos) << msg;
    }

    // A compressed FASTA, indexed by samtools, is refused as compressed; the
    // plain file it was made of is there, which the command replaces.
    const std::string gz = dir.file("x.fa.gz");
    writeFile(dir.file("x.fa"), plain);
    int st = 0;
    testutil::run("bgzip -c " + testutil::shq(dir.file("x.fa")) + " > " + testutil::shq(gz) + " && samtools faidx " +
                      testutil::shq(gz),
                  &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(throwMessage(gz), "Error: FASTA file " + gz + " is compressed, and compressed FASTA is not read: "
                                "decompress it, replacing the " + dir.file("x.fa") + " beside it (bgzip -dc " + gz + " > " +
                                    dir.file("x.fa") +
                                    ") and index that (samtools faidx " + dir.file("x.fa") + ")\n");
}

// Serves files over HTTP with ranges, as a web server does.
class FileServer {
public:
    void put(const std::string& path, const std::string& data)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_[path] = data;
    }
    std::string url(const std::string& path) const { return server_.url(path); }

private:
    void serve(testutil::Peer& peer)
    {
        std::string request;
        while (peer.readRequest(&request)) {
            const testutil::RequestHead head = testutil::parseRequestHead(request);
            std::string data;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const auto it = files_.find(head.path);
                if (it == files_.end()) {
                    peer.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                    continue;
                }
                data = it->second;
            }
            const auto size = static_cast<int64_t>(data.size());
            if (head.method == "HEAD") {
                peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
                continue;
            }
            const int64_t last = head.last < 0 ? size - 1 : std::min<int64_t>(head.last, size - 1);
            peer.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(head.first) + "-" +
                      std::to_string(last) + "/" + std::to_string(size) + "\r\nContent-Length: " +
                      std::to_string(last - head.first + 1) + "\r\n\r\n" +
                      data.substr(static_cast<size_t>(head.first), static_cast<size_t>(last - head.first + 1)));
        }
    }

    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    testutil::LoopbackServer server_{[this](testutil::Peer& p) { serve(p); }};
};

// An index made for another file, or for an earlier version of this one,
// is refused naming both files, or maps the file as a fresh one does. A
// local file is refused when it opens; a remote one, of which opening reads
// only the first and last rows' places, when the contig whose row does not
// fit is first read.
TEST(FAHandle, IndexThatDoesNotFitIsRefused)
{
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
    TempDir dir;
    FileServer server;
    const std::string c1 = bases(200, 11), c2 = bases(150, 12), c3 = bases(100, 13), more = bases(60, 14);
    const std::vector<Seq> three = {{"c1", c1}, {"c2", c2}, {"c3", c3}};
    const std::string base = fastaText(three, 60), fai = samtoolsFai(base);
    // Rows of the base index, to rearrange.
    std::vector<std::string> rows;
    for (size_t p = 0; p < fai.size();) {
        const size_t nl = fai.find('\n', p);
        rows.push_back(fai.substr(p, nl + 1 - p));
        p = nl + 1;
    }
    ASSERT_EQ(rows.size(), 3u);
    // c2's row moved down a line and shortened by one: it still ends where c2 ends.
    const size_t c2Offset = base.find(">c2\n") + 4;
    const std::string c2Moved = "c2\t90\t" + std::to_string(c2Offset + 61) + "\t60\t61\n";
    const std::string lower = lowerBases(base);
    std::string renamed = base;
    renamed.replace(renamed.find(">c2"), 3, ">cX");

    enum Outcome { kFits, kOpen, kRead };
    struct Case {
        const char* what;
        std::string text, fai;
        Outcome outcome; // kRead: of a remote file; a local one is refused when opened
        std::string why; // part of the message
        const char* contig = nullptr; // kRead: the contig whose read fails
    } cases[] = {
        {"fresh", base, fai, kFits, ""},
        {"lower-case copy under the first index", lower, fai, kFits, ""},
        {"last contig lengthened", fastaText({{"c1", c1}, {"c2", c2}, {"c3", c3 + more}}, 60), fai, kOpen,
         "line 3 (c3) ends at byte 470, but the file does not end the contig there"},
        {"first contig lengthened", fastaText({{"c1", c1 + more}, {"c2", c2}, {"c3", c3}}, 60), fai, kOpen,
         "line 1 (c1) ends at byte 207, but the file does not end the contig there"},
        {"first contig shortened", fastaText({{"c1", c1.substr(60)}, {"c2", c2}, {"c3", c3}}, 60), fai, kOpen,
         "line 3 (c3) ends at byte 470, past the end of the file (410 bytes)"},
        {"first contig shortened, last lengthened", fastaText({{"c1", c1.substr(60)}, {"c2", c2}, {"c3", c3 + more}}, 60),
         fai, kOpen, "line 1 (c1) ends at byte 207, but the file does not end the contig there"},
        {"rewritten at 70 bases a line", fastaText(three, 70), fai, kOpen,
         "line 1 (c1) says 60 bases a line in 61 bytes, but the first line at byte 4 is not so"},
        {"index of a copy at 70 bases a line", base, samtoolsFai(fastaText(three, 70)), kOpen,
         "line 1 (c1) says 70 bases a line in 71 bytes, but the first line at byte 4 is not so"},
        {"index of a CRLF copy", base, samtoolsFai(fastaText(three, 60, "\r\n")), kOpen,
         "line 3 (c3) ends at byte 481, past the end of the file (471 bytes)"},
        {"CRLF copy under the first index", fastaText(three, 60, "\r\n"), fai, kOpen,
         "line 1 (c1) starts at byte 4, which does not follow a >c1 line"},
        {"lines far longer than their bases", base, "c1\t61\t4\t60\t200\n" + rows[1] + rows[2], kOpen,
         "line 1 (c1) says 60 bases a line in 200 bytes, but the first line at byte 4 is not so"},
        {"rows reordered", base, rows[1] + rows[0] + rows[2], kOpen,
         "line 2 (c1) starts at byte 4, with no room for its header after line 1 (c2)"},
        {"row dropped", base, rows[0] + rows[2], kOpen,
         "line 2 (c3) starts at byte 369, which does not follow a >c3 line"},
        {"row of a contig the file lacks", base, fai + "c4\t10\t" + std::to_string(base.size() + 4) + "\t60\t61\n", kOpen,
         "line 4 (c4) ends at byte 485, past the end of the file (471 bytes)"},
        {"middle row moved a line down", base, rows[0] + c2Moved + rows[2], kRead,
         "line 2 (c2) starts at byte 273, which does not follow a >c2 line", "c2"},
        {"middle contig renamed", renamed, fai, kRead,
         "line 2 (c2) starts at byte 212, which does not follow a >c2 line", "c2"},
        {"middle contig lengthened, last shortened",
         fastaText({{"c1", c1}, {"c2", c2 + more}, {"c3", c3.substr(60)}}, 60), fai, kOpen,
         "line 2 (c2) ends at byte 364, but the file does not end the contig there"},
    };
    int served = 0;
    for (const Case& k : cases) {
        for (const bool remote : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (remote ? " (remote)" : ""));
            const std::string fresh = dir.file("fresh.fa");
            std::string fa = dir.file("ref.fa");
            writeFile(fa, k.text);
            writeFile(fa + ".fai", k.fai);
            if (remote) {
                const std::string path = '/' + std::to_string(++served) + "/ref.fa";
                server.put(path.substr(1), k.text);
                server.put(path.substr(1) + ".fai", k.fai);
                fa = server.url(path);
            }
            writeFile(fresh, k.text);
            writeFile(fresh + ".fai", samtoolsFai(k.text));
            const std::string head = "Error: Index file " + fa + ".fai does not match " + fa + ": ";
            const std::string tail = "; rebuild the index (samtools faidx " + fa + ")\n";
            auto refusal = [&](const std::string& msg) {
                EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
                EXPECT_NE(msg.find(k.why, head.size()), std::string::npos) << msg;
                EXPECT_TRUE(msg.size() > tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0) << msg;
            };
            if (k.outcome == kOpen || (k.outcome == kRead && !remote)) {
                refusal(throwMessage(fa));
                continue;
            }
            FAHandle ref(fa.c_str()), good(fresh.c_str());
            const auto want = readAll(good);
            for (const std::string& name : ref.index().names) {
                SCOPED_TRACE(name);
                const bool fails = k.contig && name == k.contig;
                try {
                    // A read from the middle checks the row as a read from the start would.
                    FAHandle copy(ref);
                    std::string got = readBases(copy, name.c_str(), 50, 80);
                    EXPECT_FALSE(fails) << got;
                    if (want.count(name)) {
                        EXPECT_EQ(got, want.at(name).substr(50, 30));
                        EXPECT_EQ(readBases(ref, name.c_str(), 0, 1000), want.at(name));
                    }
                } catch (const RuntimeError& e) {
                    EXPECT_TRUE(fails) << e.what();
                    refusal(e.what());
                }
            }
        }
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
