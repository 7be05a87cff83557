// Values read straight from a record's line (the learning passes) against
// the same values from the fully parsed record (the output pass): on a
// table of lines, every reader gives the same list or the same message, and
// every filter the same prediction.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FilterRecords.h"
#include "algo/onco/tnfilter/TNFilter.h"
#include "algo/vmodel/VcfVariant.h"
#include "readdata/vcf/VcfLineView.h"

namespace {

using tnfiltertest::makeFilter;

const std::vector<std::string> kSamples{"TUMOR", "NORMAL"};

// One line, parsed fully and to its place and alleles only.
struct Both {
    std::string text;
    VCFCache::Event event{};
    VCFRecord full;
    VCFRecord site;
    VcfLineView view{&kSamples};
    explicit Both(const std::string& t) : text(t)
    {
        EXPECT_EQ(event.parse(text.data()), 0) << t;
        VCFHeader h;
        for (const std::string& s : kSamples) h.addSample(s);
        parseVcfVariant(event, h, full);
        parseVcfSite(event, site);
        view.reset(event);
    }
};

template <class T>
std::string show(const std::vector<T>& v)
{
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(v[i]);
    }
    return s + "]";
}

// A reader's value, or its message.
std::string outcome(const std::function<std::string()>& f)
{
    try {
        return f();
    } catch (const std::exception& e) {
        return std::string("throws ") + e.what();
    }
}

const char* const kInfoKeys[] = {"TLOD", "POPAF", "MBQ", "ECNT", "AS_SB_TABLE", "RU", "RPA", "PON", "STR", "X", "."};
const char* const kFormatKeys[] = {"GT", "AD", "AF", "F1R2", "PGT", "PID", "DP"};

std::string readAll(const VCFRecord& r)
{
    std::string out;
    for (const char* key : kInfoKeys) {
        std::string scratch;
        out += std::string(key) + ": " + outcome([&] { return show(infoDoubles(r, key, {-1})); }) + " " +
               outcome([&] { return show(infoInts(r, key)); }) + " " + (infoPresent(r, key) ? "present" : "absent") +
               " " + (infoHasValues(r, key) ? "values" : "none") + " '" + std::string(infoText(r, key, scratch)) +
               "'\n";
    }
    for (const char* name : {"TUMOR", "NORMAL", "NOBODY"})
        for (const char* key : kFormatKeys) {
            const std::string sample = name;
            std::string_view first;
            const bool has = formatFirstValue(r, sample, key, first);
            out += sample + " " + key + ": " + outcome([&] { return show(formatDoubles(r, sample, key)); }) + " " +
                   outcome([&] { return show(formatInts(r, sample, key, {-7})); }) + " " +
                   (has ? '\'' + std::string(first) + "'" : "none") + "\n";
        }
    return out;
}

// Tabs written as spaces; every line is at chr1:100.
const char* const kLines[] = {
    // As the caller writes them.
    "chr1 100 . A C . . AS_SB_TABLE=10,12|4,3;DP=60;ECNT=1;MBQ=30,30;MFRL=300,310;MMQ=60,60;MPOS=20;NALOD=1.5;"
    "NLOD=8.2;POPAF=6.00;RPA=7,6;RU=A;STR;TLOD=25.3 GT:AD:AF:DP:F1R2:F2R1:PGT:PID "
    "0/1:30,12:0.3:42:15,6:15,6:0|1:100_A_C 0/0:30,0:0.03:30:15,0:15,0:.:.",
    // Multi-allelic, a PON flag.
    "chr1 100 . AT A,ATT,C . . AS_SB_TABLE=10,12|4,3|1,1|0,2;ECNT=3;MBQ=30,20,31,25;MMQ=60,50,60,20;MPOS=20,1,-1;"
    "NALOD=1.5,0.2,3;NLOD=8,9,10;POPAF=6,2.5,7;PON;RPA=7,6,8;RU=T;TLOD=25.3,4.1,7 GT:AD:AF:F1R2:F2R1 "
    "0/1/2/3:30,12,3,2:0.26,0.07,0.04:15,6,2,0:15,6,1,2 0/0:30,1,0,0:0.03,0,0:15,0,0,0:15,1,0,0",
    // Keys that usually carry values given as flags; "." values; empty fields.
    "chr1 100 . A C . . TLOD;POPAF;RU;MBQ=;ECNT=. GT:AD:AF:F1R2:PGT:PID 0/1:.::.::0|1 ./.",
    // Values with equals signs and spaces' stand-in, a symbolic ALT.
    "chr1 100 . A C,<NON_REF> . . X=a=b;RU=A=B;TLOD=3,0;MBQ=20,20,0 GT:AD 0/1:5,3,0 0/0:9,0,0",
    // Malformed numbers are raised with the key and the place.
    "chr1 100 . A C . . TLOD=abc;POPAF=1e400;MBQ=30,x;ECNT=99999999999 GT:AD:AF 0/1:1,x:0.5.1 0/0:3,",
    // Repeated keys: the last counts.
    "chr1 100 . A C . . TLOD=1;TLOD=9.5;PON=1;PON GT:AD:AD 0/1:3,4:. 0/0:1,1:2,2",
    // No FORMAT, no samples.
    "chr1 100 . A C . . TLOD=12",
    // A record without ALT.
    "chr1 100 . A . . . TLOD=12 GT:AD 0/0:10 0/0:5",
};

std::string tabs(std::string s)
{
    for (char& c : s)
        if (c == ' ') c = '\t';
    return s;
}

TEST(LineValues, EveryReaderGivesWhatTheParsedRecordGives)
{
    for (const char* text : kLines) {
        Both b(tabs(text));
        const std::string direct = readAll(b.full);
        RecordValueCache fullCache, lineCache;
        std::string cachedFull, fromLine, fromLineAgain;
        {
            const RecordValueScope scope(fullCache, b.full);
            cachedFull = readAll(b.full);
        }
        {
            const RecordValueScope scope(lineCache, b.site, &b.view);
            fromLine = readAll(b.site);
            // Again, now from the converted lists.
            fromLineAgain = readAll(b.site);
        }
        EXPECT_EQ(cachedFull, direct) << text;
        EXPECT_EQ(fromLine, direct) << text;
        EXPECT_EQ(fromLineAgain, direct) << text;
    }
    // Not vacuous: the readers do see the values and the faults.
    const std::string first = readAll(Both(tabs(kLines[0])).full);
    EXPECT_NE(first.find("TLOD: [25.300000]"), std::string::npos) << first;
    EXPECT_NE(first.find("TUMOR AD: [30.000000,12.000000] [30,12]"), std::string::npos) << first;
    const std::string bad = readAll(Both(tabs(kLines[4])).full);
    EXPECT_NE(bad.find("throws Invalid value \"abc\" of TLOD at chr1:100: not a number"), std::string::npos) << bad;
}

TEST(LineValues, EveryFilterPredictsAlikeFromTheLine)
{
    SomaticClustering model{1e6};
    const TNFilterOptions on = {{"min_alt_reads_per_strand", "1"}, {"max_n_ratio", "0.5"}};
    std::string ref;
    for (int i = 0; i < 300; ++i) ref += "ACGTTGCAAC"[i % 10];
    for (const auto& [key, builder] : tnFilterBuilders()) {
        const auto filter = makeFilter(key, model, on);
        for (const char* text : kLines) {
            Both b(tabs(text));
            auto predict = [&](const VCFRecord& r) {
                return outcome([&] { return show(filter->predict(r, ref, 0)); });
            };
            const std::string direct = predict(b.full);
            RecordValueCache cache;
            const RecordValueScope scope(cache, b.site, &b.view);
            EXPECT_EQ(predict(b.site), direct) << key << ": " << text;
        }
    }
}

} // namespace
