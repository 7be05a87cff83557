// The Gaussian mixture model: recovery of synthetic clusters against what
// sklearn's BayesianGaussianMixture finds on the same data (committed
// fixtures from bench/vqsr/vqsr_fixtures.py), bit-identical results at any pool
// size, and the edge cases of training and scoring.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "algo/vqsr/model/GaussianMixtureModel.h"
#include "base/Error.h"
#include "base/JavaRandom.h"

namespace {

const std::string kData = std::string(PEL_SOURCE_DIR) + "/tests/algo/vqsr/data/";

// A synthetic data set with the parameters that generated it and those sklearn fitted to it. data
// points into store, so a copy of this struct would still refer to the data of the original.
struct Clusters {
    int32_t K = 0, n = 0;
    std::vector<std::vector<double>> trueMeans, skMeans;
    std::vector<double> sds, trueWeights, skWeights;
    std::vector<Datum> store;
    std::vector<Datum*> data;
};

// Skips one header line, then reads K, n and the datum count; K rows of true mean, sd and weight;
// K rows of sklearn mean and weight; and n values per datum.
std::unique_ptr<Clusters> load(const std::string& name)
{
    auto c = std::make_unique<Clusters>();
    std::ifstream in(kData + name);
    std::string line;
    std::getline(in, line);
    size_t count = 0;
    in >> c->K >> c->n >> count;
    for (int32_t k = 0; k < c->K; ++k) {
        std::vector<double> m(static_cast<size_t>(c->n));
        for (double& v : m) in >> v;
        double sd = 0, w = 0;
        in >> sd >> w;
        c->trueMeans.push_back(m);
        c->sds.push_back(sd);
        c->trueWeights.push_back(w);
    }
    for (int32_t k = 0; k < c->K; ++k) {
        std::vector<double> m(static_cast<size_t>(c->n));
        for (double& v : m) in >> v;
        double w = 0;
        in >> w;
        c->skMeans.push_back(m);
        c->skWeights.push_back(w);
    }
    // Full size at once, so the addresses collected in the loop stay valid.
    c->store.resize(count);
    for (Datum& d : c->store) {
        d.values.resize(static_cast<size_t>(c->n));
        for (double& v : d.values) in >> v;
        c->data.push_back(&d);
    }
    // A stream stays failed after its first bad read, so one check at the end covers a missing,
    // short or malformed file. It does not stop the test; callers that need data have to assert it
    // themselves.
    EXPECT_TRUE(in) << name;
    return c;
}

// Sets of more than 250 data are thereby trained in several parts.
ModelParams smallParts()
{
    ModelParams p;
    p.partsize = 250;
    return p;
}

TEST(MixtureModel, RecoversSyntheticClustersLikeSklearn)
{
    testutil::WorkerPool workers(8);
    for (const char* name : {"mixture_2.txt", "mixture_3.txt"}) {
        SCOPED_TRACE(name);
        auto c = load(name);
        // A failed load leaves K at 0, and the loops below would then check nothing.
        ASSERT_GT(c->data.size(), 0u);
        JavaUtil::Random rng(47382911);
        GaussianMixtureModel model(c->K, c->n, smallParts(), rng);
        // Set after construction and before train(), so that training runs on the workers.
        model.pool = &workers.pool;
        model.train(c->data);
        // Two fits may list the same clusters in different orders, so components are paired by the
        // distance of their means and not by index.
        for (int32_t k = 0; k < c->K; ++k) {
            // The component nearest to sklearn's k-th mean.
            size_t best = 0;
            // Larger than any squared distance expected here, so the first candidate always
            // replaces it.
            double bestDist = 1e300;
            for (size_t j = 0; j < model.gaussians.size(); ++j) {
                double dist = 0;
                // Squared distances rank the same as distances, so no root is taken.
                for (int32_t d = 0; d < c->n; ++d) dist += std::pow(model.gaussians[j]->mu[d] - c->skMeans[k][d], 2);
                if (dist < bestDist) {
                    bestDist = dist;
                    best = j;
                }
            }
            // sklearn's component k lies near true cluster t: use that cluster's sd.
            size_t t = 0;
            double tDist = 1e300;
            for (size_t j = 0; j < c->trueMeans.size(); ++j) {
                double dist = 0;
                for (int32_t d = 0; d < c->n; ++d) dist += std::pow(c->trueMeans[j][d] - c->skMeans[k][d], 2);
                if (dist < tDist) {
                    tDist = dist;
                    t = j;
                }
            }
            // The allowed error scales with the cluster's spread: for an sd of 2, each coordinate
            // may be off by 0.1.
            for (int32_t d = 0; d < c->n; ++d)
                EXPECT_LE(std::fabs(model.gaussians[best]->mu[d] - c->skMeans[k][d]), 0.05 * c->sds[t])
                    << "component " << k << " dim " << d;
            // The model keeps weights as log10, so -0.301 stands for a weight of about 0.5.
            EXPECT_NEAR(std::pow(10.0, model.mixtureWeightLog10[best]), c->skWeights[k], 0.02) << "component " << k;
            // Checks the fixture and the pairing, not the model: sklearn's weight must be close to
            // that of the true cluster t.
            EXPECT_NEAR(c->skWeights[k], c->trueWeights[t], 0.03);
        }
    }
}

// Everything a trained and scored pair of models produces.
struct Outcome {
    std::vector<double> weights, mus, sigmas, lods, values;
    std::vector<int32_t> culprits;
    // Compares the vectors element by element with ==, without tolerance. A single NaN makes two
    // outcomes unequal, even if both have it in the same place.
    bool operator==(const Outcome&) const = default;
};

// Trains a positive model on all data and a negative one on the first third, scores with both,
// then assigns culprits. Both models are built on one generator, so the order of these steps is
// part of the result.
Outcome trainAndScore(const Clusters& c, thread_coop* pool, int32_t partsize, int32_t consistent)
{
    // Works on a copy because scoring writes into the data, and the next call must start from the
    // same input.
    std::vector<Datum> store(c.store.begin(), c.store.end());
    std::vector<Datum*> data;
    for (size_t i = 0; i < store.size(); ++i) {
        Datum& d = store[i];
        // Every seventh datum misses its first annotation, every eleventh its last too.
        d.missing.resize(static_cast<uint32_t>(c.n), false);
        // Datum 7 misses only its first annotation, datum 11 only its last, and datum 77, like
        // datum 0, misses both.
        if (i % 7 == 0) d.missing.set(0, true);
        if (i % 11 == 0) d.missing.set(static_cast<uint32_t>(c.n - 1), true);
        d.prior = 0.5;
        data.push_back(&d);
    }
    ModelParams p;
    p.partsize = partsize;
    p.consistent = consistent;
    p.max_iter = 30;
    JavaUtil::Random rng(1234);
    GaussianMixtureModel positive(c.K, c.n, p, rng);
    positive.pool = pool;
    positive.train(data);
    std::vector<Datum*> negatives(data.begin(), data.begin() + static_cast<ptrdiff_t>(data.size() / 3));
    GaussianMixtureModel negative(2, c.n, p, rng);
    negative.pool = pool;
    negative.train(negatives);
    // The positive score must come first: the negative pass adjusts the lod it finds in each
    // datum.
    positive.scoreData(data, false);
    negative.scoreData(data, true);
    EXPECT_TRUE(positive.scoringOk && negative.scoringOk);
    findCulprits(data, positive, negative);
    Outcome o;
    for (const GaussianMixtureModel* m : {&positive, &negative}) {
        o.weights.insert(o.weights.end(), m->mixtureWeightLog10.begin(), m->mixtureWeightLog10.end());
        for (const auto* g : m->gaussians) {
            o.mus.insert(o.mus.end(), g->mu.begin(), g->mu.end());
            o.sigmas.insert(o.sigmas.end(), g->sigma.begin(), g->sigma.end());
        }
    }
    for (const Datum* d : data) {
        o.lods.push_back(d->lod);
        o.culprits.push_back(d->culprit);
        // The values belong to the outcome because scoring leaves its random draws in the missing
        // ones; a difference in the draws would show up here.
        o.values.insert(o.values.end(), d->values.begin(), d->values.end());
    }
    return o;
}

TEST(MixtureModel, BitIdenticalAtOneAndEightThreads)
{
    auto c = load("mixture_3.txt");
    testutil::WorkerPool one(1), eight(8);
    const Outcome a = trainAndScore(*c, &one.pool, 200, 0);
    const Outcome b = trainAndScore(*c, &eight.pool, 200, 0);
    EXPECT_TRUE(a == b);
    int32_t culprits = 0;
    // Adds 1 for each datum with a culprit, so the next check demands one for every datum.
    for (int32_t k : a.culprits) culprits += k >= 0;
    EXPECT_EQ(culprits, static_cast<int32_t>(a.culprits.size()));

    // consistent: scoring runs serially with the model's generator, so the
    // scores of one trained model do not depend on partsize either.
    std::vector<Datum> store(c->store.begin(), c->store.end());
    std::vector<Datum*> data;
    for (Datum& d : store) data.push_back(&d);
    ModelParams p;
    p.partsize = 300;
    p.max_iter = 20;
    JavaUtil::Random rng(99);
    GaussianMixtureModel model(c->K, c->n, p, rng);
    model.pool = &eight.pool;
    model.train(data);
    // Switched on only after training, so that the same trained model is scored in all four runs.
    model.params.consistent = 1;
    std::vector<std::vector<double>> runs;
    for (int32_t partsize : {1, 37, 300, 100000}) {
        // A fresh copy for each run, since scoring changes lod and the missing values.
        std::vector<Datum> copy(c->store.begin(), c->store.end());
        std::vector<Datum*> view;
        for (size_t i = 0; i < copy.size(); ++i) {
            copy[i].missing.resize(static_cast<uint32_t>(c->n), false);
            // Missing values make scoring draw random numbers; without them the generator would
            // not matter and the test would prove little.
            if (i % 5 == 0) copy[i].missing.set(1, true);
            view.push_back(&copy[i]);
        }
        model.params.partsize = partsize;
        // Each run starts again from seed 5. Otherwise it would go on where the last one stopped
        // and the scores would differ.
        rng = JavaUtil::Random(5);
        model.scoreData(view, false);
        std::vector<double> lods;
        for (const Datum* d : view) lods.push_back(d->lod);
        runs.push_back(lods);
    }
    for (const auto& r : runs) EXPECT_TRUE(r == runs[0]);
}

// Standard normal values, filled datum by datum from one seed, so the same arguments give the same
// data.
std::vector<Datum> blob(size_t count, int32_t n, int64_t seed)
{
    JavaUtil::Random r(seed);
    std::vector<Datum> store(count);
    for (Datum& d : store) {
        d.values.resize(static_cast<size_t>(n));
        for (double& v : d.values) v = r.nextGaussian();
    }
    return store;
}

// The pointers hold only while the store keeps its size; collect them again after a push_back.
std::vector<Datum*> pointers(std::vector<Datum>& store)
{
    std::vector<Datum*> out;
    for (Datum& d : store) out.push_back(&d);
    return out;
}

// Counts the lines of the debug output that begin with "iter ". A match inside a line is ignored:
// "iter 1\nmax_iter 2\niter 2" counts as 2.
int iterations(const std::string& err)
{
    int count = 0;
    for (size_t at = err.find("iter "); at != std::string::npos; at = err.find("iter ", at + 1))
        if (err.compare(at, 5, "iter ") == 0 && (at == 0 || err[at - 1] == '\n')) ++count;
    return count;
}

// Passes that work datum by datum are cut finer than partsize, and the
// maximisation splits a part's components over tasks when parts are few.
// Neither may change a bit: data beyond one such cut, one part or several,
// without a pool and on 1 and 8 threads.
TEST(MixtureModel, FinerTasksThanPartsChangeNothing)
{
    std::vector<Datum> base = blob(20000, 3, 17);
    // Shifts each datum by 0, 2.5 or 5 in all dimensions according to its index, which gives three
    // clusters along the diagonal.
    for (size_t i = 0; i < base.size(); ++i)
        for (double& v : base[i].values) v += static_cast<double>(i % 3) * 2.5;
    testutil::WorkerPool one(1), eight(8);
    // For 20000 data the first size makes a single part and the second makes three, of 7000, 7000
    // and 6000.
    for (int32_t partsize : {131072, 7000}) {
        std::vector<Outcome> runs;
        // The cast gives the list one element type; a bare nullptr next to pool pointers would not
        // compile.
        for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &one.pool, &eight.pool}) {
            std::vector<Datum> store = base;
            std::vector<Datum*> data = pointers(store);
            ModelParams p;
            p.partsize = partsize;
            p.kmeans_iter = 3;
            p.max_iter = 4;
            JavaUtil::Random rng(31);
            GaussianMixtureModel positive(4, 3, p, rng), negative(2, 3, p, rng);
            positive.pool = negative.pool = pool;
            positive.train(data);
            // Half of the data: still one part at the large partsize, but two parts, 7000 and
            // 3000, at the small one.
            std::vector<Datum*> half(data.begin(), data.begin() + 10000);
            negative.train(half);
            positive.scoreData(data, false);
            negative.scoreData(data, true);
            findCulprits(data, positive, negative);
            Outcome o;
            for (const GaussianMixtureModel* m : {&positive, &negative}) {
                o.weights.insert(o.weights.end(), m->mixtureWeightLog10.begin(), m->mixtureWeightLog10.end());
                for (const auto* g : m->gaussians) {
                    o.mus.insert(o.mus.end(), g->mu.begin(), g->mu.end());
                    o.sigmas.insert(o.sigmas.end(), g->sigma.begin(), g->sigma.end());
                }
                // Responsibilities are compared as well, so a difference in one datum is seen even
                // if it vanishes in the summed means and weights.
                for (const auto& r : m->responsibilities) o.values.insert(o.values.end(), r.begin(), r.end());
            }
            for (const Datum* d : data) {
                o.lods.push_back(d->lod);
                o.culprits.push_back(d->culprit);
            }
            runs.push_back(std::move(o));
        }
        // Run 0 had no pool and is the reference. Runs are compared only within a partsize, as the
        // cuts may change the rounding.
        EXPECT_TRUE(runs[1] == runs[0]) << "partsize " << partsize;
        EXPECT_TRUE(runs[2] == runs[0]) << "partsize " << partsize;
    }
}

TEST(MixtureModel, TrainingEdgeCases)
{
    std::vector<Datum> store = blob(300, 2, 1);
    std::vector<Datum*> data = pointers(store);
    struct Case {
        int32_t K, minIter, maxIter, iterations;
    };
    // K = 1: the weight change is 0 at once, so training stops at min_iter.
    const Case cases[] = {{1, 3, 150, 3}, {1, 1, 150, 1}, {1, 0, 150, 1}, {3, 2, 1, 1}, {2, 5, 4, 4}};
    for (const Case& c : cases) {
        ModelParams p;
        p.min_iter = c.minIter;
        p.max_iter = c.maxIter;
        // The debug output is the only place from which this test can count the iterations.
        p.debug = 1;
        JavaUtil::Random rng(3);
        GaussianMixtureModel model(c.K, 2, p, rng);
        // Capturing ends before the checks, so that their own messages are not swallowed.
        testing::internal::CaptureStderr();
        model.train(data);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(iterations(err), c.iterations) << c.K << " " << c.minIter << " " << c.maxIter;
        EXPECT_NE(err.find("Model after random init\nGaussianMixtureModel: \nGaussians["), std::string::npos);
        EXPECT_NE(err.find("Model after EM\n"), std::string::npos);
        if (c.K == 1) {
            // A single component owns everything: weight 1, so log10 is exactly 0, and each
            // responsibility is exactly 1.
            EXPECT_EQ(model.mixtureWeightLog10[0], 0.0);
            for (double r : model.responsibilities[0]) EXPECT_EQ(r, 1.0);
        }
    }

    // kmeans_iter 0: the initial means are the uniform draws.
    ModelParams p;
    JavaUtil::Random rng(11), expect(11);
    GaussianMixtureModel model(3, 2, p, rng);
    model.initialize(data, 0);
    // The means of the three components must equal six consecutive draws, so neither the
    // constructor nor a random covariance may draw before or between them.
    for (const auto* g : model.gaussians)
        for (int32_t d = 0; d < 2; ++d) EXPECT_EQ(g->mu[d], expect.nextDouble() * 8.0 - 4.0);
    // Each component starts with an equal share of the weight.
    for (const auto* g : model.gaussians) EXPECT_DOUBLE_EQ(g->probSum, 1.0 / 3);

    // max_iter below 1 would leave the final step without responsibilities.
    for (int32_t bad : {0, -1}) {
        ModelParams q;
        q.max_iter = bad;
        try {
            // The constructor itself must reject the value, before any training.
            GaussianMixtureModel m(2, 2, q, rng);
            ADD_FAILURE();
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()), "Error: GaussianMixtureModel: max_iter val " + std::to_string(bad) +
                                                 " is not an integer >= 1\n");
        }
    }
}

TEST(MixtureModel, MarginalScoringDrawsPerMissingAnnotation)
{
    std::vector<Datum> store = blob(400, 3, 2);
    std::vector<Datum*> data = pointers(store);
    JavaUtil::Random rng(8);
    ModelParams p;
    p.max_iter = 10;
    GaussianMixtureModel model(2, 3, p, rng);
    model.train(data);
    // scoreDatum() and logDensity10() are called directly below and need this preparation; the
    // empty list leaves no datum to score.
    model.scoreData({}, false); // prepares the components
    struct Case {
        int32_t mode, iters, missingCount, draws;
    };
    // Mode 0 makes iters draws for each missing annotation: 20 * 2 = 40. Mode 1 makes iters *
    // missing rounds and draws all missing annotations in each: 20 * 2 * 2 = 80. With one
    // annotation missing the modes agree at 20.
    const Case cases[] = {{0, 20, 1, 20}, {1, 20, 1, 20}, {0, 20, 2, 40}, {1, 20, 2, 80}, {0, 3, 2, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.missingCount));
        model.params.iter_for_marginal_mode = c.mode;
        model.params.iter_for_marginal = c.iters;
        // Missing values hold the small draws of the normalisation.
        Datum d;
        d.values = {0.3, 0.05, 0.05};
        d.missing.resize(3, false);
        d.missing.set(1, true);
        if (c.missingCount == 2) d.missing.set(2, true);
        else d.values[2] = -0.2;
        // g feeds the model and expect replays the same sequence for the calculation by hand.
        JavaUtil::Random g(77), expect(77);
        const double got = model.scoreDatum(d, g);

        // The same evaluations by hand.
        std::vector<double> x = {0.3, 0.05, c.missingCount == 2 ? 0.05 : -0.2};
        double total = 0;
        int evaluations = 0;
        // Adds the mixture density at x to total. The largest exponent is taken out first so the
        // powers do not all underflow: terms -3 and -4 give m = -3, s = 1 + 0.1, and 0.0011 is
        // added.
        auto evaluate = [&] {
            std::vector<double> r;
            for (size_t k = 0; k < model.gaussians.size(); ++k)
                r.push_back(model.mixtureWeightLog10[k] + model.gaussians[k]->logDensity10(x.data()));
            double m = r[0];
            for (double v : r) m = std::max(m, v);
            double s = 0;
            for (double v : r) s += std::pow(10.0, v - m);
            total += std::pow(10.0, m) * s;
            ++evaluations;
        };
        if (c.mode == 0) {
            // One annotation varies at a time. While the first is drawn, the second keeps its
            // 0.05; while the second is drawn, the first keeps its last draw.
            for (size_t a = 1; a <= static_cast<size_t>(c.missingCount); ++a)
                for (int t = 0; t < c.iters; ++t) {
                    x[a] = expect.nextGaussian();
                    evaluate();
                }
        } else {
            // All missing annotations are drawn anew before each evaluation, in ascending order.
            for (int t = 0; t < c.iters * c.missingCount; ++t) {
                for (size_t a = 1; a <= static_cast<size_t>(c.missingCount); ++a) x[a] = expect.nextGaussian();
                evaluate();
            }
        }
        // In mode 1 one evaluation uses a draw for every missing annotation, so 80 draws make 40
        // evaluations.
        EXPECT_EQ(evaluations, c.draws / (c.mode == 0 ? 1 : c.missingCount));
        // The densities are averaged before the log is taken; averaging the logs would give
        // another number.
        EXPECT_NEAR(got, std::log10(total / evaluations), 1e-12);
        // The model must use up exactly the draws replayed here, or the scores of later data would
        // shift.
        EXPECT_EQ(g.state(), expect.state());
        EXPECT_EQ(d.values[1], x[1]); // the last draws stay
    }

    // No draws: the score is NaN and scoring stops.
    model.params.iter_for_marginal = 0;
    std::vector<Datum> three = blob(3, 3, 4);
    three[1].missing.resize(3, false);
    three[1].missing.set(0, true);
    // A marker value that shows afterwards which data were reached.
    for (Datum& d : three) d.lod = 5.0;
    // Serial scoring gives "before" and "after" the failing datum a meaning: the first is scored,
    // the middle one fails, and the last keeps its 5.
    model.params.consistent = 1;
    model.scoreData(pointers(three), false);
    EXPECT_FALSE(model.scoringOk);
    EXPECT_NE(three[0].lod, 5.0);
    EXPECT_EQ(three[2].lod, 5.0);
}

TEST(MixtureModel, NegativeScoresCulpritsAndPrint)
{
    std::vector<Datum> store = blob(300, 2, 5);
    std::vector<Datum*> data = pointers(store);
    JavaUtil::Random rng(21);
    ModelParams p;
    p.max_iter = 5;
    GaussianMixtureModel positive(2, 2, p, rng), negative(1, 2, p, rng);
    positive.train(data);
    negative.train(data);

    std::vector<Datum> three(3);
    for (Datum& d : three) d.values = {0.1, -0.3};
    // Three inputs for the negative pass: a lod of minus infinity, an ordinary lod with a prior,
    // and a datum with all annotations missing.
    three[0].lod = -INFINITY;
    three[1].lod = -3.0;
    three[1].prior = 1.0;
    three[2].values = {NAN, NAN};
    three[2].missing.resize(2, true);
    negative.params.iter_for_marginal = 4;
    negative.scoreData(pointers(three), true);
    // Minus infinity must come back as a finite value above -4000 and at most -2000.
    EXPECT_GT(three[0].lod, -4000.0);
    EXPECT_LE(three[0].lod, -2000.0);
    Datum probe;
    probe.values = {0.1, -0.3};
    // Required by the signature only: probe has no missing annotation, so nothing needs to be
    // drawn.
    JavaUtil::Random unused(1);
    // The new lod is the old one plus the prior minus the negative model's score. With a score of
    // -2 it would be -3 + (1 + 2) = 0.
    EXPECT_NEAR(three[1].lod, -3.0 + (1.0 - negative.scoreDatum(probe, unused)), 1e-12);

    Datum none;
    // May move the vector's storage, so pointers(three) is called again below instead of reusing
    // earlier pointers.
    three.push_back(none);
    // Scoring leaves draws in missing values, so the NaNs are put back before culprits are sought.
    three[2].values = {NAN, NAN};
    findCulprits(pointers(three), positive, negative);
    EXPECT_GE(three[0].culprit, 0);
    EXPECT_EQ(three[2].culprit, -1); // every annotation missing
    EXPECT_EQ(three[3].culprit, -1); // no annotation at all
    EXPECT_TRUE(std::isnan(positive.scoreAnnotation(three[2], 0)));

    char* text = nullptr;
    size_t length = 0;
    FILE* mem = open_memstream(&text, &length);
    positive.print(mem);
    std::fclose(mem);
    const std::string printed(text, length);
    std::free(text);
    // The component with the larger weight is printed first; on a tie, index 0 is expected.
    const size_t top = positive.mixtureWeightLog10[0] >= positive.mixtureWeightLog10[1] ? 0 : 1;
    // rfind with position 0 can match only at the start, so this tests the beginning of the text.
    EXPECT_EQ(printed.rfind("GaussianMixtureModel: \nGaussians[" + std::to_string(top) + "]:\n    mixtureWeightLog10 = ", 0),
              0u)
        << printed;
    EXPECT_NE(printed.find("\n    hp_a = "), std::string::npos);
}

} // namespace
