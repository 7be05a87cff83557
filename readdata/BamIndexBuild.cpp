#include "readdata/BamIndex.h"

#include "base/Error.h"

// Building an index from a whole BAM file needs the index builder, which
// does not exist yet; asking for it fails loudly instead of leaving an
// empty index behind.
void BamIndex::build(const std::string& bamPath)
{
    throw RuntimeError(format_message("Failed to build the bam index of %s: building indexes is not supported yet\n",
                                      bamPath.c_str()));
}
