// ApplyVarCal's per-shard work: records read from the input, matched to
// their recal entries by POS and END, filtered by VQSLOD and written into
// the shard's part.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "algo/vqsr/ApplyVarCal.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/Error.h"
#include "readdata/io/ShardPart.h"
#include "readdata/io/IOHandle.h"

namespace {

// The length is tested before the compare, so a longer name such as "PASSED" is not taken for a
// pass, and strncasecmp never reads beyond the view, which has no terminating zero.
bool isPass(std::string_view f)
{
    return f.empty() || f == "." || (f.size() == 4 && strncasecmp(f.data(), "PASS", 4) == 0);
}

// Lets lower_bound search items by a bare key. It needs the byte order by key that parseInfoItems
// leaves and addInfo preserves.
bool keyLess(const EditedRecord::Item& a, std::string_view key) { return a.key < key; }

} // namespace

// ---- records ----

void parseInfoItems(std::string_view info, std::vector<EditedRecord::Item>& items)
{
    // The items are views into info, so they last only as long as the text behind it.
    items.clear();
    if (info == ".") return;
    size_t from = 0;
    // The bound is inclusive so that an empty text or a trailing ';' ends in one empty item, which
    // is skipped below.
    while (from <= info.size()) {
        size_t semi = info.find(';', from);
        if (semi == std::string_view::npos) semi = info.size();
        const std::string_view item = info.substr(from, semi - from);
        // An empty item (";;") names nothing; writing it back would make a
        // key of nothing.
        if (!item.empty()) {
            // Only the first '=' splits, so "A=b=c" gives key A with value "b=c". A flag without
            // '=' gets an empty value, and so does "DB=".
            const size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                items.push_back({item, {}});
            else
                items.push_back({item.substr(0, eq), item.substr(eq + 1)});
        }
        from = semi + 1;
    }
    // The sort has to be stable: the loop below keeps the last item of each run of equal keys, and
    // that is the last in the text only if ties keep their order. "DP=3;AC=1;DP=5" sorts to AC=1,
    // DP=3, DP=5 and ends as AC=1, DP=5.
    std::stable_sort(items.begin(), items.end(),
                     [](const EditedRecord::Item& a, const EditedRecord::Item& b) { return a.key < b.key; });
    // A later item replaces an earlier one of the same key.
    size_t out = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i + 1 < items.size() && items[i + 1].key == items[i].key) continue;
        items[out++] = items[i];
    }
    items.resize(out);
}

bool EditedRecord::hasInfo(std::string_view key) const { return findInfo(key) != nullptr; }

const EditedRecord::Item* EditedRecord::findInfo(std::string_view key) const
{
    const auto it = std::lower_bound(info.begin(), info.end(), key, keyLess);
    return it != info.end() && it->key == key ? &*it : nullptr;
}

void EditedRecord::addInfo(std::string_view key, std::string_view value)
{
    // Inserting at the lower bound keeps the list sorted, which findInfo and the output order rely
    // on. An existing key wins, so the record's own value, or that of an earlier model, is not
    // overwritten.
    const auto it = std::lower_bound(info.begin(), info.end(), key, keyLess);
    if (it != info.end() && it->key == key) return;
    info.insert(it, Item{key, value});
}

void parseEditedRecord(const VCFCache::Event& e, EditedRecord& r)
{
    using C = VCFCache::Event;
    // The record keeps a pointer to the event and views of its text, so the event must outlive its
    // use here.
    r.event = &e;
    const std::string_view ref = e.has(C::kRef) ? e.column(C::kRef) : "";
    const std::string_view alt = e.has(C::kAlt) ? e.column(C::kAlt) : "";
    r.mask = classifyAlleles(ref, alt).mask;
    r.filters.clear();
    if (e.has(C::kFilter)) {
        const std::string_view f = e.column(C::kFilter);
        size_t from = 0;
        // Empty parts are kept, and a lone "PASS" or "." becomes an ordinary list item, which
        // addFilter clears later.
        while (true) {
            const size_t semi = f.find(';', from);
            r.filters.push_back(f.substr(from, semi == std::string_view::npos ? f.npos : semi - from));
            if (semi == std::string_view::npos) break;
            from = semi + 1;
        }
    }
    parseInfoItems(e.has(C::kInfo) ? e.column(C::kInfo) : ".", r.info);
}

void addFilter(EditedRecord& r, std::string_view f)
{
    // Only the first item is looked at, since a passing mark normally stands alone.
    if (!r.filters.empty() && isPass(r.filters.front())) r.filters.clear();
    if (std::find(r.filters.begin(), r.filters.end(), f) == r.filters.end()) r.filters.push_back(f);
}

void writeEventLine(const VCFCache::Event& e, std::string& out) { appendEventLine(out, e); }

void writeEditedRecord(const EditedRecord& r, std::string& out)
{
    using C = VCFCache::Event;
    const VCFCache::Event& e = *r.event;
    out += e.chrom();
    out += '\t';
    // pos is zero-based: POS 100 is held as 99 and printed as 100 again.
    out += std::to_string(static_cast<uint64_t>(e.pos) + 1);
    // Only the columns the event has are written, so a line without FILTER or INFO does not gain
    // one.
    for (int c = 0; c < e.count; ++c) {
        out += '\t';
        if (c == C::kFilter) {
            if (r.filters.empty()) out += "PASS";
            for (size_t i = 0; i < r.filters.size(); ++i) {
                if (i) out += ';';
                out += r.filters[i];
            }
        } else if (c == C::kInfo) {
            if (r.info.empty()) out += '.';
            for (size_t i = 0; i < r.info.size(); ++i) {
                if (i) out += ';';
                out += r.info[i].key;
                // An item with an empty value is written as a bare key, which brings flags back as
                // they were read.
                if (!r.info[i].value.empty()) {
                    out += '=';
                    out += r.info[i].value;
                }
            }
        } else {
            out += e.column(static_cast<C::Column>(c));
        }
    }
    out += '\n';
}

// ---- the engine ----

ApplyVarCal::Engine::Engine(const AlgoContext& ctx, ApplyVarCal* algo)
    : Algo::Engine(ctx, algo), owner(algo), writer(algo->writer->clone()), input(algo->input->clone())
{
    // Each engine needs its own models because window and byPosition are refilled for every range
    // it works on; a shared model would mix the ranges of different shards.
    for (auto& m : algo->models) models.push_back(cloneVqsrModel(*m));
}

ApplyVarCal::Engine::~Engine()
{
    models.clear();
    input.reset();
}

void ApplyVarCal::Engine::begin()
{
    Algo::Engine::begin();
    const char* contig = context->shard.contig;
    const uint32_t length = context->contig ? context->contig->length : 0;
    const std::string base = owner->writer->partBaseName();
    // The length of the suffix from the last ".vcf" on is handed over, or 0 without one:
    // "out.vcf.gz" has 10 characters with ".vcf" at 3, which gives 7.
    const size_t ext = base.rfind(".vcf");
    writer->openPart(newPart(base, ext == std::string::npos ? 0 : static_cast<int>(base.size() - ext)));
    partPath = writer->outputPath();
    writer->startContig(contig);
    input->setContig(contig, length);
    for (auto& m : models)
        if (m->reader) m->reader->setContig(contig, length);
}

void ApplyVarCal::Engine::loadRecalWindow(VqsrModel& model, uint32_t from, uint32_t to)
{
    // Cleared before the reader is tested, so a model without a reader has an empty index and
    // matches nothing.
    model.window.clear();
    model.byPosition.clear();
    if (!model.reader) return;
    model.reader->load(from, to);
    model.reader->getEvents(from, to, model.window);
    for (size_t i = 0; i < model.window.size(); ++i)
        model.byPosition.emplace_back(static_cast<int32_t>(model.window[i]->pos), static_cast<int32_t>(i));
    // A sorted file gives them in order already; the sort keeps file order
    // among equal positions whatever it is given.
    std::stable_sort(model.byPosition.begin(), model.byPosition.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool ApplyVarCal::Engine::annotateFromRecal(VqsrModel& model, EditedRecord& r)
{
    bool matched = false;
    const auto pos = static_cast<int32_t>(r.event->pos);
    // Finds the first entry at this POS; the loop then tries the entries sharing it in file order
    // and stops at the first one that has a VQSLOD and the same END.
    auto it = std::lower_bound(model.byPosition.begin(), model.byPosition.end(), pos,
                               [](const auto& a, int32_t p) { return a.first < p; });
    for (; it != model.byPosition.end() && it->first == pos; ++it) {
        const VCFCache::Event& e = *model.window[static_cast<size_t>(it->second)];
        // entry is overwritten for each candidate, but what addInfo stores are views of the recal
        // event's text, so they survive that until the window is replaced.
        parseInfoItems(e.has(VCFCache::Event::kInfo) ? e.column(VCFCache::Event::kInfo) : ".", entry);
        const auto find = [&](std::string_view key) -> const EditedRecord::Item* {
            const auto at = std::lower_bound(entry.begin(), entry.end(), key, keyLess);
            return at != entry.end() && at->key == key ? &*at : nullptr;
        };
        const EditedRecord::Item* end = find("END");
        if (!end || !find("VQSLOD")) continue;
        // END is compared with the event's end as it stands, with no shift like that of POS:
        // END=102 matches only an end of 102. The copy into a string supplies the terminating zero
        // atoi needs.
        if (std::atoi(std::string(end->value).c_str()) != static_cast<int64_t>(r.event->end)) continue;
        // The entry's END describes the entry; the record keeps its own END
        // (a symbolic allele's extent), if it has one.
        for (const EditedRecord::Item& item : entry)
            if (item.key != "END") r.addInfo(item.key, item.value);
        matched = true;
        break;
    }
    // The score is read from the record, not from the entry, so a VQSLOD that was there before
    // takes part in the filter choice as well.
    if (const EditedRecord::Item* lod = r.findInfo("VQSLOD"))
        addFilter(r, filterForLod(model, std::atof(std::string(lod->value).c_str())));
    return matched;
}

void ApplyVarCal::Engine::emitRecord(const EditedRecord& r)
{
    line.clear();
    writeEditedRecord(r, line);
    if (writer->output()->write(line.data(), line.size()) < 0)
        throw RuntimeError(format_message("%s: Failed to write to file %s, %s\n", owner->name.c_str(),
                                          partPath.c_str(), writer->output()->errorText()));
    writer->indexRecord(r.event->pos, r.event->end);
}

void ApplyVarCal::Engine::exec(uint32_t from, uint32_t to)
{
    if (from >= to) return;
    // Loaded before any record is handled, because the records take views into these entries.
    for (auto& m : models) loadRecalWindow(*m, from, to);
    // The contig's last window writes its telomere row at length + 1 too.
    const uint32_t stop = throughTelomere(to, context->contig ? context->contig->length : 0);
    events.clear();
    input->load(from, stop);
    input->getEvents(from, stop, events);
    for (const VCFCache::Event* e : events) {
        // A record belongs to the shard that holds its POS.
        if (e->pos < from || e->pos >= stop) continue;
        const bool telomere = input->isTelomere(*e);
        // A telomere row is not parsed, so record still holds an earlier one; the test below must
        // therefore ask telomere before mask.
        if (!telomere) parseEditedRecord(*e, record);
        if (telomere || record.mask == 0) {
            // No alternative allele, or a telomere row, which names no base:
            // nothing to recalibrate, but the record stays in the output as
            // it was.
            line.clear();
            writeEventLine(*e, line);
            if (writer->output()->write(line.data(), line.size()) < 0)
                throw RuntimeError(format_message("%s: Failed to write to file %s, %s\n", owner->name.c_str(),
                                                  partPath.c_str(), writer->output()->errorText()));
            writer->indexRecord(e->pos, e->end);
            continue;
        }
        // One filter that is neither a pass nor in ignoreSet is enough: with q10 ignored,
        // "q10;s50" is still rejected for s50. A rejected record is written without annotation.
        bool rejected = false;
        for (std::string_view f : record.filters)
            if (!isPass(f) && !owner->ignoreSet.count(f)) rejected = true;
        if (!rejected) {
            // A record has one class here, and indel wins when the mask holds both. A model with
            // var_type 3 has both bits and so takes either class.
            const int32_t cls = (record.mask & kClassIndel) ? kClassIndel : kClassSnp;
            bool asked = false, matched = false;
            for (auto& m : models)
                if (m->var_type & cls) {
                    asked = true;
                    // The call stands left of || so that it runs for every covering model, even
                    // after an earlier one matched.
                    matched = annotateFromRecal(*m, record) || matched;
                }
            // Records whose class no model covers are not counted as unmatched.
            if (asked && !matched) ++unmatched;
        }
        emitRecord(record);
    }
}

Algo::Result* ApplyVarCal::Engine::done()
{
    auto result = std::make_unique<Result>();
    result->unmatched = unmatched;
    // Reset so that a further shard on this engine does not count these records again.
    unmatched = 0;
    writer->flush(*result);
    writer->close();
    return result.release();
}
