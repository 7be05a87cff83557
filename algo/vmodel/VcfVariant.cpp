/*
 * Turns one cached VCF line into a structured record. The site parser clears the record and fills
 * in the place and the alleles; the full parser runs it first and then adds ID, QUAL, FILTER, INFO
 * and the sample values, so it must not be preceded by other writes to the record. The caller owns
 * the record and can pass the same one for line after line. The returned handle only points to it,
 * so the next parse into that record changes what the handle shows.
 */
#include "algo/vmodel/VcfVariant.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using E = VCFCache::Event;

std::string_view column(const E& e, E::Column c)
{
    return e.has(c) ? std::string_view(e.column(c), e.length(c)) : std::string_view();
}

// Cut at "," keeping empty pieces, into the reused list.
void splitValues(std::string_view v, VCFRecord::Values& out)
{
    // n counts the pieces written so far, and existing strings are overwritten before new ones are
    // added. "A,,C" gives "A", "" and "C"; an empty text gives one empty piece.
    size_t n = 0, i = 0;
    for (;;) {
        size_t j = v.find(',', i);
        std::string_view piece = v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (n == out.size()) out.emplace_back();
        out[n++].assign(piece);
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    // Drops what a longer earlier list left behind the n new pieces.
    out.resize(n);
}

} // namespace

void parseVcfSite(const VCFCache::Event& event, VCFRecord& record)
{
    record.clear();
    record.chrom.assign(event.chrom());
    record.pos = static_cast<int32_t>(event.pos);
    record.end = static_cast<int32_t>(event.end);

    std::string_view ref = column(event, E::kRef);
    record.ref = vcfAllele(ref.data(), static_cast<int32_t>(ref.size()));

    std::string_view alt = column(event, E::kAlt);
    // The loop adds an allele even for an empty text, so an absent column has to be kept out by
    // has().
    if (event.has(E::kAlt) && alt != ".") {
        size_t i = 0;
        for (;;) {
            size_t j = alt.find(',', i);
            std::string_view a = alt.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            record.alts.push_back(vcfAllele(a.data(), static_cast<int32_t>(a.size())));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }
}

VcfVariant parseVcfVariant(const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record)
{
    parseVcfSite(event, record);

    std::string_view id = column(event, E::kId);
    if (id != ".") record.id.assign(id);

    std::string_view qual = column(event, E::kQual);
    if (event.has(E::kQual) && qual != ".") record.qual = std::strtod(event.column(E::kQual), nullptr);

    std::string_view filter = column(event, E::kFilter);
    if (event.has(E::kFilter) && filter != ".") {
        size_t i = 0;
        for (;;) {
            size_t j = filter.find(';', i);
            record.filters.insert(filter.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }

    for (EventFieldIterator it(&event, -1); it.index >= 0; it.next()) {
        std::string_view key(it.key, static_cast<size_t>(it.keyLen));
        // A lone "." is the mark of an empty INFO column, not a key.
        if (key == ".") continue;
        if (!it.value)
            record.info[key].clear(); // a flag: no values
        else
            splitValues(std::string_view(it.value, static_cast<size_t>(it.valueLen)), record.info[key]);
    }

    const std::vector<std::string>& samples = header.getSamples();
    for (size_t s = 0; s < samples.size(); ++s) {
        EventFieldIterator it(&event, static_cast<int>(s));
        // Skipping before the lookup below keeps a sample without fields from getting an empty
        // entry in format.
        if (it.index < 0) continue;
        VCFRecord::ValueMap& values = record.format[samples[s]];
        for (; it.index >= 0; it.next()) {
            std::string_view key(it.key, static_cast<size_t>(it.keyLen));
            std::string_view value(it.value, static_cast<size_t>(it.valueLen));
            // A field the sample's column stops before is missing, as "." is.
            if (it.pastEnd || (value == "." && key != "GT")) continue;
            splitValues(value, values[key]);
        }
    }
    return VcfVariant{&record};
}
