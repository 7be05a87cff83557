#pragma once

// A synthetic call set for recalibration on the example reference: SNPs
// and indels whose QD, FS and MQ come from a cluster of true calls (ID T)
// and one of false calls (ID F), a resource holding most true calls, and
// runs of the driver on them. Drawn from a fixed seed, so every run of
// the tests sees the same files.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "TestUtil.h"

namespace recaltest {

const std::string kEx = std::string(PEL_SOURCE_DIR) + "/examples/";
const std::string kRef = kEx + "ref.fa";

// Deterministic normal draws (Box-Muller over a 64-bit LCG).
class Draws {
public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    double uniform()
    {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state_ >> 11) + 0.5) * 0x1.0p-53;
    }
    double normal(double mean, double sd)
    {
        const double u = uniform(), v = uniform();
        return mean + sd * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    uint64_t state_;
};

struct CallSet {
    testutil::TempDir tmp{"pel_recal"};
    std::string calls, resource;

    // perContig records on each example contig, every `indelEvery`-th an
    // indel; every `missingEvery`-th lacks FS (0: none).
    explicit CallSet(int perContig = 1200, int indelEvery = 4, int missingEvery = 0, uint64_t seed = 11)
    {
        Draws r(seed);
        std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=200000>\n##contig=<ID=chrB,length=100000>\n"
                           "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
                           "##INFO=<ID=FS,Number=1,Type=Float,Description=\"FS\">\n"
                           "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"MQ\">\n"
                           "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::string c = head, res = head;
        const char* bases = "ACGT";
        int n = 0;
        for (const auto& [contig, length] : {std::pair<const char*, int>{"chrA", 200000}, {"chrB", 100000}}) {
            const int step = (length - 10) / perContig;
            for (int i = 0; i < perContig; ++i, ++n) {
                const int pos = 5 + i * step + static_cast<int>(r.uniform() * (step - 4));
                const int b = static_cast<int>(r.uniform() * 4) & 3;
                std::string ref(1, bases[b]), alt(1, bases[(b + 1 + n % 3) & 3]);
                if (indelEvery > 0 && n % indelEvery == 0) alt = ref + "T";
                const bool truth = r.uniform() < 0.8;
                const double qd = truth ? r.normal(22, 5) : std::fabs(r.normal(6, 4));
                const double fs = truth ? std::fabs(r.normal(0, 3)) : std::fabs(r.normal(15, 12));
                const double mq = std::min(60.0, truth ? r.normal(59.5, 1) : r.normal(45, 9));
                const double qual = truth ? std::fabs(r.normal(400, 150)) + 30 : std::fabs(r.normal(120, 90)) + 30;
                char line[512];
                std::string info;
                std::snprintf(line, sizeof line, "QD=%.2f", qd);
                info = line;
                if (!(missingEvery > 0 && n % missingEvery == 0)) {
                    std::snprintf(line, sizeof line, ";FS=%.3f", fs);
                    info += line;
                }
                std::snprintf(line, sizeof line, ";MQ=%.2f", mq);
                info += line;
                std::snprintf(line, sizeof line, "%s\t%d\t%s\t%s\t%s\t%.2f\tPASS\t%s\n", contig, pos, truth ? "T" : "F",
                              ref.c_str(), alt.c_str(), qual, info.c_str());
                c += line;
                if (truth && r.uniform() < 0.6) res += std::string(contig) + "\t" + std::to_string(pos) + "\t.\t" + ref +
                                                       "\t" + alt + "\t.\tPASS\t.\n";
            }
        }
        calls = write("calls.vcf", c);
        resource = write("resource.vcf", res);
    }

    std::string write(const std::string& name, const std::string& text)
    {
        const std::string plain = tmp.file(name);
        testutil::writeFile(plain, text);
        testutil::sh("bgzip -f " + testutil::shq(plain) + " && tabix -f -p vcf " + testutil::shq(plain + ".gz"));
        return plain + ".gz";
    }

    // VarCal's arguments for one variant type, before its output path.
    std::string varcalArgs(const std::string& type, const std::string& tranches, const std::string& extra = "") const
    {
        return "--algo VarCal -v " + testutil::shq(calls) + " --resource " + testutil::shq(resource) +
               " --resource_param truth,known=false,training=true,truth=true,prior=15 --var_type " + type +
               " --annotation QD --annotation FS --annotation MQ --max_gaussians 4 --tranches_file " +
               testutil::shq(tranches) + " " + extra;
    }
};

inline testutil::Shell driver(const std::string& args)
{
    return testutil::sh(std::string(PEL_DRIVER_PATH) + " -r " + testutil::shq(kRef) + " " + args + " 2>&1");
}

// The file without the lines that name the run (command line and date).
inline std::string masked(const std::string& path)
{
    const bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    return testutil::run((gz ? "zcat " : "cat ") + testutil::shq(path) + " | grep -v '^##PelorathCommandLine'");
}

} // namespace recaltest
