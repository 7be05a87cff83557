#pragma once

// A VCF record as the variant evaluation sees it, the pair of records that
// its stratifiers and evaluators receive, and the record rules they share.

#include <cstdint>
#include <string_view>
#include <vector>

#include "readdata/vcf/VCFCache.h"

// Kinds of ALT alleles that differ from REF; several bits: a mixed record.
enum EvalType : uint32_t {
    kEvalSnp = 1,
    kEvalIndel = 2,
    kEvalMnp = 4,
    kEvalSymbolic = 8,
};

// One record of one track. The texts point into the line held by the
// track's cache (or at a symbolic allele's one-byte code), so a TrackRecord
// is valid only within the window that loaded it.
struct TrackRecord {
    const VCFCache::Event* record = nullptr;
    int32_t track = -1;    // eval or comp track index, -1 for none
    uint32_t type = 0;     // EvalType bits; 0: no ALT allele differs from REF
    uint32_t altCount = 0; // ALT alleles other than "."
    const char* ref = "";
    uint32_t refLen = 0;
    const char* alt = ""; // the first ALT allele
    uint32_t altLen = 0;
};

// The eval side and the comp side of one counted pairing.
struct RecordContext {
    TrackRecord eval;
    TrackRecord comp;
};

// Summary of a record of the given track.
TrackRecord buildTrackRecord(const VCFCache::Event* record, int32_t track);

// 0: the two may not pair; 1: compatible; 2: same REF and first ALT.
int matchScore(const TrackRecord& eval, const TrackRecord& comp);

// FILTER is neither empty, "PASS" nor ".".
bool isFilteredRecord(const VCFCache::Event& record);

// Genotype classes of the samples of a record.
enum GenotypeClass : int8_t {
    kGtUnparsable = -1, // haploid calls and anything not "a/b" or "a|b"
    kGtNoCall = 0,
    kGtHomRef = 1,
    kGtHomVar = 2,
    kGtHet = 3,
};

// One class per sample column (out is replaced); exactly one unparsable
// entry for a record without sample columns.
void genotypeClasses(const TrackRecord& side, std::vector<int8_t>& out);

// REF, then every ALT allele (including "."), symbolic alleles as their
// codes (out is replaced).
void alleleList(const TrackRecord& side, std::vector<std::string_view>& out);

// Alleles agree: for two bi-allelic records REF and ALT may be swapped;
// otherwise every eval allele, REF included, is among the comp alleles.
bool isConcordant(const TrackRecord& eval, const TrackRecord& comp);

// Site classes of a side, for the validation matrix.
enum SiteClass : int {
    kSiteNoCall = 0,
    kSiteFiltered = 1,
    kSiteMonomorphic = 2,
    kSitePolymorphic = 3,
};
SiteClass siteClass(const TrackRecord& side);

// (A,G), (G,A), (C,T) or (T,C); lower-case bases are transversions.
inline bool isTransition(char ref, char alt)
{
    return (ref == 'A' && alt == 'G') || (ref == 'G' && alt == 'A') || (ref == 'C' && alt == 'T') ||
           (ref == 'T' && alt == 'C');
}
