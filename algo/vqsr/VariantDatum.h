#pragma once

// The data point of one candidate call and how a VCF record becomes one.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/vqsr/model/Datum.h"

class VariantDatum : public Datum {
public:
    bool known = false;      // a matching resource with known=true
    bool truth = false;      // a matching resource with truth=true
    bool training = false;   // a matching resource with training=true
    bool bad = false;        // a bad resource at the position, or a negative training site
    bool transition = false; // biallelic SNP with a transition
    bool snp = false;        // one single-base substitution
    bool outlier = false;    // beyond std_thresh after normalisation
    bool aggregate = false;  // from an aggregate VCF
    int32_t consensus = 0;   // matching resources with consensus=true
    int16_t variantType = 0; // 1 substitution, 2 length change, 4 multi-base substitution
    int16_t altCount = 0;    // ALT entries
    double qual = 0.0;
    int32_t pos = 0;       // 0-based
    int32_t refLength = 0;
    int32_t contig = -1;   // index in the reference contig list
};

enum VariantClassMask : int32_t { kClassSnp = 1, kClassIndel = 2 };

// The allele mask of a record (1 single-base substitution, 2 length change,
// 4 multi-base substitution) and its number of ALT entries. Empty entries,
// entries equal to REF and "." (no allele) add nothing.
struct AlleleClass {
    int32_t mask = 0;
    int32_t count = 0;
};
AlleleClass classifyAlleles(std::string_view ref, std::string_view alt);

// True when every FILTER entry is empty, ".", PASS in any case, or ignored.
bool passesFilter(std::string_view filter, const std::set<std::string, std::less<>>& ignored);

// The annotation value of an INFO value text: its leading number, NaN when
// it has none, is out of range or infinite. Sets *bad for a text that gave NaN.
double annotationValue(const char* text, size_t length, bool* bad);

// Phred prior -> log10 odds of the site being true.
double priorLog10Odds(double phred);
