#pragma once

#include "algo/assembler/haplotype/Haplotype.h"

#include <set>
#include <vector>

// The distinct haplotypes the assemblers of one region produce, in insertion
// order, reference first. Owned by the region's task; not shared.
class AssemblyResultSet {
public:
    // Shorter first, then bases byte-wise; two haplotypes with equal bases
    // are one, whatever their locations, CIGARs or reference flags.
    struct HaplotypeLess {
        bool operator()(const Haplotype* a, const Haplotype* b) const;
    };

    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;
    ~AssemblyResultSet();

    // Adds an owning copy unless an equal haplotype is present (false then).
    // The caller keeps h.
    bool add(const Haplotype* h);

    std::set<const Haplotype*, HaplotypeLess> haplotypeSet; // lookup only
    std::vector<Haplotype*> haplotypes;                     // owns them
    Haplotype* refHaplotype = nullptr;                      // first reference added
};
