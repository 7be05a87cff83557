#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/VCFWriter.h"

class FAHandle;
class VCFRecord;

// Joins the reference blocks that shard edges cut. Each engine keeps the
// first (head) and last (tail) block of its shard out of its part and hands
// them over in its result; the writer keeps one pending block across parts.
// In a sharded run the blocks at the piece's contig edges are written as
// "#FGQB" lines, which the path form of merge reads back and joins.
class GVCFWriter : public VCFWriter {
public:
    class Result : public VCFWriter::Result {
    public:
        GQBlock head;
        GQBlock tail;
    };

    GVCFWriter(std::string label, const GenomeIndex::Param& param);

    std::unique_ptr<VCFWriter> clone() const override;
    void merge(VCFWriter::Result* result, IOHandle* part) override;
    void merge(const std::string& piecePath) override;

    // Writes pending as a record (0), a leading (-1) or a trailing (+1)
    // "#FGQB" line, then empties it.
    void writeBlock(int mode);
    // Blocks rebuilt from part records take their bases from this
    // reference (the caller's own handle; used on the merging thread only).
    // Without one they print N.
    void setReference(FAHandle* ref) { reference = ref; }

    GQBlock pending;
    bool leadPending = false;

protected:
    // Prints a finished block record and indexes it.
    virtual void writeBlockRecord(VCFRecord& record, const GQBlock& block);
    // A contig ends; newContig null at the end of the output.
    void changeContig(const char* newContig, const std::string& src);
    void mergeBlocks(GenomeIndex::ContigIndex* ci, GQBlock& head, GQBlock& tail, IOHandle* part,
                     const std::string& src);
    // Writes a complete block with the mode the contig's state asks for.
    void writeComplete();
    void scanPart(GenomeIndex::ContigIndex& ci, GQBlock& head, IOHandle* part, const std::string& src);
    void parseBlock(GQBlock& block, std::string_view format, std::string_view sample, const std::string& src);
    void fillBases(GQBlock& block, int32_t from);

    std::string curName; // contig of cur
    FAHandle* reference = nullptr;
};

// Joins incoming block x into pending p. True when p is complete (the
// caller writes it, and x is the new pending); false when x was dropped or
// joined into p. Throws (naming the writer's label and the file src) when
// the blocks of one sample disagree in ploidy.
bool mergeGQBlock(GQBlock& p, GQBlock& x, const std::string& label = {}, const std::string& src = {});

// The pieces between separators; empty pieces kept.
std::vector<std::string_view> splitString(std::string_view text, char sep);
