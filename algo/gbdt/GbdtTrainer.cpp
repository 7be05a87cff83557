// The backend-neutral side of training: the matrix reader, typed
// parameters and the evaluation metrics.
#include "algo/gbdt/GbdtTrainer.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>

#include "base/Logger.h"
#include "base/StringUtil.h"

namespace gbdt {

// Turns text into the inputs of a training run and scores its raw outputs. A CSV file becomes a
// row-major value array with a parallel label array; out is reset at the start but keeps the rows
// read before a failure, so it is meaningful only when true is returned. Key and value pairs are
// checked one at a time and stored in a TrainParams, with no check across parameters, so the order
// of different keys does not matter. Margins, labels and optional weights are reduced to two
// weighted means, whose names come from a separate function in the same order.
bool readCsvMatrix(const std::string& path, Matrix& out, std::string& err)
{
    out = Matrix{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot open " + path;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        err = "cannot read " + path;
        return false;
    }
    const char* p = text.data();
    const char* const end = p + text.size();
    size_t line = 0;
    std::vector<float> row;
    while (p < end) {
        ++line;
        // Fields are parsed in place within the loaded text; a last line without a newline simply
        // runs to the end of it.
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!eol) eol = end;
        // Drops the CR of a CRLF ending. The eol > p test keeps eol[-1] inside this line, and a
        // line holding just a CR counts as blank.
        const char* lineEnd = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
        if (lineEnd == p) { // a blank line ends the rows, as the weights reader does
            break;
        }
        row.clear();
        for (const char* f = p;;) {
            const char* comma = std::find(f, lineEnd, ',');
            float v = 0;
            // from_chars reads "nan", "inf" and a leading '-', never a '+'
            // or blanks; anything left over makes the field bad.
            const char* s = f != comma && *f == '+' ? f + 1 : f;
            auto r = std::from_chars(s, comma, v);
            // A range error is deliberately not refused here: from_chars still consumes the whole
            // number but leaves v untouched, so the value is worked out below. For example "1e50"
            // passes this test, while "1.5x" stops at the x and fails.
            if (f == comma || r.ec == std::errc::invalid_argument || r.ptr != comma) {
                err = path + " line " + std::to_string(line) + " column " + std::to_string(row.size() + 1) + ": \"" +
                      std::string(f, std::min<size_t>(static_cast<size_t>(comma - f), 40)) + "\" is not a number";
                return false;
            }
            if (r.ec == std::errc::result_out_of_range) // beyond float: its infinity or a signed zero
                v = static_cast<float>(std::strtod(std::string(f, comma).c_str(), nullptr));
            row.push_back(v);
            if (comma == lineEnd) break;
            f = comma + 1;
        }
        // The first row fixes the width: "1,0.5,2" gives cols = 2, and later rows must then have 3
        // fields.
        if (out.rows == 0) {
            if (row.size() < 2) {
                err = path + " line 1: a label and at least one feature are needed";
                return false;
            }
            out.cols = row.size() - 1;
        } else if (row.size() != out.cols + 1) {
            err = path + " line " + std::to_string(line) + ": " + std::to_string(row.size()) + " columns where line 1 has " +
                  std::to_string(out.cols + 1);
            return false;
        }
        out.labels.push_back(row[0]);
        out.values.insert(out.values.end(), row.begin() + 1, row.end());
        ++out.rows;
        // Stepping past eol is valid only when a newline was found there.
        p = eol == end ? end : eol + 1;
    }
    return true;
}

namespace {

Logger logger("GbdtTrainer");

// Said once per key and process, however many models are trained.
void noteNoEffect(const char* key)
{
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports true just for the first insertion of a key, and the lock makes that test and
    // the log line one step between threads.
    if (said.insert(key).second) logger.info("training parameter %s is accepted but has no effect with this trainer", key);
}

// Both bounds are inclusive unless lowOpen excludes low: with low 0, the text "0" is refused for
// learning_rate but accepted for reg_alpha. out is written only on success.
bool parseNumber(std::string_view text, double low, double high, bool lowOpen, double& out)
{
    const std::string s(text);
    // strtod would silently skip leading blanks, so they are refused first.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char* e = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &e);
    // Three separate failures: text left over after the number, a magnitude double cannot hold
    // such as "1e400", and "inf" or "nan", which strtod reads without error.
    if (e != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) return false;
    if (v < low || v > high || (lowOpen && v == low)) return false;
    out = v;
    return true;
}

} // namespace

bool setTrainParam(TrainParams& p, std::string_view key, std::string_view value, std::string& err,
                   std::vector<std::string>* ignored)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::string v(value);
    // Always returns false, so a caller can set the message and fail in one return statement.
    auto bad = [&](const char* range) {
        err = "Invalid " + std::string(key) + " value " + v + " (" + range + ")";
        return false;
    };
    // Parses into a local first, so a refused value leaves the field as it was.
    auto real = [&](double& field, double low, double high, bool lowOpen, const char* range) {
        double d = 0;
        if (!parseNumber(value, low, high, lowOpen, d)) return bad(range);
        field = d;
        return true;
    };
    auto integer = [&](auto& field, long long low, long long high, const char* range) {
        if (!parseIntStrict(v.c_str(), low, high, field)) return bad(range);
        return true;
    };
    if (key == "objective") {
        if (v == "multiclass") p.objective = Objective::Multiclass;
        else if (v == "binary") p.objective = Objective::Binary;
        else return bad("multiclass or binary");
        return true;
    }
    if (key == "num_class") return integer(p.numClass, 2, 1 << 16, "an integer from 2");
    if (key == "learning_rate") return real(p.learningRate, 0, 1, true, "above 0, at most 1");
    if (key == "num_leaves") return integer(p.numLeaves, 2, 1 << 17, "an integer from 2 to 131072");
    if (key == "max_depth") return integer(p.maxDepth, -1, 1 << 10, "an integer from -1");
    // An infinite high means no upper limit; parseNumber has already refused infinite values.
    if (key == "min_child_weight") return real(p.minChildWeight, 0, inf, false, "a number from 0");
    if (key == "min_split_gain") return real(p.minSplitGain, 0, inf, false, "a number from 0");
    // Both spellings write the same field, so if both are given the later call wins.
    if (key == "reg_alpha" || key == "lambda_l1") return real(p.lambdaL1, 0, inf, false, "a number from 0");
    if (key == "reg_lambda" || key == "lambda_l2") return real(p.lambdaL2, 0, inf, false, "a number from 0");
    if (key == "feature_fraction") return real(p.featureFraction, 0, 1, true, "above 0, at most 1");
    if (key == "bagging_fraction") return real(p.baggingFraction, 0, 1, true, "above 0, at most 1");
    if (key == "scale_pos_weight") return real(p.scalePosWeight, 0, inf, true, "above 0");
    if (key == "seed") return integer(p.seed, 0, UINT32_MAX, "an integer from 0 to 4294967295");
    if (key == "num_threads") return integer(p.numThreads, 1, 4096, "an integer from 1 to 4096");
    // Accepted for compatibility with stored parameter sets; the trainer
    // has no equivalent (it bins and bags in its own way).
    static const struct {
        const char* name;
        bool integral;
    } kNoEffect[] = {{"min_data_in_leaf", true}, {"bagging_freq", true},       {"cat_smooth", false},
                     {"cat_l2", false},          {"max_cat_threshold", true}, {"subsample_for_bin", true}};
    for (const auto& k : kNoEffect) {
        if (key != k.name) continue;
        long long i = 0;
        double d = 0;
        // The parsed numbers are discarded; parsing only makes a malformed value fail here as it
        // would for a parameter that takes effect.
        if (k.integral ? !parseIntStrict(v.c_str(), 0, INT32_MAX, i) : !parseNumber(value, 0, inf, false, d))
            return bad(k.integral ? "an integer from 0" : "a number from 0");
        if (ignored) ignored->emplace_back(key);
        noteNoEffect(k.name);
        return true;
    }
    err = "Unknown training parameter " + std::string(key);
    return false;
}

std::vector<std::string> metricNames(Objective obj)
{
    if (obj == Objective::Binary) return {"binary_logloss", "binary_error"};
    return {"multi_logloss", "multi_error"};
}

// Null weights count as 1 per row. Binary reads one margin per row and ignores numClass;
// multiclass reads numClass margins per row.
std::vector<double> evalMetrics(Objective obj, int32_t numClass, const float* margins, const float* labels,
                                const float* weights, size_t rows)
{
    // Probabilities are clipped as the stored format's own metrics clip them.
    constexpr double kEps = 1e-15;
    double loss = 0, errors = 0, wsum = 0;
    if (obj == Objective::Binary) {
        for (size_t r = 0; r < rows; ++r) {
            const double w = weights ? weights[r] : 1.0;
            // A margin of 0 gives exactly 0.5, which is not above 0.5 and so predicts the negative
            // class.
            const double prob = 1.0 / (1.0 + std::exp(-static_cast<double>(margins[r])));
            const bool positive = labels[r] > 0;
            // The clip keeps log away from 0, which caps a row's unweighted loss at about 34.5.
            loss += w * -std::log(std::max(positive ? prob : 1.0 - prob, kEps));
            errors += (prob > 0.5) != positive ? w : 0.0;
            wsum += w;
        }
    } else {
        const size_t k = static_cast<size_t>(numClass);
        for (size_t r = 0; r < rows; ++r) {
            const float* m = margins + r * k;
            // The label is used directly as an index into the row's margins, so it must be a whole
            // number from 0 to numClass - 1.
            const size_t y = static_cast<size_t>(labels[r]);
            const double w = weights ? weights[r] : 1.0;
            // Subtracting the largest margin leaves the softmax unchanged but makes the biggest
            // exponent 0, so exp cannot overflow and sum is at least 1. Margins 1000 and 999
            // become 0 and -1, giving probabilities of about 0.73 and 0.27.
            double mx = m[0];
            for (size_t c = 1; c < k; ++c) mx = std::max(mx, static_cast<double>(m[c]));
            double sum = 0;
            for (size_t c = 0; c < k; ++c) sum += std::exp(m[c] - mx);
            const double py = std::exp(m[y] - mx) / sum;
            loss += w * -std::log(std::max(py, kEps));
            bool wrong = false;
            // Compares margins rather than probabilities, since softmax keeps their order. With
            // margins 2, 2, 1 and true class 0, the tie with class 1 makes the row an error.
            for (size_t c = 0; c < k; ++c) wrong |= c != y && m[c] >= m[y];
            errors += wrong ? w : 0.0;
            wsum += w;
        }
    }
    // No rows, or weights summing to zero, have no mean; NaN keeps that distinct from a perfect
    // score of 0.
    if (wsum <= 0) return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    return {loss / wsum, errors / wsum};
}

} // namespace gbdt
