/*
 * Keeps one owning copy of each distinct haplotype: the set finds duplicates by length and bases,
 * and the vector holds ownership.
 */
#include "algo/assembler/haplotype/AssemblyResultSet.h"

#include "base/FatalCheck.h"

#include <cstring>
#include <memory>

bool AssemblyResultSet::HaplotypeLess::operator()(const Haplotype* a, const Haplotype* b) const
{
    if (a == b) return false;
    if (a->length != b->length) return a->length < b->length;
    if (a->bases == b->bases) return false;
    return std::strncmp(a->bases, b->bases, a->length) < 0;
}

AssemblyResultSet::~AssemblyResultSet()
{
    for (Haplotype* h : haplotypes) delete h;
}

bool AssemblyResultSet::add(const Haplotype* h)
{
    PEL_CHECK(h != nullptr, "h != NULL");
    if (haplotypeSet.count(h)) return false;
    auto copy = std::make_unique<Haplotype>(*h);
    // Room is made first so that push_back can't throw after release; until then copy frees the
    // haplotype if the insert fails.
    haplotypes.reserve(haplotypes.size() + 1);
    haplotypeSet.insert(copy.get());
    Haplotype* kept = copy.release();
    haplotypes.push_back(kept);
    if (kept->isRef && !refHaplotype) refHaplotype = kept;
    return true;
}
