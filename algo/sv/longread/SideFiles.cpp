/*
 * Writes signatures, alignments and depth bins to files and reads the signatures and bins back.
 * The readers mirror the writers field by field, so a change of format has to be made on both
 * sides. Coverage numbers are put together and taken apart byte by byte, which keeps the file the
 * same on any machine. A signature line is cut in place by splitFields, its first eight fields go
 * through parseEdgeFields and the ninth is the name. A bad coverage file throws, while a bad
 * signature line gives a message and false.
 */
#include "algo/sv/longread/SideFiles.h"

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/Error.h"

namespace {

// Lowest byte first: 0x0102 in 4 bytes is written as 02 01 00 00. bytes must not exceed 8, the
// size of the buffer.
void putLE(FILE* out, uint64_t v, int bytes)
{
    unsigned char b[8];
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    std::fwrite(b, 1, size_t(bytes), out);
}

// Lets a unique_ptr own the file, so that it is closed on every throw in readCoverageFile.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

void writeSignatureLines(FILE* out, const std::deque<SvEdgeSignature>& sigs, const std::vector<Contig>& contigs)
{
    for (const SvEdgeSignature& s : sigs) {
        std::fprintf(out, "%s\t%d\t%c", contigs[size_t(s.contig0)].name, s.pos0, s.neg0 ? '+' : '-');
        std::fprintf(out, "\t%s\t%d\t%c", contigs[size_t(s.contig1)].name, s.pos1, s.neg1 ? '+' : '-');
        // The name is a view without a terminating zero of its own, so its length is passed along.
        std::fprintf(out, "\t%d\t%c\t%.*s\n", s.len, s.split ? 'S' : 'R', int(s.name.size()), s.name.data());
    }
}

void writeAlignmentLines(FILE* out, const std::deque<ReadAlignment>& reads)
{
    int index = 0;
    const std::string* prev = nullptr;
    for (const ReadAlignment& r : reads) {
        // Only neighbours are compared: the names a, a, b, a get 0, 1, 0, 0.
        index = prev && *prev == r.name ? index + 1 : 0;
        prev = &r.name;
        std::fprintf(out, "%s\t%d", r.name.c_str(), index);
        for (const AlignBlock& b : r.blocks)
            std::fprintf(out, "\t%d:%d-%d:%d-%d%c", b.contig, b.refStart, b.refEnd, b.queryStart, b.queryEnd,
                         b.queryEnd < b.queryStart ? '*' : ' ');
        std::fputc('\n', out);
    }
}

// Layout: average read length, parsed reads and contig count as 32-bit numbers, then for each
// contig a 32-bit bin count followed by its 64-bit bins.
void writeCoverageBytes(FILE* out, const CoverageData& cov)
{
    putLE(out, uint32_t(cov.avgReadLen), 4);
    putLE(out, uint32_t(cov.parsedReads), 4);
    putLE(out, uint32_t(cov.bins.size()), 4);
    std::vector<unsigned char> buf;
    for (const std::vector<uint64_t>& bins : cov.bins) {
        putLE(out, uint32_t(bins.size()), 4);
        buf.resize(bins.size() * 8);
        for (size_t i = 0; i < bins.size(); ++i)
            for (int k = 0; k < 8; ++k) buf[i * 8 + size_t(k)] = static_cast<unsigned char>(bins[i] >> (8 * k));
        std::fwrite(buf.data(), 1, buf.size(), out);
    }
}

void readCoverageFile(const std::string& algoName, const std::string& path, const std::vector<Contig>& contigs,
                      int32_t binSize, CoverageData& cov)
{
    std::unique_ptr<FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
    if (!in) throw InvalidArgument(algoName + ": can't open coverage file ");
    const std::string prefix = algoName + ": coverage file " + path;
    auto readBytes = [&](void* to, size_t n) {
        if (std::fread(to, 1, n, in.get()) == n) return;
        // A short read has two causes, and ferror tells a failing device from a file that just
        // ends too early.
        if (std::ferror(in.get()))
            throw InvalidArgument(prefix + " cannot be read: " + std::strerror(errno ? errno : EIO));
        throw InvalidArgument(prefix + " is truncated");
    };
    auto readU32 = [&] {
        unsigned char b[4];
        readBytes(b, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    // Filled apart from cov and moved over at the very end, so cov is unchanged when anything
    // throws.
    CoverageData got;
    got.avgReadLen = readU32();
    got.parsedReads = readU32();
    if (readU32() != contigs.size()) throw InvalidArgument(prefix + " does not match the reference");
    got.bins.resize(contigs.size());
    std::vector<unsigned char> buf;
    for (size_t c = 0; c < contigs.size(); ++c) {
        const uint32_t n = readU32();
        // For a contig of 1000 bases and bins of 100 the count must be 12, and 96 bytes follow. A
        // file made with another bin size is normally caught here.
        if (n != coverageBinCount(contigs[c].length, binSize))
            throw InvalidArgument(prefix + " does not match the reference");
        buf.resize(size_t(n) * 8);
        readBytes(buf.data(), buf.size());
        std::vector<uint64_t>& bins = got.bins[c];
        bins.resize(n);
        for (size_t i = 0; i < n; ++i) {
            uint64_t v = 0;
            // Runs from the highest byte down, undoing the lowest-first order of the writer.
            for (int k = 7; k >= 0; --k) v = v << 8 | buf[i * 8 + size_t(k)];
            bins[i] = v;
        }
    }
    // Bytes left after the last contig mean that the file was made for something else.
    if (std::fgetc(in.get()) != EOF) throw InvalidArgument(prefix + " does not match the reference");
    cov = std::move(got);
}

// n separators give n + 1 fields, and an empty text gives one empty field. The loop steps past
// each zero it writes before testing for the end, so it does not stop at its own cuts.
void splitFields(char* text, char sep, std::vector<char*>& out)
{
    out.clear();
    out.push_back(text);
    for (char* p = text; *p; ++p)
        if (*p == sep) {
            *p = '\0';
            out.push_back(p + 1);
        }
}

bool parseSignature(const std::map<std::string, int>& nameMap, char* line, size_t len, SvEdgeSignature& sig,
                    int lineNo)
{
    // A line without its line feed may have been cut off in the middle of a field, so it is
    // refused even if it would parse.
    if (len == 0 || line[len - 1] != '\n') {
        std::fprintf(stderr, "Incomplete line (without EOL) for line %d %.*s\n", lineNo, int(len), line);
        return false;
    }
    while (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    // Kept between calls to reuse its memory, one per thread so that parallel parsing does not
    // share it.
    thread_local std::vector<char*> fields;
    splitFields(line, '\t', fields);
    // Nine fields are needed, the name being the last; further ones are ignored.
    if (fields.size() <= 8) {
        std::fprintf(stderr, "parse candidate %d failed due to column size %d\n", lineNo, int(fields.size()));
        return false;
    }
    if (!parseEdgeFields(nameMap, fields, sig, lineNo)) return false;
    sig.name = std::string_view(fields[8]);
    return true;
}
