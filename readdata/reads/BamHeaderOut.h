#pragma once

// Header text of output BAM files: what differs from the merged input header
// is described in an OutputHeaderSpec, everything else is inherited; and the
// @PG chains of all inputs merged into one consistent set, with the writing
// program appended at the end of every chain.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Version.h"
#include "readdata/ref/Contig.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/bam/bam.h"

struct OutputHeaderSpec {
    const ReadFileHeader* header = nullptr; // merged input header; not owned
    std::string hdLine;                     // without newline; empty: the default @HD line
    std::vector<Contig> contigs;            // empty: the header's contigs
    std::vector<std::string> rgLines;       // empty: the header's
    std::vector<std::string> pgLines;       // filled by addProgram; never inherited
    std::vector<std::string> coLines;       // empty: the header's
    std::vector<std::string> otherLines;    // empty: the header's
    std::set<std::string> usedProgramIds;   // every @PG ID in pgLines
    std::set<std::string> leafProgramIds;   // IDs of programs that end a chain
};

// A new header for an output file; release it with bam_header_destroy and
// free.
bam_header_t* toBamHeader(const OutputHeaderSpec& spec);

// One parsed @PG line of one input.
struct ProgramEntry {
    std::map<std::string, std::string> attributes; // without the record type
    const ProgramEntry* parent = nullptr;          // the line its PP names, same input
    int childCount = 0;                            // lines of the same input naming it as PP
};

// Identity order: PN, CL, VN, DS, then the parents; the ID plays no part.
bool programLess(const ProgramEntry& a, const ProgramEntry& b);

// Fills pgLines, usedProgramIds and leafProgramIds from the inputs' @PG
// lines, one line per distinct program. Throws RuntimeError on a malformed
// chain (missing ID, duplicated ID, unknown PP, PP cycle).
void mergeProgramChains(OutputHeaderSpec& spec);

// Appends the writing program's @PG line(s): one per chain end, with IDs
// id, id_1, ... as far as they are free; one line without PP when the inputs
// have no @PG line. The command line goes into CL whole, on one line
// (onOneLine), whatever its arguments hold.
void addProgram(OutputHeaderSpec& spec, const std::string& id, const std::string& commandLine,
                const std::string& name);
