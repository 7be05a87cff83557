// Consensus of the UMI families of a simulated BAM (bench/umi_sim.py): the
// read pairs are grouped into families by coordinates and UMI, window by
// window, and each window's families go through the UMI context's consensus
// on worker threads, each with its own engine copy, as duplicate marking
// runs it. Reports on standard output:
//
//   families, consensus records, families per second of the consensus step,
//   consensus and raw base error rates against the reference (the source
//   molecules), the share of consensus bases equal to the source in families
//   of 3 or more pairs, BI/BD and name checks, and a checksum of the records
//   in output order (equal at any thread count).
//
// usage: umi_consensus IN.bam REF.fa [-t THREADS] [--duplex] [--window W]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "algo/dedup/UmiContext.h"
#include "algo/umi/base/umi.h"
#include "algo/umi/group/ClusterUmi.h"
#include "algo/umi/model/UmiModel.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

// The reads are borrowed pointers into the list of owned reads. The records in out are filled by
// the consensus step and freed by the tally loop at the end of run, so nothing may use them after
// that.
struct Window {
    std::vector<Read*> reads;
    ConsensusOutput out;
};

// Folds n bytes into h, xor before multiply, with unsigned wrap-around. The result of one call is
// passed as h to the next, so the final value depends on the order of the calls as well as on the
// bytes.
uint64_t fnv(uint64_t h, const void* p, size_t n)
{
    const auto* c = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ULL;
    return h;
}

int run(const std::string& input, const std::string& refPath, int threads, bool duplex, int64_t width)
{
    std::unique_ptr<BAMHandle> in = openBamHandle(input, nullptr, false);
    if (in->readHeader() != 0) throw RuntimeError(in->errorText());
    std::vector<std::string> names;
    std::vector<uint32_t> lengths;
    if (bam_header_t* h = in->header())
        for (int i = 0; i < h->n_targets; ++i) {
            names.emplace_back(h->target_name[i]);
            lengths.push_back(h->target_len[i]);
        }

    // Owns every read until run returns. Growing the vector moves the smart pointers and not the
    // reads, so the raw pointers kept in waiting, the windows and the families stay valid.
    std::vector<std::unique_ptr<BAMRead>> owned;
    // First read of each name, held until the second one comes. A read still here at the end of
    // the input joins no window, yet it counts in the raw error rate, which is taken over all
    // owned reads.
    std::unordered_map<std::string, Read*> waiting;
    std::map<std::pair<int32_t, int64_t>, Window> windows;
    bam1_t* b = nullptr;
    int rc;
    while ((rc = in->read(&b)) > 0) {
        owned.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
        Read* r = owned.back().get();
        auto it = waiting.find(r->qname);
        if (it == waiting.end()) {
            waiting.emplace(r->qname, r);
            continue;
        }
        Read* mate = it->second;
        waiting.erase(it);
        // Both mates are filed under the lower of their two positions, so pairs that share it meet
        // in one window at any width. With positions 3990 and 4210 and width 2000, the pair goes
        // to index 3990 / 2000 = 1, although the second mate alone would give 2.
        const int64_t five = std::min(fivePrimePos(r, true), fivePrimePos(mate, true));
        Window& w = windows[{r->tid, five / width}];
        w.reads.push_back(mate);
        w.reads.push_back(r);
    }
    bam_destroy(b);
    if (rc < 0) throw RuntimeError(in->errorText());

    UmiContext owner(nullptr);
    owner.name = "umi_consensus";
    owner.polishMode = 0;
    owner.rmdup = 1;
    owner.eccDist = 1;
    owner.param.umi_tag = "XR";
    // A base model as training or a model file leaves it: one pooled
    // component with the pair table, which overlapping mates are weighed
    // with. (One installed from explicit parameters has no pair table.)
    auto base = std::make_shared<UMI_MODEL::UMIBaseErrorModel>(owner.param, "UMIBaseErrorModel");
    {
        auto component = std::make_unique<UMI_MODEL::SimpleBaseErrorModelWithLookupTable>();
        component->init(0, true, 1e-3);
        UMI_MODEL::ModelSet& set = base->mutableMainSet();
        set.clear();
        // The table takes the raw pointer first, because component is null once the next line has
        // moved it. The move leaves the object where it is, so the table entry stays good for as
        // long as the set owns the model.
        set.modelTable.assign(1, std::vector<UMI_MODEL::ErrorModel*>{component.get()});
        set.models.push_back(std::move(component));
    }
    auto indel = std::make_shared<UMI_MODEL::UMIIndelErrorModel>(owner.param, "UMIIndelErrorModel");
    const double indelRates[4] = {1e-4, 0.25, 1e-4, 0.25};
    indel->setModelParams(indelRates, 4);
    owner.baseModel = base;
    owner.indelModel = indel;
    if (duplex) {
        // The duplex models are the same shared objects as the plain ones, not second copies.
        owner.duplexBaseModel = base;
        owner.duplexIndelModel = indel;
    }
    owner.init();

    // Pointers to the map's values in key order, contig then window index. They hold because the
    // map is not changed from here on, and this order also fixes the order in which records enter
    // the checksum.
    std::vector<Window*> order;
    for (auto& [key, w] : windows) order.push_back(&w);
    ClusterUmiReadsByCoord grouping(&owner.param);
    // Runs parallel to order: families[i] belongs to order[i]. Grouping is done here on one
    // thread, before the clock starts, so the times cover the consensus step alone. The
    // single-read clusters are dropped.
    std::vector<std::vector<PairedReadCluster>> families(order.size());
    int64_t familyCount = 0, pairCount = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        std::vector<SingleReadCluster> singles;
        grouping.cluster(order[i]->reads, families[i], singles);
        familyCount += int64_t(families[i].size());
        for (const auto& f : families[i]) pairCount += int64_t(f.reads.size());
    }

    std::vector<std::unique_ptr<UmiContext>> engines;
    for (int t = 0; t < threads; ++t) engines.push_back(owner.copyForEngine());
    // Hands each window index to exactly one worker, so families[i] and the window's output need
    // no lock. With 3 windows and 2 threads, the values 0, 1 and 2 are work, and 3 and 4 end the
    // two loops.
    std::atomic<size_t> next{0};
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    auto work = [&](int t) {
        std::set<Read*> readSet;
        for (size_t i; (i = next.fetch_add(1)) < order.size();) {
            std::vector<SingleReadCluster> singles;
            engines[size_t(t)]->consensusClusters(families[i], singles, 0, INT64_MAX, INT64_MAX, readSet,
                                                  order[i]->out, nullptr);
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is worker 0; with one thread no other is started.
    for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& t : pool) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Processor time of all threads: on a shared machine it tracks the work
    // done better than the wall clock.
    const double cpuSeconds = double(std::clock() - c0) / CLOCKS_PER_SEC;
    // Must follow the joins, since until then the workers may still be using their engines.
    for (auto& e : engines) owner.stats.merge(e->stats);

    FAHandle ref(refPath.c_str());
    std::string contig;
    std::vector<char> seq;
    // Keeps one contig in memory and reloads it when the name changes, so calls are cheap while
    // they stay on one contig. The tid must be a valid index into names. A position outside the
    // loaded sequence gives N, and so does every position when the read returns nothing.
    auto refBase = [&](int32_t tid, int64_t pos) -> char {
        if (names[size_t(tid)] != contig) {
            contig = names[size_t(tid)];
            seq.assign(size_t(lengths[size_t(tid)]) + 1, 0);
            const int n = ref.read(contig.c_str(), 0, uint32_t(seq.size()), seq.data());
            seq.resize(size_t(std::max(n, 0)));
        }
        return pos >= 0 && size_t(pos) < seq.size() ? seq[size_t(pos)] : 'N';
    };
    struct Tally {
        int64_t bases = 0, wrong = 0;
    };
    // Walks the CIGAR with rp on the reference and qp on the read. Inserted bases count in both
    // totals, deleted ones only in wrong: 50M1D50M with no mismatch gives 1 wrong in 100 bases, a
    // rate of 0.01. Clipped bases move qp but are not counted.
    auto compare = [&](const bam1_t* r, Tally& t) {
        if (r->flag & BAM_FUNMAP) return;
        const uint32_t* cig = bam_cigar(r);
        int64_t rp = r->pos, qp = 0;
        for (int k = 0; k < r->n_cigar; ++k) {
            const uint32_t w = bam_cigar_word(cig, size_t(k));
            const uint32_t op = bam_cigar_op(w), len = bam_cigar_oplen(w);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF)
                for (uint32_t j = 0; j < len; ++j) {
                    const char c = bam_base_letters[bam_base(bam_seq(r), int(qp + j))];
                    t.bases += 1;
                    t.wrong += c != refBase(r->tid, rp + j);
                }
            // The source molecules have no indels: every called indel base is wrong.
            if (op == BAM_CINS) {
                t.bases += len;
                t.wrong += len;
            } else if (op == BAM_CDEL) {
                t.wrong += len;
            }
            if (bam_op_consumes_query(op)) qp += len;
            if (bam_op_consumes_ref(op)) rp += len;
        }
    };
    Tally raw, cons, big;
    // One record reused for all reads. It lives on the stack, so only its data buffer is freed
    // after the loop.
    bam1_t scratch{};
    for (auto& r : owned) {
        r->toBam(&scratch);
        compare(&scratch, raw);
    }
    std::free(scratch.data);
    int64_t records = 0, badTags = 0, badNames = 0, strandNamed = 0;
    uint64_t checksum = 1469598103934665603ULL;
    for (Window* w : order)
        for (const auto& [rec, rg] : w->out) {
            ++records;
            compare(rec, cons);
            const uint8_t* xz = bam_find_tag(rec, "XZ");
            const char* size = xz ? bam_tag_string(xz) : "0";
            // A size without a comma is one count, and one with a comma is two counts that are
            // added. The tests exclude each other, so a record is tallied once at most: "4" passes
            // here, while "2,1" is left to the next test, where 2 + 1 = 3 passes.
            if (std::atoi(size) >= 3 && !std::strchr(size, ',')) compare(rec, big);
            if (std::strchr(size, ',')) {
                const int a = std::atoi(size), c = std::atoi(std::strchr(size, ',') + 1);
                if (a + c >= 3) compare(rec, big);
            }
            for (const char* t : {"BI", "BD"}) {
                const uint8_t* p = bam_find_tag(rec, t);
                const char* s = p ? bam_tag_string(p) : nullptr;
                // The tag must be present, as long as the read, and made of characters from 33 to
                // 126. A missing tag makes ok false, which also keeps the loop below from reading
                // a null pointer. One record can add 2 to badTags.
                bool ok = s && int(std::strlen(s)) == rec->l_qseq;
                for (const char* c = s; ok && *c; ++c) ok = *c >= 33 && *c <= 126;
                badTags += !ok;
            }
            const std::string name = bam_qname(rec);
            const uint8_t* mi = bam_find_tag(rec, "MI");
            const std::string barcode = mi ? bam_tag_string(mi) : "";
            // A search from the right limited to position 0 matches only at the start of the name,
            // so this is a prefix test.
            badNames += name.rfind("UMI-" + barcode + "-", 0) != 0;
            strandNamed += name.find("-D0") != std::string::npos || name.find("-D1") != std::string::npos;
            checksum = fnv(checksum, rec->data, size_t(rec->data_len));
            // Stops before l_aux, so that field and those after it do not affect the checksum.
            // Both calls must come before the record is freed.
            checksum = fnv(checksum, rec, offsetof(bam1_t, l_aux));
            bam_destroy(rec);
        }
    std::printf("families\t%lld\npairs\t%lld\nrecords\t%lld\nthreads\t%d\nconsensus_seconds\t%.4f\n"
                "consensus_cpu_seconds\t%.4f\nfamilies_per_second\t%.0f\n",
                (long long)familyCount, (long long)pairCount, (long long)records, threads, seconds, cpuSeconds,
                double(familyCount) / seconds);
    // The floor of 1 on the divisors avoids a division by zero: with no bases tallied, the error
    // rates print as 0 and the match share as 1. That share is one minus the rate for larger
    // families, so indels lower it too.
    std::printf("raw_error_rate\t%.3g\nconsensus_error_rate\t%.3g\nconsensus_error_rate_3plus\t%.3g\n"
                "source_match_3plus\t%.6f\n",
                double(raw.wrong) / double(std::max<int64_t>(raw.bases, 1)),
                double(cons.wrong) / double(std::max<int64_t>(cons.bases, 1)),
                double(big.wrong) / double(std::max<int64_t>(big.bases, 1)),
                1.0 - double(big.wrong) / double(std::max<int64_t>(big.bases, 1)));
    std::printf("bad_bi_bd\t%lld\nbad_names\t%lld\nstrand_named\t%lld\nchecksum\t%016llx\n", (long long)badTags,
                (long long)badNames, (long long)strandNamed, (unsigned long long)checksum);
    owner.stats.print(stdout, stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string input, ref;
    int threads = 1;
    bool duplex = false;
    int64_t width = 2000;
    // The first two plain arguments are the BAM and the reference. A third clears input and ends
    // the loop, which leads to the usage message below.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-t" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--duplex")
            duplex = true;
        else if (a == "--window" && i + 1 < argc)
            width = std::max(1000, std::atoi(argv[++i]));
        else if (input.empty())
            input = a;
        else if (ref.empty())
            ref = a;
        else
            input.clear(), i = argc;
    }
    if (input.empty() || ref.empty()) {
        std::fprintf(stderr, "usage: umi_consensus IN.bam REF.fa [-t THREADS] [--duplex] [--window W]\n");
        return 2;
    }
    try {
        return run(input, ref, threads, duplex, width);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
}
