/*
 * Builds the view of one read's clip for scoring by advancing the base, quality and tag pointers
 * by the same start, so index 0 is the clip's first base in each array.
 */
#include "algo/align/pairhmm/PairHMM.h"

#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"

HmmRead hmmReadOf(Read& read, int start, int end, uint32_t refStart, uint32_t refEnd)
{
    HmmRead h;
    h.name = read.qname ? read.qname : "";
    h.bases = reinterpret_cast<const uint8_t*>(read.getBases()) + start;
    h.quals = reinterpret_cast<const uint8_t*>(read.getQuals()) + start;
    // start is added only to a tag that is present, so an absent one stays null.
    if (const char* bi = read.getBI())
        h.bi = bi + start;
    if (const char* bd = read.getBD())
        h.bd = bd + start;
    h.length = end - start;
    h.mapQual = read.mapq;
    h.sampleIndex = read.source ? read.source->sampleIndex : -1;
    h.refStart = refStart;
    h.refEnd = refEnd;
    return h;
}
