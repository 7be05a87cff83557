/*
 * Settles, for one position, which reads count and what the known-site caches say about it. The
 * mate-overlap step reads the likelihood rows through SiteReads and changes the shared status and
 * links vectors in place, so the rows have to be filled before it runs. The dbSNP and COSMIC
 * helpers are independent of the reads and share a scratch vector of events that is cleared before
 * each query. Diagnostic text is written only when a stream is supplied.
 */
#include "algo/onco/region/SiteReads.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/Error.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace onco {

namespace {

constexpr double kMateTolerance = 2e-6;

// The first column beating every earlier one by more than 2e-6.
int argmaxOf(const double* row, size_t columns)
{
    // A row with a single column has nothing to compare, so the reference column is the answer.
    if (columns < 2) return 0;
    int best = 0;
    for (size_t c = 1; c < columns; ++c)
        if (row[c] > row[best] + kMateTolerance) best = int(c);
    return best;
}

// rend is exclusive: a clip with rstart 10 and rend 20 covers 19 but not 20.
bool covers(const ReadClip& c, uint32_t p) { return c.rstart <= p && p < c.rend; }

// A symbolic allele text ("<...>", at least three characters) as its code.
std::string_view alleleText(std::string_view s)
{
    // The result is a one-character view, so the ref and alt compared with it must hold symbolic
    // alleles in the same coded form.
    if (s.size() >= 3 && s.front() == '<' && s.back() == '>')
        return std::string_view(symbolicAllele(s.data(), int32_t(s.size())), 1);
    return s;
}

} // namespace

int32_t SiteReads::sampleOf(size_t r) const
{
    const Read* read = (*clips)[r].read;
    return read && read->source ? read->source->sampleIndex : -1;
}

void SiteReads::printReadFields(size_t r, const char* prefix) const
{
    const ReadClip& c = (*clips)[r];
    const std::string cigar = c.read->cigarString();
    // sampleOf gives -1 for a read without a source, so an unset normalSample must be ruled out
    // first or such reads would print as normal.
    const bool normal = normalSample >= 0 && sampleOf(r) == normalSample;
    std::fprintf(diagnostics, "%s%s\t%u\t%d\t%s\t%c\n", prefix, c.read->qname ? c.read->qname : "", c.rstart + 1,
                 c.qend - c.qstart, cigar.c_str(), normal ? 'N' : 'T');
}

void SiteReads::printRead(size_t r, const char* prefix) const
{
    std::fprintf(diagnostics, "%sR%d ", prefix, int(r));
    printReadFields(r, "");
}

void SiteReads::printRow(size_t r) const
{
    for (size_t k = 0; k < width; ++k) std::fprintf(diagnostics, "\t%f", row(r)[k]);
    std::fputc('\n', diagnostics);
}

void resolveMateOverlaps(const SiteReads& site, std::vector<int32_t>& links, int32_t kept, int32_t counted)
{
    const std::vector<ReadClip>& clips = *site.clips;
    std::vector<int32_t>& status = *site.status;
    const int32_t n = int32_t(clips.size());
    const uint32_t p = site.pos;
    links.resize(clips.size(), -1);
    // Only the link from the later read of a pair to the earlier stays.
    for (int32_t r = 0; r < n; ++r)
        if (links[size_t(r)] >= r) links[size_t(r)] = -1;
    for (int32_t r = 0; r < n; ++r) {
        int32_t& sr = status[size_t(r)];
        if ((sr & kept) != kept) continue;
        const double* rowR = site.row(size_t(r));
        // NaN compares false with everything, so argmaxOf would quietly report the reference for
        // an unscored row; hence the check before the row is used.
        if (std::isnan(rowR[0]))
            throw InternalError("internal error at " + std::string(site.contig) + ":" + std::to_string(p + 1) +
                               ": a counted read has no likelihoods (!isnan(*t))");
        sr |= counted;
        const int32_t m = links[size_t(r)];
        if (m < 0) {
            links[size_t(r)] = r;
            continue;
        }
        // The earlier mate did not take part and has no link of its own, so this read stands alone
        // and points to itself.
        if (links[size_t(m)] < 0) {
            links[size_t(m)] = r;
            continue;
        }
        // m is below r, so its turn has passed and a counted bit cleared here is not set again.
        int32_t& sm = status[size_t(m)];
        if ((sm & kept) != kept || !covers(clips[size_t(r)], p) || !covers(clips[size_t(m)], p)) continue;
        const double* rowM = site.row(size_t(m));
        const int br = argmaxOf(rowR, site.width), bm = argmaxOf(rowM, site.width);
        // Mates that agree leave the better supported one: with -0.1 for the earlier and -0.4 for
        // the later read, the later loses its counted bit.
        if (br == bm) {
            (rowM[bm] > rowR[br] ? sr : sm) &= ~counted; // a tie keeps the later read
        } else if (site.isTumor(size_t(r))) {
            // Disagreeing tumour mates cancel each other out. In the normal branch below, two
            // different ALTs leave the earlier read counted, since only a reference call by it
            // removes it.
            sr &= ~counted;
            sm &= ~counted;
        } else {
            (bm == 0 ? sm : sr) &= ~counted; // the normal keeps its ALT-favouring read
        }
    }
    // Makes the links mutual: the earlier read pointed to itself until now and receives the index
    // of its later mate.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t j = links[size_t(i)];
        if (j >= 0) links[size_t(j)] = i;
    }
    if (!site.diagnostics) return;
    for (int pass = 0; pass < 2; ++pass) {
        std::fputs(pass == 0 ? "tumor read filtered by overlapping reads\n" : "normal read filtered by overlapping reads\n",
                   site.diagnostics);
        for (size_t r = 0; r < clips.size(); ++r)
            if (site.isTumor(r) == (pass == 0) && (status[r] & kept) == kept && !(status[r] & counted))
                site.printRead(r);
    }
}

bool eventStartsAt(VCFCache& cache, uint32_t p, std::vector<const VCFCache::Event*>& found)
{
    found.clear();
    cache.getEvents(p, p + 1, found);
    // The query may also return events that do not start at p, so a non-empty result alone is not
    // enough.
    return std::any_of(found.begin(), found.end(), [&](const VCFCache::Event* e) { return e->pos == p; });
}

bool germlineAtRisk(VCFCache* dbsnp, const std::vector<VCFCache*>& cosmic, uint32_t p,
                    std::vector<const VCFCache::Event*>& found, FILE* diagnostics)
{
    const bool inDbsnp = dbsnp && eventStartsAt(*dbsnp, p, found);
    bool inCosmic = false;
    for (VCFCache* c : cosmic)
        if (eventStartsAt(*c, p, found)) {
            inCosmic = true;
            break;
        }
    const bool risk = inDbsnp && !inCosmic;
    if (diagnostics)
        std::fprintf(diagnostics, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                     risk ? 't' : 'f');
    return risk;
}

void annotateDbsnpId(VCFCache& dbsnp, uint32_t p, std::string_view ref, std::string_view alt, VCFRecord& rec,
                     std::vector<const VCFCache::Event*>& found)
{
    found.clear();
    dbsnp.getEvents(p, p + 1, found);
    for (const VCFCache::Event* e : found) {
        if (e->pos < p) continue;
        // Stopping here relies on the events coming in ascending position.
        if (e->pos > p) break;
        if (!e->has(VCFCache::Event::kAlt)) continue;
        const std::string_view eRef(e->column(VCFCache::Event::kRef), e->length(VCFCache::Event::kRef));
        if (alleleText(eRef) != ref) continue;
        std::string_view alts(e->column(VCFCache::Event::kAlt), e->length(VCFCache::Event::kAlt));
        while (true) {
            const size_t comma = alts.find(',');
            // Entries are compared whole: for "GT,A" and alt "A" the first pass rejects "GT", the
            // second matches. Without a comma substr takes the rest, which handles the last entry.
            // When nothing matches, rec stays untouched.
            if (alleleText(alts.substr(0, comma)) == alt) {
                rec.id.assign(e->column(VCFCache::Event::kId), e->length(VCFCache::Event::kId));
                rec.setInfoFlag("DB", true);
                return;
            }
            if (comma == std::string_view::npos) break;
            alts.remove_prefix(comma + 1);
        }
    }
}

} // namespace onco
