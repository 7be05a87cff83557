/*
 * Turns option text, given as key and value, into the fields of UMIParam, and derives the error
 * probabilities from them. setOption looks the key up in a chain of special cases and tables and
 * passes the value to a typed reader; init belongs after the last option, since it computes from
 * the final fields. Bad input is handled in two ways: the typed readers print to stderr and return
 * false, while malformed tags, regions and read groups throw InvalidArgument. A false return does
 * not mean that the field kept its old value.
 */
#include "algo/umi/base/UMIParam.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "algo/align/sw/SmithWaterman.h"
#include "base/Error.h"
#include "base/LogSpace.h"
#include "base/StringUtil.h"
#include "readdata/reads/ReadGroupModifier.h"
#include "readdata/ref/IntervalList.h"

namespace {

const char* const kPrefix = "umi-consensus";

void printInvalid(const char* key, const char* value)
{
    std::fprintf(stderr, errorFormat("%s: Invalid %s value %s\n"), kPrefix, key, value);
}

void printOutOfRange(const char* key, const char* value)
{
    std::fprintf(stderr, errorFormat("%s: %s val %s is out of range\n"), kPrefix, key, value);
}

void printRange(const char* key, const char* value, const std::string& what)
{
    std::fprintf(stderr, errorFormat("%s: %s val %s is %s\n"), kPrefix, key, value, what.c_str());
}

// A limit equal to the int32 extreme counts as open, so only the other one is named: 1 to
// INT32_MAX reads "not an integer >= 1", while 0 to 255 is printed as a range.
std::string intRangeText(long lo, long hi)
{
    if (hi == INT32_MAX) return "not an integer >= " + std::to_string(lo);
    if (lo == INT32_MIN) return "not an integer <= " + std::to_string(hi);
    return "out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

std::string doubleRangeText(double lo, double hi)
{
    char a[64], b[64];
    // DBL_MAX has 309 digits in this format and is cut to the buffer by snprintf. The cut text is
    // not used for an open upper end, because that case returns with the lower limit alone.
    std::snprintf(a, sizeof a, "%f", lo);
    std::snprintf(b, sizeof b, "%f", hi);
    if (hi == DBL_MAX) return std::string("not a double >= ") + a;
    if (lo == -DBL_MAX) return std::string("not a double <= ") + b;
    return std::string("out of range [") + a + ", " + b + "]";
}

void reportIntRange(const char* key, const char* value, long lo, long hi)
{
    // With both ends open the value can only have failed by not fitting the type, so no range is
    // worth printing.
    if (lo == INT32_MIN && hi == INT32_MAX)
        printOutOfRange(key, value);
    else
        printRange(key, value, intRangeText(lo, hi));
}

// strtol in base 0, text after the number ignored; the field keeps a clamped
// value on a range failure and is untouched only when there is no number.
bool readInt(const char* key, const char* value, long lo, long hi, int32_t& field)
{
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would be taken for a new one.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the prefix into account: "0x10" is 16 and "010" is 8.
    const long v = std::strtol(value, &end, 0);
    if (errno == ERANGE) {
        field = int32_t(v < 0 ? lo : hi);
        reportIntRange(key, value, lo, hi);
        return false;
    }
    if (v == 0 && errno != 0) {
        field = 0;
        reportIntRange(key, value, lo, hi);
        return false;
    }
    if (end == value) {
        printInvalid(key, value);
        return false;
    }
    // Compared as long, before narrowing to int32_t. For limits 0 and 255, "300" stores 255 and
    // "-4" stores 0, and both return false.
    if (v < lo || v > hi) {
        field = int32_t(v < lo ? lo : hi);
        reportIntRange(key, value, lo, hi);
        return false;
    }
    field = int32_t(v);
    return true;
}

bool readSize(const char* key, const char* value, uint64_t& field)
{
    errno = 0;
    char* end = nullptr;
    // Same scheme as readInt, but the full unsigned range is accepted, so overflow is the sole
    // range failure.
    const unsigned long v = std::strtoul(value, &end, 0);
    if (errno == ERANGE) {
        field = UINT64_MAX;
        printOutOfRange(key, value);
        return false;
    }
    if (v == 0 && errno != 0) {
        field = 0;
        printOutOfRange(key, value);
        return false;
    }
    if (end == value) {
        printInvalid(key, value);
        return false;
    }
    field = uint64_t(v);
    return true;
}

bool readDouble(const char* key, const char* value, double& field)
{
    double v = 0;
    const int r = parseDouble(value, &v);
    if (r == EINVAL) {
        printInvalid(key, value);
        return false;
    }
    // Stored before the ERANGE test, so a range failure still changes the field; unreadable text
    // leaves it alone.
    field = v;
    if (r == ERANGE) {
        printOutOfRange(key, value);
        return false;
    }
    return true;
}

bool readDoubleInRange(const char* key, const char* value, double lo, double hi, double& field)
{
    double v = 0;
    // The limits are passed by address, and the message below prints them from the same variables.
    const int r = parseDoubleInRange(value, &lo, &hi, &v);
    if (r == EINVAL) {
        printInvalid(key, value);
        return false;
    }
    field = v;
    if (r == ERANGE) {
        printRange(key, value, doubleRangeText(lo, hi));
        return false;
    }
    return true;
}

bool readBool(const char* key, const char* value, bool& field)
{
    if (parseBool(value, &field) != 0) {
        printInvalid(key, value);
        return false;
    }
    return true;
}

// Throws instead of returning false, so setOption ends at once. fmt must hold exactly two %s, for
// key and value in that order; a message beyond 1023 characters is cut.
[[noreturn]] void refuse(const char* fmt, const char* key, const char* value)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf, fmt, key, value);
    throw InvalidArgument(buf);
}

} // namespace

// Starting values that options can replace. The tag set matters beyond copying: setOption looks
// for BI and BD in it to decide whether bit 2 of err_model_mode may stay.
UMIParam::UMIParam() : softclip_consensus_sw_param(std::make_shared<SMITHWATERMAN::Parameters>(1, -4, -6, -1))
{
    for (const char* t : {"XR", "RX", "MI", "BI", "BD", "XZ"}) copy_tags.insert(t);
}

// Call once, after the options: a changed rate has no effect on the probabilities until this runs,
// and a second call would pad the training intervals again.
void UMIParam::init()
{
    // Rates are on the Phred scale, so 30 gives 0.001 and 20 gives 0.01. Dividing by 10.0 keeps
    // the fraction of rates such as 35.
    pre_umi_error_prob = pow10(-pre_umi_error_rate / 10.0);
    post_umi_error_prob = pow10(-post_umi_error_rate / 10.0);
    // For a rate of 30 this is 1 - 3 * 0.001 / 4 = 0.99925. It needs pre_umi_error_prob, so it has
    // to follow that line.
    pre_umi_keep_factor = 1 - 3 * pre_umi_error_prob / 4;
    pre_umi_ins_error_prob = pow10(-pre_umi_ins_error_rate / 10.0);
    pre_umi_del_error_prob = pow10(-pre_umi_del_error_rate / 10.0);
    if (training_intervals) {
        training_intervals->pad(region_padding);
        // Padding can make neighbouring intervals overlap, so merging has to come second.
        training_intervals->merge();
    }
}

// Returns false for an unknown key or a value its reader turned down, and lets the exceptions of
// refuse pass through. Options may be repeated; for plain fields the last value counts.
bool UMIParam::setOption(const char* key, const char* value)
{
    const std::string k = key;
    bool ok = true;
    bool known = true;

    // One row ties a key to its limits and, by member pointer, to its field, so a plain integer
    // option needs a new row and no new branch. The limits are long, as readInt compares before it
    // narrows.
    struct IntKey {
        const char* name;
        long lo, hi;
        int32_t UMIParam::*field;
    };
    static const IntKey intKeys[] = {
        {"mode", 0, INT32_MAX, &UMIParam::mode},
        {"min_map_qual", 0, 255, &UMIParam::min_map_qual},
        {"min_base_qual", 0, 255, &UMIParam::min_base_qual},
        {"min_consensus_base_qual", 0, 255, &UMIParam::min_consensus_base_qual},
        {"locus_min_depth", INT32_MIN, INT32_MAX, &UMIParam::locus_min_depth},
        {"locus_max_sites", INT32_MIN, INT32_MAX, &UMIParam::locus_max_sites},
        {"pre_umi_error_rate", 0, 255, &UMIParam::pre_umi_error_rate},
        {"post_umi_error_rate", 0, 255, &UMIParam::post_umi_error_rate},
        {"max_edit_dist", 0, INT32_MAX, &UMIParam::max_edit_dist},
        {"min_reads", 1, INT32_MAX, &UMIParam::min_reads},
        {"duplex_training_per_strand_min_reads", 1, INT32_MAX, &UMIParam::duplex_training_per_strand_min_reads},
        {"duplex_per_strand_min_reads", 1, INT32_MAX, &UMIParam::duplex_per_strand_min_reads},
        {"softclip_consensus_mode", INT32_MIN, INT32_MAX, &UMIParam::softclip_consensus_mode},
        {"err_model_mode", INT32_MIN, INT32_MAX, &UMIParam::err_model_mode},
        {"err_model_train_mode", INT32_MIN, INT32_MAX, &UMIParam::err_model_train_mode},
        {"indel_err_model_train_mode", INT32_MIN, INT32_MAX, &UMIParam::indel_err_model_train_mode},
        {"indel_err_cutoff", INT32_MIN, INT32_MAX, &UMIParam::indel_err_cutoff},
        {"rep_len_thresh", 5, 20, &UMIParam::rep_len_thresh},
        {"max_rep_unit_len", 1, 3, &UMIParam::max_rep_unit_len},
        {"sorted_output", INT32_MIN, INT32_MAX, &UMIParam::sorted_output},
        {"coord_cmp_tol", INT32_MIN, INT32_MAX, &UMIParam::coord_cmp_tol},
        {"edit_dist_tol", INT32_MIN, INT32_MAX, &UMIParam::edit_dist_tol},
        {"duplex", INT32_MIN, INT32_MAX, &UMIParam::duplex},
        {"duplex_umi_protocol", INT32_MIN, INT32_MAX, &UMIParam::duplex_umi_protocol},
        {"max_repeat_unit_size", 1, INT32_MAX, &UMIParam::max_repeat_unit_size},
        {"min_repeat_count", 3, INT32_MAX, &UMIParam::min_repeat_count},
        {"max_repeat_count", 3, INT32_MAX, &UMIParam::max_repeat_count},
        {"repeat_min_map_qual", 0, 255, &UMIParam::repeat_min_map_qual},
        {"repeat_min_group_count", 1, INT32_MAX, &UMIParam::repeat_min_group_count},
    };
    static const std::pair<const char*, std::string UMIParam::*> stringKeys[] = {
        {"umi_tag", &UMIParam::umi_tag},
        {"group_size_tag", &UMIParam::group_size_tag},
        {"save_model", &UMIParam::save_model},
        {"load_model", &UMIParam::load_model},
        {"save_indel_model", &UMIParam::save_indel_model},
        {"load_indel_model", &UMIParam::load_indel_model},
        {"save_duplex_model", &UMIParam::save_duplex_model},
        {"load_duplex_model", &UMIParam::load_duplex_model},
        {"save_duplex_indel_model", &UMIParam::save_duplex_indel_model},
        {"load_duplex_indel_model", &UMIParam::load_duplex_indel_model},
        {"read_name_prefix", &UMIParam::read_name_prefix},
        {"repeat_detail", &UMIParam::repeat_detail},
        {"repeat_model", &UMIParam::repeat_model},
    };
    static const std::pair<const char*, uint64_t UMIParam::*> sizeKeys[] = {
        {"err_model_train_data_size", &UMIParam::err_model_train_data_size},
        {"indel_err_model_train_data_size", &UMIParam::indel_err_model_train_data_size},
        {"indel_err_model_min_train_data_size", &UMIParam::indel_err_model_min_train_data_size},
    };

    // Yields null for a key outside the table, which sends the chain on to its next branch.
    auto findInt = [&]() -> const IntKey* {
        for (const auto& e : intKeys)
            if (k == e.name) return &e;
        return nullptr;
    };

    // These two keys stay out of the table because each sets a second field as well, and that
    // field has no key of its own. The copy is made even if reading failed, so the pair stays
    // equal.
    if (k == "debug") {
        ok = readInt(key, value, INT32_MIN, INT32_MAX, debug);
        err_model_debug = debug;
    } else if (k == "err_model_train_min_base_qual") {
        ok = readInt(key, value, INT32_MIN, INT32_MAX, err_model_train_min_base_qual);
        indel_err_model_train_min_base_qual = err_model_train_min_base_qual;
    } else if (const IntKey* e = findInt()) {
        ok = readInt(key, value, e->lo, e->hi, this->*(e->field));
    } else if (k == "cap_base_qual") {
        ok = readBool(key, value, cap_base_qual);
    } else if (k == "locus_max_delta") {
        ok = readDouble(key, value, locus_max_delta);
    } else if (k == "indel_err_ext") {
        ok = readDouble(key, value, indel_err_ext);
    } else if (k == "max_base_error_rate") {
        ok = readDoubleInRange(key, value, 0.0, 1.0, max_base_error_rate);
    } else if (k == "repeat_min_decay") {
        ok = readDoubleInRange(key, value, 1.0, DBL_MAX, repeat_min_decay);
    } else if (k == "output_overlapped_pairs") {
        // A plain switch: naming the option turns it on, and the value is not looked at. tag_stat
        // works the same way.
        output_overlapped_pairs = 1;
    } else if (k == "tag_stat") {
        tag_stat = 1;
    } else if (k == "region_padding") {
        // atoi reads base 10 only, so "010" is 10 here but 8 for the keys read by readInt.
        region_padding = std::atoi(value);
    } else if (k == "use_repeat_model") {
        use_repeat_model = std::atoi(value);
    } else if (k == "softclip_consensus_sw_param") {
        ok = setSwParam(key, value);
    } else if (k == "read_group") {
        setReadGroup(key, value);
    } else if (k == "copy_tags") {
        std::vector<std::string> tags;
        split(value, ",", tags);
        // The list replaces the default tags instead of adding to them. A tag that is not two
        // characters long throws partway, with the earlier tags already inserted.
        copy_tags.clear();
        for (const auto& t : tags) {
            if (t.size() != 2) refuse("umi-consensus: Incorrect %s val \"%s\": SAM aux tag size must be 2\n", key, value);
            copy_tags.insert(t);
        }
    } else if (k == "training_region") {
        training_region = value;
        // The list is created once and kept, so a repeated option loads into the same object,
        // while the training_region text holds the last value only.
        if (!training_intervals) training_intervals = std::make_shared<IntervalList>();
        // The value may be a file or a region: a readable path is loaded, anything else is parsed
        // as region text.
        const bool loaded = ::access(value, R_OK) == 0 ? training_intervals->load(value)
                                                        : training_intervals->parse(value);
        if (!loaded) refuse("umi-consensus: Incorrect %s val \"%s\": no usable region\n", key, value);
    } else {
        known = false;
        // Keys left over here are looked up in the string and size tables; known stays false only
        // if neither has them.
        for (const auto& [name, field] : stringKeys)
            if (k == name) {
                this->*field = value;
                known = true;
                break;
            }
        for (const auto& [name, field] : sizeKeys)
            if (!known && k == name) {
                ok = readSize(key, value, this->*field);
                known = true;
            }
    }
    // Checked on each call that gets this far, so the order of copy_tags and err_model_mode does
    // not matter: without BI and BD a mode of 3 becomes 1. A cleared bit does not return when the
    // tags are added later; err_model_mode must then be set again.
    if (!copy_tags.count("BI") && !copy_tags.count("BD")) err_model_mode &= ~2;
    if (!known) {
        std::fprintf(stderr, "%s: Unknown option %s\n", kPrefix, key);
        return false;
    }
    return ok;
}

// Reads four weights separated by colons. The current ones are kept if parts are missing or one of
// the last three is positive; in other bad cases the new weights are stored although the result is
// false.
bool UMIParam::setSwParam(const char* key, const char* value)
{
    std::vector<std::string> parts;
    split(value, ":", parts);
    auto complain = [&] {
        std::fprintf(stderr, errorFormat("%s: Invalid %s value %s. Expects INT:INT:INT:INT\n"), kPrefix, key, value);
    };
    if (parts.size() != 4) {
        complain();
        // Fewer parts than weights: keep the current weights.
        if (parts.size() < 4) return false;
    }
    // With more than four parts the first four are still read and stored, but the call reports
    // failure.
    bool ok = parts.size() == 4;
    int32_t w[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const char* p = parts[size_t(i)].c_str();
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(p, &end, 0);
        if (end == p) {
            // The weight stays 0 in this case: "1:-4:x:-1" stores 1, -4, 0, -1 and returns false.
            complain();
            ok = false;
        } else if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
            // Clamped by sign. An overflowing positive penalty thus becomes INT32_MAX and is
            // turned down by the sign test below.
            w[i] = v < 0 ? INT32_MIN : INT32_MAX;
            complain();
            ok = false;
        } else {
            w[i] = int32_t(v);
        }
    }
    // Penalties are added as scores, so a positive one would reward gaps.
    if (w[1] > 0 || w[2] > 0 || w[3] > 0) {
        complain();
        return false;
    }
    // A new object is made instead of changing the old one, since a copied UMIParam shares the
    // pointer and would change with it.
    softclip_consensus_sw_param = std::make_shared<SMITHWATERMAN::Parameters>(w[0], w[1], w[2], w[3]);
    return ok;
}

// Takes a whole @RG header line and stores its fields by key. Fields from an earlier call are not
// cleared: the same key is overwritten, others remain and also count for the ID and SM tests.
void UMIParam::setReadGroup(const char* key, const char* value)
{
    const std::string line = unescapeString(value);
    // Tested after unescaping, as the prefix must end in a real tab. The minimum of 5 asks for at
    // least one character after it.
    if (line.size() < 5 || line.compare(0, 4, "@RG\t") != 0)
        refuse("umi-consensus: Incorrect %s val \"%s\": @RG is expected\n", key, value);
    std::vector<std::string> items;
    // Skips the four characters of the prefix, so that @RG itself is not taken for a field.
    split(line.c_str() + 4, "\t", items);
    for (const auto& item : items) {
        std::string k, v;
        splitOnce(item.c_str(), ":", k, v);
        read_group_fields[k] = v;
    }
    const auto id = read_group_fields.find("ID");
    if (id == read_group_fields.end()) refuse("umi-consensus: Incorrect %s val \"%s\": ID required\n", key, value);
    // Set before SM is tested, so a line without SM throws with the ID and the other fields
    // already stored.
    read_group_id = id->second;
    if (!read_group_fields.count("SM")) refuse("umi-consensus: Incorrect %s val \"%s\": SM required\n", key, value);
}
