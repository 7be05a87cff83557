/*
 * Fills a BamIndex from a BAM file by calling buildBamIndexFromFile.
 */
#include "readdata/BamIndex.h"

#include "readdata/BamIndexHelper.h"

void BamIndex::build(const std::string& bamPath) { buildBamIndexFromFile(*this, bamPath); }
