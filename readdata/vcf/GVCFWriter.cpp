/*
 * Stitches the reference blocks of neighbouring parts together while copying the variant and block
 * records between them. The shared state is `pending`, the last block seen, held back because the
 * next part may lengthen, shorten or complete it. Both merge forms end in mergeBlocks, which fits
 * the part's head to pending, writes what is complete, copies the records and keeps the tail as
 * the new pending. Parts therefore have to arrive in position order, and a merge without a contig
 * index is needed at the end to flush the last block.
 */
#include "readdata/vcf/GVCFWriter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/Error.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/ref/Tabix.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Positions compare as unsigned 32-bit values, so an empty block placed at
// 2^32 - 1 lies after everything.
inline uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// A block whose end lies before its start is empty at its start.
void normalise(GQBlock& b)
{
    if (u(b.end) < u(b.start)) b.clearAt(b.start);
}

// Removes the first n values; a list shorter than n just becomes empty.
template <class V>
void dropFront(V& v, size_t n)
{
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
}

// Shortens p to end at newEnd, which must not lie before p.start or the unsigned length wraps and
// nothing is trimmed. Lists already shorter stay as they are, and minPL is kept because it
// describes the block as a whole.
void cutBack(GQBlock& p, int32_t newEnd)
{
    const size_t n = u(newEnd) - u(p.start);
    if (p.GQs.size() > n) p.GQs.resize(n);
    if (p.DPs.size() > n) p.DPs.resize(n);
    if (p.refBases.size() > n) p.refBases.resize(n);
    p.end = newEnd;
}

// Accepts a whole decimal number only: "12x", an empty text and a value beyond 32 bits all give
// false. The plus sign is skipped by hand because from_chars rejects it.
bool parseInt(std::string_view s, int32_t& v)
{
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, v);
    return ec == std::errc() && ptr == e && b != e;
}

} // namespace

// The views point into text, which must outlive them. "a::b" gives three pieces and an empty text
// gives one empty piece, so the result is never empty.
std::vector<std::string_view> splitString(std::string_view text, char sep)
{
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(sep, from);
        out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// Compares the two blocks by position first and by GQ band second. An empty p still counts through
// its position: an x that starts before it is clipped to begin there, and one that ends at or
// before it is dropped.
bool mergeGQBlock(GQBlock& p, GQBlock& x, const std::string& label, const std::string& src)
{
    normalise(p);
    normalise(x);
    if (u(x.end) <= u(p.start)) return false;
    // x ends inside p or exactly at its end: p gives up everything behind x.end and x itself is
    // discarded.
    if (u(x.end) <= u(p.end)) {
        cutBack(p, x.end);
        return false;
    }
    // A gap completes p whatever the bands are. An empty x placed at -1 also lands here, which
    // makes it a way to force p out.
    if (u(x.start) > u(p.end)) return true;
    if (x.gqLow == p.gqLow && !p.empty()) {
        if (p.minPL.size() != x.minPL.size())
            throw RuntimeError(format_message("%s: Reference blocks of different ploidy meet at %d in %s\n",
                                              label.c_str(), p.end + 1, src.c_str()));
        // Only the part of x behind p is appended. With p [100,200) and x [150,300), skip is 50,
        // so 100 of x's 150 values are added and p becomes [100,300).
        const size_t skip = u(p.end) - u(x.start);
        p.GQs.insert(p.GQs.end(), x.GQs.begin() + static_cast<std::ptrdiff_t>(std::min(skip, x.GQs.size())),
                     x.GQs.end());
        p.DPs.insert(p.DPs.end(), x.DPs.begin() + static_cast<std::ptrdiff_t>(std::min(skip, x.DPs.size())),
                     x.DPs.end());
        p.refBases.append(x.refBases, std::min(skip, x.refBases.size()));
        // minPL holds one minimum per genotype for the whole block, so joining takes the smaller
        // value of each pair; the size check above makes the indexes match.
        for (size_t i = 0; i < p.minPL.size(); ++i) p.minPL[i] = std::min(p.minPL[i], x.minPL[i]);
        p.end = x.end;
        return false;
    }
    // Different bands, or an empty p: x loses the positions p already covers and starts where p
    // ends, so the two never overlap in the output.
    const size_t skip = u(p.end) - u(x.start);
    dropFront(x.GQs, skip);
    dropFront(x.DPs, skip);
    if (skip) x.refBases.erase(0, std::min(skip, x.refBases.size()));
    x.start = p.end;
    return true;
}

GVCFWriter::GVCFWriter(std::string l, const GenomeIndex::Param& p) : VCFWriter(std::move(l), p)
{
    pending.clearAt(0);
}

std::unique_ptr<VCFWriter> GVCFWriter::clone() const
{
    // The copy starts with its own empty pending block; this writer's pending is not handed over.
    auto c = std::make_unique<GVCFWriter>(label, param);
    initClone(*c);
    return c;
}

void GVCFWriter::writeBlockRecord(VCFRecord& record, const GQBlock& block)
{
    static const std::vector<std::string> kSamples{"samples"};
    record.write(out.get(), kSamples);
    indexRecord(u(block.start), u(block.end));
}

// Mode 0 writes nothing for an empty block, while the other modes write their line even then. In
// all modes pending ends up empty at its old end, which later merges use as the limit of what is
// already covered.
void GVCFWriter::writeBlock(int mode)
{
    if (mode == 0) {
        if (!pending.empty()) {
            if (pending.refBases.empty()) pending.refBases.assign(1, 'N');
            VCFRecord record(pending, curName, "samples");
            writeBlockRecord(record, pending);
        }
    } else {
        (void)pending.write(out.get(), curName);
        // The contig's indexed data must begin behind the leading line, so its offset is moved
        // past what was just written.
        if (mode < 0 && cur && !out->error()) cur->setOffset(position());
    }
    if (out->error()) failWrite(out.get(), path);
    pending.clear();
}

void GVCFWriter::writeComplete()
{
    if (pending.empty()) return;
    // In a sharded run the first block completed on a contig may still join the previous piece, so
    // it becomes the leading line; later ones are plain records.
    writeBlock(leadPending ? -1 : 0);
    leadPending = false;
}

void GVCFWriter::changeContig(const char* newContig, const std::string& src)
{
    // At the end of a sharded piece pending is held back here, because it has to follow the
    // contig's finished index range as a trailing line.
    if (newContig || !sharded()) writeBlock(0);
    syncIndex();
    if (cur) {
        completed.insert(cur->name);
        // A sharded piece also lists contigs without records: the path form of merge walks the
        // index, and would not find their edge blocks otherwise.
        const bool keep = cur->count > 0 || sharded();
        if (keep) {
            cur->finish();
            index->addContigIndex(std::move(cur));
            if (!newContig && sharded()) writeBlock(1);
        }
        cur.reset();
    }
    if (newContig) {
        checkOrder(newContig, src);
        startContig(newContig);
        curName = newContig;
        leadPending = sharded();
    }
    pending.clearAt(0);
}

void GVCFWriter::merge(VCFWriter::Result* result, IOHandle* part)
{
    auto* r = dynamic_cast<Result*>(result);
    const std::string src = source.empty() ? "(part)" : source;
    // A result without a contig index marks the end of the output: the current contig is closed
    // and no new one is opened.
    if (!r || !r->ci) {
        changeContig(nullptr, src);
        return;
    }
    mergeBlocks(r->ci.get(), r->head, r->tail, part, src);
}

void GVCFWriter::mergeBlocks(GenomeIndex::ContigIndex* ci, GQBlock& head, GQBlock& tail, IOHandle* part,
                             const std::string& src)
{
    if (!cur || ci->name != curName) changeContig(ci->name.c_str(), src);
    normalise(head);
    normalise(tail);
    // Pending reaches the head's end or beyond, so it may also overlap the part's first records,
    // which have to be settled before they are copied. For an empty head at 0 this is always true.
    if (ci->count > 0 && (u(pending.start) >= u(head.end) || u(pending.end) >= u(head.end)))
        scanPart(*ci, head, part, src);
    if (mergeGQBlock(pending, head, label, src)) {
        writeComplete();
        std::swap(pending, head);
    }
    // The outcome of the tail ends up in `tail`; pending is empty meanwhile.
    if (mergeGQBlock(pending, tail, label, src))
        writeComplete();
    else
        std::swap(pending, tail);
    // An empty leading block at 0 joins with nothing when it is read back.
    pending.clearAt(0);
    // Tested again because scanPart may have consumed every record. Blocks completed above were
    // written first, so they precede the copied records, and the tail follows as the new pending.
    if (ci->count > 0) {
        if (leadPending) {
            writeBlock(-1);
            leadPending = false;
        }
        copy(part, *ci);
    }
    std::swap(pending, tail);
}

void GVCFWriter::fillBases(GQBlock& block, int32_t from)
{
    // Appends bases for [from, block.end), starting as N so that a missing reference or a failed
    // read still leaves one letter per position.
    const size_t n = u(block.end) - u(from);
    const size_t at = block.refBases.size();
    block.refBases.append(n, 'N');
    if (!reference || n == 0) return;
    // The bases of a block rebuilt from records come from the reference.
    const int got = reference->read(curName.c_str(), u(from), u(block.end), block.refBases.data() + at);
    if (got < 0) block.refBases.replace(at, n, n, 'N');
}

// Rebuilds a block from its printed record; the caller sets start and end first. A record has one
// DP and one GQ, so each is repeated over the length: DP 30 on [100,103) gives 30, 30, 30. The
// band shrinks to that single GQ.
void GVCFWriter::parseBlock(GQBlock& block, std::string_view format, std::string_view sample, const std::string& src)
{
    const std::vector<std::string_view> keys = splitString(format, ':');
    const std::vector<std::string_view> values = splitString(sample, ':');
    auto bad = [&](const char* what) {
        throw RuntimeError(format_message("%s: Invalid reference block record at %s:%d in %s: %s\n", label.c_str(),
                                          curName.c_str(), block.start + 1, src.c_str(), what));
    };
    if (keys.size() != values.size()) bad("FORMAT and sample columns differ in length");
    const size_t n = u(block.end) - u(block.start);
    int32_t dp = 0, gq = 0;
    bool haveDP = false, haveGQ = false;
    block.minPL.clear();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == "DP") {
            if (!parseInt(values[i], dp)) bad("DP is not a number");
            haveDP = true;
        } else if (keys[i] == "GQ") {
            if (!parseInt(values[i], gq)) bad("GQ is not a number");
            haveGQ = true;
        } else if (keys[i] == "PL") {
            for (std::string_view v : splitString(values[i], ',')) {
                int32_t pl;
                if (!parseInt(v, pl)) bad("PL is not a list of numbers");
                block.minPL.push_back(pl);
            }
        }
    }
    if (!haveDP || !haveGQ) bad("DP or GQ missing");
    block.DPs.assign(n, dp);
    block.GQs.assign(n, gq);
    block.refBases.clear();
    fillBases(block, block.start);
    block.gqLow = block.gqHigh = gq;
}

// Settles the records at the front of the part against pending. Each is dropped, absorbed into
// pending, turned into the new head, or left for copying, and the first one left ends the scan.
// The old head is discarded at once, since pending already covers its end.
void GVCFWriter::scanPart(GenomeIndex::ContigIndex& ci, GQBlock& head, IOHandle* part, const std::string& src)
{
    head.clear();
    auto readFail = [&] {
        throw RuntimeError(
            format_message("%s: Failed to read from temp file, %s\n", label.c_str(), part->errorText()));
    };
    if (part->seek(ci.first, SEEK_SET) < 0) readFail();
    int32_t consumed = 0;
    int64_t mark = ci.first;
    std::string line;
    char buf[1024];
    for (;;) {
        // Remembers where this line starts: leaving the loop before the record is consumed makes
        // the copy begin with this very line.
        mark = part->seek(0, SEEK_CUR);
        if (mark < 0) readFail();
        line.clear();
        int64_t n;
        while ((n = part->read_until(buf, sizeof buf - 1, '\n')) > 0) {
            line.append(buf, static_cast<size_t>(n));
            if (buf[n - 1] == '\n') break;
        }
        if (n < 0) readFail();
        if (line.empty()) break;
        if (line.back() == '\n') line.pop_back();
        std::vector<std::string_view> cols = splitString(line, '\t');
        if (cols.size() > 10) cols.resize(10);
        if (cols.size() < 4) continue; // not a record; passed over
        if (cols[0] != ci.name) break;
        int32_t pos;
        if (!parseInt(cols[1], pos) || pos < 1)
            throw RuntimeError(format_message("%s: Invalid POS in temp file %s\n", label.c_str(), src.c_str()));
        const int32_t s = pos - 1;
        // Half-open end from the REF length: POS 101 with a two-base REF covers [100,102). An END
        // value replaces it unchanged, because a 1-based inclusive end equals a 0-based exclusive
        // one.
        int32_t e = s + static_cast<int32_t>(cols[3].size());
        bool isBlock = false;
        if (cols.size() >= 8) {
            const std::string_view info = cols[7];
            for (size_t at = info.find("END="); at != std::string_view::npos; at = info.find("END=", at + 1)) {
                // Only a key of exactly END counts; a match inside a longer key such as CIEND is
                // passed over.
                if (at != 0 && info[at - 1] != ';') continue;
                const size_t stop = info.find(';', at);
                std::string_view v = info.substr(at + 4, stop == std::string_view::npos ? stop : stop - at - 4);
                if (!parseInt(v, e))
                    throw RuntimeError(
                        format_message("%s: Invalid END in temp file %s\n", label.c_str(), src.c_str()));
                isBlock = true;
                break;
            }
        }
        if (isBlock && cols.size() < 10)
            throw RuntimeError(format_message("%s: Reference block record without a sample column in %s\n",
                                              label.c_str(), src.c_str()));
        // An empty pending block covers nothing: variant records that start
        // before it (inside an earlier record's span, or after a plain piece)
        // are kept, never absorbed or dropped.
        if (!isBlock && pending.empty()) break;
        // Leaves an empty head at the record's start, so that if the record is kept, the following
        // merge ends pending no later than there.
        head.clearAt(s);
        const uint32_t S = u(s), E = u(e), PS = u(pending.start), PE = u(pending.end);
        bool stop = false;
        if (!isBlock && S < PE) {
            // A variant record wins over the pending block wherever they
            // meet: the block ends where the record starts (it is emptied
            // when it starts behind the record), and the record is kept.
            cutBack(pending, S > PS ? s : pending.start);
            break;
        } else if (PS <= S && S < PE) {
            // A block record starting inside pending is kept whole, and pending is cut to end
            // where it begins.
            cutBack(pending, s);
            break;
        } else if (S >= PE) {
            if (!isBlock || S == PS || !pending.empty()) break;
            head.start = pending.start;
            head.end = e;
            parseBlock(head, cols[8], cols[9], src);
            stop = true;
        } else if (E <= PE) {
            // Covered by the pending block: dropped.
        } else if (isBlock && !pending.empty()) {
            // The record sticks out on both sides of pending, so only the stretch behind pending
            // is added: pending [100,200) and a record [50,260) give 60 more positions.
            GQBlock more;
            more.start = pending.end;
            more.end = e;
            parseBlock(more, cols[8], cols[9], src);
            pending.GQs.insert(pending.GQs.end(), more.GQs.begin(), more.GQs.end());
            pending.DPs.insert(pending.DPs.end(), more.DPs.begin(), more.DPs.end());
            pending.refBases += more.refBases;
            pending.end = e;
        } else if (isBlock) {
            // Nothing is pending but its position marks what is already covered: the rest of the
            // record behind that position becomes the head, and the scan stops.
            head.start = pending.start;
            head.end = e;
            parseBlock(head, cols[8], cols[9], src);
            stop = true;
        } else if (!pending.empty()) {
            const int32_t from = pending.end;
            pending.end = e;
            const size_t grow = E - PE;
            if (!pending.GQs.empty()) pending.GQs.insert(pending.GQs.end(), grow, pending.GQs.back());
            if (!pending.DPs.empty()) pending.DPs.insert(pending.DPs.end(), grow, pending.DPs.back());
            fillBases(pending, from);
        }
        ++consumed;
        mark = part->seek(0, SEEK_CUR);
        if (stop) break;
    }
    if (mark < 0 || part->seek(mark, SEEK_SET) < 0) readFail();
    // The index entry learns how many records were taken and where the remaining ones start, so
    // they are not copied a second time.
    ci.trim(consumed, mark);
}

// Reads a finished piece contig by contig, recovering head and tail from the lines around each
// contig's records, then merges them like an in-memory part. The last contig stays open, so the
// next piece can continue it.
void GVCFWriter::merge(const std::string& piecePath)
{
    const int64_t written = position();
    std::unique_ptr<GenomeIndex> pieceIndex = loadPieceIndex(piecePath);
    IOHandlePtr piece(out->open(piecePath.c_str(), "r"));
    if (!piece) throw RuntimeError(format_message("%s: Failed to open file %s\n", label.c_str(), piecePath.c_str()));
    // Pieces are read through their index, which must list all of them.
    if (dynamic_cast<const Tabix*>(pieceIndex.get())) checkTabixListsFile(piecePath, *pieceIndex, *piece);
    // An empty piece adds nothing, but the first piece still gives the
    // output its header.
    if (pieceIndex->total == 0 && written != 0) return;
    if (index->total == 0 && pieceIndex->total > 0 && !cur && ownedIndex) {
        ownedIndex = pieceIndex->clone();
        // `index` pointed at the object just replaced, so it must be set again.
        index = ownedIndex.get();
    }
    readPieceHeader(piece.get(), piecePath, written == 0, true);
    auto invalid = [&] {
        throw RuntimeError(
            format_message("%s: Invalid FGQB line format in file %s\n", label.c_str(), piecePath.c_str()));
    };
    char name[1024];
    // A block line read one contig too early: the line behind one contig's records may be the
    // leading line of the next. It waits here with its contig name.
    GQBlock lead;
    std::string leadName;
    int64_t e = piece->seek(0, SEEK_CUR);
    if (!lead.read(piece.get(), name, sizeof name)) invalid();
    leadName = name;
    for (const Contig& c : pieceIndex->contigs) {
        GenomeIndex::ContigIndex* ci = pieceIndex->getContigIndex(c.name);
        if (!ci) continue;
        // Gives the contig index back on every way out of the loop body, including `continue` and
        // exceptions.
        struct Release {
            GenomeIndex* ix;
            GenomeIndex::ContigIndex* ci;
            ~Release() { ix->releaseContigIndex(ci); }
        } release{pieceIndex.get(), ci};
        GQBlock head, tail;
        head.clearAt(0);
        if (!leadName.empty()) {
            if (leadName != ci->name) {
                // The waiting line names another contig. A contig without records can be skipped,
                // but records here would mean the lines and the index disagree in order.
                if (ci->count > 0)
                    throw RuntimeError(format_message("%s: Input file %s out of order\n", label.c_str(),
                                                      piecePath.c_str()));
                continue;
            }
            std::swap(head, lead);
            leadName.clear();
        }
        int64_t q = ci->last;
        // Without records there is no range to jump over, so q stays at e and the block already
        // read serves as the tail.
        if (ci->count == 0 || q < ci->first) q = e;
        if (q < e)
            throw RuntimeError(format_message("%s: Input file %s out of order\n", label.c_str(), piecePath.c_str()));
        if (e < q) {
            if (piece->seek(q, SEEK_SET) < 0 || !tail.read(piece.get(), name, sizeof name)) invalid();
            if (name[0] == '\0') {
                // No trailing block: the empty tail at the highest position makes mergeBlocks
                // write pending before the records are copied, instead of holding it until after
                // them.
                tail.clearAt(-1);
            } else if (ci->name != name) {
                std::swap(lead, tail);
                leadName = name;
                tail.clearAt(-1);
            }
        } else {
            tail = std::move(head);
            head.clearAt(0);
        }
        // Both checks come before mergeBlocks, which may write the previous contig's pending block
        // before it checks the order itself.
        if (!cur || ci->name != curName) checkOrder(ci->name, piecePath);
        if (ci->count > 0) checkPieceOrder(piece.get(), *ci, piecePath);
        mergeBlocks(ci, head, tail, piece.get(), piecePath);
        e = q;
    }
}
