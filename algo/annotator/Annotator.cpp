/*
 * Annotators register here under their field names, are picked per name for a given algo, and
 * write values into VCF records. Registration runs during static initialisation and fills two
 * name-keyed multimaps plus a table of builder ranks; later lookups only read them. The header
 * step and the value setters consult the same sets of requested names, so a field left out of
 * those sets is neither declared nor written. The dbSNP part stands apart: it compares a site's
 * alleles with known events and marks the record with the best match.
 */
#include "algo/annotator/Annotator.h"

#include <cstdarg>
#include <cstring>
#include <map>

#include "algo/annotator/AnnotationContext.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Builders in registration order, across both registries.
std::map<const AnnotatorBuilder*, int>& ranks()
{
    // A function-local static is built on first use, so a static initialiser in another source
    // file can register before this file's own globals would exist. The two registries below rely
    // on the same thing.
    static std::map<const AnnotatorBuilder*, int> r;
    return r;
}

} // namespace

AnnotatorRegistry& infoBuilders()
{
    static AnnotatorRegistry r;
    return r;
}

AnnotatorRegistry& formatBuilders()
{
    static AnnotatorRegistry r;
    return r;
}

bool registerAnnotator(const AnnotatorBuilder* builder, const AnnotationDesc* desc)
{
    // The size is taken before the insertion, so ranks run 0, 1, 2. Registering a builder again
    // keeps its first rank.
    ranks().emplace(builder, static_cast<int>(ranks().size()));
    for (const AnnotationDesc* d = desc; d->kind != kAnnotationEnd; ++d)
        (d->kind == kAnnotationInfo ? infoBuilders() : formatBuilders()).emplace(d->id, builder);
    return true;
}

int builderRank(const AnnotatorBuilder* builder)
{
    auto it = ranks().find(builder);
    return it == ranks().end() ? -1 : it->second;
}

const AnnotatorBuilder* chooseBuilder(const AnnotatorRegistry& registry, const std::string& name, const Algo* algo)
{
    const AnnotatorBuilder* best = nullptr;
    int bestScore = 0;
    auto [lo, hi] = registry.equal_range(name);
    for (auto it = lo; it != hi; ++it) {
        const int score = it->second->matchScore(algo);
        // Equal keys in a multimap stay in insertion order, so the strict comparison lets the
        // earlier registration win a tie: scores 1, 10, 10 choose the second. Starting from 0
        // shuts out builders that do not serve the algo.
        if (score > bestScore) {
            best = it->second;
            bestScore = score;
        }
    }
    return best;
}

void Annotator::addHeader(VCFHeader& header)
{
    for (const AnnotationDesc* d = desc; d->kind != kAnnotationEnd; ++d) {
        if (d->kind == kAnnotationInfo) {
            // Removal comes first so that a definition already in the header, perhaps with another
            // type or text, gives way to this table's row.
            header.removeInfo(d->id);
            if (hasInfo(d->id)) header.addInfo(d->id, d->number, d->type, d->description);
        } else {
            header.removeFormat(d->id);
            if (hasFormat(d->id)) header.addFormat(d->id, d->number, d->type, d->description);
        }
    }
}

void Annotator::setInfo(VCFRecord& record, const std::string& name, const char* fmt, ...) const
{
    // Leaving before va_start means there is no argument list to clean up.
    if (!hasInfo(name)) return;
    va_list args;
    va_start(args, fmt);
    record.vaddInfo(name, fmt, args);
    va_end(args);
}

void Annotator::setInfoInt(VCFRecord& record, const std::string& name, int value) const
{
    if (hasInfo(name)) record.addInfo(name, value);
}

void Annotator::setInfoDouble(VCFRecord& record, const std::string& name, double value) const
{
    if (hasInfo(name)) record.addInfo(name, value);
}

void Annotator::setInfoFlag(VCFRecord& record, const std::string& name, bool on) const
{
    if (hasInfo(name)) record.setInfoFlag(name, on);
}

void Annotator::setFormat(VCFRecord& record, const std::string& sample, const std::string& name, const char* fmt,
                          ...) const
{
    if (!hasFormat(name)) return;
    va_list args;
    va_start(args, fmt);
    record.vaddFormat(sample, name, fmt, args);
    va_end(args);
}

void Annotator::setFormatInt(VCFRecord& record, const std::string& sample, const std::string& name,
                             int value) const
{
    if (hasFormat(name)) record.addFormat(sample, name, value);
}

// ---- dbSNP identifiers ----

namespace {

// A symbolic allele in angle brackets becomes its one-byte code (or the
// empty allele when it has none).
std::string_view alleleText(std::string_view a)
{
    if (a.size() >= 3 && a.front() == '<' && a.back() == '>') {
        const char* code = symbolicAllele(a.data(), static_cast<int32_t>(a.size()));
        return *code == 0 ? std::string_view() : std::string_view(code, 1);
    }
    return a;
}

// Event allele e over event REF er against record allele a over REF r.
bool allelesMatch(std::string_view e, std::string_view er, std::string_view a, std::string_view r)
{
    // Both pairs must change the length equally. Event CA>C and record CAA>CA both lose one base,
    // so they go on to the base comparison.
    if (static_cast<long>(e.size()) - static_cast<long>(er.size()) !=
        static_cast<long>(a.size()) - static_cast<long>(r.size()))
        return false;
    const size_t common = std::min(e.size(), a.size());
    if (e.compare(0, common, a, 0, common) != 0) return false;
    // The longer allele continues as its own REF does past the other REF.
    if (a.size() > e.size()) {
        // Equal length changes mean r is also n bases longer than er. For CA>C against CAA>CA, n
        // is 1 and the last A of the record allele is compared with the third base of its REF.
        const size_t n = a.size() - e.size();
        if (r.size() < er.size() + n) return false;
        return a.compare(e.size(), n, r, er.size(), n) == 0;
    }
    if (e.size() > a.size()) {
        const size_t n = e.size() - a.size();
        if (er.size() < r.size() + n) return false;
        return e.compare(a.size(), n, er, r.size(), n) == 0;
    }
    return true;
}

} // namespace

void setDbsnpId(const AnnotationContext& ctx, VCFRecord& record, const std::vector<DbsnpEvent>& events)
{
    const std::string_view r(ctx.ref.data, static_cast<size_t>(ctx.ref.len));
    const DbsnpEvent* best = nullptr;
    int bestMatches = 0, bestUnmatched = 0;
    for (const DbsnpEvent& ev : events) {
        // Relies on the events being sorted by position.
        if (ev.pos > ctx.pos) break;
        if (ev.pos != ctx.pos) continue;
        const std::string_view er = alleleText(ev.ref);
        int matches = 0, unmatched = 0;
        size_t at = 0;
        // The bound includes the size so the last piece is read too: for "A,T" at goes 0, 2, then
        // 4, which ends the loop.
        while (at <= ev.alts.size()) {
            size_t comma = ev.alts.find(',', at);
            if (comma == std::string_view::npos) comma = ev.alts.size();
            const std::string_view e = alleleText(ev.alts.substr(at, comma - at));
            int hits = 0;
            for (const VcfAllele& alt : *ctx.alts)
                if (alt.len != 0 && allelesMatch(e, er, std::string_view(alt.data, static_cast<size_t>(alt.len)), r))
                    ++hits;
            matches += hits;
            unmatched += hits == 0;
            at = comma + 1;
        }
        if (matches == 0) continue;
        // More matching alleles win, then fewer unmatched ones, then the earlier event. For a
        // record ALT T, event ALTs "T" beat "T,G", one match each but none unmatched against one.
        if (!best || matches > bestMatches || (matches == bestMatches && unmatched < bestUnmatched)) {
            best = &ev;
            bestMatches = matches;
            bestUnmatched = unmatched;
        }
    }
    if (!best) return;
    record.id.assign(best->id);
    record.setInfoFlag("DB", true);
}
