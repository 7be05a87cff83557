/*
 * Turns VCF records given as text into a loaded cache: the text goes under a fixed header into a
 * temporary directory, is compressed and indexed with bgzip and tabix, then read back for c1.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "readdata/vcf/VCFCache.h"
#include "TestUtil.h"

namespace regiontest {

// Known-site VCFs on contig c1, bgzipped and indexed, loaded whole.
struct KnownSites {
    testutil::TempDir dir{"pel_known_sites"};
    std::unique_ptr<VCFCache> vcf(const std::string& name, const std::string& body)
    {
        const std::string path = dir.file(name);
        testutil::writeFile(path, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                                      body);
        int st = 0;
        // tabix needs bgzipped input, and bgzip -f replaces the plain file with path.gz, hence the
        // order.
        testutil::run("bgzip -f " + testutil::shq(path) + " && tabix -p vcf " + testutil::shq(path + ".gz"), &st);
        EXPECT_EQ(st, 0);
        auto cache = std::make_unique<VCFCache>(path + ".gz");
        cache->setContig("c1");
        cache->load(0, 3000);
        return cache;
    }
};

} // namespace regiontest
