#pragma once

// Hand-made GVCFs for the joint-genotyping tests: the header a single-sample
// caller writes in GVCF mode (NON_REF, END, GQ bands, the standard FORMAT
// lines), reference blocks and variant lines over a given reference text,
// compressed and indexed with the field's own tools.

#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace gvcffix {

// Contig -> bases of a FASTA file.
inline std::map<std::string, std::string> loadFasta(const std::string& path)
{
    std::map<std::string, std::string> seqs;
    std::string text = testutil::readFile(path), name;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        if (!line.empty() && line[0] == '>')
            name = line.substr(1, line.find_first_of(" \t") == std::string::npos ? std::string::npos
                                                                                 : line.find_first_of(" \t") - 1);
        else
            seqs[name] += line;
        at = nl + 1;
    }
    return seqs;
}

struct Options {
    std::vector<std::pair<std::string, size_t>> contigs; // name, length
    bool model = false;  // PelorathModelID and FORMAT ML, as a model-based caller writes
    bool gvcf = true;    // false: a plain VCF header
};

inline std::string header(const std::vector<std::string>& samples, const Options& o)
{
    std::string h = "##fileformat=VCFv4.2\n";
    if (o.gvcf) h += "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n";
    h += "##FILTER=<ID=LowQual,Description=\"Low quality\">\n";
    h += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
         "listed\">\n";
    h += "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n";
    h += "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n";
    h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    h += "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP observed within the GVCF block\">\n";
    if (o.model) h += "##FORMAT=<ID=ML,Number=G,Type=Integer,Description=\"Model likelihoods\">\n";
    h += "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods rounded to the "
         "closest integer\">\n";
    h += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth\">\n";
    if (o.gvcf) h += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n";
    for (const auto& [name, len] : o.contigs)
        h += "##contig=<ID=" + name + ",length=" + std::to_string(len) + ">\n";
    if (o.gvcf) {
        h += "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";
        h += "##GVCFBlock20-2147483647=minGQ=20(inclusive),maxGQ=2147483647(exclusive)\n";
    }
    if (o.model) h += "##PelorathModelID=test-model\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const std::string& s : samples) h += "\t" + s;
    return h + "\n";
}

// Builds the lines of one single-sample GVCF over one contig: blocks fill
// the gaps between the variant lines added in order.
class Sample {
public:
    Sample(const std::string& contig, const std::string& seq) : contig_(contig), seq_(seq) {}

    // A variant at 1-based pos whose REF spans refLen reference bases;
    // alts are written before ",<NON_REF>". pl holds every genotype.
    Sample& variant(size_t pos, size_t refLen, const std::string& alts, const std::string& gt, const std::string& ad,
                    const std::string& pl, int dp = 20)
    {
        fill(pos);
        lines_ += contig_ + "\t" + std::to_string(pos) + "\t.\t" + seq_.substr(pos - 1, refLen) + "\t" + alts +
                  ",<NON_REF>\t50.00\t.\tDP=" + std::to_string(dp) + "\tGT:AD:DP:GQ:PL\t" + gt + ":" + ad + ":" +
                  std::to_string(dp) + ":50:" + pl + "\n";
        next_ = pos + refLen;
        return *this;
    }
    // Any line, written as it stands (its POS must follow the last line).
    Sample& raw(size_t pos, size_t end, const std::string& line)
    {
        fill(pos);
        lines_ += line + "\n";
        next_ = end + 1;
        return *this;
    }
    // Blocks up to 1-based pos - 1 (at most blockLen bases each).
    void fill(size_t pos)
    {
        while (next_ < pos) {
            const size_t end = std::min(pos - 1, next_ + blockLen - 1);
            lines_ += contig_ + "\t" + std::to_string(next_) + "\t.\t" + seq_.substr(next_ - 1, 1) +
                      "\t<NON_REF>\t.\t.\tEND=" + std::to_string(end) + "\tGT:DP:GQ:MIN_DP:PL\t0/0:20:45:18:0,45,675\n";
            next_ = end + 1;
        }
    }
    std::string finish(size_t through)
    {
        fill(through + 1);
        return lines_;
    }

    size_t blockLen = 700;

private:
    std::string contig_, seq_, lines_;
    size_t next_ = 1;
};

// Writes path (ending in .g.vcf.gz) compressed and indexed; false when a
// tool failed.
inline bool write(const std::string& path, const std::string& text, bool index = true)
{
    const std::string plain = path.substr(0, path.size() - 3);
    testutil::writeFile(plain, text);
    int st = 0;
    testutil::run("bgzip -f " + testutil::shq(plain) + " 2>&1", &st);
    if (st != 0) return false;
    if (index) testutil::run("tabix -f -p vcf " + testutil::shq(path) + " 2>&1", &st);
    return st == 0;
}

} // namespace gvcffix
