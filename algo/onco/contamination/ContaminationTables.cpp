/*
 * Formats the three result tables as tab-separated text on streams that the caller opens and
 * closes. Single print calls are not checked; each writer reports the stream's error flag at the
 * end, which stays set once a write has failed. Positions are stored 0-based and printed 1-based.
 */
#include <cstdio>

#include "algo/onco/contamination/ContaminationModel.h"

bool ContaminationModel::writeContaminationTable(FILE* out, const std::string& sample, double contamination,
                                                 double error)
{
    std::fputs("sample\tcontamination\terror\n", out);
    std::fprintf(out, "%s\t%.10g\t%.10g\n", sample.c_str(), contamination, error);
    return std::ferror(out) == 0;
}

bool ContaminationModel::writeSegmentationTable(FILE* out, const std::string& sample,
                                                const std::vector<std::vector<PileupRecord>>& segments,
                                                const std::vector<double>& fractions)
{
    std::fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    std::fputs("contig\tstart\tend\tminor_allele_fraction\n", out);
    // Stops at the shorter of the two lists, so a segment without a fitted fraction is not
    // printed. Every printed segment must hold a record, because front and back are undefined on
    // an empty vector.
    for (size_t j = 0; j < segments.size() && j < fractions.size(); ++j) {
        const std::vector<PileupRecord>& s = segments[j];
        // The end is inclusive: a segment of one site at position 99 prints 100 as both start and
        // end.
        std::fprintf(out, "%s\t%u\t%u\t%.10g\n", s.front().contig, s.front().position + 1, s.back().position + 1,
                     fractions[j]);
    }
    return std::ferror(out) == 0;
}

bool ContaminationModel::writePileupTable(FILE* out, const std::string& sample,
                                          const std::vector<PileupRecord>& records)
{
    std::fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    std::fputs("contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n", out);
    for (const PileupRecord& r : records) {
        // A site no read reached is left out; one reached only by excluded
        // reads stays, with zero counts.
        if (static_cast<int64_t>(r.ref_count) + r.alt_count + r.other_alt_count + r.excluded_count == 0) continue;
        // The frequency keeps three significant digits, so 0.01234 is printed as 0.0123.
        std::fprintf(out, "%s\t%u\t%d\t%d\t%d\t%.3g\n", r.contig, r.position + 1, r.ref_count, r.alt_count,
                     r.other_alt_count, r.allele_frequency);
    }
    return std::ferror(out) == 0;
}
