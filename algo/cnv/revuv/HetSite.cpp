/*
 * Writes heterozygous sites to tab-separated text and reads them back. In memory a position is
 * 0-based and in the files it is 1-based, so the writer adds 1 and the parser takes it off. A
 * writer owns its open stream from construction until writeAndClose() or the destructor, and the
 * output is committed only after a close without error. The reader checks each line's first four
 * fields and throws at the first bad one, so a caller gets the whole list or none.
 */
#include "algo/cnv/revuv/HetSite.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/OutputStream.h"

// ---- writing ----

HetPileupWriter::HetPileupWriter(std::string path, Sample sample) : path_(std::move(path)), sample_(sample)
{
    int err = 0;
    f_ = openOutputStream(out_, path_, "w", err);
    if (!f_)
        throw InvalidArgument(std::string(sample_ == Sample::kNormal ? "Failed to create normal pileup output file "
                                                                     : "Failed to create tumor pileup output file ") +
                              path_);
}

HetPileupWriter::~HetPileupWriter()
{
    // Null once writeAndClose() has taken the stream over, so a finished file is neither closed
    // twice nor abandoned.
    if (!f_) return;
    std::fclose(f_);
    out_.abandon();
}

void HetPileupWriter::writeAndClose(const std::vector<HetSite>& sites, const std::string& algoName)
{
    FILE* f = f_;
    // Cleared before anything can throw, because this function now has to close the stream and the
    // destructor must not.
    f_ = nullptr;
    if (sample_ == Sample::kNormal) std::fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", f);
    for (const HetSite& s : sites)
        std::fprintf(f, "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount, s.altCount);
    // The error flag has to be read before fclose ends the stream, and errno saved before fclose
    // can overwrite it. When only the close fails, its own errno is reported; a zero becomes EIO.
    const bool failed = std::ferror(f) != 0;
    int err = errno;
    if (std::fclose(f) != 0 || failed) {
        if (!failed) err = errno;
        out_.abandon();
        throw RuntimeError(format_message("%s: Failed to close file %s: %s\n", algoName.c_str(), path_.c_str(),
                                          std::strerror(err ? err : EIO)));
    }
    out_.commit();
}

// ---- reading ----

namespace {

// The position field as written (1-based; "0x" hexadecimal and a leading
// "0" octal are taken too), the whole field, at least 1.
bool parseOneBasedPosition(const std::string& field, uint32_t& out)
{
    // strtoull would skip leading blanks and take a sign, turning a negative number into a large
    // positive one, so these are refused first.
    if (field.empty() || field[0] == '-' || field[0] == '+' || field[0] == ' ') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(field.c_str(), &end, 0);
    // The upper limit is one above UINT32_MAX because 1 is taken off next: 4294967296 is stored as
    // 4294967295, and 1 as 0.
    if (end == field.c_str() || *end != '\0' || errno == ERANGE || v < 1 || v > uint64_t(UINT32_MAX) + 1) return false;
    out = uint32_t(v - 1);
    return true;
}

// A count field: the whole field a decimal integer from 0 to INT32_MAX.
bool parseCount(const std::string& field, int32_t& out)
{
    long long v = 0;
    if (!parseIntStrict(field.c_str(), 0, INT32_MAX, v)) return false;
    out = int32_t(v);
    return true;
}

} // namespace

std::vector<HetSite> readHetPileups(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw InvalidArgument("Failed to open tumor pileup file.");
    std::vector<HetSite> sites;
    std::vector<std::string> fields;
    int64_t lineNo = 0, empty = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        if (line.rfind("CONTIG", 0) == 0 || line.rfind('#', 0) == 0) continue;
        fields.clear();
        // Empty fields are kept, so two tabs in a row do not shift the later columns. An empty
        // line gives one empty field and fails the count below.
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (fields.size() < 4) throw RuntimeError("Ill-formed tumor pileup file.");
        HetSite site;
        site.contig = fields[0];
        if (!parseOneBasedPosition(fields[1], site.position))
            throw RuntimeError(format_message("Invalid position '%s' in pileup file %s at line %lld: not a 1-based "
                                              "number.",
                                              fields[1].c_str(), path.c_str(), (long long)lineNo));
        for (int k = 2; k < 4; ++k) {
            // A negative count would turn the model's likelihoods into NaN.
            if (!parseCount(fields[size_t(k)], k == 2 ? site.refCount : site.altCount))
                throw RuntimeError(format_message("Invalid count '%s' in pileup file %s at line %lld: not a whole "
                                                  "number from 0 to 2147483647.",
                                                  fields[size_t(k)].c_str(), path.c_str(), (long long)lineNo));
        }
        // The model divides by a site's read count: a site without reads
        // carries nothing (the read pass never writes one).
        if (site.refCount == 0 && site.altCount == 0) {
            ++empty;
            continue;
        }
        sites.push_back(std::move(site));
    }
    // getline ends the loop on a read error just as it does at the end of the file; without this
    // test a truncated list would pass as complete.
    if (in.bad()) throw RuntimeError(format_message("Failed to read pileup file %s.", path.c_str()));
    if (empty)
        std::fprintf(stderr, "Warning: %lld sites of pileup file %s have no reads and are left out.\n",
                     (long long)empty, path.c_str());
    return sites;
}
