// Training cost of the recalibration mixture model (Google Benchmark;
// ninja bench_vqsr_model): K = 8 components over 6 annotations, trained on
// 1 M and 2 M synthetic data with 1 and 8 pool threads, a fixed number of EM
// iterations (no early stop) after a random start, and the memory of one
// gathered data point.
//
//   bench_vqsr_model [--benchmark_filter=...]
//   bench_vqsr_model --dump FILE [COUNT]   writes the COUNT x 6 matrix (doubles,
//                                          row-major) that Train uses, for
//                                          bench/vqsr/vqsr_model_bench.sh's sklearn run
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vqsr/VariantDatum.h"
#include "algo/vqsr/model/GaussianMixtureModel.h"
#include "base/JavaRandom.h"
#include "base/coop/thread_coop.h"

namespace {

constexpr int32_t kDims = 6;
constexpr int32_t kComponents = 8;
constexpr int32_t kIterations = 10;

// Eight clusters in the normalised units the model sees.
std::vector<double> makeMatrix(size_t count)
{
    JavaUtil::Random rng(20261215);
    std::vector<double> centres(kComponents * kDims);
    for (double& c : centres) c = rng.nextDouble() * 5.0 - 2.5;
    std::vector<double> m(count * kDims);
    for (size_t i = 0; i < count; ++i) {
        const size_t k = static_cast<size_t>(rng.nextDouble() * kComponents);
        for (int32_t d = 0; d < kDims; ++d) m[i * kDims + d] = centres[k * kDims + d] + 0.4 * rng.nextGaussian();
    }
    return m;
}

struct Data {
    std::vector<VariantDatum> store;
    std::vector<Datum*> view;
};

const Data& dataOf(size_t count)
{
    static std::map<size_t, std::unique_ptr<Data>> cache;
    auto& slot = cache[count];
    if (!slot) {
        slot = std::make_unique<Data>();
        const std::vector<double> m = makeMatrix(count);
        slot->store.resize(count);
        for (size_t i = 0; i < count; ++i) {
            slot->store[i].values.assign(m.begin() + static_cast<ptrdiff_t>(i * kDims),
                                         m.begin() + static_cast<ptrdiff_t>((i + 1) * kDims));
            slot->store[i].missing.resize(kDims, false);
        }
        for (VariantDatum& d : slot->store) slot->view.push_back(&d);
    }
    return *slot;
}

struct Pool {
    thread_coop pool;
    std::atomic<bool> running{true};
    explicit Pool(int workers)
    {
        for (int i = 0; i < workers; ++i)
            pool.add_thread([this] {
                while (running.load()) pool.run(20);
            });
    }
    ~Pool()
    {
        running = false;
        pool.join();
    }
};

void Train(benchmark::State& state)
{
    const size_t count = static_cast<size_t>(state.range(0)) * 1000000;
    const Data& data = dataOf(count);
    Pool workers(static_cast<int>(state.range(1)));
    ModelParams p;
    p.kmeans_iter = 0;
    p.max_iter = kIterations;
    p.min_iter = kIterations;
    p.prob_tol = 0.0;
    p.prior_counts = 20.0;
    for (auto _ : state) {
        JavaUtil::Random rng(47382911);
        GaussianMixtureModel model(kComponents, kDims, p, rng);
        model.pool = &workers.pool;
        model.train(data.view);
        benchmark::DoNotOptimize(model.mixtureWeightLog10.data());
    }
    state.counters["data"] = static_cast<double>(count);
    state.counters["iterations"] = kIterations;
}
BENCHMARK(Train)->Args({1, 1})->Args({1, 8})->Args({2, 1})->Args({2, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

// What the machine gives a pool of this size right now: 64 equal tasks of
// pure arithmetic, no memory traffic. On a shared machine the model's
// scaling is read against this one.
void Control(benchmark::State& state)
{
    Pool workers(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<double> out(64 * 8, 0.0); // a cache line per task
        std::vector<std::future<void>> done;
        for (int t = 0; t < 64; ++t)
            done.push_back(workers.pool.async([&out, t] {
                double x = t;
                for (int i = 0; i < 20000000; ++i) x = x * 0.999999 + 1e-9;
                out[static_cast<size_t>(t) * 8] = x;
            }));
        for (auto& f : done) f.wait();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Control)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same training split into its steps: wall seconds of the expectation
// and maximisation passes, and the main thread's CPU seconds in each (the
// serial share: it only waits while the pool works).
double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double wallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void Phases(benchmark::State& state)
{
    const size_t count = static_cast<size_t>(state.range(0)) * 1000000;
    const Data& data = dataOf(count);
    Pool workers(static_cast<int>(state.range(1)));
    ModelParams p;
    p.kmeans_iter = 0;
    p.prior_counts = 20.0;
    double eWall = 0, eMain = 0, eCpu = 0, mWall = 0, mMain = 0, mCpu = 0, fWall = 0;
    auto mainCpu = [] { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); };
    auto allCpu = [] { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); };
    for (auto _ : state) {
        JavaUtil::Random rng(47382911);
        GaussianMixtureModel model(kComponents, kDims, p, rng);
        model.pool = &workers.pool;
        model.initialize(data.view, 0);
        for (int32_t i = 0; i < kIterations; ++i) {
            double w = wallSeconds(), c = mainCpu(), a = allCpu();
            model.expectation(data.view);
            eWall += wallSeconds() - w;
            eMain += mainCpu() - c;
            eCpu += allCpu() - a;
            w = wallSeconds();
            c = mainCpu();
            a = allCpu();
            maximizeComponents(data.view, model.responsibilities, model.gaussians, model.priorMean, model.priorScale,
                               model.pool, p.shrinkage, p.dirichlet, p.prior_counts, p.partsize, false);
            model.updateMixtureWeights();
            mWall += wallSeconds() - w;
            mMain += mainCpu() - c;
            mCpu += allCpu() - a;
        }
        const double w = wallSeconds();
        model.finalMaximization(data.view);
        fWall += wallSeconds() - w;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["e_wall_s"] = eWall / runs;
    state.counters["e_main_cpu_s"] = eMain / runs;
    state.counters["e_cpu_s"] = eCpu / runs;
    state.counters["m_wall_s"] = mWall / runs;
    state.counters["m_main_cpu_s"] = mMain / runs;
    state.counters["m_cpu_s"] = mCpu / runs;
    state.counters["final_wall_s"] = fWall / runs;
}
BENCHMARK(Phases)->Args({1, 1})->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Bytes held per gathered data point of 6 annotations: the record in its
// vector and its values on the heap.
void DatumBytes(benchmark::State& state)
{
    constexpr size_t kCount = 200000;
    for (auto _ : state) {
        const struct mallinfo2 before = mallinfo2();
        std::vector<VariantDatum> data;
        data.reserve(kCount);
        for (size_t i = 0; i < kCount; ++i) {
            VariantDatum d;
            d.values.reserve(kDims);
            for (int32_t k = 0; k < kDims; ++k) d.values.push_back(1.0);
            d.missing.resize(kDims, false);
            data.push_back(std::move(d));
        }
        const struct mallinfo2 after = mallinfo2();
        // Small blocks from the arena, the vector itself from mmap.
        const size_t used = (after.uordblks - before.uordblks) + (after.hblkhd - before.hblkhd);
        state.counters["bytes_per_datum"] = static_cast<double>(used) / kCount;
        state.counters["sizeof_VariantDatum"] = sizeof(VariantDatum);
    }
}
BENCHMARK(DatumBytes)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--dump") == 0) {
        const size_t count = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
        const std::vector<double> m = makeMatrix(count);
        FILE* f = std::fopen(argv[2], "wb");
        if (!f || std::fwrite(m.data(), sizeof(double), m.size(), f) != m.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
