#pragma once

// The Ostrel small-variant detector built from a parameter block over a
// small tumour/normal BAM: a reference of two random contigs (c1, c2) and
// SAM lines with chosen read groups, made into an indexed BAM by samtools.

#include <memory>
#include <string>
#include <vector>

#include "../OncoRunFixture.h"
#include "algo/onco/ostrel/ZIdizodivovaNovo.h"

namespace ostreltest {

using oncotest::SamRead;

struct OstrelRun : oncotest::OncoInputs {
    ZIdizodivovaNovo::Param param;
    ZIdizodivovaNovoBase::Inputs inputs;
    std::unique_ptr<ZIdizodivovaNovo> algo;

    OstrelRun()
    {
        param.applyDetectorPreset();
        inputs.tumor_sample = "T1";
        inputs.normal_sample = "N1";
        inputs.output = dir.file("out.vcf.gz");
    }

    // Reference and BAM with the given "@RG" lines ("ID:x\tSM:y" each).
    void writeWithGroups(const std::vector<std::string>& groups, const std::vector<SamRead>& sam = {})
    {
        testutil::writeFile(dir.file("ref.fa"), ">c1\n" + c1 + "\n>c2\n" + c2 + "\n");
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@SQ\tSN:c2\tLN:3000\n";
        for (const std::string& g : groups) text += "@RG\t" + g + "\n";
        for (const SamRead& r : sam) text += r.line() + "\n";
        testutil::writeFile(dir.file("in.sam"), text);
        int st = 0;
        const std::string log = testutil::run("cd " + testutil::shq(dir.path()) +
                                                  " && samtools faidx ref.fa && samtools sort -o in.bam in.sam" +
                                                  " && samtools index in.bam 2>&1",
                                              &st);
        ASSERT_EQ(st, 0) << log;
        ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
        DriverSettings s;
        s.inputs = {dir.file("in.bam")};
        reads = ReadCacheSource::open(s);
        ctx.reference = ref.get();
        ctx.reads = reads.get();
        ctx.commandLine = "driver -r ref.fa -i in.bam";
    }

    // The usual pair: tumor/T1 and, withNormal, normal/N1.
    void writePair(bool withNormal = true, const std::vector<SamRead>& sam = {})
    {
        std::vector<std::string> groups{"ID:tumor\tSM:T1"};
        if (withNormal) groups.push_back("ID:normal\tSM:N1");
        writeWithGroups(groups, sam);
    }

    void build() { algo = std::make_unique<ZIdizodivovaNovo>(ctx, "Ostrel", param, inputs); }
};

} // namespace ostreltest
