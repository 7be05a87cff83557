// TNsnv's outputs: opening them with their headers, joining the shards'
// parts in shard order, publishing them together, and the merge of whole
// outputs of earlier runs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "algo/onco/tnsnv/TNsnv.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/OutputStream.h"
#include "readdata/io/ShardPart.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// writeHeaders() writes these in order and ends the line after the entry called judgement, which
// therefore has to stay last.
const char* const kCallStatsColumns[] = {
    "contig", "position", "context", "ref_allele", "alt_allele", "tumor_name", "normal_name", "score",
    "dbsnp_site", "covered", "power", "tumor_power", "normal_power", "normal_power_nsp", "normal_power_wsp",
    "total_reads", "map_Q0_reads", "init_t_lod", "t_lod_fstar", "t_lod_fstar_forward", "t_lod_fstar_reverse",
    "tumor_f", "contaminant_fraction", "contaminant_lod", "t_q20_count", "t_ref_count", "t_alt_count",
    "t_ref_sum", "t_alt_sum", "t_ref_max_mapq", "t_alt_max_mapq", "t_ins_count", "t_del_count",
    "normal_best_gt", "init_n_lod", "normal_f", "n_q20_count", "n_ref_count", "n_alt_count", "n_ref_sum",
    "n_alt_sum", "power_to_detect_positive_strand_artifact", "power_to_detect_negative_strand_artifact",
    "strand_bias_counts", "tumor_alt_fpir_median", "tumor_alt_fpir_mad", "tumor_alt_rpir_median",
    "tumor_alt_rpir_mad", "observed_in_normals_count", "failure_reasons", "judgement",
};
// Catches a dropped or added column, and also a lost comma, which would silently join two names
// into one.
static_assert(sizeof kCallStatsColumns / sizeof kCallStatsColumns[0] == 51);

struct Described {
    const char* id;
    const char* description;
    bool extra; // only with more_info_in_vcf
};
// From the third entry on, the ids repeat kReasonNames in the same order; a reason renamed in one
// list has to be renamed in the other.
const Described kFilters[] = {
    {"PASS", "Accept as a confident somatic mutation", false},
    {"REJECT", "Rejected as a confident somatic mutation", false},
    {"fstar_tumor_lod", "Rejected due to low fstar tumor lod", true},
    {"nearby_gap_events", "Rejected due to nearby indels", true},
    {"possible_contamination", "Rejected due to possible contamination", true},
    {"germline_risk", "Rejected due to germline risk", true},
    {"normal_lod", "Rejected due to low normal lod", true},
    {"alt_allele_in_normal", "Rejected due to alt allele in normal", true},
    {"clustered_read_position", "Rejected due to clustered read position", true},
    {"strand_artifact", "Rejected due to strand artifact", true},
    {"poor_mapping_region_mapq0", "Rejected due to too many mapq0 reads in poor_mapping_region", true},
    {"poor_mapping_region_alternate_allele_mapq",
     "Rejected due to low alternate_allele_mapq in poor_mapping_region", true},
    {"seen_in_panel_of_normals", "Rejected due to panel_of_normals has the same variant", true},
    {"triallelic_site", "Rejected due to triallelic site", true},
};

struct Definition {
    const char* id;
    const char* number; // null: the standard definition
    const char* type;
    const char* description;
    bool extra;
};
// Entries with a null number leave type and description null as well; define() then passes just
// the id to addStdFormat().
const Definition kFormats[] = {
    {"RLOWBQ", "1", "Float", "ratio of low base quality < 5 ", true},
    {"RMAPQ0", "1", "Float", "ratio of mapq0 reads ", true},
    {"RSC", "1", "Float", "ratio of softclip reads ", true},
    {"AD", nullptr, nullptr, nullptr, false},
    {"BQ", "A", "Float", "Average base quality for reads supporting alleles", false},
    {"DP", "1", "Integer", "Approximate read depth (reads with MQ=255 or with bad mates are filtered)", false},
    {"FA", "A", "Float", "Allele fraction of the alternate allele with regard to reference", false},
    {"GQ", nullptr, nullptr, nullptr, false},
    {"GT", nullptr, nullptr, nullptr, false},
    {"PL", nullptr, nullptr, nullptr, false},
    {"SS", "1", "Integer",
     "Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-transcriptional "
     "modification,5=unknown",
     false},
};
// Every entry here needs a number: define() sends one without it to addStdFormat(), whichever
// table it came from.
const Definition kInfos[] = {
    {"DB", "0", "Flag", "dbSNP Membership", false},
    {"MQ0", "1", "Integer", "Total Mapping Quality Zero Reads", false},
    {"SOMATIC", "0", "Flag", "Somatic event", false},
    {"VT", "1", "String", "Variant type, can be SNP, INS or DEL", false},
    {"NLOD", "1", "Float", "Normal LOD score", true},
    {"TLOD", "1", "Float", "Tumor LOD score", true},
};

// Nothing is escaped, so the descriptions must not contain a double quote themselves.
std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

// The error number is a parameter because errno could change while the message is being built.
std::string writeFailure(const std::string& algo, const std::string& file, int err)
{
    std::string m;
    appendf(m, "%s: Failed to write to file %s: %s\n", algo.c_str(), file.c_str(), std::strerror(err));
    return m;
}

void writeOrThrow(FILE* out, const void* data, size_t n, const std::string& algo, const std::string& file)
{
    // A zero length skips the call, so empty data cannot fail. If a short write leaves errno at
    // zero, EIO is reported instead.
    if (n && std::fwrite(data, 1, n, out) != n) throw RuntimeError(writeFailure(algo, file, errno ? errno : EIO));
}

// Closes a stream; the system's reason when writing or closing failed, 0 else.
int closeStream(FILE* f)
{
    // Flush and error state are checked before fclose, after which the stream can no longer be
    // asked. The first reason found is kept, and the stream is closed in either case.
    errno = 0;
    int err = 0;
    if (std::fflush(f) != 0 || std::ferror(f)) err = errno ? errno : EIO;
    if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    return err;
}

struct FileCloser {
    // The result of fclose is dropped here. A writer that must know about a failed close releases
    // the stream to closeStream(), as mergeTextFiles() does.
    void operator()(FILE* f) const { std::fclose(f); }
};
using InputFile = std::unique_ptr<FILE, FileCloser>;

// One line with its newline (the last may have none); false at the end.
bool readLine(FILE* in, std::string& line)
{
    line.clear();
    // Reading by character puts no limit on the line length and keeps zero bytes; c is an int so
    // that byte 0xff differs from EOF. A blank line comes back as "\n", so an empty string means
    // the end or a read error, which the caller tells apart with ferror.
    for (int c; (c = std::getc(in)) != EOF;) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

} // namespace

void TNsnv::init()
{
    // finish() makes the same test, so a run that opened nothing here has nothing to complete
    // there.
    if (context.mode == kModeNonTraversal || context.mode == kModeHelp) return;
    Algo::init();
    // Annotations come before outputs, so an incompatible VCF stops the run before an output is
    // opened. Headers come last because they go into the streams that openOutputs() sets up.
    openAnnotations();
    openOutputs();
    writeHeaders();
}

void TNsnv::openAnnotations()
{
    // The reference's contigs are fetched once and each annotation file is checked against them.
    // Without a reference both containers stay empty and the check is skipped.
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    if (context.reference) context.reference->getContigs(contigs, byName);
    auto open = [&](const std::string& path) {
        auto cache = std::make_unique<VCFCache>(path);
        if (context.reference && !cache->checkContigs(contigs, byName, false))
            throw InvalidArgument(name + ": Contigs in vcf " + path + " are not compatible with reference");
        return cache;
    };
    // The Engine constructor clones these caches, so they have to be open before the first engine
    // is made.
    if (!options.dbsnp.empty()) dbsnpCache = open(options.dbsnp);
    for (const std::string& p : options.cosmic) cosmicCaches.push_back(open(p));
    for (const std::string& p : options.pon) ponCaches.push_back(open(p));
}

void TNsnv::openOutputs()
{
    for (int i = 0; i < kOutputs; ++i) {
        const std::string& path = options.outputs[static_cast<size_t>(i)];
        if (path.empty()) continue;
        if (i == kVcf) {
            GenomeIndex::Param p = VCFWriter::defaultParam();
            p.noOptimize = context.mode == kModeSharded;
            vcfWriter = std::make_unique<VCFWriter>(name, p);
            vcfWriter->open(path);
            continue;
        }
        int err = 0;
        // The reason for a failure comes back in err, so the message does not depend on errno. The
        // matching textOutputs entry holds the output until finish() commits it.
        outputFiles[static_cast<size_t>(i)] = openOutputStream(textOutputs[static_cast<size_t>(i)], path, "w", err);
        if (!outputFiles[static_cast<size_t>(i)]) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(err));
            throw RuntimeError(name + ": failed to open output file");
        }
    }
}

void TNsnv::writeHeaders()
{
    if (FILE* f = outputFiles[kCallStats]) {
        // mergeTextFiles() recognises a call_stats file by the start of this line; a change here
        // has to be made there too, or the merge would no longer see the header.
        std::string text = "##Velorit " + name + "\n";
        for (const char* c : kCallStatsColumns) text += std::string(c) + (std::strcmp(c, "judgement") ? "\t" : "\n");
        writeOrThrow(f, text.data(), text.size(), name, options.outputs[kCallStats]);
    }
    if (vcfWriter) {
        // Without a reference the header gets no contig lines and the index no contig list.
        if (context.reference) {
            std::vector<Contig> contigs;
            std::map<std::string, int> byName;
            context.reference->getContigs(contigs, byName);
            header.setContigs(contigs, nullptr);
            // Written whole: a cut path would name another file.
            header.addLine("reference", fileUrl(context.reference->path()));
            vcfWriter->getIndex()->setContigs(contigs);
        }
        const bool more = param.more_info_in_vcf;
        for (const Described& d : kFilters)
            if (more || !d.extra) header.addEntry("FILTER", d.id, {"Description", quoted(d.description)});
        auto define = [&](const Definition& d, bool format) {
            // Extra definitions are left out unless more_info_in_vcf is set, the same rule as for
            // the filters above.
            if (d.extra && !more) return;
            if (!d.number)
                header.addStdFormat(d.id);
            else if (format)
                header.addFormat(d.id, d.number, d.type, quoted(d.description));
            else
                header.addInfo(d.id, d.number, d.type, quoted(d.description));
        };
        for (const Definition& d : kFormats) define(d, true);
        for (const Definition& d : kInfos) define(d, false);
        header.addSample(chosen.tumorName);
        if (!options.normal_sample.empty()) header.addSample(options.normal_sample);
        vcfWriter->writeHeader(header);
    }
    static const char kTrack[] = "track type=wiggle_0 name=SomaticCoverage\n";
    // Every output from kStdCov on is treated as a wiggle track, here and in merge(). An output of
    // another kind needs an index below kStdCov. The length written leaves out the terminating
    // zero of kTrack.
    for (int i = kStdCov; i < kOutputs; ++i)
        if (FILE* f = outputFiles[static_cast<size_t>(i)])
            writeOrThrow(f, kTrack, sizeof kTrack - 1, name, options.outputs[static_cast<size_t>(i)]);
}

int64_t TNsnv::Result::size() const
{
    int64_t n = Algo::Result::size() + vcf.partBytes();
    // Entries are null for outputs that had no part opened, and for the VCF, whose bytes are
    // counted through vcf.
    for (const auto& part : sideParts)
        if (part) n += part->memoryBytes();
    return n;
}

void TNsnv::appendPart(int index, ShardPart& part, bool newSection, const Result& r)
{
    FILE* out = outputFiles[static_cast<size_t>(index)];
    const std::string& outPath = options.outputs[static_cast<size_t>(index)];
    if (newSection) {
        std::string line;
        // Positions are held from 0 while wiggle counts from 1, so a first position of 999 is
        // written as start=1000. The line goes ahead of the part's data, which it locates.
        appendf(line, "fixedStep chrom=%s start=%d step=1\n", r.firstContig.c_str(), r.firstPosition + 1);
        writeOrThrow(out, line.data(), line.size(), name, outPath);
    }
    const auto write = [&](const char* data, size_t n) { writeOrThrow(out, data, n, name, outPath); };
    // Two failures are kept apart: a failed write to the output throws from inside the callback
    // and names the output, while a false return is reported under the part's own name.
    if (!part.appendTo(write, name)) {
        std::fprintf(stderr, "%s: %s\n", part.name().c_str(), std::strerror(errno));
        throw RuntimeError(name + ": failed to open temp file");
    }
}

// Results have to arrive in shard order, since parts are appended as they come and each start is
// compared with where the previous non-empty shard ended.
void TNsnv::merge(const Shard&, Algo::Result* r)
{
    if (!r) return;
    // Takes over the object that Engine::done() released, so it is freed even when an append
    // throws.
    std::unique_ptr<Result> result(static_cast<Result*>(r));
    bool section = false;
    if (!result->empty) {
        // update() has to see the previous shard's end before the next two lines replace it with
        // this one's. An empty shard leaves the tracker alone, so the next shard with data is
        // compared with the last that had some.
        const bool need = wiggleTracker.update(result->firstContig, result->firstPosition);
        wiggleTracker.lastContig = result->lastContig;
        wiggleTracker.nextPosition = result->nextPosition;
        // With verbose_wiggle_file each non-empty shard starts its own section, even where it
        // continues the one before.
        section = param.verbose_wiggle_file || need;
    }
    for (int i = 0; i < kOutputs; ++i) {
        if (i == kVcf) {
            // The path is empty when the engine opened no VCF part, so there is nothing to merge
            // or remove.
            if (result->parts[kVcf].empty()) continue;
            if (vcfWriter)
                vcfWriter->mergePart(&result->vcf);
            else if (result->vcf.part)
                result->vcf.part->remove();
            continue;
        }
        ShardPart* part = result->sideParts[static_cast<size_t>(i)].get();
        if (!part) continue;
        // A part with nowhere to go is removed, as is a coverage part of an empty shard. A
        // call_stats part is still appended then, because the empty mark concerns coverage only.
        if (!outputFiles[static_cast<size_t>(i)] || (i >= kStdCov && result->empty))
            part->remove();
        else
            appendPart(i, *part, i >= kStdCov && section, *result);
    }
}

void TNsnv::finish()
{
    if (context.mode == kModeNonTraversal || context.mode == kModeHelp) return;
    // Every output is completed under its hidden name first; only when all
    // are whole do they replace the earlier set.
    if (vcfWriter) vcfWriter->finishData();
    std::string failure;
    for (int i = 0; i < kOutputs; ++i) {
        // f is a reference, so setting it to null below keeps closeOutputs() from closing the same
        // stream twice.
        FILE*& f = outputFiles[static_cast<size_t>(i)];
        if (!f) continue;
        const int err = closeStream(f);
        f = nullptr;
        // The loop goes on after a failure so that all streams get closed; the first message is
        // the one thrown.
        if (err && failure.empty())
            appendf(failure, "%s: Failed to close file %s: %s\n", name.c_str(),
                    options.outputs[static_cast<size_t>(i)].c_str(), std::strerror(err));
    }
    // Thrown before anything is published or committed, so a failed close of one text output holds
    // back the whole set, the VCF included.
    if (!failure.empty()) throw RuntimeError(failure);
    if (vcfWriter) vcfWriter->publish();
    vcfWriter.reset();
    for (AtomicOutput& out : textOutputs)
        if (out.active()) out.commit();
}

void TNsnv::closeOutputs() noexcept
{
    // For abandoned runs: streams are closed but nothing is committed, and errors are dropped
    // because this must not throw.
    for (FILE*& f : outputFiles) {
        if (f) std::fclose(f);
        f = nullptr;
    }
}

void TNsnv::summary(RunSummary& s)
{
    const std::string& path = options.outputs[kVcf];
    // The size is read from the final path, so it describes this run's file only once finish() has
    // published it.
    if (!path.empty()) s["output file size"].push_back(std::to_string(fileSize(path.c_str())));
}

void TNsnv::mergeVcfFiles(const std::string& path, const std::vector<std::string>& pieces)
{
    vcfWriter = std::make_unique<VCFWriter>(name);
    vcfWriter->open(path);
    for (const std::string& p : pieces) vcfWriter->merge(p);
    // close() completes the file in one step; finishData() and publish() are split in finish()
    // because several outputs have to appear together there.
    vcfWriter->close();
    vcfWriter.reset();
}

void TNsnv::mergeTextFiles(const std::string& path, const std::vector<std::string>& pieces)
{
    AtomicOutput output;
    int err = 0;
    FILE* raw = openOutputStream(output, path, "w", err);
    if (!raw) throw RuntimeError(name + ": Failed to open file " + path + ", " + std::strerror(err));
    // Declared after output and so destroyed before it: on a throw the stream is closed while the
    // object it was opened through still exists.
    InputFile out(raw);
    // The first piece's header: the call_stats title and column lines, or a
    // track's "track" line. Later pieces must start with it, and lose it;
    // every other line of theirs (a "fixedStep" line too) is kept.
    std::vector<std::string> header;
    std::string line;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const std::string& piece = pieces[k];
        InputFile in(std::fopen(piece.c_str(), "r"));
        if (!in) throw RuntimeError(name + ": Failed to open file " + piece + ", " + std::strerror(errno));
        if (k == 0) {
            // If the first piece is empty, header stays empty too, and later pieces are copied
            // whole without a check.
            if (readLine(in.get(), line)) {
                const bool title = line.rfind("##Velorit ", 0) == 0;
                // Any other first line counts as data: it is written below but not demanded of
                // later pieces.
                if (title || line.rfind("track ", 0) == 0) header.push_back(line);
                writeOrThrow(out.get(), line.data(), line.size(), name, path);
                // Only the title line is followed by a second header line, the column names; a
                // track has one header line.
                if (title && readLine(in.get(), line)) {
                    header.push_back(line);
                    writeOrThrow(out.get(), line.data(), line.size(), name, path);
                }
            }
        } else {
            for (const std::string& h : header)
                if (!readLine(in.get(), line) || line != h)
                    throw RuntimeError(name + ": partial file " + piece + " does not start with the header of " +
                                       pieces[0]);
        }
        while (readLine(in.get(), line)) writeOrThrow(out.get(), line.data(), line.size(), name, path);
        // readLine() returns false on a read error just as at the end, so without this test a
        // piece cut short would pass as complete.
        if (std::ferror(in.get()))
            throw RuntimeError(name + ": Failed to read file " + piece + ", " + std::strerror(errno));
    }
    // release() hands the stream to closeStream(), so a failed close is reported rather than lost
    // in FileCloser. The commit comes after it, so an incomplete merge does not replace the
    // target.
    err = closeStream(out.release());
    if (err) throw RuntimeError(name + ": Failed to close file " + path + ", " + std::strerror(err));
    output.commit();
}
