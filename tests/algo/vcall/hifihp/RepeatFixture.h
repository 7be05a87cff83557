#pragma once

// A hand-made long-read fixture: one contig of background that holds no
// repeat of its own (no base three times in a row, no two-base unit twice
// in a row), with a homopolymer, a dinucleotide repeat and a short
// homopolymer planted at fixed places, and reads written as SAM lines from
// edits of the reference (deletions, insertions, mismatches, clips, low
// mapping quality, HP tags). samtools turns them into a sorted, indexed BAM.

#include <cstdint>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace hifihp_test {

struct Fixture {
    std::string ref;               // the contig's bases
    std::vector<std::string> sam;  // body lines, any order

    // Background of n bases from a fixed generator.
    static std::string background(size_t n, uint32_t seed)
    {
        std::string s;
        uint32_t x = seed;
        while (s.size() < n) {
            x = x * 1103515245u + 12345u;
            const char b = "ACGT"[(x >> 16) & 3u];
            const size_t k = s.size();
            if (k >= 2 && s[k - 1] == b && s[k - 2] == b) continue;
            if (k >= 3 && s[k - 2] == b && s[k - 3] == s[k - 1]) continue;
            s += b;
        }
        return s;
    }

    // A read of the reference [start, start + len) with edits at reference
    // position p: kind 'M' none, 'D' k bases deleted, 'I' text inserted
    // before p, 'X' the base at p changed, 'S' the first clip bases soft
    // clipped (junk).
    void read(const std::string& name, int64_t start, int64_t len, char kind = 'M', int64_t p = 0,
              const std::string& text = "", int mapq = 60, const std::string& tags = "", int flag = 0)
    {
        std::string seq, cigar;
        const int64_t head = p - start;
        switch (kind) {
        case 'D': {
            const int64_t k = int64_t(text.size());
            seq = ref.substr(size_t(start), size_t(head)) + ref.substr(size_t(p + k), size_t(len - head));
            cigar = std::to_string(head) + "M" + std::to_string(k) + "D" + std::to_string(len - head) + "M";
            break;
        }
        case 'I':
            seq = ref.substr(size_t(start), size_t(head)) + text + ref.substr(size_t(p), size_t(len - head));
            cigar = std::to_string(head) + "M" + std::to_string(text.size()) + "I" + std::to_string(len - head) + "M";
            break;
        case 'X':
            seq = ref.substr(size_t(start), size_t(len));
            seq[size_t(head)] = text[0];
            cigar = std::to_string(len) + "M";
            break;
        case 'S': {
            const int64_t clip = int64_t(text.size());
            seq = text + ref.substr(size_t(start), size_t(len));
            cigar = std::to_string(clip) + "S" + std::to_string(len) + "M";
            break;
        }
        default:
            seq = ref.substr(size_t(start), size_t(len));
            cigar = std::to_string(len) + "M";
        }
        std::string line = name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(start + 1) + "\t" +
                           std::to_string(mapq) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" +
                           std::string(seq.size(), 'I');
        if (!tags.empty()) line += "\t" + tags;
        sam.push_back(line);
    }

    // Writes ref.fa (+ .fai) and reads.bam (+ .bai) into dir; true on success.
    bool write(const std::string& dir) const
    {
        std::string fa = ">chr1\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        testutil::writeFile(dir + "/ref.fa", fa);
        std::string text = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" + std::to_string(ref.size()) +
                           "\n@RG\tID:rg1\tSM:S1\n";
        for (const std::string& l : sam) text += l + "\tRG:Z:rg1\n";
        testutil::writeFile(dir + "/reads.sam", text);
        const std::string d = testutil::shq(dir);
        int st = 0;
        testutil::run("cd " + d + " && samtools faidx ref.fa && samtools sort -o reads.bam reads.sam 2>/dev/null && "
                      "samtools index reads.bam",
                      &st);
        return st == 0;
    }
};

// The repeats of the standard fixture: 0-based first bases.
constexpr int64_t kPolyA = 100;  // 8 x A, anchor 99 (a C)
constexpr int64_t kAC = 200;     // 5 x AC, anchor 199 (a G)
constexpr int64_t kPolyT = 300;  // 5 x T, anchor 299 (a G)

// The contig of 400 bases with the three repeats and the reads below:
// at the A homopolymer 12 matching reads (6 with HP 1, 6 with HP 2), two
// with a one-base deletion at its first base (HP 1), one with an A
// inserted before it (HP 2), one ending inside it, one whose alignment
// starts inside it after a soft clip, one of mapping quality 10; at the AC
// repeat 10 matching reads, two with AC inserted before it, one with CA
// there (rejected) and one with its first AC deleted; at the T homopolymer
// three matching reads and two that share a mismatch inside it (both
// rejected, so the site is left out).
inline Fixture standardFixture()
{
    Fixture f;
    f.ref = Fixture::background(400, 7);
    auto plant = [&](int64_t at, const std::string& before, const std::string& repeat, const std::string& after) {
        f.ref.replace(size_t(at - int64_t(before.size())), before.size() + repeat.size() + after.size(),
                      before + repeat + after);
    };
    plant(kPolyA, "GTC", "AAAAAAAA", "GTC");
    plant(kAC, "CTG", "ACACACACAC", "TGT");
    plant(kPolyT, "CAG", "TTTTT", "CAG");

    for (int i = 0; i < 12; ++i)
        f.read("a_match" + std::to_string(i), kPolyA - 30 + i, 70, 'M', 0, "", 60,
               i < 6 ? "HP:i:1" : "HP:i:2");
    for (int i = 0; i < 2; ++i) f.read("a_del" + std::to_string(i), kPolyA - 25, 70, 'D', kPolyA, "A", 60, "HP:i:1");
    f.read("a_ins", kPolyA - 25, 70, 'I', kPolyA, "A", 60, "HP:i:2");
    f.read("a_inside", kPolyA - 40, 44);
    f.read("a_clipped", kPolyA + 3, 50, 'S', 0, "GGGCCCGGGCCC");
    f.read("a_lowmq", kPolyA - 20, 60, 'M', 0, "", 10);

    for (int i = 0; i < 10; ++i) f.read("ac_match" + std::to_string(i), kAC - 30 + i, 70);
    for (int i = 0; i < 2; ++i) f.read("ac_ins" + std::to_string(i), kAC - 20, 60, 'I', kAC, "AC");
    f.read("ac_insCA", kAC - 22, 60, 'I', kAC, "CA");
    f.read("ac_del", kAC - 24, 60, 'D', kAC, "AC");

    for (int i = 0; i < 3; ++i) f.read("t_match" + std::to_string(i), kPolyT - 30 + i, 60);
    for (int i = 0; i < 2; ++i) f.read("t_mm" + std::to_string(i), kPolyT - 20 + i, 60, 'X', kPolyT + 2, "G");
    return f;
}

// A fixture with variants: a het insertion of AA at a homopolymer of ten
// A (8 reads of 10 copies, 8 of 12), a hom deletion of one AC at six AC
// (10 reads of 5 copies), and ten matching reads over six T. With
// noQuals the reads carry no qualities ("*").
inline Fixture callingFixture(bool noQuals = false)
{
    Fixture f;
    f.ref = Fixture::background(400, 11);
    auto plant = [&](int64_t at, const std::string& before, const std::string& repeat, const std::string& after) {
        f.ref.replace(size_t(at - int64_t(before.size())), before.size() + repeat.size() + after.size(),
                      before + repeat + after);
    };
    plant(kPolyA, "GTC", "AAAAAAAAAA", "GTC");
    plant(kAC, "CTG", "ACACACACACAC", "TGT");
    plant(kPolyT, "CAG", "TTTTTT", "CAG");
    for (int i = 0; i < 8; ++i) f.read("a_ref" + std::to_string(i), kPolyA - 30 + i, 70);
    for (int i = 0; i < 8; ++i)
        f.read("a_ins" + std::to_string(i), kPolyA - 28 + i, 70, 'I', kPolyA, "AA", 60, "", i % 2 ? 16 : 0);
    for (int i = 0; i < 10; ++i) f.read("ac_del" + std::to_string(i), kAC - 30 + i, 70, 'D', kAC, "AC");
    for (int i = 0; i < 10; ++i) f.read("t_ref" + std::to_string(i), kPolyT - 30 + i, 70);
    if (noQuals)
        for (std::string& l : f.sam) {
            const size_t last = l.rfind('\t');
            l = l.substr(0, last + 1) + "*";
        }
    return f;
}

} // namespace hifihp_test
