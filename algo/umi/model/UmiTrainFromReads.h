#pragma once

// Training of the UMI error models straight from UMI-ordered reads:
// consecutive reads with one UMI value form a group, the clusterer splits
// each group into families, and the families feed the models until each
// has seen its training data size; then the models are trained.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/umi/base/UMIParam.h"
#include "algo/umi/group/ClusterUmi.h"
#include "algo/umi/model/UmiModel.h"

class BAMRead;
class BAMHandle;
struct bam1_t;
struct bam_header_t;
class thread_coop;

namespace UMI_MODEL {

// Records one at a time, in UMI order; stop() ends the stream early.
class UmiReadSource {
public:
    virtual ~UmiReadSource() = default;
    // The next record, or null at the end.
    virtual std::unique_ptr<BAMRead> next() = 0;
    virtual void stop() {}
};

// A BAM or CRAM file read from its start. Throws RuntimeError when it
// cannot be opened or its header read.
class UmiFileSource : public UmiReadSource {
public:
    explicit UmiFileSource(const std::string& path);
    ~UmiFileSource() override;
    std::unique_ptr<BAMRead> next() override;
    void stop() override { stopped_ = true; }
    // The next record without a copy: valid until the next call; null at
    // the end.
    const bam1_t* nextRecord();
    // The file's header; owned by the source.
    const bam_header_t* header() const;

private:
    std::unique_ptr<BAMHandle> in_;
    std::string path_;
    bam1_t* record_ = nullptr; // reused by every read; each BAMRead copies it
    bool stopped_ = false;
};

using UmiGroup = std::vector<std::unique_ptr<BAMRead>>;

// Reads the sources in order and hands every run of consecutive records
// with one value of the UMI tag to onGroup, which may take the reads; when
// it returns false the source is stopped and no further source is read.
void readUmiGroups(const UMIParam& param, const std::vector<UmiReadSource*>& sources,
                   const std::function<bool(UmiGroup&)>& onGroup);

// Splits a UMI group into families as training sees them: the first reads
// and the second reads of a paired family are two lists, a single family is
// one. In duplex mode a group of strand digit 2 gives nothing.
void forEachTrainingList(const UMIParam& param, const ClusterUmiReads& clusterer, UmiGroup& group,
                         const std::function<void(const std::vector<Read*>&)>& onList);

struct UmiTrainingCounts {
    int64_t used = 0;   // reads of every added group
    int64_t active = 0; // reads kept as training data
};

// mode bit 0: a base model, bit 1: an indel model, each created (and then
// trained) only when its slot is empty. Sources are read in order until
// every created model has its training data.
UmiTrainingCounts trainFromReadStreams(const UMIParam& param, ClusterUmiReads& clusterer,
                                       std::unique_ptr<UMIErrorModel>& baseModel,
                                       std::unique_ptr<UMIErrorModel>& indelModel, int32_t mode,
                                       const std::vector<UmiReadSource*>& sources, thread_coop* pool);

} // namespace UMI_MODEL
