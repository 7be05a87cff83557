/*
 * Writes a shard's area rows and opens and closes its debug BAM. The calls run in the order begin,
 * regionCalled for the regions, done; the open file and the last span are kept between them, and
 * begin resets the span for a new shard. Failures on the area file are thrown as RuntimeError with
 * the path and the system's message.
 */
#include "algo/onco/ostrel/RegionOutputs.h"

#include <cerrno>
#include <cstring>

#include "algo/onco/region/AreaInfo.h"
#include "algo/vcall/base/HapBamWriter.h"
#include "base/Error.h"

namespace ostrel {

RegionOutputs::RegionOutputs(std::string algoName, bool area, const HapBamWriter* algoWriter)
    : name_(std::move(algoName)), area_(area)
{
    if (algoWriter) hapBam_ = std::make_unique<HapBamWriter>(algoWriter);
}

RegionOutputs::~RegionOutputs()
{
    // Only a failed run gets here with the part open; the part goes with it.
    if (areaFile_) std::fclose(areaFile_);
}

void RegionOutputs::begin(const std::string& areaPart, const std::string& hapBamPart)
{
    areaPath_ = areaPart;
    hapBamPath_ = hapBamPart;
    lastArea_ = Locus{};
    if (!areaPath_.empty()) {
        areaFile_ = std::fopen(areaPath_.c_str(), "w");
        if (!areaFile_)
            throw RuntimeError(format_message("%s: Failed to open file %s: %s\n", name_.c_str(), areaPath_.c_str(),
                                              std::strerror(errno)));
    }
    if (hapBam_ && !hapBamPath_.empty()) hapBam_->open(hapBamPath_);
}

void RegionOutputs::regionCalled(const char* contig, const onco::RegionCall& call, int32_t tumorSample,
                                 uint32_t shardStart, uint32_t shardEnd)
{
    const Locus& span = call.trimmed;
    if (!areaFile_ || !call.haplotypes || span.start < shardStart || span.start >= shardEnd) return;
    // A region with the same span as the one before gives no second row. lastArea_ is set before
    // calcAreaInfo, so a span that yielded no row counts too.
    if (lastArea_.start == span.start && lastArea_.end == span.end) return;
    lastArea_ = span;
    onco::AreaInfo info;
    if (!onco::calcAreaInfo(*call.clips, *call.matrix, call.alleles->size(), onco::haplotypeOrder(*call.haplotypes),
                            *call.status, tumorSample, true, true, info))
        return;
    info.phaseSpan = call.phaseSets ? *call.phaseSets : 0;
    const std::string line = onco::areaLine(contig, span.start, span.end, info);
    // When a write fails with errno at 0, the message falls back to the no-space error.
    if (std::fwrite(line.data(), 1, line.size(), areaFile_) != line.size() || std::ferror(areaFile_))
        throw RuntimeError(format_message("%s: Failed to write to file %s: %s\n", name_.c_str(), areaPath_.c_str(),
                                          std::strerror(errno ? errno : ENOSPC)));
}

void RegionOutputs::done(std::string& areaPart, std::string& hapBamPart)
{
    if (areaFile_) {
        FILE* f = areaFile_;
        // Cleared before the throw below, or the destructor would close the same FILE a second
        // time.
        areaFile_ = nullptr;
        const bool failed = std::ferror(f) != 0;
        const int err = errno;
        // Buffered rows may reach the file only in fclose, so its result is checked as well. It
        // may also change errno, hence the copy in err.
        if (std::fclose(f) != 0 || failed)
            throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", name_.c_str(), areaPath_.c_str(),
                                              std::strerror(failed ? err : errno)));
    }
    if (hapBam_ && hapBam_->isOpen()) hapBam_->close();
    areaPart = areaPath_;
    hapBamPart = hapBamPath_;
}

} // namespace ostrel
