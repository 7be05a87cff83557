#pragma once

// The example-data round trip of truth_regions_check.h with the
// feature-graph assembler in place of the read-threading one.

#include "algo/assembler/FeatureGraphAssembler.h"
#include "tests/algo/assembler/truth_regions_check.h"

namespace truthcheck {

inline void assembleRegionFG(CheckRegion& r, const FeatureGraphSettings& settings)
{
    Haplotype ref;
    ref.bases = r.refBases.data();
    ref.length = r.refBases.size();
    ref.loc = r.window;
    ref.isRef = true;
    ref.cigar.append(CigarOperator::M, ref.length);

    AssemblyResultSet result;
    FeatureGraphAssembler(&settings, 0).assemble(ref, r.clips, result);
    r.haplotypes.clear();
    bool assembled = false;
    for (const Haplotype* h : result.haplotypes) {
        r.haplotypes.push_back(std::string(h->bases, h->length) + " " + h->cigar.toString());
        for (const pathcheck::Variant& v : variantsOf(*h, ref, r.truth.chrom)) assembled = assembled || v == r.truth;
    }
    TrimParameters trim;
    GenomeLoc active{}, extended{};
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    trimAssemblyResult(trim, r.region, kRegionExtension, *result.refHaplotype, result.haplotypes, {}, active,
                       extended, trimmed, nullptr);
    bool kept = false;
    for (const auto& h : trimmed)
        for (const pathcheck::Variant& v : variantsOf(*h, ref, r.truth.chrom))
            kept =
                kept || (v == r.truth && v.pos - 1 >= active.start && v.pos - 1 + int64_t(v.ref.size()) <= active.end);
    r.found = assembled && kept;
    if (!r.found)
        r.detail = std::to_string(r.clips.size()) + " clips, " + std::to_string(result.haplotypes.size()) +
                   " haplotypes, " + (assembled ? "lost in trimming" : "not assembled");
}

// Every region at once on a pool of the given size, each through fn.
template <class Fn>
void assembleOnPoolWith(std::vector<std::unique_ptr<CheckRegion>>& regions, int threads, const Fn& fn)
{
    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.add_thread([] {});
    struct Joiner {
        thread_coop& p;
        ~Joiner() { p.join(); }
    } joiner{pool};
    std::vector<std::future<void>> done;
    for (auto& r : regions) done.push_back(pool.async([&r, &fn] { fn(*r); }));
    pool.run(0);
    for (auto& f : done) f.get();
}

} // namespace truthcheck
