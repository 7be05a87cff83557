/*
 * Builds the feature thread graph of one region, prunes it and handles its replacement and its
 * debug dumps. initFtGraph makes the vertices from the features and turns neighbouring features of
 * a read into edge weight. indexFeatures separately records where each feature occurs in the
 * reads, for counting the reads that run through a crossing. Pruning fills a second graph from the
 * current one and swaps it in through setGraph, which also drops the memo tied to the old graph.
 */
#include "algo/phaser/graph/FeatureThreadSolver.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/FatalCheck.h"
#include "base/Logger.h"

namespace {
Logger logger("FeatureThread");
}

FeatureThreadSolver::FeatureThreadSolver(const std::vector<PhaseFeature>& features,
                                         const std::vector<FeatureThread>& threads, int pruneFactor,
                                         double pruneRatio, bool debug, std::string name)
    : features_(features), threads_(threads), pruneFactor_(pruneFactor), pruneRatio_(pruneRatio), debug_(debug),
      name_(std::move(name))
{
}

FeatureThreadSolver::~FeatureThreadSolver() = default;

void FeatureThreadSolver::debugLine(const char* fmt, ...) const
{
    if (!debug_) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void FeatureThreadSolver::initFtGraph()
{
    PEL_CHECK(graph_ == nullptr, "graph == NULL");
    graph_ = std::make_unique<FeatureThreadGraph>();
    fullMatchMemo_.clear();
    std::map<PhaseFeature, int32_t> vertexOf;
    for (const PhaseFeature& f : features_) {
        if (f.allele < 0) continue;
        vertexOf[f] = graph_->addNode(f);
    }
    for (const FeatureThread& t : threads_) {
        const auto& fs = t.features;
        for (size_t i = 0; i + 1 < fs.size(); ++i) {
            // A read with features 5/0, 6/-1, 7/1 adds no edge: both pairs touch the -1, and 5/0
            // is not joined to 7/1 across the gap.
            if (fs[i].allele < 0 || fs[i + 1].allele < 0) continue;
            const auto a = vertexOf.find(fs[i]);
            const auto b = vertexOf.find(fs[i + 1]);
            if (a == vertexOf.end() || b == vertexOf.end()) continue;
            graph_->addEdge(a->second, b->second, 1);
        }
    }
}

void FeatureThreadSolver::indexFeatures()
{
    featureIndex_.clear();
    for (size_t i = 0; i < features_.size(); ++i) featureIndex_[features_[i]] = int(i);
    occurrences_.assign(features_.size(), {});
    for (size_t t = 0; t < threads_.size(); ++t) {
        const auto& fs = threads_[t].features;
        for (size_t p = 0; p < fs.size(); ++p) {
            const auto it = featureIndex_.find(fs[p]);
            if (it != featureIndex_.end()) occurrences_[size_t(it->second)].emplace_back(int(t), int(p));
        }
    }
}

void FeatureThreadSolver::pruneGraph(const FeatureThreadGraph& old, int factor, FeatureThreadGraph& out, double ratio)
{
    // Copying every vertex in order gives each the id it has in old, which the edges below rely
    // on. Edge ids are renumbered, and the weight sums of out count just the kept edges.
    for (const PhaseFeature& f : old.v2features) out.addNode(f);
    for (int32_t id : old.edgeIds()) {
        const FeatureThreadGraph::Edge& e = old.edge(id);
        // With factor 10 and ratio 0.2, an edge of weight 3 whose source has out-weight 12 stays,
        // as 3 >= 2.4, though it misses the factor.
        const int32_t c = e.weight;
        // Both ratios weigh the edge against its source: the reads leaving it
        // and the reads entering it.
        if (c >= factor || double(c) >= ratio * double(old.outWeight(e.source)) ||
            double(c) >= ratio * double(old.inWeight(e.source)))
            out.addEdge(e.source, e.target, c);
    }
}

void FeatureThreadSolver::prune()
{
    auto pruned = std::make_unique<FeatureThreadGraph>();
    pruneGraph(*graph_, pruneFactor_, *pruned, pruneRatio_);
    setGraph(std::move(pruned));
}

void FeatureThreadSolver::setGraph(std::unique_ptr<FeatureThreadGraph> g)
{
    graph_ = std::move(g);
    // The memo is keyed by vertex id, and the same id may have other edges in the new graph.
    fullMatchMemo_.clear();
}

void FeatureThreadSolver::dumpGraph(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    bool ok = f != nullptr;
    const int openErr = errno;
    if (ok) {
        ok = graph_->writeDot(f);
        // fclose stands first so that the file is closed even after a failed write; it also
        // reports buffered data that could not be flushed.
        ok = std::fclose(f) == 0 && ok;
    }
    if (!ok && !dumpWarned_) {
        // Debug dumps are a side channel: a full disk or a read-only folder
        // must not stop the phasing.
        logger.warn("Cannot write the graph dump %s (%s); further dumps of region %s may be missing too",
                     path.c_str(), std::strerror(f ? errno : openErr), name_.c_str());
        dumpWarned_ = true;
    }
}
