/*
 * Trains UMI error models directly from reads that arrive in UMI order. Records pass from a source
 * into runs with one UMI value, each run is clustered into families, and the families' read lists
 * are offered to the models created for this call. One shared read count decides when a model has
 * enough data; once no model needs more, reading ends early and the models are fitted. Reads that
 * a datum points at move out of their group into the trainer, which must outlive the fitting.
 */
#include "algo/umi/model/UmiTrainFromReads.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "algo/umi/base/umi.h"
#include "algo/umi/model/UmiTraining.h"
#include "base/Error.h"
#include "readdata/bam/BamAux.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/bamimpl.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

UmiFileSource::UmiFileSource(const std::string& path) : in_(openBamHandle(path, nullptr, false)), path_(path)
{
    // The reads come in UMI order, not by coordinate.
    if (auto* bam = dynamic_cast<BAMImpl*>(in_.get())) bam->setCheckOrder(false);
    if (in_->readHeader() != 0) throw RuntimeError(format_message("Failed to load file %s\n", path.c_str()));
}

UmiFileSource::~UmiFileSource()
{
    if (record_) bam_destroy(record_);
}

const bam1_t* UmiFileSource::nextRecord()
{
    if (stopped_) return nullptr;
    const int rc = in_->read(&record_);
    // A negative code is an error and zero the end of the file; without this test a failed read
    // would pass for a normal end.
    if (rc < 0) throw RuntimeError(format_message("Failed to load file %s\n", path_.c_str()));
    return rc > 0 ? record_ : nullptr;
}

std::unique_ptr<BAMRead> UmiFileSource::next()
{
    const bam1_t* b = nextRecord();
    return b ? std::make_unique<BAMRead>(b, nullptr, 0) : nullptr;
}

const bam_header_t* UmiFileSource::header() const { return in_->header(); }

namespace {

// The UMI value of a record; empty when it has none.
std::string umiOf(const BAMRead* r, const char tag[2])
{
    const uint8_t* t = bam_find_tag(&r->bam, tag);
    if (!t || (*t != 'Z' && *t != 'H')) return {};
    const char* v = reinterpret_cast<const char*>(t + 1);
    // The tag pointer stands on the type byte, so the text starts one byte later. The scan is
    // capped at the end of the record's data in case the terminator is missing.
    return std::string(v, strnlen(v, size_t(r->bam.data + r->bam.data_len - (t + 1))));
}

struct Trainer {
    const UMIParam& param;
    ClusterUmiReads& clusterer;
    UMIErrorModel* base = nullptr;  // created here, or null
    UMIErrorModel* indel = nullptr;
    UmiTrainingCounts counts;
    std::vector<std::unique_ptr<BAMRead>> kept;

    // A model that was not created counts as full, so it does not hold up the stop. Both models
    // share one read count but have their own limits.
    bool baseFull() const { return !base || uint64_t(counts.used) >= param.err_model_train_data_size; }
    bool indelFull() const { return !indel || uint64_t(counts.used) >= param.indel_err_model_train_data_size; }
    bool full() const { return baseFull() && indelFull(); }

    void offer(const std::vector<Read*>& list, std::vector<std::unique_ptr<BAMRead>>& owned)
    {
        // Counted before the fullness tests, so the list that reaches a limit is not added: with a
        // limit of 100 and 98 reads used, a list of 3 makes 101 and is left out.
        counts.used += int64_t(list.size());
        if (list.size() < 2 || (list[0]->flag & 0x4)) return;
        bool keep = false;
        if (base && !baseFull()) keep |= base->addData(list);
        if (indel && !indelFull()) keep |= indel->addData(list);
        // False from both models means that no datum points at these reads, so they can go with
        // their group.
        if (!keep) return;
        counts.active += int64_t(list.size());
        // Moving a read out leaves a null slot in the group, which matches no later read, while
        // the raw pointers in the datums stay valid.
        for (Read* r : list)
            for (auto& o : owned)
                if (o.get() == r) kept.push_back(std::move(o));
    }

    void addUmiGroup(UmiGroup& group)
    {
        forEachTrainingList(param, clusterer, group, [&](const std::vector<Read*>& list) { offer(list, group); });
    }
};

} // namespace

void readUmiGroups(const UMIParam& param, const std::vector<UmiReadSource*>& sources,
                   const std::function<bool(UmiGroup&)>& onGroup)
{
    const char tag[2] = {param.umi_tag[0], param.umi_tag[1]};
    for (UmiReadSource* source : sources) {
        // Group and value start afresh for each source, so a UMI run does not continue from one
        // source into the next.
        UmiGroup group;
        std::string umi;
        while (auto r = source->next()) {
            std::string value = umiOf(r.get(), tag);
            // The read that shows the change belongs to the next run, so the finished group goes
            // out before it is stored. Reads without a UMI compare as empty text and form runs
            // too.
            if (!group.empty() && value != umi) {
                const bool more = onGroup(group);
                group.clear();
                if (!more) {
                    source->stop();
                    return;
                }
            }
            umi = std::move(value);
            group.push_back(std::move(r));
        }
        if (!group.empty() && !onGroup(group)) return;
    }
}

void forEachTrainingList(const UMIParam& param, const ClusterUmiReads& clusterer, UmiGroup& group,
                         const std::function<void(const std::vector<Read*>&)>& onList)
{
    if (group.empty()) return;
    const char tag[2] = {param.umi_tag[0], param.umi_tag[1]};
    if (param.duplex > 0 && bam_get_tag_digit(group[0].get(), tag) == 2) return;
    std::vector<Read*> reads;
    reads.reserve(group.size());
    for (auto& r : group) reads.push_back(r.get());
    std::vector<PairedReadCluster> paired;
    std::vector<SingleReadCluster> single;
    clusterer.cluster(std::span<Read*>(reads), paired, single);
    std::vector<Read*> firsts, seconds;
    for (const auto& f : paired) {
        // Both lists are reused for the next family, so onList must copy what it keeps. Either may
        // be empty, and a pair may lack one mate.
        firsts.clear();
        seconds.clear();
        for (const auto& [a, b] : f.reads)
            for (Read* r : {a, b})
                if (r) ((r->flag & 0x80) ? seconds : firsts).push_back(r);
        onList(firsts);
        onList(seconds);
    }
    for (const auto& f : single) onList(f.reads);
}

UmiTrainingCounts trainFromReadStreams(const UMIParam& param, ClusterUmiReads& clusterer,
                                       std::unique_ptr<UMIErrorModel>& baseModel,
                                       std::unique_ptr<UMIErrorModel>& indelModel, int32_t mode,
                                       const std::vector<UmiReadSource*>& sources, thread_coop* pool)
{
    Trainer t{param, clusterer, nullptr, nullptr, {}, {}};
    // An occupied slot is left alone and its model gets no new data. With mode 3 and a base model
    // already present, just the indel model is created and trained.
    if ((mode & 1) && !baseModel) {
        baseModel = std::make_unique<UMIBaseErrorModel>(param, "UMIBaseErrorModel");
        t.base = baseModel.get();
    }
    if ((mode & 2) && !indelModel) {
        indelModel = std::make_unique<UMIIndelErrorModel>(param, "UMIIndelErrorModel");
        t.indel = indelModel.get();
    }
    if (!t.full())
        readUmiGroups(param, sources, [&t](UmiGroup& group) {
            t.addUmiGroup(group);
            return !t.full();
        });
    std::fprintf(stderr, "Training used %ld reads, active %ld reads\n", long(t.counts.used), long(t.counts.active));
    if (t.base) t.base->trainRepeatModels(pool);
    if (t.indel) t.indel->trainRepeatModels(pool);
    // The families' reads go with this call: drop the datums that point at them.
    if (t.base) t.base->clearTrainingData();
    if (t.indel) t.indel->clearTrainingData();
    return t.counts;
}

} // namespace UMI_MODEL
