#pragma once

// The somatic SV detector: loads the clipped-read breakpoints of the data
// evidence file, merges duplicates (synthetic-data mode), scans each contig
// for inversions, deletions and tandem duplications, runs the later stages
// and sorts every call into an indexed SV VCF.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/detect/Breakpoint.h"
#include "algo/sv/detect/PackedBases.h"
#include "algo/sv/zuda/ZUda.h"
#include "readdata/ref/Contig.h"

class FAHandle;
class ReadCache;
class thread_coop;

namespace sv {

// samples: normal name (may be empty), then tumour name. map_cmd null skips
// realignment; otherwise it is the mapper's program and leading arguments,
// split at blanks, run without a shell beside map_tmp (Realignment.h).
// Calls go to output; every temporary file is removed, also when the run
// fails.
void DetectSVs(const std::string& name, thread_coop* pool, const std::string& data_path, const std::string& mate_path,
               const std::string& output, const ZUda::OncoSVAlgoParam& param, const std::vector<std::string>& samples,
               const char* map_cmd, const std::string& ref_path, const std::string& map_tmp,
               const std::vector<std::string>& pileup_names, const std::vector<Contig>& contigs, bool verbose,
               FAHandle* reference, ReadCache* reads, int32_t tumor_index,
               const ZUda::OncoSVAlgoParam& evidence_param, const std::string& temp_dir);

// ---- steps of the driver, exposed for tests ---------------------------------

// MaxSVSize in effect.
int32_t effectiveMaxSVSize(const ZUda::OncoSVAlgoParam& param);
// Selection bits (kSelectDel ...) of the kinds to look for. Throws
// InvalidArgument naming an unknown kind of sv_type.
uint32_t selectedSvKinds(const ZUda::OncoSVAlgoParam& param);
// The least mean mapping quality a breakpoint must exceed.
float mapqThreshold(const ZUda::OncoSVAlgoParam& param);
// The read support the later stages require, from the number of
// breakpoints with more than 3 reads.
int32_t automaticMinSupport(int64_t over3, bool noBreakpoints);
// The override when it is set (above -1000), else the automatic value.
int32_t supportInEffect(int32_t override, int32_t automatic);

struct LoadStats {
    int64_t records = 0; // data records seen
    int64_t skipped = 0; // sequences that cannot be packed
};

// Reads the data file's records of the contigs, in 1000-base windows,
// keeping those whose mean mapping quality is above the threshold (all in
// synthetic-data mode). Throws RuntimeError for a record without one of
// its fields or with a field that is not a number, and for positions going
// backwards within a contig.
LoadStats loadBreakpoints(const std::string& data_path, const std::vector<Contig>& contigs, bool synMode,
                          float threshold, BaseArena& arena, BreakpointMap& out);

// The SV VCF header up to the column line's sample names (no line end);
// realigned adds the INFO fields of fusions found by realignment.
std::string svHeaderText(bool synMode, const std::vector<Contig>& contigs, const std::string& tumor,
                         const std::string& normal, double passThreshold, bool realigned = false);

} // namespace sv
