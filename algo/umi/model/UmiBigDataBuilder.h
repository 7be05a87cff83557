#pragma once

// Training of the big-data UMI error models straight from UMI-ordered BAM
// chunks, region by region in parallel: each region's reads are cut into
// UMI families by a collection task, the families become training data,
// and their allele evidence is added into a small pool of allele-count
// tables (one per pool thread, lent to one accumulation at a time). The
// tables are merged at the end and the models trained from the sum. All
// counters are integers, so the result does not depend on the thread count.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/model/UmiBigDataModel.h"
#include "algo/umi/model/UmiTask.h"
#include "base/BlockingQueue.h"
#include "readdata/reads/BamChunkImpl.h"

class ClusterUmiReads;
class thread_coop;

namespace UMI_MODEL {

class LocusDepthCount;

class UMIErrorModelBigDataBuilder {
public:
    // One region: a BAM file in UMI order and its chunk offsets (at least two).
    using Region = ChunkEntry;
    using TableQueue = BlockingQueue<LocusAlleleCount>;
    enum Flags : int32_t { kBase = 1, kIndel = 2 };

    explicit UMIErrorModelBigDataBuilder(const UMIParam& param) : param(param) {}
    virtual ~UMIErrorModelBigDataBuilder() = default;

    // Collects every region and trains the models that flags ask for; an
    // out pointer stays null when its training fails. Counts are kept over
    // the training intervals; depth (over the same intervals) picks the
    // deep sites to classify families at (null: totals only, which train
    // nothing). pool may be null.
    static void build(const UMIParam& param, const ClusterUmiReads* cluster,
                      std::unique_ptr<UMIBaseErrorModelByBigData>& baseOut,
                      std::unique_ptr<UMIIndelErrorModelByBigData>& indelOut, int32_t flags,
                      const std::vector<Region>& regions, const std::vector<TidInterval>& intervals,
                      LocusDepthCount* depth, thread_coop* pool);

    // The first half of build: the merged allele-count table of all regions.
    static std::unique_ptr<LocusAlleleCount> collectTable(const UMIParam& param, const ClusterUmiReads* cluster,
                                                          int32_t flags, const std::vector<Region>& regions,
                                                          const std::vector<TidInterval>& intervals,
                                                          LocusDepthCount* depth, thread_coop* pool);
    // The second half: trains from the merged table.
    static void trainModels(const UMIParam& param, int32_t flags, const LocusAlleleCount& table,
                            std::unique_ptr<UMIBaseErrorModelByBigData>& baseOut,
                            std::unique_ptr<UMIIndelErrorModelByBigData>& indelOut);

    // Collects one region into the tables of queue.
    void collect(const ClusterUmiReads* cluster, int32_t flags, const Region& region, TableQueue* queue,
                 thread_coop* pool, int32_t threads, std::atomic<int64_t>& used, std::atomic<int64_t>& active);

    // The training data of one batch of families (the collection task's
    // work step).
    static void makeData(const UMIParam& param, const ClusterUmiReads* cluster, UmiFamilyList* batch,
                         UmiTrainingData* data, std::atomic<int64_t>& used, std::atomic<int64_t>& active);
    // Adds a batch's data to the tables (the fold step), then frees the
    // data and the batch's reads.
    void accumulate(const UMIBaseErrorModelByBigData* base, const UMIIndelErrorModelByBigData* indel,
                    UmiFamilyList* batch, UmiTrainingData* data, thread_coop* pool);

    // Adds a batch's data to borrowed tables in chunks of about 2000 reads.
    struct BigDataAccumFunc {
        virtual ~BigDataAccumFunc() = default;
        const UMIErrorModel* model = nullptr; // an untrained big-data model used as calculator
        const UmiTrainingData* data = nullptr;
        thread_coop* pool = nullptr;
        TableQueue* queue = nullptr;
        void run(const UmiTrainingData& d);
        virtual void accumOne(int32_t first, int32_t end);
    };

    const UMIParam& param;
    TableQueue* tmpLocusACQueue = nullptr; // set while a region is collected
};

// The task body of one region on the pool.
void collectRegion(const UMIParam& param, const ClusterUmiReads* cluster, int32_t flags,
                   const UMIErrorModelBigDataBuilder::Region& region, UMIErrorModelBigDataBuilder::TableQueue* queue,
                   thread_coop* pool, int32_t threads, std::atomic<int64_t>& used, std::atomic<int64_t>& active);

// umi_read_chunk_size (bytes per work item; default 256 MiB), read once.
int32_t umiReadChunkSize();

} // namespace UMI_MODEL
