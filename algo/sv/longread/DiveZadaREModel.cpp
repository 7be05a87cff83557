// The model stages of DiveZadaRE, run in finish: applying the candidate
// model in the call stage, the training tables (stage 99) and training
// (stage 98).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/sv/longread/DiveZadaRE.h"
#include "algo/sv/longread/SideOutput.h"
#include "algo/sv/longread/SvModel.h"
#include "algo/sv/longread/SvTrainer.h"
#include "algo/sv/longread/SvTruth.h"
#include "base/coop/thread_coop.h"

namespace {

// The training tables leave out the contigs the call stage leaves out.
constexpr size_t kMaxTableContigName = 5;

// The comparison is on the whole name, so "21" counts as a test contig while "chr21" and "2" do
// not.
bool isTestContig(const char* name)
{
    return !std::strcmp(name, "20") || !std::strcmp(name, "21") || !std::strcmp(name, "22");
}

} // namespace

// Keeps the candidates that the model predicts as 1, in their queue order, and lists them in the
// ".apply" file. That file is written and closed here but committed by callAndReport, after the
// calls are published, so a run that stops in between does not leave a new one behind.
void DiveZadaRE::applyModel()
{
    std::fputs("Apply model ... \n", stderr);
    SvFeatureTable rows;
    // Row i must describe candidate i: the selection below pairs rows and candidates by index
    // alone.
    for (const SVCandidate& c : candidateQueue) {
        rows.emplace_back();
        makeFeatureRow(contigs, param.max_sv_size, c, rows.back());
    }
    predict(candidateModel, rows, false);
    // Candidates are moved out of the old queue, which then holds moved-from entries until it is
    // replaced as a whole.
    std::deque<SVCandidate> kept;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].predict == 1) kept.push_back(std::move(candidateQueue[i]));
    candidateQueue = std::move(kept);
    std::fprintf(stderr, " %d candidates\n", int(candidateQueue.size()));
    // Without a candidate name there is no ".apply" file: a bare ".apply" in
    // the working folder would replace whatever file has that name.
    if (candidate.empty()) return;
    applyOut_ = std::make_unique<SideOutput>();
    applyOut_->open(candidate + ".apply", name + ": Failed to create file " + candidate + ".apply", false);
    for (const SVCandidate& c : candidateQueue) {
        printCandidate(c, applyOut_->stream(), contigs);
        std::fputc('\n', applyOut_->stream());
    }
    applyOut_->close(name);
}

// Labels the candidates of a file against the truth set and writes them as feature tables: one
// with every row, and one each for training, validation and test.
void DiveZadaRE::writeTrainingData()
{
    SvTruth truth;
    loadTruth(contigs, contigByName, param.debug, truth_bed, truth_vcf, truth);
    std::vector<int32_t> lens, distances;
    for (const auto& list : truth.svs)
        for (size_t i = 0; i < list.size(); ++i) {
            lens.push_back(list[i].svlen);
            // The gap runs from the end of the previous SV on the same contig, so a contig's first
            // SV adds none. Overlapping neighbours give a negative gap: an end of 500 followed by
            // a start of 450 gives -50.
            if (i > 0) distances.push_back(int32_t(list[i].start - list[i - 1].end));
        }
    std::sort(lens.begin(), lens.end());
    std::sort(distances.begin(), distances.end());
    std::fprintf(stderr, "sv_lens %d : ", int(lens.size()));
    printPercentiles(lens);
    std::fprintf(stderr, "sv_distances %d : ", int(distances.size()));
    printPercentiles(distances);

    std::fputs("Loading candidate ...\n", stderr);
    loadCandidates(name, candidate, contigByName, candidateQueue);
    std::fputs("Filtering candidates ...\n", stderr);
    std::vector<std::vector<LabelledCandidate>> lists(contigs.size());
    for (const SVCandidate& c : candidateQueue) {
        int32_t net = 0;
        // shapeOf fills net, which the size test on the next line reads, so the two tests cannot
        // change places.
        if (c.filter != 0 || shapeOf(c, param.max_sv_size, &net) == SvShape::Other) continue;
        if (net < param.min_sv_size || std::strlen(contigs[size_t(c.contig0)].name) > kMaxTableContigName) continue;
        lists[size_t(c.contig0)].push_back({c, 0});
    }
    if (param.debug > 0) {
        size_t total = 0;
        std::fputs("After filtering, inCandidates numbers:\n", stderr);
        for (const auto& l : lists) {
            std::fprintf(stderr, "%d\t", int(l.size()));
            total += l.size();
        }
        std::fprintf(stderr, "\nTotal %d\n", int(total));
    }
    // The flags left in lists here become the flag column of the rows below.
    const LabelCounts n = labelCandidates(lists, truth, param.truth_window, param.max_sv_size, contigs);
    std::fprintf(stderr, "Tot_range %d tot_nearby %d tot_match %d\n", int(n.range), int(n.nearby), int(n.match));

    // The four tables appear together when all are written, or none does.
    SideOutput tables[4];
    const char* const suffixes[4] = {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"};
    for (int t = 0; t < 4; ++t) {
        const std::string path = candidate + suffixes[t];
        tables[t].open(path, name + ": Failed to create training table " + path, false);
        std::fprintf(tables[t].stream(), "%s\n", kFeatureTableHeader);
    }
    CRand rand;
    for (size_t c = 0; c < lists.size(); ++c) {
        for (const LabelledCandidate& l : lists[c]) {
            // The number is drawn before the contig is looked at, so a candidate on a test contig
            // uses one up too. Drawing only for the others would change how the rest are split.
            const int32_t r = rand.next();
            SvFeatureRow row;
            makeFeatureRow(contigs, param.max_sv_size, l.c, row);
            row.flag = l.flags;
            row.predict = 0;
            const std::string line = featureRowLine(row);
            // Test contigs go to table 3 whatever was drawn. Otherwise remainders 0 to 80 go to
            // training (table 1) and 81 to 99 to validation (table 2): a draw of 1280 leaves 80
            // and trains, 1281 leaves 81 and validates.
            const int part = isTestContig(contigs[c].name) ? 3 : r % 100 < 81 ? 1 : 2;
            for (int t : {0, part}) std::fwrite(line.data(), 1, line.size(), tables[t].stream());
        }
    }
    // Two loops, not one: committing a table right after its own close would put it in place
    // before the later ones are known to have closed well.
    for (SideOutput& t : tables) t.close(name);
    for (SideOutput& t : tables) t.commit();
}

void DiveZadaRE::runTrain()
{
    // Without a pool, or with one that reports no threads, training still gets a count of 1.
    const int32_t threads = context.pool ? int32_t(std::max<size_t>(context.pool->num_threads(), 1)) : 1;
    SvModelTrainer trainer(threads);
    trainer.verbose = param.debug > 0;
    SvCandidateModel trained;
    trainer.train(train_param, trained, output);
}
