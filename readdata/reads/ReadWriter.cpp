#include "readdata/bam/ReadWriter.h"

#include <cstdlib>
#include <strings.h>

#include "readdata/bam/BamWriter.h"
#include "readdata/cram/CramSupport.h"

ReadWriter::ReadWriter(std::string p, const Options& opts) : path(std::move(p)), options(opts)
{
    auto it = options.find("bam_compression");
    if (it != options.end()) level = std::atoi(it->second.c_str());
}

void ReadWriter::open(const char*, bam_header_t*, int, int mi) { makeIndex = mi; }

std::unique_ptr<ReadWriter> newReadWriter(const std::string& path, FAHandle*, const ReadWriter::Options& options,
                                          const std::string& format)
{
    if (strcasecmp(format.c_str(), "bam") == 0) return std::make_unique<BamWriter>(path, options);
    // No CRAM encoder exists yet; refuse clearly rather than write BAM.
    cramNotSupported(path, true);
}
