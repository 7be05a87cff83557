/*
 * Keeps the table of filter builders, chooses and builds the enabled filters with their options,
 * and gives filters shared ways to read numbers from a VCF record. Registrations fill the table; a
 * selection then numbers the builders in key order, files option texts under those numbers and
 * hands each enabled builder its own map. The INFO and FORMAT list readers meet in one conversion
 * step, which takes its text from the record's maps or from an open line. That step remembers
 * results only while a scope has opened this thread's cache for the very record being read;
 * otherwise each call converts afresh.
 */
#include "algo/onco/tnfilter/TNFilter.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>

#include "base/Error.h"
#include "base/FatalCheck.h"
#include "base/StringUtil.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VcfLineView.h"

// ---- filter base ----

void TNFilter::addHeader(VCFHeader& header) const
{
    // The quotes are part of the value itself; they are added here, so description() returns the
    // bare text.
    const std::string desc = std::string("\"") + description() + "\"";
    header.addEntry("FILTER", key_, {"Description", desc});
}

// The result runs parallel to probs, one name per ALT. The comparison is strict: with a threshold
// of 0.5, probs of 0.5 and 0.7 give "SITE" and the key.
std::vector<std::string> TNFilter::alleleFiltersByThreshold(const std::vector<double>& probs, double threshold) const
{
    std::vector<std::string> out;
    out.reserve(probs.size());
    for (double p : probs) out.push_back(p > threshold ? key_ : "SITE");
    return out;
}

std::map<std::string, double> TNFilter::siteFilterIfAll(const std::vector<double>& probs, double threshold) const
{
    // Without this test an empty list would count as "all alleles fail" and filter a site the
    // filter said nothing about.
    if (probs.empty()) return {};
    for (double p : probs)
        if (!(p > threshold)) return {};
    // The weight is a fixed 1.0, whatever the probabilities were, unlike siteFilterIfFirst, which
    // passes its probability on.
    return {{key_, 1.0}};
}

std::map<std::string, double> TNFilter::siteFilterIfFirst(const std::vector<double>& probs, double threshold) const
{
    // The emptiness test must come first, as probs[0] does not exist for a filter that returned
    // nothing.
    if (probs.empty() || !(probs[0] > threshold)) return {};
    return {{key_, probs[0]}};
}

// ---- registry ----

namespace {

// The map is a static inside the function, so it is built on first use. Registrations are statics
// in other source files whose start-up order is not fixed; a plain global map could still be
// unbuilt when the first of them runs.
std::map<std::string, const TNFilterBuilder*>& registry()
{
    static std::map<std::string, const TNFilterBuilder*> builders;
    return builders;
}

} // namespace

const std::map<std::string, const TNFilterBuilder*>& tnFilterBuilders()
{
    return registry();
}

TNFilterRegistration::TNFilterRegistration(const char* key, const TNFilterBuilder* builder)
{
    // emplace leaves an existing entry alone and reports false, so a second builder for the same
    // key trips the check instead of silently replacing the first.
    const bool inserted = registry().emplace(key, builder).second;
    PEL_CHECK(inserted, "somatic filter key registered once");
}

// ---- selection and option routing ----

TNFilterSelection::TNFilterSelection(std::string algoName) : algoName_(std::move(algoName))
{
    const auto& builders = tnFilterBuilders();
    // One option map per builder, with the builder's place in key order as its index. optionsOf
    // works out the same index from the registry, so no filter may be registered after a selection
    // is made.
    filterOptionMaps_.resize(builders.size());
    size_t i = 0;
    for (const auto& [key, builder] : builders) {
        // All registered filters start enabled; enable therefore matters only for a key that an
        // earlier disable took out.
        enabled_.insert(key);
        // An option table may be null as a whole, or end at a row with a null name. If two filters
        // share an option name, emplace keeps the first index, so the value goes to the filter
        // whose key sorts first.
        for (const OptionSpec* row = builder->options; row && row->name; ++row)
            filterOptionIndex_.emplace(row->name, i);
        ++i;
    }
}

void TNFilterSelection::addOptions(OptionSet& set)
{
    // Walks the same rows as the constructor, so each filter option added to the set is also one
    // that route can place.
    for (const auto& [key, builder] : tnFilterBuilders())
        for (const OptionSpec* row = builder->options; row && row->name; ++row) set.add(*row);
}

bool TNFilterSelection::route(const std::string& name, const char* value)
{
    auto it = filterOptionIndex_.find(name);
    if (it == filterOptionIndex_.end()) return false;
    // emplace ignores a name already filed, which is what makes the first occurrence win. A null
    // value is stored as an empty text, since a std::string cannot be built from null.
    filterOptionMaps_[it->second].emplace(name, value ? value : "");
    return true;
}

namespace {

// Every comma ends a piece; empty pieces are kept.
std::vector<std::string> commaPieces(const std::string& list)
{
    // Starting with one empty piece means the result is never empty: an empty list gives one empty
    // piece, and "a,,b" gives "a", "" and "b".
    std::vector<std::string> out(1);
    for (char c : list) {
        if (c == ',')
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

} // namespace

// Both enable and disable come through here before touching enabled_, so that set holds registered
// keys only. Empty pieces are looked up like any other.
void TNFilterSelection::check(const std::string& piece) const
{
    auto it = tnFilterBuilders().find(piece);
    if (it == tnFilterBuilders().end() || !it->second) throw InvalidArgument(algoName_ + ": unknown filter " + piece);
}

void TNFilterSelection::enable(const std::string& list)
{
    // Pieces are applied one by one, so when a later piece is unknown and check throws, the
    // earlier ones have already taken effect.
    for (const std::string& piece : commaPieces(list)) {
        check(piece);
        enabled_.insert(piece);
    }
}

void TNFilterSelection::disable(const std::string& list)
{
    for (const std::string& piece : commaPieces(list)) {
        check(piece);
        enabled_.erase(piece);
    }
}

// Returns a reference into this selection, so it must not outlive it. The key has to be registered
// but need not be enabled; a filter given no options has an empty map.
const TNFilterOptions& TNFilterSelection::optionsOf(const std::string& key) const
{
    const auto& builders = tnFilterBuilders();
    auto it = builders.find(key);
    PEL_CHECK(it != builders.end(), "it != builders.end()");
    // The distance from the first builder repeats the numbering made in the constructor. For the
    // second key in order it is 1, hence filterOptionMaps_[1].
    return filterOptionMaps_[static_cast<size_t>(std::distance(builders.begin(), it))];
}

std::vector<std::unique_ptr<TNFilter>> TNFilterSelection::create(const TNFilterContext& context) const
{
    std::vector<std::unique_ptr<TNFilter>> filters;
    // enabled_ is a set of strings and sorts as the registry does, so the filters come out in
    // registry order. at() finds every key because only checked or registered ones get in.
    for (const std::string& key : enabled_)
        filters.push_back(tnFilterBuilders().at(key)->create(optionsOf(key), context, key));
    return filters;
}

void TNFilterSelection::usage(FILE* out)
{
    std::fputs("\nAvailable filters:\n", out);
    for (const auto& [key, builder] : tnFilterBuilders()) {
        std::fprintf(out, "  %-22s%s\n", key.c_str(), builder->displayName);
        OptionSet(builder->options).usage(out, nullptr);
    }
}

// ---- options ----

namespace {

// lowest() is the most negative double; min() would be the smallest positive normal one and would
// shut out zero and all negatives.
constexpr double kNoLowD = std::numeric_limits<double>::lowest();
constexpr double kNoHighD = std::numeric_limits<double>::max();
constexpr int kNoLowI = -2147483647;
constexpr int kNoHighI = 2147483647;

} // namespace

// The first two tests only choose a clearer message when one side is unbounded; the last one
// covers two-sided ranges. Both ends are allowed: with low 0 and no high, -1 is "not a double >=
// 0", while with 0 and 1, 1.5 is "out of range [0, 1]".
void checkRange(double low, double high, double value, const char* name)
{
    const bool hasLow = low != kNoLowD;
    const bool hasHigh = high != kNoHighD;
    if (hasLow && !hasHigh && value < low)
        throw InvalidArgument(format_message("TNfilter: %s %g is not a double >= %g.", name, value, low));
    if (hasHigh && !hasLow && value > high)
        throw InvalidArgument(format_message("TNfilter: %s %g is not a double <= %g.", name, value, high));
    if (value > high || value < low)
        throw InvalidArgument(format_message("TNfilter: %s %g is out of range [%g, %g].", name, value, low, high));
}

// The same three steps as for doubles. Callers need arguments of matching types, since the
// overload decides which pair of "no bound" values is recognised.
void checkRange(int low, int high, int value, const char* name)
{
    const bool hasLow = low != kNoLowI;
    const bool hasHigh = high != kNoHighI;
    if (hasLow && !hasHigh && value < low)
        throw InvalidArgument(format_message("TNfilter: %s %d is not an int >= %d.", name, value, low));
    if (hasHigh && !hasLow && value > high)
        throw InvalidArgument(format_message("TNfilter: %s %d is not an int <= %d.", name, value, high));
    if (value > high || value < low)
        throw InvalidArgument(format_message("TNfilter: %s %d is out of range [%d, %d].", name, value, low, high));
}

double doubleOption(const TNFilterOptions& options, const char* name, double dflt, double low, double high)
{
    auto it = options.find(name);
    if (it == options.end()) return dflt;
    double v = 0;
    // The text is parsed before its range is checked, so a malformed value and a number out of
    // bounds get different messages.
    if (!parseDoubleStrict(it->second.c_str(), v))
        throw InvalidArgument("Invalid value \"" + it->second + "\" for TNfilter option " + name + ": not a number");
    checkRange(low, high, v, name);
    return v;
}

int intOption(const TNFilterOptions& options, const char* name, int dflt, int low, int high)
{
    auto it = options.find(name);
    if (it == options.end()) return dflt;
    int v = 0;
    // The parser is given the full int range, not low and high: a number too large for an int is
    // reported as such here, and the option's own bounds are left to checkRange.
    if (!parseIntStrict(it->second.c_str(), INT_MIN, INT_MAX, v))
        throw InvalidArgument("Invalid value \"" + it->second + "\" for TNfilter option " + name +
                              ": not a 32-bit integer");
    checkRange(low, high, v, name);
    return v;
}

// ---- record values ----

namespace {

[[noreturn]] void throwBadValue(const VCFRecord& record, std::string_view key, std::string_view text,
                                const char* what)
{
    // record.pos is 0-based and the message is 1-based. Widening to 64 bits before adding 1 keeps
    // the largest int position from overflowing.
    throw InvalidArgument("Invalid value \"" + std::string(text) + "\" of " + std::string(key) + " at " +
                          record.chrom + ":" + std::to_string(static_cast<int64_t>(record.pos) + 1) + ": " + what);
}

// The common forms the caller writes: an optional '-' and at most 17
// digits with at most one '.', no exponent. Their values lie far inside the
// finite range, and from_chars rounds correctly as strtod does, so both give
// the same double; every other text takes the general path.
bool plainDecimal(std::string_view text, double& out)
{
    const size_t n = text.size();
    size_t i = n > 0 && text[0] == '-' ? 1 : 0;
    // i == n rejects an empty text and a lone "-". The limit of 18 characters is 17 digits plus
    // one point.
    if (i == n || n - i > 18) return false;
    int digits = 0;
    bool point = false;
    for (size_t j = i; j < n; ++j) {
        const char c = text[j];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // Catches what the length test lets through: "." has no digits, and 18 digits without a point
    // are one too many.
    if (digits == 0 || digits > 17) return false;
    const auto r = std::from_chars(text.data(), text.data() + n, out);
    return r.ec == std::errc() && r.ptr == text.data() + n;
}

double toDouble(const VCFRecord& record, std::string_view key, std::string_view text)
{
    double v = 0;
    if (plainDecimal(text, v)) return v;
    // The view may be a slice of a longer line with no terminating null, so the strict parser gets
    // a copy. The fast path above avoids that copy for common values.
    if (!parseDoubleStrict(std::string(text).c_str(), v)) throwBadValue(record, key, text, "not a number");
    return v;
}

// A 32-bit integer, the whole text; a text beyond that range is refused
// rather than cut.
bool wholeInt(std::string_view text, int& out)
{
    // At most nine digits after an optional sign always fit.
    const size_t n = text.size();
    const size_t first = n > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (n > first && n - first <= 9) {
        int v = 0;
        size_t j = first;
        // Nine digits reach at most 999999999, below the int limit of 2147483647, so this sum
        // cannot overflow. For "-42", first is 1, v becomes 42 and the sign is applied afterwards.
        for (; j < n && text[j] >= '0' && text[j] <= '9'; ++j) v = v * 10 + (text[j] - '0');
        if (j == n) {
            out = text[0] == '-' ? -v : v;
            return true;
        }
    }
    // Longer texts, and short ones where the loop met a character that is not a digit, are left to
    // the strict parser to read or refuse.
    return parseIntStrict(std::string(text).c_str(), INT_MIN, INT_MAX, out);
}

int toInt(const VCFRecord& record, std::string_view key, std::string_view text)
{
    int v = 0;
    if (!wholeInt(text, v)) throwBadValue(record, key, text, "not a 32-bit integer");
    return v;
}

const VCFRecord::Values* infoValues(const VCFRecord& record, std::string_view key)
{
    auto it = record.info.find(key);
    // A key with an empty list, such as a flag, is treated like a missing key, so callers may use
    // element 0 of whatever they get.
    return it == record.info.end() || it->second.empty() ? nullptr : &it->second;
}

const VCFRecord::Values* formatValues(const VCFRecord& record, const std::string& sample, std::string_view key)
{
    auto s = record.format.find(sample);
    if (s == record.format.end()) return nullptr;
    auto it = s->second.find(key);
    return it == s->second.end() || it->second.empty() ? nullptr : &it->second;
}

// One pointer per thread, so workers can read different records at once without locks.
// RecordValueScope alone sets and restores it.
thread_local RecordValueCache* openCache = nullptr;

const VcfLineView* openLine(const VCFRecord& record)
{
    // Null covers two cases: no cache is open for this record, or one is open without a line. In
    // both, callers fall back to the record's maps.
    const RecordValueCache* cache = openValueCache(record);
    return cache ? cache->line() : nullptr;
}

// A list of a record: the values of its maps, or the text of its line that
// cuts into them at ",".
struct ValueSource {
    // Set only when the data comes from the maps. For a list read from a line it stays null even
    // though present is true, so test present, not this pointer, to learn whether there is a list.
    const VCFRecord::Values* values = nullptr;
    std::string_view text;
    bool present = false;
};

ValueSource infoSource(const VCFRecord& record, std::string_view key)
{
    ValueSource src;
    // An open line replaces the maps entirely: a key missing from the line is not looked up in the
    // maps, which may be empty then.
    if (const VcfLineView* line = openLine(record)) {
        src.present = line->info(key, src.text) == VcfLineView::Info::kValue;
    } else {
        src.values = infoValues(record, key);
        src.present = src.values != nullptr;
    }
    return src;
}

ValueSource formatSource(const VCFRecord& record, const std::string& sample, std::string_view key)
{
    ValueSource src;
    if (const VcfLineView* line = openLine(record)) {
        src.present = line->format(sample, key, src.text);
    } else {
        src.values = formatValues(record, sample, key);
        src.present = src.values != nullptr;
    }
    return src;
}

template <class T, class Conv>
std::vector<T> convert(const VCFRecord& record, std::string_view key, const ValueSource& src, Conv conv)
{
    std::vector<T> out;
    if (src.values) {
        out.reserve(src.values->size());
        for (const std::string& text : *src.values) out.push_back(conv(record, key, text));
        return out;
    }
    // Every "," ends a piece; empty pieces are kept, as the maps keep them.
    out.reserve(static_cast<size_t>(std::count(src.text.begin(), src.text.end(), ',')) + 1);
    // The last piece has no comma after it, so substr gets npos and takes the rest. "3,,5"
    // converts "3", "" and "5"; an empty text still makes one conversion.
    for (size_t i = 0;;) {
        const size_t j = src.text.find(',', i);
        out.push_back(conv(record, key, src.text.substr(i, j == std::string_view::npos ? j : j - i)));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

// Lets convertOnce pick the entry's vector by element type. Only double and int are defined, so
// using another type does not link.
template <class T>
std::vector<T>& entryValues(RecordValueCache::Entry& e);
template <>
std::vector<double>& entryValues<double>(RecordValueCache::Entry& e)
{
    return e.doubles;
}
template <>
std::vector<int>& entryValues<int>(RecordValueCache::Entry& e)
{
    return e.ints;
}

// convert through the open cache: a list converted once per record. A
// conversion that fails stores nothing, so every reader raises it again.
template <class T, class Conv>
std::vector<T> convertOnce(const VCFRecord& record, const std::string* sample, std::string_view key,
                           const std::vector<T>& dflt, Conv conv)
{
    // The type is part of the lookup, so one key read both as ints and as doubles takes two
    // entries.
    constexpr RecordValueCache::Type type = std::is_same_v<T, int> ? RecordValueCache::kInts : RecordValueCache::kDoubles;
    // openValueCache returns a const pointer and serves here only to test that the open cache
    // belongs to this record; the writable pointer comes from openCache.
    RecordValueCache* cache = openCache && openValueCache(record) ? openCache : nullptr;
    if (cache)
        if (RecordValueCache::Entry* e = cache->find(type, sample, key))
            return e->present ? entryValues<T>(*e) : dflt;
    const ValueSource src = sample ? formatSource(record, *sample, key) : infoSource(record, key);
    std::vector<T> out;
    if (src.present) out = convert<T>(record, key, src, conv);
    if (cache) {
        // The entry is added only after convert has succeeded. The reference is good until the
        // next add, which may grow the vector and move the entries.
        RecordValueCache::Entry& e = cache->add(type, sample, key);
        e.present = src.present;
        entryValues<T>(e) = out;
    }
    if (!src.present) return dflt;
    return out;
}

} // namespace

RecordValueCache::Entry* RecordValueCache::find(Type type, const std::string* sample, std::string_view key)
{
    // Only the first used_ entries belong to the open record; later ones are left over from
    // earlier records. A linear search is enough for the few lists read per record.
    for (size_t i = 0; i < used_; ++i) {
        Entry& e = entries_[i];
        // The cheap tests run before the full key comparison. The format flag keeps an INFO key
        // apart from a FORMAT key of the same name, for example DP.
        if (e.type != type || e.format != (sample != nullptr) || e.key.size() != key.size() ||
            (!key.empty() && e.key[0] != key[0]) || e.key != key)
            continue;
        if (!sample || e.sample == *sample) return &e;
    }
    return nullptr;
}

// Takes over an old entry when there is one, so its strings and vectors keep their memory.
// present, doubles and ints still hold the former record's data: the caller must set present and
// the vector of its type, as convertOnce does.
RecordValueCache::Entry& RecordValueCache::add(Type type, const std::string* sample, std::string_view key)
{
    if (used_ == entries_.size()) entries_.emplace_back();
    Entry& e = entries_[used_++];
    e.type = type;
    e.format = sample != nullptr;
    if (sample)
        e.sample = *sample;
    else
        e.sample.clear();
    e.key.assign(key.data(), key.size());
    return e;
}

RecordValueScope::RecordValueScope(RecordValueCache& cache, const VCFRecord& record, const VcfLineView* line)
    : previous_(openCache)
{
    // Resetting used_ drops the previous record's entries without freeing them. The stamp goes up
    // first from 0 to 1, so 0 can serve filters as "nothing kept yet".
    cache.record_ = &record;
    cache.line_ = line;
    cache.used_ = 0;
    ++cache.stamp_;
    openCache = &cache;
}

// Works on openCache, not on a pointer of its own, so scopes must close on the thread that opened
// them and in reverse order. Clearing record_ keeps a later record at the same address from
// matching old entries.
RecordValueScope::~RecordValueScope()
{
    openCache->record_ = nullptr;
    openCache->line_ = nullptr;
    openCache = previous_;
}

const RecordValueCache* openValueCache(const VCFRecord& record)
{
    // Records are matched by address, not by content; a copy of the open record is read without
    // the cache.
    return openCache && openCache->record_ == &record ? openCache : nullptr;
}

std::vector<double> infoDoubles(const VCFRecord& record, std::string_view key, const std::vector<double>& dflt)
{
    // The null sample selects INFO, and the element type follows from dflt, which the converter
    // must match.
    return convertOnce(record, nullptr, key, dflt, toDouble);
}

std::vector<int> infoInts(const VCFRecord& record, std::string_view key, const std::vector<int>& dflt)
{
    return convertOnce(record, nullptr, key, dflt, toInt);
}

std::vector<double> formatDoubles(const VCFRecord& record, const std::string& sample, std::string_view key,
                                  const std::vector<double>& dflt)
{
    return convertOnce(record, &sample, key, dflt, toDouble);
}

std::vector<int> formatInts(const VCFRecord& record, const std::string& sample, std::string_view key,
                            const std::vector<int>& dflt)
{
    return convertOnce(record, &sample, key, dflt, toInt);
}

bool infoPresent(const VCFRecord& record, std::string_view key)
{
    std::string_view text;
    // Anything but kAbsent counts, so a flag is present here although infoHasValues says false for
    // it.
    if (const VcfLineView* line = openLine(record)) return line->info(key, text) != VcfLineView::Info::kAbsent;
    return record.info.find(key) != record.info.end();
}

bool infoHasValues(const VCFRecord& record, std::string_view key)
{
    return infoSource(record, key).present;
}

std::string_view infoText(const VCFRecord& record, std::string_view key, std::string& scratch)
{
    const ValueSource src = infoSource(record, key);
    // Text from a line is already joined and is returned without copying. The view lasts only as
    // long as the line, or as scratch when the maps were used.
    if (!src.values) return src.text;
    scratch.clear();
    for (size_t i = 0; i < src.values->size(); ++i) {
        if (i) scratch += ',';
        scratch += (*src.values)[i];
    }
    return scratch;
}

bool formatFirstValue(const VCFRecord& record, const std::string& sample, std::string_view key,
                      std::string_view& first)
{
    const ValueSource src = formatSource(record, sample, key);
    first = {};
    if (!src.present) return false;
    // Element 0 exists because formatValues gives no list for an empty one. Without a comma, find
    // returns npos and substr keeps the whole text: "12,4" gives "12" and "7" gives "7". The view
    // points into the record or its line.
    first = src.values ? std::string_view((*src.values)[0]) : src.text.substr(0, src.text.find(','));
    return true;
}

std::string strandTableText(const VCFRecord& record)
{
    std::string scratch;
    // The copy is needed because the view may point into scratch, which is gone after the return.
    return std::string(infoText(record, "AS_SB_TABLE", scratch));
}

// Collects characters into number and closes it at each separator. "[10,12|4,0]" loses its
// brackets, "|" closes the group {10,12}, and the end of the text closes {4,0}. Groups may have
// any length, unlike the pairs of plainStrandTable.
std::vector<std::vector<int>> parseStrandTable(const std::string& text, const VCFRecord* record)
{
    std::vector<std::vector<int>> groups;
    std::vector<int> group;
    std::string number;
    auto endNumber = [&] {
        int v = 0;
        if (!wholeInt(number, v)) {
            if (record) throwBadValue(*record, "AS_SB_TABLE", number, "not a 32-bit integer");
            throw InvalidArgument("Invalid value \"" + number + "\" of AS_SB_TABLE: not a 32-bit integer");
        }
        group.push_back(v);
        number.clear();
    };
    bool endsWithSeparator = false;
    for (char c : text) {
        if (c == '[' || c == ']') continue;
        if (c == ',') {
            endNumber();
            endsWithSeparator = true;
        } else if (c == '|') {
            // "|" ends the number before it and its group; an empty group
            // adds nothing.
            if (!number.empty()) endNumber();
            if (!group.empty()) groups.push_back(std::move(group));
            // A moved-from vector has no guaranteed content, so it is cleared before the next
            // group uses it.
            group.clear();
            endsWithSeparator = true;
        } else {
            number.push_back(c);
            endsWithSeparator = false;
        }
    }
    // The last number has no separator after it, so it and its group are closed here.
    if (!endsWithSeparator && !text.empty()) {
        endNumber();
        groups.push_back(std::move(group));
    }
    return groups;
}

bool plainStrandTable(std::string_view text, std::vector<std::array<int, 2>>& out)
{
    out.clear();
    size_t i = 0;
    const size_t n = text.size();
    // Up to nine digits: whole counts that fit an int, read as wholeInt does.
    auto count = [&](int& v) {
        const size_t first = i;
        v = 0;
        for (; i < n && i - first < 10 && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
        return i > first && i - first <= 9;
    };
    for (;;) {
        std::array<int, 2> g{};
        // i == n is tested before text[i++] so that a text ending after its first count is not
        // read past its end.
        if (!count(g[0]) || i == n || text[i++] != ',' || !count(g[1])) return false;
        out.push_back(g);
        // Success is possible only right after a complete pair. "10,12|4,0" gives two pairs;
        // "10,12|" fails because the next count finds no digit, and "10,12,3" fails below at its
        // second comma.
        if (i == n) return true;
        if (text[i++] != '|') return false;
    }
}

bool isSymbolicAllele(const VcfAllele& a)
{
    // Letters and other printable characters are above 31, so a lone byte below 32 is a code, not
    // a base. The cast matters where char is signed: bytes from 128 up would be negative and pass
    // the test.
    if (a.len == 1) return static_cast<unsigned char>(a.data[0]) < 32;
    // More than two characters are required, so "<>" with nothing between the brackets does not
    // count.
    return a.len > 2 && a.data[0] == '<' && a.data[a.len - 1] == '>';
}

void throwInconsistentFields(const VCFRecord& record, const char* key)
{
    // The position goes out as stored, without the 1 that throwBadValue adds.
    std::string msg = "Invalid VCF format with inconsistent number of fields at " + record.chrom + ":" +
                      std::to_string(record.pos);
    if (key) msg += std::string(" (") + key + ")";
    throw InvalidArgument(msg);
}

std::vector<int> alleleCounts(const VCFRecord& record, const std::string& sample)
{
    std::vector<int> ad = formatInts(record, sample, "AD");
    // A list such as "12,-1" converts well as integers, so the sign needs its own test; depthOf
    // and other users may then rely on counts of 0 or more.
    for (int v : ad)
        if (v < 0) throwInconsistentFields(record, "AD");
    return ad;
}

int depthOf(const VCFRecord& record, const std::vector<int>& counts)
{
    // Summing in 64 bits lets the limit be tested after the loop: 2000000000 twice gives
    // 4000000000, which is refused, where an int would have overflowed.
    int64_t n = 0;
    for (int v : counts) n += v;
    if (n > std::numeric_limits<int32_t>::max()) throwInconsistentFields(record, "AD");
    return static_cast<int>(n);
}

int lengthChange(const VCFRecord& record, size_t alt)
{
    // alt counts from 0 over the ALT alleles, without REF, and must be below alts.size(). REF of 3
    // bases and ALT of 1 give -2. An interned symbolic ALT has length 1, so check isSymbolicAllele
    // where real lengths matter.
    return record.alts[alt].len - record.ref.len;
}

size_t largestIndex(const std::vector<double>& values)
{
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i)
        if (values[i] > values[best]) best = i;
    return best;
}

int phredAnnotation(const std::vector<double>& probs)
{
    const double p = probs.empty() ? 0.0 : probs[0];
    const double x = -10 * std::log10(p);
    // Must come before the conversion to int: p of 0, also used for an empty list, makes x
    // infinite, which no int can hold. Otherwise p of 0.001 gives 30, and 0.05 gives about 13.01,
    // written as 13.
    if (x > 93) return 93;
    // Below 0.5 rounds to 0 or less (and a NaN compares false): the floor
    // of 1. std::round halves away from zero.
    if (!(x >= 0.5)) return 1;
    return static_cast<int>(std::round(x));
}
