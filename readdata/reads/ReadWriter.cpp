#include "readdata/bam/ReadWriter.h"

#include <cstdlib>
#include <strings.h>

#include "readdata/bam/BamWriter.h"
#include "readdata/bam/ParallelBamWriter.h"
#include "readdata/cram/CramWriter.h"

ReadWriter::ReadWriter(std::string p, const Options& opts) : path(std::move(p)), options(opts)
{
    auto it = options.find("bam_compression");
    if (it != options.end()) level = std::atoi(it->second.c_str());
}

void ReadWriter::open(const char*, bam_header_t*, int, int mi) { makeIndex = mi; }

std::unique_ptr<ReadWriter> newReadWriter(const std::string& path, FAHandle* reference,
                                          const ReadWriter::Options& options, const std::string& format)
{
    if (strcasecmp(format.c_str(), "bam") == 0) return std::make_unique<BamWriter>(path, options);
    return std::make_unique<CramWriter>(path, reference, options);
}

std::unique_ptr<ParallelReadWriter> newParallelReadWriter(const std::string& path, FAHandle* reference,
                                                          const ParallelReadWriter::Options& options,
                                                          const std::string& format)
{
    if (strcasecmp(format.c_str(), "bam") == 0) return std::make_unique<ParallelBamWriter>(path, options);
    return std::make_unique<ParallelCramWriter>(path, reference, options);
}
