// Training through the trainer interface, for the side-by-side checks and
// timings against the library's own Python training (bench/gbdt/gbdt_train.sh).
//
//   bench_gbdt_train TRAIN.csv VALID.csv [--iters N] [--threads T] [--cat i,j,...]
//                    [--seed S] [--out DIR]
//
// Prints the training seconds (data sets made from the loaded matrices, the
// iterations and the validation metrics of every iteration) and the last
// validation metrics. With --out: DIR/model.txt (the converted text),
// DIR/margins.txt (the library's validation margins, one row per line),
// DIR/metrics.txt (our metrics of those margins, 17 digits) and the largest difference
// between the library's probabilities and the converted model's, printed.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/gbdt/GbdtModel.h"
#include "algo/gbdt/GbdtPredictor.h"
#include "algo/gbdt/GbdtTrainer.h"

namespace {

[[noreturn]] void die(const std::string& msg)
{
    std::fprintf(stderr, "bench_gbdt_train: %s\n", msg.c_str());
    std::exit(1);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv)
{
    gbdt::preferPassiveLibraryThreads(); // as the driver does
    if (argc < 3) die("usage: bench_gbdt_train TRAIN.csv VALID.csv [--iters N] [--threads T] [--cat i,j] [--seed S] [--out DIR]");
    int iters = 100;
    gbdt::TrainParams p;
    // The training driver's defaults for the SNP model.
    p.learningRate = 0.05;
    p.numLeaves = 21;
    p.featureFraction = 0.6;
    p.baggingFraction = 0.8;
    p.minChildWeight = 10;
    p.lambdaL1 = 0.5;
    p.lambdaL2 = 0.07;
    p.seed = 2019;
    std::string out;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) die("missing value after " + a);
        const char* v = argv[++i];
        if (a == "--iters") iters = std::atoi(v);
        else if (a == "--threads") p.numThreads = std::atoi(v);
        else if (a == "--seed") p.seed = static_cast<uint32_t>(std::atol(v));
        else if (a == "--out") out = v;
        else if (a == "--cat") {
            for (const char* s = v; *s;) {
                p.categorical.push_back(std::atoi(s));
                const char* c = std::strchr(s, ',');
                if (!c) break;
                s = c + 1;
            }
        } else die("unknown option " + a);
    }
    gbdt::Matrix train, valid;
    std::string err;
    const double t0 = now();
    if (!gbdt::readCsvMatrix(argv[1], train, err) || !gbdt::readCsvMatrix(argv[2], valid, err)) die(err);
    // The data sets take over the matrices they are made from, as a
    // training run's do; the validation rows are kept for the checks.
    gbdt::Matrix validKept = valid;
    const double t1 = now();

    auto backend = gbdt::makeLibraryBackend(p.numThreads);
    auto dtrain = backend->datasetFromMatrix(std::move(train), p.categorical);
    if (!dtrain) die(backend->lastError());
    auto dvalid = backend->datasetFromMatrix(std::move(valid), p.categorical);
    if (!dvalid) die(backend->lastError());
    auto booster = backend->createBooster(*dtrain, p);
    if (!booster) die(backend->lastError());
    if (!booster->addValidData(*dvalid)) die(booster->lastError());
    std::vector<double> metrics;
    int done = 0;
    for (; done < iters; ++done) {
        bool finished = false;
        if (!booster->updateOneIter(finished)) die(booster->lastError());
        if (finished) break;
        if (!booster->getEval(1, metrics)) die(booster->lastError());
    }
    const double t2 = now();
    std::printf("load_seconds\t%.3f\ntrain_seconds\t%.3f\niterations\t%d\n", t1 - t0, t2 - t1, done);
    const std::vector<std::string> names = booster->evalNames();
    for (size_t m = 0; m < metrics.size(); ++m) std::printf("valid_%s\t%.17g\n", names[m].c_str(), metrics[m]);
    if (out.empty()) return 0;

    std::string text;
    if (!booster->modelText(text)) die(booster->lastError());
    FILE* f = std::fopen((out + "/model.txt").c_str(), "w");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) die("cannot write model.txt");
    std::vector<double> libMargins, libProbs;
    if (!booster->predict(validKept, libMargins, true) || !booster->predict(validKept, libProbs)) die(booster->lastError());
    const size_t k = libMargins.size() / validKept.rows;
    f = std::fopen((out + "/margins.txt").c_str(), "w");
    if (!f) die("cannot write margins.txt");
    for (size_t r = 0; r < validKept.rows; ++r)
        for (size_t c = 0; c < k; ++c) std::fprintf(f, "%.9g%c", libMargins[r * k + c], c + 1 == k ? '\n' : ' ');
    if (std::fclose(f) != 0) die("cannot write margins.txt");
    // Our metric code on exactly the margins written (a fresh prediction;
    // the training loop's values come from the library's cached margins).
    std::vector<float> mf(libMargins.begin(), libMargins.end());
    const std::vector<double> fresh =
        gbdt::evalMetrics(p.objective, static_cast<int32_t>(k), mf.data(), validKept.labels.data(), nullptr, validKept.rows);
    f = std::fopen((out + "/metrics.txt").c_str(), "w");
    if (!f) die("cannot write metrics.txt");
    for (double m : fresh) std::fprintf(f, "%.17g\n", m);
    std::printf("fresh_margins_logloss_difference\t%.3g\n", fresh[0] - metrics[0]);
    if (std::fclose(f) != 0) die("cannot write metrics.txt");

    const gbdt::Model model = gbdt::readModelText(text);
    std::vector<double> x(validKept.values.begin(), validKept.values.end()), ours(libProbs.size());
    gbdt::Predictor(model).predict(x.data(), validKept.rows, validKept.cols, ours.data());
    double worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - libProbs[i]));
    std::printf("max_prob_difference\t%.3g\n", worst);
    return 0;
}
