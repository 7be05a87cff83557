// The line view's lookups on hand-written lines: what a full parse into
// maps would keep, read straight from the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/vcf/VcfLineView.h"

namespace {

struct Lookup {
    bool info;          // else FORMAT
    const char* sample; // FORMAT only
    const char* key;
    int found;          // INFO: 0 absent, 1 flag, 2 value; FORMAT: 0 or 1
    const char* value;
};

struct ViewCase {
    const char* line;
    std::vector<std::string> samples;
    std::vector<Lookup> lookups;
};

int infoCode(VcfLineView::Info i)
{
    return i == VcfLineView::Info::kAbsent ? 0 : i == VcfLineView::Info::kFlag ? 1 : 2;
}

TEST(VcfLineView, LookupsKeepWhatAFullParseKeeps)
{
    const ViewCase cases[] = {
        {"chr1\t100\t.\tA\tC,G\t.\t.\tTLOD=5.1,3.2;PON;DP=;X=a=b c;.;TLOD2=1\tGT:AD:AF:PGT:PID\t"
         "0/1:10,5,1:.:0|1:100_A_C\t0/0:30,0,0:0.01::.",
         {"TUMOR", "NORMAL"},
         {
             {true, nullptr, "TLOD", 2, "5.1,3.2"},
             {true, nullptr, "PON", 1, ""},
             {true, nullptr, "DP", 2, ""}, // an empty value is a value
             {true, nullptr, "X", 2, "a=b c"},
             {true, nullptr, ".", 0, ""},
             {true, nullptr, "TLO", 0, ""},
             {true, nullptr, "TLOD2", 2, "1"},
             {false, "TUMOR", "AD", 1, "10,5,1"},
             {false, "TUMOR", "AF", 0, ""}, // "." is no value
             {false, "TUMOR", "GT", 1, "0/1"},
             {false, "TUMOR", "PID", 1, "100_A_C"},
             {false, "NORMAL", "PGT", 1, ""},
             {false, "NORMAL", "PID", 0, ""},
             {false, "NORMAL", "AD", 1, "30,0,0"},
             {false, "OTHER", "AD", 0, ""},
         }},
        // Repeated keys: the last wins, but a "." (GT aside) leaves an
        // earlier value; fields past a sample's text are missing, as "." is.
        {"chr1\t5\t.\tA\tC\t.\t.\tK=1;K;J;J=2\tAD:AD:GT:GT\t1,2:.:./.:.\t3",
         {"TUMOR", "NORMAL"},
         {
             {true, nullptr, "K", 1, ""},
             {true, nullptr, "J", 2, "2"},
             {false, "TUMOR", "AD", 1, "1,2"},
             {false, "TUMOR", "GT", 1, "."},
             {false, "NORMAL", "AD", 1, "3"},
             {false, "NORMAL", "GT", 0, ""},
         }},
        // A column cut after GT:AD reads as its twin with "." (an empty
        // value written out stays a value).
        {"chr1\t5\t.\tA\tC\t.\t.\tA=1\tGT:AD:AF:DP\t0/1:3,4\t0/1::0.5",
         {"TUMOR", "NORMAL"},
         {
             {false, "TUMOR", "AD", 1, "3,4"},
             {false, "TUMOR", "AF", 0, ""},
             {false, "TUMOR", "DP", 0, ""},
             {false, "NORMAL", "AD", 1, ""},
             {false, "NORMAL", "AF", 1, "0.5"},
             {false, "NORMAL", "DP", 0, ""},
         }},
        // INFO "." and no sample columns.
        {"chr1\t5\t.\tA\tC\t.\t.\t.", {"TUMOR"}, {{true, nullptr, ".", 0, ""}, {false, "TUMOR", "GT", 0, ""}}},
        // A sample named twice reads both columns, the later winning.
        {"chr1\t5\t.\tA\tC\t.\t.\tA=1\tAD:DP\t1,2:7\t3,4:.",
         {"T", "T"},
         {{false, "T", "AD", 1, "3,4"}, {false, "T", "DP", 1, "7"}}},
        // Fewer sample columns than the header names.
        {"chr1\t5\t.\tA\tC\t.\t.\tA=1\tAD\t1,2", {"TUMOR", "NORMAL"}, {{false, "NORMAL", "AD", 0, ""}}},
    };
    for (const ViewCase& c : cases) {
        std::string text = c.line;
        VCFCache::Event event{};
        ASSERT_EQ(event.parse(text.data()), 0) << c.line;
        VcfLineView view(&c.samples);
        // Twice: the storage of one line is reused for the next.
        for (int round = 0; round < 2; ++round) {
            view.reset(event);
            EXPECT_EQ(view.event(), &event);
            for (const Lookup& l : c.lookups) {
                std::string_view v = "junk";
                const int found = l.info ? infoCode(view.info(l.key, v)) : view.format(l.sample, l.key, v) ? 1 : 0;
                EXPECT_EQ(found, l.found) << c.line << " " << l.key;
                EXPECT_EQ(v, l.value) << c.line << " " << l.key;
            }
        }
    }
}

} // namespace
