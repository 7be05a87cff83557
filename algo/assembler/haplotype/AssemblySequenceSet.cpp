/*
 * Collects stretches of bases for assembly, cutting reads at N and low-quality bases. Entries keep
 * pointers to names and bases rather than copies, so their owners must outlive the set.
 */
#include "algo/assembler/haplotype/AssemblySequenceSet.h"

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

#include <algorithm>

std::string AssemblySequence::toString() const
{
    std::string out = name ? name : "";
    out += ':' + std::to_string(start) + '-' + std::to_string(stop) + ':' + std::to_string(weight) + ':';
    if (stop > start) out.append(bases + start, size_t(stop - start));
    out += isRef ? ":r" : ":-";
    return out;
}

void AssemblySequenceSet::addSequence(const char* sample, const char* name, const char* bases, int32_t start,
                                      int32_t stop, int32_t weight, int32_t isRef)
{
    sequences.push_back(AssemblySequence{sample, name, bases, start, stop, weight, isRef});
}

void AssemblySequenceSet::addRead(Read* read, int32_t qstart, int32_t qend, const char* quals)
{
    if (qstart >= qend) return;
    const char* letters = read->getBases() + qstart;
    const char* sample = read->source ? read->source->sample : nullptr;
    const int32_t n = qend - qstart;
    // quals is indexed from qstart, like letters: quals[0] belongs to the base at qstart.
    auto usable = [&](int32_t i) { return letters[i] != 'N' && static_cast<signed char>(quals[i]) >= minBaseQual; };
    for (int32_t i = 0; i < n;) {
        if (!usable(i)) {
            ++i;
            continue;
        }
        int32_t j = i + 1;
        while (j < n && usable(j)) ++j;
        // Ten bases with an N at index 4 give runs 0-4 and 5-10; with minLength 5 only the second
        // is kept, stop being exclusive.
        if (j - i >= minLength) {
            addSequence(sample, read->qname, letters, i, j, 1, 0);
            maxLength = std::max(maxLength, j - i);
            totalLength += j - i;
            ++count;
        }
        i = j;
    }
}
