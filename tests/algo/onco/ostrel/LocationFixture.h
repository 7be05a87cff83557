/*
 * Turns hand-written reads into the LocationReads view that a location's code takes. Adding a read
 * appends to several vectors that run in parallel, and at() then fills a view with pointers into
 * them. The view owns nothing: the Location has to outlive it, and reads added later can move the
 * likelihood rows and leave an earlier view stale, so at() comes after the last add.
 */
#pragma once

// Hand-made reads of one event location of the small-variant detector: each
// read is given by its sample, its status word and its likelihood row.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../region/KnownSites.h"
#include "algo/onco/ostrel/LocationStats.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFCache.h"
#include "TestUtil.h"

namespace locationtest {

using regiontest::KnownSites;

constexpr int kTumor = 0, kNormal = 1;
constexpr int32_t kEligible = ostrel::CLIP_PASS_BASE_FILTER | ostrel::CLIP_PASS_HAP_MODEL | ostrel::CLIP_COVERS_LOCATION;
constexpr uint32_t kLoc = 1000;

struct Location {
    ReadGroup tumorGroup, normalGroup;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> likelihoods;
    std::vector<int32_t> status;
    // Length of one likelihood row; read r starts at likelihoods[r * width], so a row given to add
    // must have exactly this many entries.
    size_t width;
    bool withNormal = true;
    FILE* diagnostics = nullptr;

    explicit Location(size_t nAllele) : width(nAllele)
    {
        tumorGroup.sampleIndex = kTumor;
        normalGroup.sampleIndex = kNormal;
    }
    // A read over [kLoc - 50, kLoc + 50) unless told otherwise.
    size_t add(const std::vector<double>& row, int sample = kTumor, int32_t flags = kEligible, int mapq = 60,
               uint32_t start = kLoc - 50, uint32_t end = kLoc + 50)
    {
        auto read = std::make_unique<Read>();
        names.push_back((sample == kTumor ? 't' : 'n') + std::to_string(reads.size()));
        // The read points into this Location, which therefore must not be moved once it holds
        // reads.
        read->source = sample == kTumor ? &tumorGroup : &normalGroup;
        read->pos = int32_t(start);
        read->mapq = uint8_t(mapq);
        ReadClip clip;
        clip.read = read.get();
        clip.rstart = start;
        clip.rend = end;
        clip.qend = int32_t(end - start);
        clips.push_back(clip);
        reads.push_back(std::move(read));
        likelihoods.insert(likelihoods.end(), row.begin(), row.end());
        status.push_back(flags);
        return clips.size() - 1;
    }
    void addMany(int n, size_t allele, int sample = kTumor, int32_t flags = kEligible)
    {
        for (int i = 0; i < n; ++i) {
            std::vector<double> row(width, -2.0);
            row[allele] = -0.1;
            add(row, sample, flags);
        }
    }
    ostrel::LocationReads at()
    {
        // Names are attached here and not in add, because a growing names vector moves its
        // strings, and the pointer c_str gave for a short one would dangle.
        for (size_t i = 0; i < reads.size(); ++i) reads[i]->qname = names[i].c_str();
        ostrel::LocationReads a;
        a.clips = &clips;
        a.status = &status;
        a.likelihoods = likelihoods.data();
        a.width = width;
        a.tumorSample = kTumor;
        a.normalSample = withNormal ? kNormal : -1;
        a.contig = "c1";
        a.pos = kLoc;
        a.diagnostics = diagnostics;
        return a;
    }
    bool has(size_t r, int32_t bit) const { return (status[r] & bit) != 0; }
};

// The text written to a temporary file.
inline std::string readBack(FILE* f)
{
    // After writing, the stream stands at its end, and C also requires a repositioning between a
    // write and a read.
    std::rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

} // namespace locationtest
