// The UMI settings record: defaults, derived probabilities, and the option
// keys with their parsing, clamping and messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "algo/align/sw/SmithWaterman.h"
#include "algo/umi/base/UMIParam.h"
#include "base/Error.h"
#include "readdata/ref/IntervalList.h"

namespace {

// Checks the untouched record first, then what init() derives from the error rates. init() is
// called twice on the same object, so it has to recompute from the current rates and not keep the
// first result.
TEST(UMIParam, DefaultsAndDerivedProbabilities)
{
    UMIParam p;
    EXPECT_EQ(p.mode, 2);
    EXPECT_EQ(p.duplex, -1);
    EXPECT_EQ(p.umi_tag, "XR");
    EXPECT_EQ(p.group_size_tag, "XZ");
    EXPECT_EQ(p.simpleMismatchLimit, 5);
    EXPECT_EQ(p.edit_dist_tol, -1);
    EXPECT_EQ(p.err_model_mode, 3);
    EXPECT_EQ(p.copy_tags, (std::set<std::string>{"BD", "BI", "MI", "RX", "XR", "XZ"}));
    // Stops the test here if the pointer is null, since the next lines dereference it.
    ASSERT_TRUE(p.softclip_consensus_sw_param);
    EXPECT_EQ(p.softclip_consensus_sw_param->match, 1);
    EXPECT_EQ(p.softclip_consensus_sw_param->mismatch, -4);
    EXPECT_EQ(p.softclip_consensus_sw_param->open, -6);
    EXPECT_EQ(p.softclip_consensus_sw_param->extend, -1);

    p.init();
    // The expected value is 10^(-25.5), a rate of 255 read as 10^(-rate/10). The ratio is compared
    // with 1 because an absolute tolerance of 1e-12 would accept any value this close to zero.
    EXPECT_NEAR(p.pre_umi_error_prob / 3.1622776601683795e-26, 1.0, 1e-12);
    p.pre_umi_error_rate = p.post_umi_error_rate = p.pre_umi_ins_error_rate = p.pre_umi_del_error_rate = 0;
    p.init();
    // A rate of 0 gives 10^0 = 1, a certain error.
    EXPECT_DOUBLE_EQ(p.pre_umi_error_prob, 1.0);
    EXPECT_DOUBLE_EQ(p.post_umi_error_prob, 1.0);
    EXPECT_DOUBLE_EQ(p.pre_umi_ins_error_prob, 1.0);
    EXPECT_DOUBLE_EQ(p.pre_umi_del_error_prob, 1.0);
    // The factor is 1 - 3/4 of the error probability, so a probability of 1 leaves 0.25.
    EXPECT_DOUBLE_EQ(p.pre_umi_keep_factor, 0.25);

    // Copies share the weights.
    UMIParam q = p;
    EXPECT_EQ(q.softclip_consensus_sw_param.get(), p.softclip_consensus_sw_param.get());
}

// One row of the integer table: the option as text, the result of setOption, and the field to read
// back afterwards.
struct IntCase {
    const char* key;
    const char* value;
    bool ok;
    // A pointer to member lets each row name the field it checks, so one loop serves all keys.
    int32_t UMIParam::*field;
    // Checked after a refused value as well, because a refusal can still change the field.
    int32_t expected;
    const char* message; // part of standard error, "" for none
};

// Numbers are read from the front and trailing text is ignored ("12abc" is 12), with C prefixes
// for the base ("0x10" is 16, "010" is 8). A value with no number leaves the default, here mode 2.
// A value out of range returns false but stores the nearest limit: 300 becomes 255, and 0 for
// min_reads becomes 1. So a caller that ignores the result goes on with the limit, not with the
// default. The unknown key uses mode only as a witness that nothing was changed.
TEST(UMIParam, IntegerKeys)
{
    const IntCase cases[] = {
        {"mode", "12abc", true, &UMIParam::mode, 12, ""},
        {"mode", "abc", false, &UMIParam::mode, 2, "Error: umi-consensus: Invalid mode value abc\n"},
        {"mode", "0x10", true, &UMIParam::mode, 16, ""},
        {"mode", "010", true, &UMIParam::mode, 8, ""},
        {"min_base_qual", "300", false, &UMIParam::min_base_qual, 255,
         "Error: umi-consensus: min_base_qual val 300 is out of range [0, 255]\n"},
        {"min_reads", "0", false, &UMIParam::min_reads, 1,
         "Error: umi-consensus: min_reads val 0 is not an integer >= 1\n"},
        {"max_rep_unit_len", "4", false, &UMIParam::max_rep_unit_len, 3,
         "Error: umi-consensus: max_rep_unit_len val 4 is out of range [1, 3]\n"},
        {"coord_cmp_tol", "99999999999999999999", false, &UMIParam::coord_cmp_tol, INT32_MAX,
         "Error: umi-consensus: coord_cmp_tol val 99999999999999999999 is out of range\n"},
        {"edit_dist_tol", "-5", true, &UMIParam::edit_dist_tol, -5, ""},
        {"rep_len_thresh", "4", false, &UMIParam::rep_len_thresh, 5,
         "Error: umi-consensus: rep_len_thresh val 4 is out of range [5, 20]\n"},
        {"region_padding", "7x", true, &UMIParam::region_padding, 7, ""},
        {"output_overlapped_pairs", "whatever", true, &UMIParam::output_overlapped_pairs, 1, ""},
        {"nonsense", "1", false, &UMIParam::mode, 2, "umi-consensus: Unknown option nonsense\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A fresh record for each row, so that a value stored by one case cannot satisfy the next.
        UMIParam p;
        // GoogleTest allows one capture of standard error at a time, so each start needs its
        // GetCapturedStderr before the next one.
        testing::internal::CaptureStderr();
        EXPECT_EQ(p.setOption(c.key, c.value), c.ok);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.*(c.field), c.expected);
        EXPECT_EQ(err, c.message);
    }
}

TEST(UMIParam, OtherValueKinds)
{
    UMIParam p;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p.setOption("max_base_error_rate", "1.5"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: umi-consensus: max_base_error_rate val 1.5 is out of range [0.000000, 1.000000]\n");
    // The refused 1.5 was clamped to the upper limit, as for integers.
    EXPECT_DOUBLE_EQ(p.max_base_error_rate, 1.0);

    // The words are accepted in any of the cases tried here and in the table further down (FALSE,
    // True), but "no" is refused.
    EXPECT_TRUE(p.setOption("cap_base_qual", "FALSE"));
    EXPECT_FALSE(p.cap_base_qual);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p.setOption("cap_base_qual", "no"));
    // Called to end the capture; the text itself is not checked here.
    testing::internal::GetCapturedStderr();

    // Sizes take the hexadecimal prefix too: 0x100 is 256.
    EXPECT_TRUE(p.setOption("indel_err_model_train_data_size", "0x100"));
    EXPECT_EQ(p.indel_err_model_train_data_size, 256u);
    // This key reaches err_model_debug here, while the range test below reads the same key back
    // from the debug field.
    EXPECT_TRUE(p.setOption("debug", "101"));
    EXPECT_EQ(p.err_model_debug, 101);
    // Setting the general key also sets the indel field. The range test below checks the field of
    // the key's own name.
    EXPECT_TRUE(p.setOption("err_model_train_min_base_qual", "25"));
    EXPECT_EQ(p.indel_err_model_train_min_base_qual, 25);
    EXPECT_TRUE(p.setOption("umi_tag", "RX"));
    EXPECT_EQ(p.umi_tag, "RX");
}

// The bit of value 2 in err_model_mode depends on the copied tags, whichever of the two options
// comes last. With BI in the list the default 3 stays; with RX alone the bit is cleared and 3
// becomes 1. Asking for 7 (4+2+1) afterwards gives 5, because the list still lacks the tag.
TEST(UMIParam, CopyTagsDecideTheIndelQualityBit)
{
    UMIParam p;
    EXPECT_TRUE(p.setOption("copy_tags", "BI,RX"));
    EXPECT_EQ(p.err_model_mode, 3);
    EXPECT_TRUE(p.setOption("copy_tags", "RX"));
    EXPECT_EQ(p.err_model_mode, 1);
    EXPECT_TRUE(p.setOption("err_model_mode", "7"));
    EXPECT_EQ(p.err_model_mode, 5);
    // SAM tags have two characters. A bad tag list throws, unlike a bad number, which returns
    // false with a message.
    EXPECT_THROW(p.setOption("copy_tags", "RXY"), InvalidArgument);
}

TEST(UMIParam, SmithWatermanWeights)
{
    UMIParam p;
    // A second owner of the default weights. setOption has to install a new object instead of
    // writing through the pointer, because copies of the record share it.
    const auto before = p.softclip_consensus_sw_param;
    // The order is match, mismatch, open, extend; the four different values would show any swap.
    EXPECT_TRUE(p.setOption("softclip_consensus_sw_param", "2:-3:-5:-2"));
    EXPECT_EQ(p.softclip_consensus_sw_param->match, 2);
    EXPECT_EQ(p.softclip_consensus_sw_param->mismatch, -3);
    EXPECT_EQ(p.softclip_consensus_sw_param->open, -5);
    EXPECT_EQ(p.softclip_consensus_sw_param->extend, -2);
    EXPECT_EQ(before->match, 1); // the old weights are not changed under their other owners

    // The first has only three numbers, the second a positive gap opening weight. Both begin with
    // 1 while the record holds 2, so a value stored before the error was noticed would show in the
    // last check of the loop.
    const char* bad[] = {"1:-4:-6", "1:-4:6:-1"};
    for (const char* v : bad) {
        SCOPED_TRACE(v);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(p.setOption("softclip_consensus_sw_param", v));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Expects INT:INT:INT:INT"), std::string::npos);
        EXPECT_EQ(p.softclip_consensus_sw_param->match, 2);
    }
}

TEST(UMIParam, ReadGroupLine)
{
    UMIParam p;
    // In the C++ source "\\t" is a backslash followed by the letter t, not a tab, as it arrives
    // when typed on a command line. setOption has to split the fields on that pair.
    EXPECT_TRUE(p.setOption("read_group", "@RG\\tID:g1\\tSM:s1\\tPL:ILLUMINA"));
    EXPECT_EQ(p.read_group_id, "g1");
    EXPECT_EQ(p.read_group_fields.at("PL"), "ILLUMINA");
    // In turn: no ID field, nothing after the record type, and no leading @RG.
    const char* bad[] = {"@RG\\tSM:s1", "@RG", "ID:x\\tSM:y"};
    for (const char* v : bad) {
        UMIParam q;
        EXPECT_THROW(q.setOption("read_group", v), InvalidArgument) << v;
    }
    // The loop above has already shown that this line throws; here the text of the exception is
    // checked for the reason.
    try {
        UMIParam q;
        q.setOption("read_group", "@RG\\tSM:s1");
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("ID required"), std::string::npos);
    }
}

// The regions are read as 1-based and closed, and stored 0-based and half-open: 101-200 becomes
// [100, 200) and 251-300 becomes [250, 300). Padding by 30 gives [70, 230) and [220, 330), which
// overlap and merge into [70, 330). Unpadded they are 50 bases apart and would stay separate.
TEST(UMIParam, TrainingRegionsAccumulateAndMergeOnce)
{
    UMIParam p;
    EXPECT_TRUE(p.setOption("training_region", "chr1:101-200"));
    EXPECT_TRUE(p.setOption("training_region", "chr1:251-300"));
    // Given after both regions on purpose: the padding still applies to them, so it has to wait
    // for init() and cannot be done while a region is parsed.
    EXPECT_TRUE(p.setOption("region_padding", "30"));
    ASSERT_TRUE(p.training_intervals);
    p.init();
    // ASSERT is needed for both sizes, since the lines below index into the two levels.
    ASSERT_EQ(p.training_intervals->intervals.size(), 1u);
    ASSERT_EQ(p.training_intervals->intervals[0].size(), 1u);
    EXPECT_EQ(p.training_intervals->intervals[0][0].start, 70u);
    EXPECT_EQ(p.training_intervals->intervals[0][0].end, 330u);
    UMIParam q = p;
    // A copy made after init() shares the merged intervals and does not hold its own set.
    EXPECT_EQ(q.training_intervals.get(), p.training_intervals.get());
}

// Every integer key at both ends of its range and one step beyond.
TEST(UMIParam, EveryIntegerKeyAtAndBeyondItsRange)
{
    constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
    // lo and hi are the inclusive limits of each key. kMin and kMax mean that the key has no limit
    // of its own on that side, and they also choose the wording of the expected message.
    const struct {
        const char* key;
        int32_t UMIParam::*field;
        int32_t lo, hi;
    } keys[] = {
        {"mode", &UMIParam::mode, 0, kMax},
        {"debug", &UMIParam::debug, kMin, kMax},
        {"min_map_qual", &UMIParam::min_map_qual, 0, 255},
        {"min_base_qual", &UMIParam::min_base_qual, 0, 255},
        {"min_consensus_base_qual", &UMIParam::min_consensus_base_qual, 0, 255},
        {"locus_min_depth", &UMIParam::locus_min_depth, kMin, kMax},
        {"locus_max_sites", &UMIParam::locus_max_sites, kMin, kMax},
        {"pre_umi_error_rate", &UMIParam::pre_umi_error_rate, 0, 255},
        {"post_umi_error_rate", &UMIParam::post_umi_error_rate, 0, 255},
        {"max_edit_dist", &UMIParam::max_edit_dist, 0, kMax},
        {"min_reads", &UMIParam::min_reads, 1, kMax},
        {"duplex_training_per_strand_min_reads", &UMIParam::duplex_training_per_strand_min_reads, 1, kMax},
        {"duplex_per_strand_min_reads", &UMIParam::duplex_per_strand_min_reads, 1, kMax},
        {"softclip_consensus_mode", &UMIParam::softclip_consensus_mode, kMin, kMax},
        {"err_model_train_mode", &UMIParam::err_model_train_mode, kMin, kMax},
        {"indel_err_model_train_mode", &UMIParam::indel_err_model_train_mode, kMin, kMax},
        {"err_model_train_min_base_qual", &UMIParam::err_model_train_min_base_qual, kMin, kMax},
        {"indel_err_cutoff", &UMIParam::indel_err_cutoff, kMin, kMax},
        {"rep_len_thresh", &UMIParam::rep_len_thresh, 5, 20},
        {"max_rep_unit_len", &UMIParam::max_rep_unit_len, 1, 3},
        {"sorted_output", &UMIParam::sorted_output, kMin, kMax},
        {"coord_cmp_tol", &UMIParam::coord_cmp_tol, kMin, kMax},
        {"edit_dist_tol", &UMIParam::edit_dist_tol, kMin, kMax},
        {"duplex", &UMIParam::duplex, kMin, kMax},
        {"duplex_umi_protocol", &UMIParam::duplex_umi_protocol, kMin, kMax},
        {"max_repeat_unit_size", &UMIParam::max_repeat_unit_size, 1, kMax},
        {"min_repeat_count", &UMIParam::min_repeat_count, 3, kMax},
        {"max_repeat_count", &UMIParam::max_repeat_count, 3, kMax},
        {"repeat_min_map_qual", &UMIParam::repeat_min_map_qual, 0, 255},
        {"repeat_min_group_count", &UMIParam::repeat_min_group_count, 1, kMax},
    };
    for (const auto& k : keys) {
        std::string range;
        // The wording depends only on which limits exist, not on the side that was crossed. For
        // min_reads (1 to kMax) both 0 and 2147483648 are reported as "not an integer >= 1", while
        // rep_len_thresh gives "out of range [5, 20]" for 4 and for 21.
        if (k.lo == kMin && k.hi == kMax)
            range = "out of range";
        else if (k.hi == kMax)
            range = "not an integer >= " + std::to_string(k.lo);
        else if (k.lo == kMin)
            range = "not an integer <= " + std::to_string(k.hi);
        else
            range = "out of range [" + std::to_string(k.lo) + ", " + std::to_string(k.hi) + "]";
        const struct {
            // 64 bits wide, because one step beyond INT32_MIN or INT32_MAX does not fit in the
            // field's own type.
            int64_t value;
            bool ok;
            // One step outside stores the limit that was crossed: for rep_len_thresh, 4 gives 5
            // and 21 gives 20.
            int32_t stored;
        } values[] = {
            {k.lo, true, k.lo}, {k.hi, true, k.hi}, {int64_t(k.lo) - 1, false, k.lo}, {int64_t(k.hi) + 1, false, k.hi}};
        for (const auto& v : values) {
            const std::string text = std::to_string(v.value);
            SCOPED_TRACE(std::string(k.key) + "=" + text);
            UMIParam p;
            testing::internal::CaptureStderr();
            EXPECT_EQ(p.setOption(k.key, text.c_str()), v.ok);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(p.*(k.field), v.stored);
            const std::string expected =
                v.ok ? "" : "Error: umi-consensus: " + std::string(k.key) + " val " + text + " is " + range + "\n";
            EXPECT_EQ(err, k.lo == kMin && k.hi == kMax && !v.ok
                               ? "Error: umi-consensus: " + std::string(k.key) + " val " + text + " is out of range\n"
                               : expected);
        }
    }
}

// Covers the keys that are not plain integers: strings, switches, doubles, 64-bit sizes and the
// boolean. The loop only checks that each string key is known and accepted; one of them is read
// back after it.
TEST(UMIParam, EveryOtherKeyKind)
{
    const char* const strings[] = {"umi_tag", "group_size_tag", "save_model", "load_model", "save_indel_model",
                                   "load_indel_model", "save_duplex_model", "load_duplex_model",
                                   "save_duplex_indel_model", "load_duplex_indel_model", "read_name_prefix",
                                   "repeat_detail", "repeat_model"};
    for (const char* key : strings) {
        UMIParam p;
        EXPECT_TRUE(p.setOption(key, "v-1")) << key;
    }
    UMIParam p;
    EXPECT_TRUE(p.setOption("load_duplex_indel_model", "m.bin"));
    EXPECT_EQ(p.load_duplex_indel_model, "m.bin");
    EXPECT_TRUE(p.setOption("tag_stat", ""));
    EXPECT_EQ(p.tag_stat, 1);
    // Here too the leading number counts and the rest is ignored.
    EXPECT_TRUE(p.setOption("use_repeat_model", "3z"));
    EXPECT_EQ(p.use_repeat_model, 3);

    // The double limits are inclusive, so 0 and 1 both pass for max_base_error_rate, and messages
    // print them with six decimals. 1e999 is too large for a double and is refused even though its
    // key names no limits. 18446744073709551615 is 2^64 - 1, the largest 64-bit size; one more is
    // refused. The boolean takes words only, so 1 is an error.
    const struct {
        const char* key;
        const char* value;
        bool ok;
        const char* message;
    } cases[] = {
        {"locus_max_delta", "0.25", true, ""},
        {"locus_max_delta", "x", false, "Error: umi-consensus: Invalid locus_max_delta value x\n"},
        {"locus_max_delta", "1e999", false, "Error: umi-consensus: locus_max_delta val 1e999 is out of range\n"},
        {"indel_err_ext", "0.2", true, ""},
        {"max_base_error_rate", "0", true, ""},
        {"max_base_error_rate", "1", true, ""},
        {"max_base_error_rate", "-0.5", false,
         "Error: umi-consensus: max_base_error_rate val -0.5 is out of range [0.000000, 1.000000]\n"},
        {"repeat_min_decay", "1", true, ""},
        {"repeat_min_decay", "0.5", false, "Error: umi-consensus: repeat_min_decay val 0.5 is not a double >= 1.000000\n"},
        {"err_model_train_data_size", "18446744073709551615", true, ""},
        {"err_model_train_data_size", "18446744073709551616", false,
         "Error: umi-consensus: err_model_train_data_size val 18446744073709551616 is out of range\n"},
        {"indel_err_model_min_train_data_size", "q", false,
         "Error: umi-consensus: Invalid indel_err_model_min_train_data_size value q\n"},
        {"cap_base_qual", "True", true, ""},
        {"cap_base_qual", "1", false, "Error: umi-consensus: Invalid cap_base_qual value 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        UMIParam q;
        testing::internal::CaptureStderr();
        EXPECT_EQ(q.setOption(c.key, c.value), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // The table above checks results and messages; this part checks what a refused value leaves
    // behind. As with integers it is the nearest limit: 0.5 is raised to 1.0, and 2^64 becomes
    // UINT64_MAX.
    UMIParam q;
    testing::internal::CaptureStderr();
    q.setOption("repeat_min_decay", "0.5");
    testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(q.repeat_min_decay, 1.0);
    testing::internal::CaptureStderr();
    q.setOption("err_model_train_data_size", "18446744073709551616");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(q.err_model_train_data_size, UINT64_MAX);
}

// Each probability is 10^(-rate/10) and the keep factor is 1 - 0.75 * pre. In the second row the
// rates 10, 20, 30 and 40 give 0.1, 0.01, 0.001 and 0.0001, and the factor is 1 - 0.075 = 0.925.
// The four rates differ there so that a rate used for the wrong probability would show. At 255 the
// probability is too small to move the factor from 1 in a double.
TEST(UMIParam, InitProbabilities)
{
    const struct {
        int pre, post, ins, del;
        double preProb, postProb, keep, insProb, delProb;
    } cases[] = {
        {0, 0, 0, 0, 1.0, 1.0, 0.25, 1.0, 1.0},
        {10, 20, 30, 40, 0.1, 0.01, 0.925, 0.001, 0.0001},
        {255, 255, 255, 255, 3.1622776601683795e-26, 3.1622776601683795e-26, 1.0, 3.1622776601683795e-26,
         3.1622776601683795e-26},
    };
    for (const auto& c : cases) {
        UMIParam p;
        p.pre_umi_error_rate = c.pre;
        p.post_umi_error_rate = c.post;
        p.pre_umi_ins_error_rate = c.ins;
        p.pre_umi_del_error_rate = c.del;
        p.init();
        // The probabilities are compared as ratios because they go down to about 3e-26.
        EXPECT_NEAR(p.pre_umi_error_prob / c.preProb, 1.0, 1e-12) << c.pre;
        EXPECT_NEAR(p.post_umi_error_prob / c.postProb, 1.0, 1e-12) << c.post;
        // An absolute tolerance is enough here, as the factor stays between 0.25 and 1.
        EXPECT_NEAR(p.pre_umi_keep_factor, c.keep, 1e-15) << c.pre;
        EXPECT_NEAR(p.pre_umi_ins_error_prob / c.insProb, 1.0, 1e-12) << c.ins;
        EXPECT_NEAR(p.pre_umi_del_error_prob / c.delProb, 1.0, 1e-12) << c.del;
    }
}

} // namespace
