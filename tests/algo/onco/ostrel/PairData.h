#pragma once

// A simulated tumour-normal pair for the driver tests, made once per suite:
// a fixture maker writes ref.fa, tumor.sam and normal.sam into a folder,
// and samtools indexes the reference and sorts and indexes both BAMs.

#include <string>

#include "TestUtil.h"

namespace ostreltest {

// The folder with the pair, or null when a tool or the maker fails; args
// follow the folder on the maker's command line.
inline testutil::TempDir* makePairData(const std::string& maker, const char* name, const std::string& args = "")
{
    if (!testutil::haveTool("samtools") || !testutil::haveTool("tabix")) return nullptr;
    auto* data = new testutil::TempDir(name);
    const std::string d = testutil::shq(data->path());
    const testutil::Shell made =
        testutil::sh("/usr/bin/python3 " + testutil::shq(maker) + " " + d + " " + args + " && cd " + d +
                     " && samtools faidx ref.fa && for s in tumor normal; do samtools sort -o $s.bam $s.sam "
                     "2>/dev/null && samtools index $s.bam || exit 1; done");
    if (made.status == 0) return data;
    delete data;
    return nullptr;
}

} // namespace ostreltest
