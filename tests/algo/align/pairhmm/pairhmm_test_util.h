#pragma once

// An independent pair-HMM in long double, written straight from the model:
// full forward matrices, no scaling, no split, no cached tables.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace phmm_test {

struct Case {
    std::vector<uint8_t> read;
    std::string hap;
    std::vector<uint8_t> base, ins, del, gcp;  // per read position
};

inline long double errorProb(int q) { return std::pow(10.0L, -q / 10.0L); }

// log10 of (1/L) * sum over alignments that start in the deletion state
// before a haplotype base and end in match or insertion after the last read
// base.
inline long double referenceLog10(const Case& k)
{
    const int R = int(k.read.size()), L = int(k.hap.size());
    const size_t W = size_t(L) + 1;
    std::vector<long double> M((R + 1) * W, 0), X((R + 1) * W, 0), Y((R + 1) * W, 0);
    for (int j = 0; j <= L; ++j)
        Y[j] = 1.0L / L;
    for (int i = 1; i <= R; ++i) {
        const int p = i - 1;
        const long double ei = errorProb(k.ins[p]), ed = errorProb(k.del[p]),
                          eg = errorProb(k.gcp[p]), eb = errorProb(k.base[p]);
        const long double mm = std::max(0.0L, 1 - (ei + ed)), gm = 1 - eg;
        for (int j = 1; j <= L; ++j) {
            const uint8_t r = k.read[p], h = uint8_t(k.hap[j - 1]);
            const long double e = (r != h && r != 'N' && h != 'N') ? eb / 3 : 1 - eb;
            M[i * W + j] = e * (mm * M[(i - 1) * W + j - 1] +
                                gm * (X[(i - 1) * W + j - 1] + Y[(i - 1) * W + j - 1]));
        }
        for (int j = 1; j <= L; ++j)
            X[i * W + j] = ei * M[(i - 1) * W + j] + eg * X[(i - 1) * W + j];
        for (int j = 1; j <= L; ++j)
            Y[i * W + j] = ed * M[i * W + j - 1] + eg * Y[i * W + j - 1];
    }
    long double P = 0;
    for (int j = 1; j <= L; ++j)
        P += M[R * W + j] + X[R * W + j];
    return std::log10(P);
}

}  // namespace phmm_test
