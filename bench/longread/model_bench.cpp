// The candidate model of DiveZadaRE from the outside, for the bench
// scripts (bench/longread/sv_bench.sh train):
//
//   bench_lr_model body MODEL                 the model document
//   bench_lr_model trees MODEL OUT.txt        its tree text
//   bench_lr_model rows MODEL OUT.csv TABLE...   the feature matrix of every row
//   bench_lr_model score MODEL TABLE...       every row's score, "%.17g"
//   bench_lr_model eval MODEL TABLE...        evaluation as training reports it,
//                                             and the keep and drop rates per flag
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/gbdt/GbdtPredictor.h"
#include "algo/sv/longread/SvModel.h"
#include "algo/vmodel/ModelFile.h"
#include "base/Error.h"

namespace {

// Passes the same table to each read, so the rows of the files from argv[first] on gather in one
// table. With no files given the loop doesn't run and the result is empty. A file that can't be
// read in full throws, which main turns into a message and status 1.
SvFeatureTable readTables(int argc, char** argv, int first)
{
    SvFeatureTable t;
    for (int i = first; i < argc; ++i)
        if (!readFeatureTable(argv[i], t)) throw RuntimeError(std::string("cannot read all of ") + argv[i]);
    return t;
}

// Picks the command by name and, for trees and rows, by argument count. All but body load the
// model first. Returns the exit status: 0 on success, 1 when a load or an output file fails, 2 for
// wrong usage.
int run(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: bench_lr_model body|trees|rows|score|eval MODEL ...\n", stderr);
        return 2;
    }
    const std::string cmd = argv[1], path = argv[2];
    if (cmd == "body") {
        std::string header, json;
        if (!loadModelFile(path, &header, &json)) return 1;
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    SvCandidateModel model;
    loadModel(model, path);
    if (cmd == "trees" && argc == 4) {
        FILE* out = std::fopen(argv[3], "w");
        if (!out) return 1;
        std::fwrite(model.boosterText().data(), 1, model.boosterText().size(), out);
        // Buffered text may reach the disk only at the close, so a failure there has to decide the
        // status.
        return std::fclose(out) == 0 ? 0 : 1;
    }
    if (cmd == "rows" && argc >= 4) {
        const SvFeatureTable t = readTables(argc, argv, 4);
        std::vector<double> X;
        // X is row-major with k columns: with k = 3, row 2, column 1 is X[7].
        const size_t n = buildFeatureMatrix(model, t, false, X), k = model.features.size();
        FILE* out = std::fopen(argv[3], "w");
        if (!out) return 1;
        for (size_t r = 0; r < n; ++r)
            for (size_t c = 0; c < k; ++c) std::fprintf(out, "%.17g%c", X[r * k + c], c + 1 == k ? '\n' : ',');
        return std::fclose(out) == 0 ? 0 : 1;
    }
    if (cmd == "score") {
        const SvFeatureTable t = readTables(argc, argv, 3);
        std::vector<double> X;
        const size_t n = buildFeatureMatrix(model, t, false, X);
        // Without a booster the prediction is skipped and every row prints 1.
        std::vector<double> scores(n, 1.0);
        if (model.hasBooster() && n) gbdt::Predictor(*model.booster()).predict(X.data(), n, model.features.size(), scores.data());
        for (double s : scores) std::printf("%.17g\n", s);
        return 0;
    }
    if (cmd == "eval") {
        SvFeatureTable t = readTables(argc, argv, 3);
        const auto t0 = std::chrono::steady_clock::now();
        // Fills the predict field of the rows in t, so it has to run before the counting loop
        // below reads it. The table is already loaded, so the time excludes file reading.
        predict(model, t, false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const SvEvaluation e = evaluateRows(t);
        long long rows[8] = {}, kept[8] = {};
        for (const SvFeatureRow& r : t) {
            // The low three bits keep the index within the eight slots: flag 13 counts under 5.
            const int f = r.flag & 7;
            ++rows[f];
            // This sum is a row count only while predict is 0 or 1.
            kept[f] += r.predict;
        }
        std::printf("score %.6f matrix %lld %lld %lld %lld\n", e.score, (long long)e.counts[0], (long long)e.counts[1],
                    (long long)e.counts[2], (long long)e.counts[3]);
        std::printf("predict_seconds %.6f for %zu rows\n", seconds, t.size());
        for (int f = 0; f < 8; ++f)
            if (rows[f]) std::printf("flag %d: %lld rows, %lld kept\n", f, rows[f], kept[f]);
        return 0;
    }
    // Reached by an unknown command, or by trees or rows with the wrong argument count.
    std::fputs("usage: bench_lr_model body|trees|rows|score|eval MODEL ...\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
