/*
 * Rewrites the per-base insertion (BI) and deletion (BD) quality strings of a BAM read from its tp
 * and t0 tags, or, with use_oq, restores the base qualities from OQ. parse() sets the mode bits
 * and flat values that filter() follows, and extraBytes() tells how much a record may grow by the
 * added tags. The main path validates all tag lengths, makes room, appends missing strings with
 * flat values and then overwrites them run by run of equal bases. Any growth can move the record's
 * buffer, so tags are looked up again afterwards.
 */
#include "readdata/filters/UltimaReadFilter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamAux.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"

PEL_REGISTER_READ_FILTER(UltimaReadFilter, "UltimaReadFilter", kInternalReadFilter);

namespace {

// Length of a Z value (characters before the NUL, inside the record), or -1.
int64_t stringLength(const bam1_t& b, const uint8_t* type)
{
    // The search for the NUL stops at the record's end, so an unterminated value gives -1 instead
    // of a read beyond the data.
    if (!type || type[0] != 'Z') return -1;
    const uint8_t* end = b.data + b.data_len;
    const uint8_t* s = type + 1;
    const void* nul = std::memchr(s, 0, size_t(end - s));
    return nul ? static_cast<const uint8_t*>(nul) - s : -1;
}

// Values of an 8-bit integer array ("B" of c or C), or -1 for another shape.
int64_t int8ArrayLength(const bam1_t& b, const uint8_t* type)
{
    if (!type || type[0] != 'B' || (type[1] != 'c' && type[1] != 'C')) return -1;
    // Six bytes precede the values: 'B', the element type and a 4-byte count. The count is copied
    // with memcpy because it may be unaligned, and compared as 64 bits so that a huge one cannot
    // turn negative.
    if (b.data + b.data_len - type < 6) return -1;
    uint32_t n = 0;
    std::memcpy(&n, type + 2, 4);
    if (int64_t(n) > b.data + b.data_len - (type + 6)) return -1;
    return n;
}

// Adds a Z tag at the record's end: two tag letters, the type, n fill characters and a NUL, hence
// n + 4 bytes. The caller must have reserved them. Both data_len and l_aux grow, since later tag
// lookups depend on them.
void appendZ(bam1_t& b, const char tag[2], int32_t n, char fill)
{
    uint8_t* p = b.data + b.data_len;
    p[0] = uint8_t(tag[0]);
    p[1] = uint8_t(tag[1]);
    p[2] = 'Z';
    std::memset(p + 3, fill, size_t(n));
    p[3 + n] = 0;
    b.data_len += n + 4;
    b.l_aux += n + 4;
}

// Returns 0 on success and 1 after printing a message. Base 0 lets strtol take hexadecimal and
// octal, so "0x1e" is 30 and "010" is 8. Text that is not a number leaves out untouched, while an
// out-of-range one still stores the nearest limit: -1 gives 0 and 300 gives 255.
int parseQual(const std::string& label, const std::string& key, const std::string& value, int32_t& out)
{
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(value.c_str(), &end, 0);
    if (end == value.c_str() || *end) {
        std::fprintf(stderr, "%s: Invalid %s value %s\n", label.c_str(), key.c_str(), value.c_str());
        return 1;
    }
    if (errno == ERANGE || v < 0 || v > 255) {
        out = v < 0 ? 0 : 255;
        std::fprintf(stderr, "%s: %s val %s is %s\n", label.c_str(), key.c_str(), value.c_str(),
                     rangeText(0, 255).c_str());
        return 1;
    }
    out = int32_t(v);
    return 0;
}

} // namespace

bool UltimaReadFilter::parse(const char* params)
{
    if (!params) return true;
    std::map<std::string, std::string> items;
    parseOptionMap(params, ",", "=", items);
    bool ok = true;
    for (const auto& [key, value] : items) {
        if (key == "flat_base_qual") {
            // parseQual() stands before "&& ok" so that it still runs, and reports, after an
            // earlier failure.
            ok = parseQual(label, key, value, flat_base_qual) == 0 && ok;
        } else if (key == "flat_ins_qual") {
            ok = parseQual(label, key, value, flat_ins_qual) == 0 && ok;
        } else if (key == "flat_del_qual") {
            ok = parseQual(label, key, value, flat_del_qual) == 0 && ok;
        } else if (key == "keep_oq" || key == "use_oq") {
            bool v = false;
            if (parseBool(value.c_str(), &v) != 0) {
                std::fprintf(stderr, "%s: Unknown %s val %s\n", label.c_str(), key.c_str(), value.c_str());
                ok = false;
                continue;
            }
            // use_oq switches three bits together: true also turns on the removal of BI/BD and OQ,
            // which the second loop can then turn off one by one.
            const uint32_t bits = key == "keep_oq" ? kKeepOq : kUseOq | kRemoveBiBd | kRemoveOq;
            flags = v ? flags | bits : flags & ~bits;
        } else if (key != "remove_bi_bd" && key != "remove_oq") {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
        }
    }
    // use_oq sorts after the keys that depend on it.
    for (const auto& [key, value] : items) {
        if (key != "remove_bi_bd" && key != "remove_oq") continue;
        if (!(flags & kUseOq)) {
            std::fprintf(stderr, "%s: %s should be used with use_oq=true\n", label.c_str(), key.c_str());
            ok = false;
        }
        bool v = false;
        if (parseBool(value.c_str(), &v) != 0) {
            std::fprintf(stderr, "%s: Unknown %s val %s\n", label.c_str(), key.c_str(), value.c_str());
            ok = false;
            continue;
        }
        // For example, use_oq=true,remove_oq=false ends with kUseOq and kRemoveBiBd set, so OQ
        // stays in the record.
        const uint32_t bit = key == "remove_bi_bd" ? kRemoveBiBd : kRemoveOq;
        flags = v ? flags | bit : flags & ~bit;
    }
    return ok;
}

int32_t UltimaReadFilter::extraBytes(const ReadGroup*, const bam1_t* record)
{
    // The use_oq path only overwrites or deletes. Otherwise each missing string costs one byte per
    // base plus 4: a 100-base read lacking BI, BD and, with keep_oq, OQ needs 3 * 104 = 312. A
    // read without tp is counted too, although filter() adds nothing to it.
    if (flags & kUseOq) return 0;
    const int32_t each = std::max(record->l_qseq, 0) + 4;
    int32_t n = 0;
    if (!bam_find_base_quals(record, "BI", false)) n += each;
    if (!bam_find_base_quals(record, "BD", false)) n += each;
    if ((flags & kKeepOq) && !bam_find_tag(record, "OQ")) n += each;
    return n;
}

ReadFilter* UltimaReadFilter::clone(FAHandle*)
{
    return new UltimaReadFilter(*this);
}

Read* UltimaReadFilter::filter(Read* read)
{
    if (!read) return nullptr;
    auto* r = dynamic_cast<BAMRead*>(read);
    // Only BAMRead carries the record that is edited here; other reads pass unchanged.
    if (!r) return read;
    bam1_t& b = r->bam;
    const int32_t n = std::max(b.l_qseq, 0);
    const char* name = bam_qname(&b);

    if (flags & kUseOq) {
        if (uint8_t* oq = bam_find_tag(&b, "OQ")) {
            if (stringLength(b, oq) != n)
                throw RuntimeError(format_message("Read %s has OQ length not consistent with seq length\n", name));
            uint8_t* q = bam_qual(&b);
            // OQ holds quality + 33 as text, so 'I' (73) restores 40. The tag is deleted only
            // after this loop, as oq points into the record.
            for (int32_t k = 0; k < n; ++k) q[k] = uint8_t(oq[1 + k] - 33);
            if (flags & kRemoveOq) bam_delete_tag(&b, oq);
        }
        if (flags & kRemoveBiBd) {
            // BD is looked up after BI is gone, because a deletion can shift the tags behind it.
            if (uint8_t* t = bam_find_tag(&b, "BI")) bam_delete_tag(&b, t);
            if (uint8_t* t = bam_find_tag(&b, "BD")) bam_delete_tag(&b, t);
        }
        r->biOffset = r->bdOffset = 0;
        return read;
    }

    const uint8_t* tpType = bam_find_tag(&b, "tp");
    if (!tpType) return read;
    // This and the following length checks run before the function writes anything, so a read that
    // throws here has not been half edited.
    if (int8ArrayLength(b, tpType) != n)
        throw RuntimeError(format_message("tp tag length is different from the read length for read %s.\n", name));
    const uint8_t* t0Type = bam_find_tag(&b, "t0");
    if (t0Type && stringLength(b, t0Type) != n)
        throw RuntimeError(format_message("t0 tag length is different from the read length for read %s.\n", name));
    uint8_t* biType = bam_find_base_quals(&b, "BI", false);
    uint8_t* bdType = bam_find_base_quals(&b, "BD", false);
    const uint8_t* oqType = bam_find_tag(&b, "OQ");
    if (biType && stringLength(b, biType) != n)
        throw RuntimeError(format_message("Read %s has BI length not consistent with seq length\n", name));
    if (bdType && stringLength(b, bdType) != n)
        throw RuntimeError(format_message("Read %s has BD length not consistent with seq length\n", name));
    if ((flags & kKeepOq) && oqType && stringLength(b, oqType) != n)
        throw RuntimeError(format_message("Read %s has OQ length not consistent with seq length\n", name));
    // Missing qualities (0xFF) give nothing to derive from: left as they are.
    if (n == 0 || bam_qual(&b)[0] == 0xFF) return read;
    // The filter's strings replace BI/BD fields of other types.
    bam_claim_base_quals(&b, &biType, &bdType);

    // The bases before anything moves; the read's own decoded copy sits at
    // the end of its buffer, where the new tags may go.
    thread_local std::string letters;
    // The buffer is kept per thread and reused, so threads do not share it and most reads need no
    // new allocation.
    letters.resize(size_t(n));
    bam_unpack_seq(n, bam_seq(&b), letters.data(), 0);

    const bool addOq = (flags & kKeepOq) && !oqType;
    const int64_t add = (biType ? 0 : n + 4) + (bdType ? 0 : n + 4) + (addOq ? n + 4 : 0);
    // Room for the new tags plus n bytes for a decoded copy of the bases at the end of the buffer.
    const int64_t need = int64_t(b.data_len) + add + n;
    const uint8_t* oldData = b.data;
    // This may move the buffer, so biType, bdType, tpType and t0Type must not be dereferenced from
    // here on; they only tell whether a tag was there.
    r->reserveData(need);
    if (!biType) appendZ(b, "BI", n, char(flat_ins_qual + 33));
    if (!bdType) appendZ(b, "BD", n, char(flat_del_qual + 33));
    uint8_t* q = bam_qual(&b);
    if (addOq) {
        // OQ is appended last and filled at once: until then its text starts with a NUL and its
        // length cannot be told by scanning. It has to be copied before the loop below changes the
        // qualities.
        appendZ(b, "OQ", n, 0);
        uint8_t* oq = bam_find_tag(&b, "OQ") + 1;
        for (int32_t k = 0; k < n; ++k) oq[k] = uint8_t(std::min(q[k] + 33, 255));
    }
    uint8_t* bi = bam_find_tag(&b, "BI") + 1;
    uint8_t* bd = bam_find_tag(&b, "BD") + 1;
    // Strings that were already present are reset as well, so runs for which tp gives no value end
    // up with the flat one.
    std::memset(bi, flat_ins_qual + 33, size_t(n));
    std::memset(bd, flat_del_qual + 33, size_t(n));
    // The values start after the 6-byte array header and are read as signed, because the sign
    // tells insertions from deletions below.
    const auto* tp = reinterpret_cast<const int8_t*>(bam_find_tag(&b, "tp") + 6);
    const uint8_t* t0 = t0Type ? bam_find_tag(&b, "t0") + 1 : nullptr;

    for (int32_t s = 0; s < n;) {
        int32_t e = s + 1;
        while (e < n && letters[size_t(e)] == letters[size_t(s)]) ++e;
        // The run of equal bases is [s, e), and v is its length.
        const int32_t v = e - s;
        // Adding w to a Phred quality divides its error probability by about v. Lengths 1, 2, 3
        // and 4 give 0, 3, 5 and 6.
        const int w = int(std::lround(10.0 * std::log10(double(v))));
        // Quality 20 in a run of 4 becomes 20 + 6 + 33 = 59; the cap keeps the result in one byte.
        auto enc = [w](int x) { return uint8_t(std::min(255, x + w + 33)); };
        bool biSet = false, bdSet = false;
        // Only the first half of the run is searched, the middle base included: for v = 5 that is
        // three bases. The first negative tp sets BI and the first positive one sets BD, each for
        // the whole run; zero sets neither.
        for (int32_t p = s; p < s + (v + 1) / 2; ++p) {
            if (!biSet && tp[p] < 0) {
                std::memset(bi + s, enc(q[p]), size_t(v));
                biSet = true;
            }
            if (!bdSet && tp[p] > 0) {
                int x = q[p];
                if (t0) {
                    // The error probabilities of the base quality and of t0 at the run's last base
                    // are added. With 20 and 20 the sum is 0.02, which gives quality 17. The floor
                    // of 3 also covers sums near or above 1, whose quality would drop to zero or
                    // below.
                    const double t = double(t0[e - 1]) - 33;
                    const double err = std::pow(10.0, -q[p] / 10.0) + std::pow(10.0, -t / 10.0);
                    x = std::max(3, int(std::lround(-10.0 * std::log10(err))));
                }
                std::memset(bd + s, enc(x), size_t(v));
                bdSet = true;
            }
        }
        // Without a positive tp the deletion quality comes from t0 alone. t0 already includes the
        // 33, so only w is added: 'I' (73) in a run of 2 gives 76.
        if (t0 && !bdSet) std::memset(bd + s, std::min(255, t0[e - 1] + w), size_t(v));
        // Base qualities are replaced only after the run's BI and BD are done, since those read q.
        // A positive flat_base_qual is stored as it is, 0 keeps the qualities, and a negative one
        // takes the lower of the two strings: 59 and 50 give 50 - 33 = 17.
        for (int32_t k = s; k < e; ++k) {
            if (flat_base_qual > 0)
                q[k] = uint8_t(flat_base_qual);
            else if (flat_base_qual < 0)
                q[k] = uint8_t(std::min(bi[k], bd[k]) - 33);
        }
        s = e;
    }

    r->biOffset = r->bdOffset = 0;
    // The decoded bases may have been overwritten by the appended tags, so the old pointer must
    // not be used again.
    r->bases = nullptr;
    // If the buffer moved, these pointers still refer to the old one. If it did not, they remain
    // valid, because the tags were added behind the name, CIGAR and qualities.
    if (b.data != oldData) {
        r->qname = bam_qname(&b);
        r->cigar = bam_cigar(&b);
        r->quals = reinterpret_cast<const char*>(bam_qual(&b));
    }
    return read;
}

// The two forms are shown apart because use_oq=true makes filter() return before flat_base_qual or
// keep_oq is used.
void UltimaReadFilter::help(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,flat_base_qual=INT,keep_oq=true/false\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
    std::fprintf(stderr, "\n");
}
