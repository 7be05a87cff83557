/*
 * Tags or filters reads by haplotype, one phaseRead call at a time. It first lets updateWindow
 * bring the phased sites around the read into two parallel deques, events and totLocus, and only
 * then scores the read against them in getReadEvtThread. An index found by binary search in
 * totLocus is used directly on events, so the two must grow and shrink together. The resulting
 * haplotype either answers the filter mask or ends up as tags on a new record.
 */
#include "algo/phaser/ReadPhaser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/bam/BamAux.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"

namespace {

constexpr uint32_t kWindowMargin = 1000;
// Equal to the threshold in the scoring loop, so a site without an aligned base still counts
// there, adding 10 to both haplotypes unless an allele starts with N.
constexpr int kPlaceholderQual = 10;

// Weight of a disagreement at base quality q: 10^(min(q, 40) / 10); 255
// (no quality) weighs nothing.
const std::array<double, 256> kQualWeight = [] {
    std::array<double, 256> t{};
    // Quality 20 weighs 100; 40 and above weigh 10000.
    for (int q = 0; q < 255; ++q) t[size_t(q)] = std::pow(10.0, std::min(q, 40) / 10.0);
    t[255] = 0;
    return t;
}();

// An integer field value; false for an empty, "." or non-numeric one.
bool parseInt(const char* s, int len, int32_t& out)
{
    if (len <= 0) return false;
    int i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == len) return false;
    int64_t v = 0;
    for (; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        // Checked per digit, so v cannot overflow however long the text is; out stays untouched on
        // failure.
        if (v > INT32_MAX) return false;
    }
    out = int32_t(neg ? -v : v);
    return true;
}

} // namespace

ReadPhaser::ReadPhaser(uint32_t phaseSelect, const char hapTag[2], FAHandle* reference, VCFCache* vcf, bool dbg)
    : phase_select(phaseSelect), hap_tag{hapTag[0], hapTag[1]}, reference(reference), vcf(vcf), dbg(dbg)
{
}

ReadPhaser::~ReadPhaser()
{
    clearWindow();
}

void ReadPhaser::clearWindow()
{
    for (PhaseEvent* e : events) delete e;
    events.clear();
    totLocus.clear();
    win_start = win_end = 0;
}

PhaseEvent* ReadPhaser::makeEvent(const void* p)
{
    const auto* e = static_cast<const VCFCache::Event*>(p);
    using E = VCFCache::Event;
    int32_t ps = -1;
    const char* gt = nullptr;
    int gtLen = 0;
    for (EventFieldIterator it(e, 0); it.index >= 0; it.next()) {
        if (it.keyLen == 2 && std::memcmp(it.key, "PS", 2) == 0) {
            // "." or text that is no number: no phase set.
            if (!it.value || !parseInt(it.value, it.valueLen, ps)) ps = -1;
        } else if (it.keyLen == 2 && std::memcmp(it.key, "GT", 2) == 0 && it.value) {
            gt = it.value;
            gtLen = it.valueLen;
        }
    }
    if (ps == -1) return nullptr;
    auto* ev = new PhaseEvent;
    ev->pos = int32_t(e->pos);
    ev->ps = ps;
    if (e->has(E::kRef)) ev->alleles.emplace_back(e->column(E::kRef), e->length(E::kRef));
    if (e->has(E::kAlt)) {
        const char* alt = e->column(E::kAlt);
        if (std::strcmp(alt, ".") != 0) {
            for (const char* s = alt;;) {
                const char* comma = std::strchr(s, ',');
                ev->alleles.emplace_back(s, comma ? size_t(comma - s) : std::strlen(s));
                if (!comma) break;
                s = comma + 1;
            }
        }
    }
    // For "0|1" i goes 0, 2, 4 and yields alleles 0 and 1; the <= lets an empty last field still
    // count as an allele.
    for (int i = 0; gt && i <= gtLen;) {
        int j = i;
        while (j < gtLen && gt[j] != '|' && gt[j] != '/') ++j;
        int32_t allele = 0;
        // "." reads as allele 0; a negative number is a missing allele.
        if (parseInt(gt + i, j - i, allele) && allele < 0) allele = -1;
        ev->gt.push_back(allele);
        i = j + 1;
    }
    return ev;
}

bool ReadPhaser::updateWindow(const Read* read)
{
    const char* name = read ? read->contigName() : nullptr;
    if (!name) return false;
    if (contig != name) {
        vcf->setContig(name);
        contig = name;
        clearWindow();
    }
    const uint32_t rs = uint32_t(read->pos), re = uint32_t(read->end);
    // The end grows only when the read reaches it, and then to 1000 bases beyond the read, so
    // nearby reads need no new sites. The start trails in the same way: with win_start 4000 a read
    // at 5000 leaves it alone, one at 5001 moves it to 4001.
    const uint32_t new_end = re < win_end ? win_end : re + kWindowMargin;
    uint32_t new_start = win_start;
    if (rs < win_start)
        new_start = rs;
    else if (win_start + kWindowMargin < rs)
        new_start = rs - kWindowMargin;
    vcf->load(new_start, new_end);

    if (win_start < new_start) {
        while (!events.empty() && uint32_t(events.front()->pos) < new_start) {
            delete events.front();
            events.pop_front();
            totLocus.pop_front();
        }
    }
    std::vector<const VCFCache::Event*> fetched;
    if (new_start < win_start) {
        vcf->getEvents(new_start, win_start, fetched);
        // Walked backwards, because each site goes to the front and the deque must end up
        // ascending.
        for (auto it = fetched.rbegin(); it != fetched.rend(); ++it) {
            // Sites starting inside the old window are held already; the
            // deque stays in position order.
            if ((*it)->pos >= win_start || (!events.empty() && (*it)->pos > uint32_t(events.front()->pos))) continue;
            if (PhaseEvent* e = makeEvent(*it)) {
                events.push_front(e);
                totLocus.push_front(e->pos);
            }
        }
    }
    if (win_end < new_end) {
        fetched.clear();
        vcf->getEvents(win_end, new_end, fetched);
        for (const VCFCache::Event* v : fetched) {
            // Sites starting before the old end were fetched with it.
            if (v->pos < win_end || (!events.empty() && v->pos < uint32_t(events.back()->pos))) continue;
            if (PhaseEvent* e = makeEvent(v)) {
                events.push_back(e);
                totLocus.push_back(e->pos);
            }
        }
    }
    // Moved last, since the tests above compare against the old bounds.
    win_start = new_start;
    win_end = new_end;
    return true;
}

std::pair<int32_t, int32_t> ReadPhaser::getReadEvtThread(Read* read)
{
    if (!read || (read->flag & BAM_FUNMAP) || (read->validity & 0x32)) return {-1, 0};
    const auto first = std::lower_bound(totLocus.begin(), totLocus.end(), read->pos);
    const auto last = std::upper_bound(totLocus.begin(), totLocus.end(), read->end - 1);
    const size_t s = size_t(first - totLocus.begin()), e = size_t(last - totLocus.begin());
    if (s >= e) return {-1, 0};

    // One observation per site: the read's base and quality where an
    // aligned block covers the site, else the placeholder.
    basequals.assign(e - s, uint16_t(kPlaceholderQual << 8 | 'N'));
    const char* bases = read->getBases();
    const char* quals = read->getQuals();
    CigarIter it;
    read->initCigarIter(it, uint32_t(read->pos), uint32_t(read->end), CIGAR_KIND_MATCH);
    size_t k = s;
    while (k < e && read->nextCigarSeg(it)) {
        while (k < e && uint32_t(totLocus[k]) < it.segRefStart) ++k;
        for (; k < e && uint32_t(totLocus[k]) < it.refPos; ++k) {
            const int32_t q = it.segQueryStart + int32_t(uint32_t(totLocus[k]) - it.segRefStart);
            if (q < 0 || q >= read->l_qseq || !bases) continue;
            // 255 passes the threshold below but has weight 0, so a read without qualities gathers
            // no evidence from its covered sites.
            const uint8_t qual = quals ? uint8_t(quals[q]) : 255;
            basequals[k - s] = uint16_t(qual << 8 | uint8_t(bases[q]));
        }
    }

    // The phase set of the longest run of consecutive sites; the earliest
    // run wins a tie.
    int32_t ps = -1, validEvt = 0;
    // Phase sets 5, 5, 7, 5 give ps 5 and validEvt 2; the scoring below still uses the fourth
    // site, since it selects by ps alone.
    for (size_t i = s; i < e;) {
        size_t j = i + 1;
        while (j < e && events[j]->ps == events[i]->ps) ++j;
        if (int32_t(j - i) > validEvt) {
            validEvt = int32_t(j - i);
            ps = events[i]->ps;
        }
        i = j;
    }
    if (ps == -1) return {-1, 0};

    double mm1 = 0, mm2 = 0;
    for (size_t i = s; i < e; ++i) {
        const PhaseEvent& ev = *events[i];
        const int qual = basequals[i - s] >> 8;
        const char base = char(basequals[i - s] & 0xFF);
        if (ev.ps != ps || qual < kPlaceholderQual || ev.gt.size() < 2) continue;
        const int32_t n = int32_t(ev.alleles.size());
        int32_t g0 = ev.gt[0], g1 = ev.gt[1];
        // One missing allele borrows the other, so the site weighs on both sums alike; with both
        // missing the reference stands in.
        if (g0 < 0 || g0 >= n) g0 = -1;
        if (g1 < 0 || g1 >= n) g1 = -1;
        if (g0 == -1 && g1 == -1) g0 = g1 = 0;
        if (n == 0) continue;
        const std::string& a = ev.alleles[size_t(g0 == -1 ? g1 : g0)];
        const std::string& b = ev.alleles[size_t(g1 == -1 ? g0 : g1)];
        // Only first letters are compared, so REF AT and ALT A both test as A and cannot separate
        // the haplotypes.
        const char a0 = a.empty() ? '\0' : a[0], b0 = b.empty() ? '\0' : b[0];
        if (base != a0) mm1 += kQualWeight[size_t(qual)];
        if (base != b0) mm2 += kQualWeight[size_t(qual)];
        if (dbg)
            std::fprintf(stderr, "%d/%d/%c%s/%c%s ", int(i), ev.pos, a0, a0 == base ? "*" : "", b0,
                         b0 == base ? "*" : "");
    }
    // The sums must differ by at least 100, the weight of one mismatch at quality 20, for a
    // haplotype to be called.
    int32_t hap = std::fabs(mm1 - mm2) < 100 ? 0 : mm1 < mm2 ? 1 : 2;
    const double least = std::min(mm1, mm2);
    // A read that contradicts even its better haplotype is left unassigned. With 150 bases and 3
    // sites, the smaller sum must reach both 300 and 9000 for that.
    const bool poor = int(least) >= 2 * read->l_qseq && least >= validEvt * kQualWeight[40] * 0.3;
    if (dbg)
        std::fprintf(stderr, "Read %s validEvt %d, mismatch %f %f, phaseId %d phase_ret %d poor_read %c\n",
                     read->qname, validEvt, mm1, mm2, ps, hap, poor ? 't' : 'f');
    if (poor) hap = 0;
    return {ps, hap};
}

Read* ReadPhaser::phaseRead(Read* read)
{
    std::pair<int32_t, int32_t> assigned{-1, 0};
    if (updateWindow(read)) assigned = getReadEvtThread(read);
    const auto [ps, hap] = assigned;
    // The mask is indexed by haplotype: 6 keeps haplotypes 1 and 2 and drops unassigned reads, 1
    // keeps just those.
    if (phase_select != 0) return (phase_select >> hap) & 1 ? read : nullptr;
    if (!read) return nullptr;
    auto* r = dynamic_cast<BAMRead*>(read);
    if (!r) return read;
    const char psTag[2] = {'P', 'S'};
    const bool tag = hap != 0 && ps != -1;
    // An unassigned read is rebuilt only if it carries both tags; with one of them or none it is
    // returned as it came.
    if (!tag && !(bam_find_tag(&r->bam, psTag) && bam_find_tag(&r->bam, hap_tag))) return read;

    bam1_t b{};
    read->toBam(&b);
    if (tag) {
        const int32_t psValue = ps, hapValue = hap;
        bam_update_tag(&b, psTag, 'i', 4, reinterpret_cast<const uint8_t*>(&psValue));
        bam_update_tag(&b, hap_tag, 'i', 4, reinterpret_cast<const uint8_t*>(&hapValue));
    } else {
        // Each tag is looked up right before its removal, because deleting one can shift the bytes
        // of the other.
        bam_delete_tag(&b, bam_find_tag(&b, psTag));
        bam_delete_tag(&b, bam_find_tag(&b, hap_tag));
    }
    BAMRead* out = nullptr;
    try {
        out = new BAMRead(&b, r->source, 0);
    } catch (...) {
        std::free(b.data);
        throw;
    }
    std::free(b.data);
    // Carried over from the input read, because the constructor is given only the raw record, the
    // source and a constant.
    out->tid = r->tid;
    out->mtid = r->mtid;
    out->inputIndex = r->inputIndex;
    out->validity = r->validity;
    return out;
}
