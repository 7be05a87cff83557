#pragma once

// Small sealed variant models and VCF texts for the model applier's tests.
//
// The models are four-class tree texts over one feature, QUAL: each class
// has one tree, a chain of splits at the band edges whose leaves are the
// logarithms of the band's class probabilities, so the softmax gives those
// probabilities back. A record's QUAL thus chooses its prediction.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "algo/vmodel/ModelFile.h"

namespace vmodeltest {

struct Band {
    double upTo; // QUAL at most this (the last band: anything above)
    double p[4];
};

// Rejected; two copies of u; one copy of u; u and t.
inline const std::vector<Band>& bands()
{
    static const std::vector<Band> b = {{10.5, {0.7, 0.2, 0.09, 0.01}},
                                        {20.5, {0.1, 0.2, 0.69, 0.01}},
                                        {30.5, {0.1, 0.6, 0.1, 0.2}},
                                        {0, {0.05, 0.1, 0.15, 0.7}}};
    return b;
}

inline std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s;
}

inline std::string num(double v)
{
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// A tree text of `classes` classes over the bands.
inline std::string treeText(int classes = 4, const std::vector<Band>& b = bands())
{
    const std::string c = std::to_string(classes);
    std::string t = "tree\nversion=v3\nnum_class=" + c + "\nnum_tree_per_iteration=" + c +
                    "\nlabel_index=0\nmax_feature_idx=0\nobjective=multiclass num_class:" + c +
                    "\nfeature_names=QUAL\nfeature_infos=none\n\n";
    const size_t leaves = b.size();
    for (int k = 0; k < classes; ++k) {
        std::vector<std::string> feat, thr, dt, left, right, val;
        for (size_t i = 0; i + 1 < leaves; ++i) {
            feat.push_back("0");
            thr.push_back(num(b[i].upTo));
            dt.push_back("0");
            left.push_back(std::to_string(-int(i) - 1));
            right.push_back(i + 2 < leaves ? std::to_string(i + 1) : std::to_string(-int(leaves)));
        }
        for (size_t i = 0; i < leaves; ++i) val.push_back(num(std::log(b[i].p[k])));
        t += "Tree=" + std::to_string(k) + "\nnum_leaves=" + std::to_string(leaves) + "\nnum_cat=0\nsplit_feature=" +
             join(feat) + "\nthreshold=" + join(thr) + "\ndecision_type=" + join(dt) + "\nleft_child=" + join(left) +
             "\nright_child=" + join(right) + "\nleaf_value=" + join(val) + "\nshrinkage=1\n\n\n";
    }
    return t + "end of trees\n";
}

// The model document: QUAL as the only feature of both lists.
inline nlohmann::json document(const std::string& id = "")
{
    nlohmann::json d;
    d["model_ID"] = id;
    d["algo_name"] = "Halvane";
    d["algo_param"] = "";
    d["model_version"] = 20220301;
    d["SNP_features"] = {"QUAL"};
    d["INDEL_features"] = {"QUAL"};
    d["SNP_model"] = treeText();
    d["INDEL_model"] = treeText();
    return d;
}

// A key pair made with openssl in dir, named by the environment variables
// the model reader uses; other.pem is an unrelated key.
inline bool makeKeys(const std::string& dir)
{
    const std::string cmd = "cd " + dir +
                            " && openssl genrsa -out key.pem 2048 2>/dev/null"
                            " && openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null"
                            " && openssl genrsa -out other.pem 2048 2>/dev/null"
                            " && openssl rsa -in other.pem -pubout -out otherpub.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    ::setenv(ModelKeys::kPrivateKeyEnv, (dir + "/key.pem").c_str(), 1);
    ::setenv(ModelKeys::kPublicKeyEnv, (dir + "/pub.pem").c_str(), 1);
    return true;
}

inline bool saveModel(const std::string& path, const std::string& json, const std::string& pubKey = "")
{
    ModelKeys keys = ModelKeys::fromEnvironment();
    if (!pubKey.empty()) keys.public_key = pubKey;
    return saveModelFile(path, modelFileHeader(), json, keys);
}

// A VCF header for sample S1 on chr1 and chr2 (GVCF: NON_REF and a band
// line); extra lines go before the column line.
inline std::string vcfHeader(bool gvcf = false, const std::string& extra = "", const std::string& contigs = "")
{
    std::string h = "##fileformat=VCFv4.2\n";
    h += contigs.empty() ? "##contig=<ID=chr1,length=200000>\n##contig=<ID=chr2,length=100000>\n" : contigs;
    h += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
         "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n";
    if (gvcf)
        h += "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
             "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
             "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";
    return h + extra + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
}

// Records spread over several 10,000-base windows of two contigs, with
// QUALs cycling through the bands and a mix of genotypes: SNPs, indels,
// multi-allelic 1/2 calls, records sharing a position and unmodelled ones.
inline std::string manyRecords(const std::string& c1 = "chr1", const std::string& c2 = "chr2")
{
    static const char* kQual[] = {"5", "15", "25", "45", "8", "18"};
    std::string s;
    int i = 0;
    for (uint32_t pos = 101; pos < 64000; pos += 331 + (pos % 7) * 97, ++i) {
        const std::string q = kQual[i % 6];
        const std::string p = std::to_string(pos);
        switch (i % 5) {
        case 0: s += c1 + "\t" + p + "\t.\tA\tC\t" + q + "\tPASS\tDP=20\tGT:AD\t0/1:10,10\n"; break;
        case 1: s += c1 + "\t" + p + "\t.\tAC\tA\t" + q + "\t.\tDP=11\tGT:AD\t1/1:0,11\n"; break;
        case 2: s += c1 + "\t" + p + "\t.\tG\tT,C\t" + q + "\tPASS\tDP=30\tGT:AD\t1/2:2,14,14\n"; break;
        case 3:
            s += c1 + "\t" + p + "\t.\tT\tG\t" + q + "\tPASS\tDP=9\tGT:AD\t0/1:5,4\n";
            s += c1 + "\t" + p + "\t.\tT\tTA\t" + q + "\tPASS\tDP=9\tGT:AD\t0/1:5,4\n";
            break;
        default: s += c1 + "\t" + p + "\t.\tC\t.\t" + q + "\tPASS\tDP=7\tGT:AD\t0/0:7\n"; break;
        }
    }
    s += c2 + "\t500\t.\tA\tG\t25\tPASS\tDP=10\tGT:AD\t0/1:5,5\n";
    s += c2 + "\t9999\t.\tA\tG\t15\tPASS\tDP=10\tGT:AD\t1/1:0,10\n";
    s += c2 + "\t10001\t.\tA\tG\t5\tPASS\tDP=10\tGT:AD\t0/1:5,5\n";
    return s;
}

} // namespace vmodeltest
