/*
 * Holds the state shared by the output writers and picks the writer class for a format. A shard
 * part takes the same route as a plain path: openPart parks it in nextShardPart and calls open,
 * which moves it to shardPart.
 */
#include "readdata/bam/ReadWriter.h"

#include <cstdlib>
#include <strings.h>

#include "readdata/bam/BamWriter.h"
#include "readdata/bam/ParallelBamWriter.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/io/ShardPart.h"

ReadWriter::ReadWriter(std::string p, const Options& opts) : path(std::move(p)), options(opts)
{
    auto it = options.find("bam_compression");
    // atoi reports no error: text that is no number gives level 0.
    if (it != options.end()) level = std::atoi(it->second.c_str());
}

void ReadWriter::open(const char*, bam_header_t*, int, int mi)
{
    makeIndex = mi;
    // The move empties nextShardPart, so a later plain open does not inherit the part.
    shardPart = std::move(nextShardPart);
}

void ReadWriter::openPart(std::shared_ptr<ShardPart> p, bam_header_t* header, int mi)
{
    // Fetched before the move below, which leaves p null.
    const std::string name = p->name();
    nextShardPart = std::move(p);
    open(name.c_str(), header, 0, mi);
}

std::unique_ptr<ReadWriter> newReadWriter(const std::string& path, FAHandle* reference,
                                          const ReadWriter::Options& options, const std::string& format)
{
    // Case is ignored, and a format other than bam, even an empty one, falls through to CRAM.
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
