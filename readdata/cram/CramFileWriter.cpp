/*
 * Turns alignment records into a CRAM stream: settings and header go in first, then records gather
 * in one open container that is cut, encoded and written. addRecord passes a finished container to
 * onCut if that is set, and otherwise encodes and writes it on the spot. Parts take a second
 * route: writeBody stores a container without its headers, and copyFromPart later supplies them
 * with final record counters. Settings, references and read groups sit in a context that
 * shareSetup lets several writers use. flushPending must run before close, which adds just the
 * end-of-file container. Bad options and headers throw, while the output calls return -1.
 */
#include "readdata/cram/CramFileWriter.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeader.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/StdioWrapper.h"

CramFileWriter::CramFileWriter(IOHandle* io, std::string path)
    : io_(io), path_(std::move(path)), ctx_(std::make_shared<CramEncodeContext>())
{
}

// Closes the handle if close() has not already taken it. No end-of-file container is written on
// this path, so a complete file needs an explicit close().
CramFileWriter::~CramFileWriter()
{
    if (io_) (void)ioh_close(io_);
    if (header_) sam_hdr_release(header_);
}

void CramFileWriter::optionsHelp(FILE* out)
{
    std::fprintf(out, "supported cram %s options as key/value pairs, separated by \",\":\n", "write");
    std::fprintf(out, "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n");
    std::fprintf(out, "  version:     2.1, 3.0 (default: 3.0)\n");
}

// Works in two passes: unknown keys are all collected first, so that one message names them
// together and no setting has changed yet. The map hands out keys in sorted order, not in the
// order the user gave them.
void CramFileWriter::setOptions(const std::map<std::string, std::string>& options)
{
    static const char* const kKeys[] = {"verbose", "prefix", "reads_per_slice", "slices_per_container",
                                        "bases_per_container", "embed_ref", "no_ref", "compressor", "version",
                                        "multi_ref_per_slice", "compression_level"};
    const char* set = "cram_write_options";
    std::string unknown;
    for (const auto& [key, value] : options) {
        // These two keys are accepted and then skipped, so an option set shared with other output
        // code does not fail here.
        bool known = key == "bam_compression" || key == "async_pool_mem";
        for (const char* k : kKeys) known = known || key == k;
        if (!known) unknown += (unknown.empty() ? "" : ", ") + key;
    }
    if (!unknown.empty()) {
        optionsHelp(stderr);
        throw InvalidArgument(format_message("%s: Unknown option keys: %s\n", set, unknown.c_str()));
    }
    CramWriteSettings& s = ctx_->set;
    auto invalid = [&](const std::string& key, const std::string& value) {
        return InvalidArgument(format_message("%s: Invalid %s value %s\n", set, key.c_str(), value.c_str()));
    };
    for (const auto& [key, raw] : options) {
        if (key == "bam_compression" || key == "async_pool_mem") continue;
        if (key == "compressor") {
            std::vector<std::string> pieces;
            split(raw.c_str(), "+", pieces);
            for (const std::string& p : pieces) {
                if (p == "gzip") continue;
                if (p == "bzip2")
                    s.use_bzip2 = true;
                else if (p == "lzma")
                    s.use_lzma = true;
                else if (p == "rans")
                    s.use_rans = true;
                else
                    throw invalid(key, p);
            }
            continue;
        }
        if (key == "version") {
            // 1.x and 2.0 can be read but not written; 3.1 is not supported.
            if (raw == "3.0")
                s.version = 0x300;
            else if (raw == "2.1")
                s.version = 0x201;
            else
                throw invalid(key, raw);
            // Sorted order puts "compressor" before "version", so the version has the last word:
            // compressor=rans with version=2.1 ends with rANS off.
            s.use_rans = s.version >= 0x300;
            continue;
        }
        if (key == "prefix") continue; // names are always stored
        // A key without a value counts as 1, which turns a switch such as no_ref on.
        const std::string text = raw.empty() ? "1" : raw;
        int v = 0;
        // bases_per_container passes the check for unknown keys but is refused here whatever its
        // value.
        if (key == "bases_per_container" || !parseIntStrict(text.c_str(), INT32_MIN, INT32_MAX, v))
            throw invalid(key, text);
        if (key == "verbose") {
            s.verbose = v;
        } else if (key == "reads_per_slice") {
            if (v < 1) throw invalid(key, text);
            s.reads_per_slice = v;
        } else if (key == "slices_per_container") {
            if (v < 1) throw invalid(key, text);
            s.slices_per_container = v;
        } else if (key == "embed_ref") {
            s.embed_ref = v != 0;
        } else if (key == "no_ref") {
            s.no_ref = v != 0;
        } else if (key == "multi_ref_per_slice") {
            s.multi_ref = v < 0 ? -1 : v > 0 ? 1 : 0;
        } else if (key == "compression_level") {
            if (v < 0 || v > 9) throw invalid(key, text);
            s.level = v;
        }
    }
    // Checked after the loop because the two switches come from separate keys, and either may have
    // been set by an earlier call.
    if (s.embed_ref && s.no_ref)
        throw InvalidArgument(format_message("%s: embed_ref and no_ref cannot be used together\n", set));
}

// Parses the text, then rebuilds the reference and read group tables that encoding looks up by
// index. The tables live in the shared context, so calling this after shareSetup changes them for
// every writer that shares it.
void CramFileWriter::setHeader(const bam_header_t* h)
{
    if (header_) sam_hdr_release(header_);
    header_ = sam_hdr_from_text(h->text ? h->text : "", h->text ? h->l_text : 0);
    if (!header_) throw InvalidArgument(format_message("Failed to parse the header of %s\n", path_.c_str()));
    // Entries follow the target order, so a record's tid indexes this list directly.
    ctx_->refs.clear();
    for (int i = 0; i < h->n_targets; ++i) {
        cram_ref_entry e;
        e.name = h->target_name[i];
        e.length = h->target_len[i];
        ctx_->refs.push_back(e);
        // Contigs the text does not list still need their @SQ line.
        if (!sam_hdr_lookup_line(header_, "SQ", "SN", e.name.c_str())) {
            const std::string len = std::to_string(e.length);
            if (sam_hdr_append_line(header_, "SQ", "SN", e.name.c_str(), "LN", len.c_str(), nullptr) < 0)
                throw InvalidArgument(format_message("Failed to add @SQ %s to the header of %s\n", e.name.c_str(), path_.c_str()));
        }
    }
    ctx_->rg.clear();
    // emplace keeps the first entry, so a repeated read group ID maps to its lowest index. Groups
    // without a name are left out but still use up an index.
    for (size_t i = 0; i < header_->rg.size(); ++i)
        if (header_->rg[i].name) ctx_->rg.emplace(header_->rg[i].name.get(), int(i));
}

// Shares the context itself, not a copy, and takes a counted reference on the header, which the
// destructor gives back. Handle, path, metrics and record counter stay separate for each writer.
void CramFileWriter::shareSetup(const CramFileWriter& from)
{
    ctx_ = from.ctx_;
    if (header_) sam_hdr_release(header_);
    header_ = from.header_;
    if (header_) ++header_->ref_count;
}

// Reads errno before anything else can overwrite it. Callers zero errno ahead of the I/O call, so
// a leftover value is not reported; if it is still zero, a generic code and text are used.
int CramFileWriter::ioFail()
{
    const int e = errno;
    setError(e ? e : 32, e ? std::strerror(e) : "cram write error");
    return -1;
}

// A short write counts as a failure. Zero bytes succeed without touching the handle.
int CramFileWriter::writeBytes(const void* p, size_t n)
{
    errno = 0;
    if (n && ioh_write(p, 1, n, io_) != int64_t(n)) return ioFail();
    return 0;
}

int CramFileWriter::flush()
{
    errno = 0;
    return ioh_flush(io_) != 0 ? ioFail() : 0;
}

int64_t CramFileWriter::tell() const { return ioh_tell(io_); }

// ---- header -----------------------------------------------------------------

namespace {

// Work and result for one @SQ line. The name is borrowed from the header, so the header entry must
// outlive the item.
struct Md5Item {
    const char* name;
    int64_t length;
    int status = 0; // 1 computed, -1 failed
    std::string hex;
    std::string why;
};

// Hashes one contig in pieces, so a long contig is never requested whole. With length 10000000 the
// ranges are 0-4194304, 4194304-8388608 and 8388608-10000000, each excluding its end. An empty
// contig gets the digest of no data.
void md5Contig(Md5Item& it, CramRef* cache)
{
    constexpr int64_t kPiece = 4194304;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        it.status = -1;
        it.why = "MD5 failed";
        return;
    }
    try {
        for (int64_t d = 0; d < it.length; d += kPiece) {
            const int64_t end = std::min(d + kPiece, it.length);
            int64_t served = 0;
            const char* bases = cache->get(it.name, d, end, false, &served);
            // served is compared with end, not with the piece length, so it is a position on the
            // contig. Bases that were handed out go back to the cache even when they fall short.
            if (!bases || served < end) {
                if (bases) cache->put(bases);
                it.status = -1;
                it.why = format_message("reference %s is shorter than the header says (%lld)", it.name,
                                        (long long)it.length);
                break;
            }
            EVP_DigestUpdate(md, bases, size_t(end - d));
            cache->put(bases);
        }
    } catch (const std::exception& e) {
        it.status = -1;
        it.why = e.what();
    }
    if (it.status == 0) {
        unsigned char dig[16];
        unsigned n = 0;
        EVP_DigestFinal_ex(md, dig, &n);
        static const char hex[] = "0123456789abcdef";
        it.hex.resize(32);
        for (int i = 0; i < 16; ++i) {
            it.hex[size_t(2 * i)] = hex[dig[i] >> 4];
            it.hex[size_t(2 * i + 1)] = hex[dig[i] & 15];
        }
        it.status = 1;
    }
    EVP_MD_CTX_free(md);
}

} // namespace

// Adds an M5 tag to each @SQ line that lacks one. If none lacks it, no reference cache is needed
// and the call succeeds without one.
int CramFileWriter::fillM5()
{
    const size_t n = header_->sq.size();
    std::vector<Md5Item> items;
    std::vector<size_t> todo;
    int64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        sam_hdr_sq& sq = header_->sq[i];
        Md5Item it;
        it.name = sq.name ? sq.name.get() : "";
        it.length = sq.length;
        // Every @SQ line gets an item, even one that needs no work, so that items and header_->sq
        // share the same index.
        items.push_back(std::move(it));
        if (sq.line && !sam_hdr_lookup_tag(header_, sq.line, "M5", nullptr)) {
            todo.push_back(i);
            total += sq.length;
        }
    }
    if (todo.empty()) return 0;
    if (!ctx_->cache) {
        setError(CRAM_ERR_NO_REFERENCE, "cram output requires reference");
        return -1;
    }
    // Up to 16 groups of neighbouring contigs of about equal length, each
    // read through its own cache clone on its own thread.
    constexpr int kGroups = 16;
    // The floor of 1 keeps a tiny total from giving a target of 0. With a total of 3200 the target
    // is 200, so contigs of 150, 100 and 300 form two groups: the first two together (250), then
    // the third alone.
    const int64_t target = total < kGroups ? 1 : total / kGroups;
    std::vector<std::pair<size_t, size_t>> groups;
    size_t from = 0;
    int64_t sum = 0;
    for (size_t k = 0; k < todo.size() && groups.size() < size_t(kGroups); ++k) {
        sum += items[todo[k]].length;
        if (sum >= target) {
            groups.emplace_back(from, k + 1);
            from = k + 1;
            sum = 0;
        }
    }
    // The remaining contigs become a last group if there is room for one. Otherwise they are left
    // over: 35 contigs of length 1 give a target of 2, so 16 groups cover 32 and 3 remain.
    if (groups.size() < size_t(kGroups) && from < todo.size()) groups.emplace_back(from, todo.size());
    const size_t grouped = groups.empty() ? 0 : groups.back().second;
    {
        std::vector<CramRef*> clones;
        // Each thread gets its own clone, made before any thread starts and deleted only after the
        // join. Threads write to separate items, so the results need no lock.
        for (size_t g = 0; g < groups.size(); ++g) clones.push_back(ctx_->cache->clone());
        thread_coop pool;
        for (size_t g = 0; g < groups.size(); ++g) {
            pool.add_thread([&, g] {
                for (size_t k = groups[g].first; k < groups[g].second; ++k) md5Contig(items[todo[k]], clones[g]);
            });
        }
        pool.join();
        for (CramRef* c : clones) delete c;
    }
    // Contigs that fit in no group are hashed here on the calling thread, with the original cache.
    for (size_t k = grouped; k < todo.size(); ++k) md5Contig(items[todo[k]], ctx_->cache);
    // Tags are set after the join, by one thread, because they modify the shared header. The first
    // failure stops the loop and leaves earlier tags in place.
    for (size_t i : todo) {
        const Md5Item& it = items[i];
        if (it.status != 1) {
            setError(CRAM_ERR_NO_REFERENCE, format_message("missing reference %s: %s", it.name, it.why.c_str()));
            return -1;
        }
        if (sam_hdr_set_tags(header_, header_->sq[i].line, "M5", it.hex.c_str(), nullptr) < 0) {
            setError(CRAM_ERR_HEADER, "corrupted or invalid header");
            return -1;
        }
    }
    return 0;
}

// Writes the 26-byte file definition (magic, major, minor, 20-byte ID), then a container holding
// the header text. The M5 tags must be filled in before the text is regenerated, or they would not
// reach the file.
int CramFileWriter::writeHeader()
{
    const CramWriteSettings& s = ctx_->set;
    if (!header_) {
        setError(CRAM_ERR_USAGE, "no header to write");
        return -1;
    }
    // File definition.
    std::string def("CRAM", 4);
    def.push_back(char(s.version >> 8));
    def.push_back(char(s.version & 0xFF));
    // The ID is the first 20 bytes of the path, padded with zeros if the path is shorter.
    char id[20] = {};
    std::memcpy(id, path_.data(), std::min<size_t>(20, path_.size()));
    def.append(id, 20);
    if (writeBytes(def.data(), def.size()) < 0) return -1;

    if (!s.no_ref) {
        if (header_->sq.empty()) {
            setError(CRAM_ERR_HEADER, "the header has no @SQ lines to code against");
            return -1;
        }
        if (fillM5() < 0) return -1;
    }
    if (sam_hdr_regenerate_text(header_) < 0) {
        setError(CRAM_ERR_MEMORY, "out of memory");
        return -1;
    }
    const size_t L = sam_hdr_text_length(header_);
    std::string text;
    // The text is preceded by its length, low byte first: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) text.push_back(char(uint32_t(L) >> (8 * i)));
    text.append(sam_hdr_text(header_), L);

    cram_data_block* b = cram_data_block_new(CRAM_FILE_HEADER, 0);
    if (!b || cram_block_append(b, text.data(), text.size()) < 0) {
        cram_data_block_free(b);
        setError(CRAM_ERR_MEMORY, "out of memory");
        return -1;
    }
    std::string out;
    // Used only to serialise a container header; it never holds records.
    CramContainer c(1, 1);
    cram_file fd;
    fd.version = s.version;
    if (s.version >= 0x300) {
        if (s.level > 0) {
            int32_t mask = CRAM_MASK_GZIP;
            if (s.use_bzip2) mask |= CRAM_MASK_BZIP2;
            if (s.use_lzma) mask |= CRAM_MASK_LZMA;
            cram_method_metrics m;
            if (cram_block_compress(&fd, b, &m, mask, s.level) < 0) {
                cram_data_block_free(b);
                setError(CRAM_ERR_LIBRARY, "lib error");
                return -1;
            }
        }
        std::string first;
        cramAppendBlock(first, b, s.version);
        const size_t S = first.size();
        // Padding is half the serialised text block, at most 10000 bytes: 3001 gives 1500, 50000
        // gives 10000.
        const int32_t P = int32_t(std::min<double>(double(S) * 0.5, 10000));
        cram_data_block pad;
        pad.content_type = CRAM_FILE_HEADER;
        pad.content_id = 0;
        std::string zeros(size_t(P), '\0');
        pad.data = reinterpret_cast<uint8_t*>(zeros.data());
        pad.uncomp_size = pad.comp_size = P;
        std::string second;
        cramAppendBlock(second, &pad, s.version);
        // The block only borrowed the string's buffer, so the pointer is dropped before both go
        // out of scope.
        pad.data = nullptr;
        c.length = int32_t(first.size() + second.size());
        c.numBlocks = 2;
        // Landmarks are block offsets after the container header, so the padding block starts at
        // the size of the first.
        c.landmarks = {0, int32_t(S)};
        out = c.headerBytes(s.version) + first + second;
    } else {
        // For 2.1 the padding sits inside the same block, behind the text. The length prefix does
        // not count it, so it tells where the text ends.
        std::string zeros(10000, '\0');
        if (cram_block_append(b, zeros.data(), zeros.size()) < 0) {
            cram_data_block_free(b);
            setError(CRAM_ERR_MEMORY, "out of memory");
            return -1;
        }
        std::string first;
        cramAppendBlock(first, b, s.version);
        c.length = int32_t(first.size());
        c.numBlocks = 1;
        c.landmarks = {0};
        out = c.headerBytes(s.version) + first;
    }
    cram_data_block_free(b);
    if (writeBytes(out.data(), out.size()) < 0 || flush() < 0) return -1;
    headerWritten_ = true;
    return 0;
}

// ---- records ------------------------------------------------------------------

int CramFileWriter::addRecord(const bam1_t* b)
{
    // Puts the record into the open slice if there is room and the reference matches; otherwise
    // decides whether to start a slice, cut the container or switch to multi-reference. In a
    // multi-reference container with room, a new reference only updates currRef.
    const CramWriteSettings& s = ctx_->set;
    const int R = s.reads_per_slice, S = s.slices_per_container;
    if (!cur_) {
        cur_ = std::make_unique<CramContainer>(R, S);
        cur_->recordCounter = recordCounter_;
    }
    CramContainer* c = cur_.get();
    const bool haveSlice = c->slices() > 0;
    if (!(haveSlice && c->sliceRecords() < R && (b->tid == c->currRef || c->currRef < -1))) {
        // Automatic mode switches when slices stay small. With R = 10000 the limit is 2510: for
        // contigs of 300 records each, the second still sees lastSlice_ at 0, while the third sees
        // 300 and starts a multi-reference container.
        const bool toMulti = s.multi_ref == 1 ||
                             (s.multi_ref == -1 && (!haveSlice || c->sliceRecords() < R / 4 + 10) && lastSlice_ >= 1 &&
                              lastSlice_ < R / 4 + 10 && !s.embed_ref && !c->multiSeq);
        if (s.multi_ref == -1 && toMulti && s.verbose) std::fprintf(stderr, "Multi-ref enabled for this container\n");
        const bool multiNow = c->multiSeq;
        if (!haveSlice || c->sliceRecords() >= R || !multiNow) {
            if (c->currRef == -2) c->currRef = b->tid;
            bool cut = false;
            if (haveSlice) {
                lastSlice_ = c->sliceRecords();
                // A container ends when it has all its slices, or when the reference changes and
                // it is not multi-reference.
                cut = c->slices() >= S || (b->tid != c->currRef && !c->multiSeq);
            }
            if (cut) {
                if (s.verbose) std::fprintf(stderr, "Flush container %d/%d..%d\n", c->refSeqId, c->refSeqStart, 0);
                // The callback has to take the container with detach(), because the assignment
                // below destroys whatever cur_ still holds.
                if (onCut) {
                    if (onCut() < 0) return -1;
                } else {
                    std::unique_ptr<CramContainer> full = detach();
                    if (encode(*full) < 0 || writeWhole(*full) < 0) return -1;
                }
                cur_ = std::make_unique<CramContainer>(R, S);
                cur_->recordCounter = recordCounter_;
                c = cur_.get();
            }
            // An open slice without records is reused, so no empty slice arises. The slice count
            // is tested first because sliceRecords() needs at least one slice.
            if (c->slices() == 0 || c->sliceRecords() > 0) c->newSlice();
        }
        // toMulti was decided before a possible cut, but it applies to the container that receives
        // this record, which may be the new one.
        if (toMulti) c->multiSeq = true;
        c->currRef = b->tid;
    }
    c->add(b);
    ++recordCounter_;
    return 0;
}

// Remembers the last slice's size for the multi-reference decision and leaves cur_ empty, so the
// next record opens a new container. Returns null if none was open.
std::unique_ptr<CramContainer> CramFileWriter::detach()
{
    if (cur_ && cur_->slices() > 0) lastSlice_ = cur_->sliceRecords();
    return std::move(cur_);
}

void CramFileWriter::saveMetrics(CramContainer& c) const
{
    for (int i = 0; i < kCramMetricSlots; ++i) c.metrics[i] = metrics_[i];
}

// Carries a container's trial results back to the file. encode() does not do this itself, so
// without this call later containers start from the old metrics.
void CramFileWriter::adoptMetrics(const CramContainer& c)
{
    for (int i = 0; i < kCramMetricSlots; ++i) metrics_[i] = c.metrics[i];
}

int CramFileWriter::encode(CramContainer& c)
{
    saveMetrics(c);
    if (c.encode(*ctx_) < 0) {
        setError(512, "Failed to encode container: " + c.error);
        return -1;
    }
    return 0;
}

// ---- containers out -------------------------------------------------------------

int CramFileWriter::writeWhole(CramContainer& c)
{
    // File order is container header, compression header, then each slice's header and data. Slice
    // data is freed once written, so a container can be written only once.
    const int v = ctx_->set.version;
    std::string h = c.headerBytes(v);
    if (writeBytes(h.data(), h.size()) < 0 || writeBytes(c.compHeader.data(), c.compHeader.size()) < 0) return -1;
    for (CramSliceOut& s : c.out) {
        if (writeBytes(s.header.data(), s.header.size()) < 0 || writeBytes(s.data.data(), s.data.size()) < 0)
            return -1;
        std::string().swap(s.data);
    }
    return 0;
}

// Leaves out the container and slice headers, since they depend on record counters settled in
// copyFromPart. The container object must be kept, because its sizes tell that method how much to
// read back.
int CramFileWriter::writeBody(CramContainer& c)
{
    if (writeBytes(c.compHeader.data(), c.compHeader.size()) < 0) return -1;
    std::string().swap(c.compHeader);
    for (CramSliceOut& s : c.out) {
        if (writeBytes(s.data.data(), s.data.size()) < 0) return -1;
        std::string().swap(s.data);
    }
    return 0;
}

int CramFileWriter::copyFromPart(CramContainer& c, IOHandle* src)
{
    const int v = ctx_->set.version;
    // Must come before headerBytes, since new counters can change the landmarks and length. It
    // also advances recordCounter_, so containers have to be copied in their final order.
    c.rebase(&recordCounter_, v);
    std::string h = c.headerBytes(v);
    if (writeBytes(h.data(), h.size()) < 0) return -1;
    char buf[16384];
    // Copies exactly n bytes through the buffer: 40000 goes as 16384, 16384 and 7232. A short read
    // fails, and errno, zeroed beforehand, tells an I/O error from a part that ends early.
    auto copy = [&](int64_t n) {
        while (n > 0) {
            const size_t want = size_t(std::min<int64_t>(n, int64_t(sizeof buf)));
            errno = 0;
            if (ioh_read(buf, 1, want, src) != int64_t(want)) {
                setError(errno ? errno : CRAM_ERR_IO, errno ? std::strerror(errno) : "part file is truncated");
                return -1;
            }
            if (writeBytes(buf, want) < 0) return -1;
            n -= int64_t(want);
        }
        return 0;
    };
    if (copy(c.compHeaderSize) < 0) return -1;
    // The part holds only data, so fresh slice headers from memory alternate with bytes read from
    // src, which must stand at this container's body.
    for (CramSliceOut& s : c.out)
        if (writeBytes(s.header.data(), s.header.size()) < 0 || copy(s.dataSize) < 0) return -1;
    return 0;
}

int CramFileWriter::flushPending()
{
    std::unique_ptr<CramContainer> c = detach();
    if (!c) return 0;
    if (encode(*c) < 0 || writeWhole(*c) < 0) return -1;
    return flush();
}

// A second call does nothing and returns 0. Records still in the open container are not written
// here.
int CramFileWriter::close()
{
    if (!io_) return 0;
    const std::string& eof = cramEofContainer(ctx_->set.version);
    if (writeBytes(eof.data(), eof.size()) < 0) return -1;
    IOHandle* io = io_;
    // Cleared before closing, so that the destructor does not close the handle again if this close
    // fails.
    io_ = nullptr;
    errno = 0;
    if (ioh_close(io) < 0) return ioFail();
    return 0;
}
