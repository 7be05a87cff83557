#pragma once

// The pileup tumour-normal caller's base tables and its diploid genotype
// likelihoods with a variable allele fraction: in a genotype heterozygous for
// the reference base, the other allele is drawn with probability x instead of
// one half (x = 0.5 is the ordinary diploid model). Bases are 0-3 for A, C,
// G, T; the ten genotypes j <= k stand at k(k + 1)/2 + j: AA, AC, CC, AG, CG,
// GG, AT, CT, GT, TT.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tnsnv {

inline constexpr int kQualities = 257; // 0 .. 256
inline constexpr int kGenotypes = 10;
inline constexpr char kBaseLetters[] = "ACGT";
inline constexpr char kGenotypeLetters[] = "AAACCCAGCGGGATCTGTTT";

// Per-quality and per-base lookups. Each caller owns its own set, filled
// once at construction and only read afterwards, so the engines of two
// callers with other quality gates never see each other's.
struct BaseTables {
    std::array<uint8_t, 256> baseIndex{};         // A C G T -> 0-3, any other byte -> 4
    std::array<double, kQualities> errorProb{};   // 10^(q / -10)
    std::array<double, kQualities> log10OtherProb{}; // log10(2 errorProb / 3)
    std::array<int32_t, kQualities> passesMinBaseQual{};
    std::array<int32_t, kQualities> isQ20{};            // q > 19
    // [reference r][alternate a][observed o][q]: log10 P(o's class | site is r only).
    std::vector<double> refObsLog10;

    void init(int minBaseQual);
    double refObs(int r, int a, int o, int q) const
    {
        return refObsLog10[((static_cast<size_t>(r) * 4 + a) * 4 + o) * kQualities + q];
    }
};

class DiploidLikelihoodModel {
public:
    virtual ~DiploidLikelihoodModel() = default;
    // acc[g] += log10 P(base o at quality q | genotype g) at a site of
    // reference r; acc belongs to the caller.
    virtual void addBase(int r, int o, uint8_t q, double* acc) const = 0;
};

// Computes each base's terms directly.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    // x: the non-reference allele's share in a genotype heterozygous for the
    // reference; f: a second error layer between allele and sequenced base.
    VarAlleleDiploidModel(double x, double f);
    void addBase(int r, int o, uint8_t q, double* acc) const override;

    // Both weights log10(0.5), except in genotypes holding r exactly once:
    // there r's allele gets log10(1 - x) and the other log10(x).
    static void fillAlleleWeights(double x, double first[4][kGenotypes], double second[4][kGenotypes]);

    double firstAlleleWeight[4][kGenotypes];
    double secondAlleleWeight[4][kGenotypes];
    double extraError;
};

// The direct model's terms for every (r, o, q), looked up.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    void init(double x, double f);
    void addBase(int r, int o, uint8_t q, double* acc) const override;
    const double* row(int r, int o, int q) const
    {
        return &rows[((static_cast<size_t>(r) * 4 + o) * kQualities + q) * kGenotypes];
    }

    std::vector<double> rows; // [r][o][q][g], 4 x 4 x 257 x 10
};

} // namespace tnsnv
