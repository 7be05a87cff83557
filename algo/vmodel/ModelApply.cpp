// The model document, prediction of one window and the rewriting of its
// records.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vmodel/DNAModelApply.h"
#include "algo/vmodel/ModelFile.h"
#include "algo/vmodel/VcfVariant.h"
#include "base/Error.h"
#include "readdata/ref/Locus.h"

namespace {

using json = nlohmann::json;

// The JSON library's text without its "[json.exception...] " tag.
std::string jsonReason(const std::exception& e)
{
    // The view points into the exception's own text, so a copy is returned. The tag ends at the
    // first "] ", and close + 2 steps over both characters. A message without a tag comes back
    // whole.
    std::string_view w = e.what();
    if (!w.empty() && w[0] == '[') {
        const size_t close = w.find("] ");
        if (close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    return std::string(w);
}

// Only an absent key selects the fallback. A key that is present but is not a list of strings
// throws a json exception, which load() turns into a RuntimeError, and a present but empty list
// stays empty.
std::vector<std::string> stringList(const json& doc, const char* key, const std::vector<std::string>& fallback)
{
    auto it = doc.find(key);
    if (it == doc.end()) return fallback;
    return it->get<std::vector<std::string>>();
}

// Trees that read more columns than the feature list gives would read past
// the row.
gbdt::Model loadTrees(const std::string& text, size_t columns, const std::string& prefix, const char* kind)
{
    try {
        gbdt::Model m = gbdt::readModelText(text, 4);
        // Trees that read fewer columns than the list gives are accepted, since each row is as
        // wide as the resolved list. Only the opposite case would run off the row.
        if (static_cast<size_t>(m.numFeatures()) > columns)
            throw RuntimeError("the trees read " + std::to_string(m.numFeatures()) + " features, the model's " + kind +
                               " feature list has " + std::to_string(columns));
        return m;
    } catch (const Exception& e) {
        throw RuntimeError(prefix + ": Failed to load the " + kind + " model: " + e.what());
    }
}

// Earliest index of the largest value.
int16_t bestOf(const double* v)
{
    // The strict comparison lets the lowest slot win a tie: for {0.4, 0.4, 0.2, 0, 0, 0} the
    // answer is 0, the reference genotype, not 1.
    int16_t best = 0;
    for (int16_t i = 1; i < 6; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

} // namespace

// ---- the model document ----

void DNAModelApply::Model::load(const std::string& path, const VCFHeader& header, const std::string& prefix)
{
    std::string fileHeader, text;
    if (!loadModelFile(path, &fileHeader, &text)) throw RuntimeError(prefix + ": Failed to load model file " + path);
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        throw RuntimeError(prefix + ": The model file " + path + " is corrupted, " + jsonReason(e));
    }
    // jsonHasKey is false for anything but an object, so a document that is a bare array or number
    // ends here with the same message and the lookups below can rely on an object.
    for (const char* key : {"model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model"})
        if (!jsonHasKey(key, doc))
            throw RuntimeError(prefix + ": The model file " + path + " is invalid, some required parameters are missing");

    std::vector<std::string> snpNames, indelNames;
    try {
        modelID = doc["model_ID"].get<std::string>();
        // A model with an empty ID is not tied to a particular caller run, so the header is not
        // consulted. Otherwise the input VCF must carry exactly the same ID.
        if (!modelID.empty()) {
            size_t cursor = 0;
            const char* id = header.getLine("PelorathModelID", cursor);
            if (!id)
                throw InvalidArgument(prefix + ": The Halvane output VCF does not contain a model ID. Please include the "
                                               "model file when running Halvane.");
            if (modelID != id) throw InvalidArgument(prefix + ": The Model ID does not match. Please check your VCF input.");
        }
        snpModelText = doc["SNP_model"].get<std::string>();
        indelModelText = doc["INDEL_model"].get<std::string>();
        snpNames = stringList(doc, "SNP_features", DNAModelData::defaultSnpFeatures());
        indelNames = stringList(doc, "INDEL_features", DNAModelData::defaultIndelFeatures());
        // A document without model_version counts as version 0, which also falls under the
        // old-model mirror rule further down.
        version = 0;
        if (auto it = doc.find("model_version"); it != doc.end()) {
            // The library would turn 3.5 into 3 without a word.
            if (!it->is_number_integer())
                throw RuntimeError(prefix + ": type must be integer, but is " + it->type_name());
            // The parser stores non-negative integers as unsigned, so the other branch sees just
            // the negative ones.
            if (it->is_number_unsigned())
                version = it->get<uint64_t>();
            else
                version = UINT64_MAX; // negative: no such version
        }
        // The marker for a negative version makes the message print the document's own text: -3 is
        // reported as -3, not as 18446744073709551615.
        if (version > kMaxModelVersion)
            throw RuntimeError(prefix + ": The model file " + path + " version " +
                               (version == UINT64_MAX ? doc["model_version"].dump() : std::to_string(version)) +
                               " is not supported");
        // The map is emptied first so that parameters of an earlier load cannot leak into this
        // model. A parameter value that is not a string throws and is reported by the handler
        // below.
        modelParams.clear();
        if (auto it = doc.find("model_params"); it != doc.end()) {
            if (!it->is_object())
                throw RuntimeError(prefix + ": type must be object, but is " + it->type_name());
            for (auto& [k, v] : it->items()) modelParams[k] = v.get<std::string>();
        }
    } catch (const json::exception& e) {
        throw RuntimeError(prefix + ": " + jsonReason(e));
    }
    // Older models mirrored indels without saying so.
    if (version <= 20220111 && std::find(indelNames.begin(), indelNames.end(), "RPA_0") != indelNames.end())
        modelParams["mirror"] = "1";
    // The mirror override has to be in place before this call, because configure() derives the
    // mirror mode from the parameters. The trees come afterwards, as their column check needs the
    // resolved feature lists.
    data.configure(version, modelParams, snpNames, indelNames);

    snpTrees = loadTrees(snpModelText, data.snpFeatures().size(), prefix, "SNP");
    indelTrees = loadTrees(indelModelText, data.indelFeatures().size(), prefix, "INDEL");

    const char *num, *type, *desc;
    // num, type and desc just satisfy the call. Whether the header defines DB is what counts:
    // predict() copies it into each kept record as dbPresent.
    hasDB = header.getInfoDef("DB", num, type, desc);
    // The model document does not give the ploidy. It must be set after load() and before
    // prediction, since predict() compares genotyped records with it and rewrite() chooses the
    // haploid or diploid layout by it.
    ploidy = 0;
    size_t cursor = 0;
    bool bands = false;
    // Nine characters are compared, so a line such as "GVCFBlock0-20=..." matches too. The walk
    // stops at the first hit.
    for (const char* line; !bands && (line = header.getLine(nullptr, cursor));)
        bands = std::strncmp(line, "GVCFBlock", 9) == 0;
    // The cursor still holds the place where the line walk stopped, so it is reset before the ALT
    // lookup. Both signs are required: band lines without a NON_REF allele do not make the input a
    // GVCF.
    cursor = 0;
    isGVCF = bands && header.getEntry("ALT", "NON_REF", cursor) != nullptr;

    debugLevel = 0;
    debugRegions.clear();
    // The variable holds comma-separated regions with an optional "#level" at the end.
    // "chr1:100-200,chr2#2" gives two regions at level 2; without "#" the level is 1. A level of
    // 0, or one that is not a number, turns the output off again.
    if (const char* env = std::getenv("dbgloc")) {
        std::string value = env;
        debugLevel = 1;
        if (size_t hash = value.find('#'); hash != std::string::npos) {
            debugLevel = std::atoi(value.c_str() + hash + 1);
            value.resize(hash);
        }
        size_t at = 0;
        // The bound includes value.size() so that the last piece is handled like the others: for
        // "a,b" the pieces start at 0 and 2, then at becomes 4 and the loop ends. Empty pieces and
        // those that do not parse are skipped without an error.
        while (at <= value.size()) {
            size_t comma = value.find(',', at);
            if (comma == std::string::npos) comma = value.size();
            std::string piece = value.substr(at, comma - at);
            at = comma + 1;
            if (piece.empty()) continue;
            Locus l;
            if (!Locus::parse(l, piece.data())) continue;
            debugRegions.push_back({l.contig, l.start, l.end});
        }
    }
}

// Tests whether the record's range overlaps a debug region. Both are half-open, so a region ending
// at 200 does not touch a record starting at 200. The region "*" matches any contig.
bool DNAModelApply::Model::debugged(const char* contig, uint32_t pos, uint32_t end) const
{
    if (debugLevel <= 0) return false;
    for (const DebugRegion& r : debugRegions) {
        if (r.contig == "*") return true;
        if (r.contig == contig && r.start < end && r.end > pos) return true;
    }
    return false;
}

// ---- header lines and ploidy ----

void DNAModelApply::addModelHeader(VCFHeader& header, const Model& model, const std::string& name,
                                   const std::string& commandLine)
{
    // The declarations must match what rewrite() adds to the records: ML per sample for a GVCF,
    // otherwise ML_PROB and the MLrejected filter.
    if (model.isGVCF) {
        header.addFormat("ML", "G", "Float", "\"Machine learned genotype probabilities\"");
    } else {
        header.addEntry("FILTER", "MLrejected", {"Description", "\"Rejected by machine learning model\""});
        header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
    }
    if (!commandLine.empty()) addCommandLineEntry(header, name, commandLine);
}

// True when FORMAT or the sample column is a lone ".". Column text may run on to the rest of the
// line, hence the test for a tab as well as the terminator; "./." does not match. A column the
// event lacks gives false, and has() is tested before the text is read.
bool DNAModelApply::withoutGenotype(const VCFCache::Event& event)
{
    auto dot = [&](VCFCache::Event::Column c) {
        const char* text = event.column(c);
        return event.has(c) && text[0] == '.' && (text[1] == '\0' || text[1] == '\t');
    };
    return dot(VCFCache::Event::kFormat) || dot(VCFCache::Event::kSamples);
}

// Runs the full feature extraction on one record just to learn its ploidy. The result is 1 or 2,
// the two cases that rewrite() and setGenotype() can lay out; a record without a usable GT is an
// error here, not a default.
int32_t DNAModelApply::recordPloidy(const VCFCache::Event& event, const VCFHeader& header, const Model& model,
                                    const std::string& prefix)
{
    VCFRecord record;
    FeatureRecord f;
    model.data.extractFeatures(parseVcfVariant(event, header, record), header, f);
    if (f.ploidy == 0) throw InvalidArgument(prefix + ": missing GT annotation");
    if (f.ploidy > 2) throw InvalidArgument(prefix + ": unsupported ploidy " + std::to_string(f.ploidy));
    return f.ploidy;
}

// ---- prediction ----

DNAModelApply::Predictor::Predictor(const std::string& prefix, const VCFHeader& header, const Model& model)
    : prefix_(prefix), header_(header), model_(model), snp_(model.snpTrees), indel_(model.indelTrees),
      values_(kNumFeatures)
{
}

// Prints the features in the model's column order, reading them from values_, so it must run right
// after featureValues() has filled that array for the same orientation. The position is printed
// 1-based.
void DNAModelApply::Predictor::debugLine(const FeatureRecord& f, const std::vector<FeatureSpec>& spec,
                                         const PredictionSlot& s, int orientation, const char* contig, uint32_t pos)
{
    // The applier has no truth to label records with: "." says so.
    std::string text = ".";
    char buf[64];
    for (const FeatureSpec& fs : spec) {
        std::snprintf(buf, sizeof buf, "=%g", values_[size_t(fs.index)]);
        text += ',';
        text += fs.name;
        text += buf;
    }
    std::fprintf(stderr, "Event %d/%d %s:%u %d/%d %s\n", s.event, orientation, contig, pos + 1, f.firstAllele,
                 f.secondAllele, text.c_str());
}

// Works in passes: extract the records of the window and its surroundings, compute neighbourhood
// features over them, build one matrix per variant type, then predict and fold the rows into
// slots. The events must be on one contig in non-decreasing position order, as
// computeNeighbourhood() requires. Slots are made for events starting in the half-open range
// [start, end) and follow event order.
void DNAModelApply::Predictor::predict(const char* contig, uint32_t contigLength, uint32_t start, uint32_t end,
                                       const std::vector<const VCFCache::Event*>& events,
                                       std::vector<PredictionSlot>& slots)
{
    slots.clear();
    used_ = 0;
    const DNAModelData& data = model_.data;
    for (size_t i = 0; i < events.size(); ++i) {
        const VCFCache::Event& e = *events[i];
        // Records up to kContext before the window are kept as neighbours but get no slot. Adding
        // on the left in 64 bits avoids both a wrap near the top of the 32-bit range and a
        // negative start - kContext at the beginning of a contig.
        if (uint64_t(e.pos) + kContext < start) continue;
        // Telomere rows are neither predicted nor used as neighbours. Inside the window they still
        // get a slot, so that writeSlot() copies them to the output in their place.
        if (isTelomereRow(e, contigLength)) {
            if (e.pos >= start && e.pos < end) {
                PredictionSlot s;
                s.event = static_cast<int32_t>(i);
                s.allelePair = -1;
                s.flags = PredictionSlot::kTelomereBit;
                slots.push_back(s);
            }
            continue;
        }
        // Records are reused from window to window, and the array grows only when they run out.
        // The reference is taken after the growth, which could move the elements.
        if (used_ == kept_.size()) kept_.emplace_back();
        FeatureRecord& f = kept_[used_];
        data.extractFeatures(parseVcfVariant(e, header_, record_), header_, f);
        // A record without genotype is exempt from the ploidy check and is never modelled, but
        // still gets a slot so that it is written out.
        const bool genotyped = !withoutGenotype(e);
        if (genotyped && f.ploidy != model_.ploidy)
            throw RuntimeError(prefix_ + ": Inconsistent ploidy at " + contig + ":" + std::to_string(uint64_t(e.pos) + 1));
        const bool modelled = genotyped && (f.variantType == 0 || f.variantType == 1);
        if (e.pos >= start && e.pos < end) {
            PredictionSlot s;
            s.event = static_cast<int32_t>(i);
            // For now allelePair holds the record's index in kept_; the matrix pass below replaces
            // it with the packed alleles. -1 marks a slot that gets no prediction, so its count is
            // not raised.
            s.allelePair = modelled ? static_cast<int32_t>(used_) : -1;
            s.flags = f.hasNonRef ? 1u : 0u;
            if (model_.debugged(contig, e.pos, e.end)) s.flags |= PredictionSlot::kDebugBit;
            slots.push_back(s);
        }
        // An unmodelled record does not advance used_, so the next extraction overwrites it and it
        // never enters the neighbourhood.
        if (modelled) ++used_;
    }
    if (slots.empty()) return;

    // Entries from used_ onwards may be leftovers of an earlier window, so this loop and the
    // neighbourhood step stop at used_.
    for (size_t i = 0; i < used_; ++i) kept_[i].dbPresent = model_.hasDB ? 1 : 0;
    data.computeNeighbourhood(kept_.data(), used_);

    snpRows_.clear();
    indelRows_.clear();
    snpSlots_.clear();
    indelSlots_.clear();
    for (size_t si = 0; si < slots.size(); ++si) {
        PredictionSlot& s = slots[si];
        if (s.allelePair < 0) continue;
        FeatureRecord& f = kept_[size_t(s.allelePair)];
        // Packs the two called alleles, 1 and 2 becoming 0x00010002, for rewrite() to unpack; each
        // index must fit in 16 bits. This happens before mirrorRecord() swaps them, so the slot
        // keeps the original order that fold() and rewrite() build on.
        s.allelePair = int32_t(uint32_t(f.firstAllele) << 16 | (uint32_t(f.secondAllele) & 0xffff));
        const bool snp = f.variantType == 0;
        const std::vector<FeatureSpec>& spec = snp ? data.snpFeatures() : data.indelFeatures();
        std::vector<double>& rows = snp ? snpRows_ : indelRows_;
        std::vector<int32_t>& rowSlots = snp ? snpSlots_ : indelSlots_;
        const bool debug = s.flags & PredictionSlot::kDebugBit;
        for (int orientation = 0; orientation < 2; ++orientation) {
            // An eligible record yields a second row with its two ALT alleles swapped; the rest
            // stop after one. The categorical codes are computed again since the swap changes the
            // texts behind them. Neighbourhood features are already fixed, so swapping f does not
            // disturb other records.
            if (orientation == 1 && !data.mirrorRecord(f)) break;
            data.encodeCategorical(f);
            data.featureValues(f, values_.data());
            // Picks the model's columns out of the full catalogue row, so the matrix is a flat
            // array with spec.size() values per row.
            for (const FeatureSpec& fs : spec) rows.push_back(values_[size_t(fs.index)]);
            // Maps the row back to its slot. A mirrored record has two consecutive rows with the
            // same slot, the original first, and fold() tells them apart by that order.
            rowSlots.push_back(static_cast<int32_t>(si));
            if (debug) debugLine(f, spec, s, orientation, contig, events[size_t(s.event)]->pos);
        }
    }
    predictMatrix(snp_, snpRows_, data.snpFeatures().size(), snpSlots_, slots);
    predictMatrix(indel_, indelRows_, data.indelFeatures().size(), indelSlots_, slots);
}

// Predicts all rows of one variant type in one call, four values per row, and folds them in row
// order. Nothing is called when the window has no such variant.
void DNAModelApply::Predictor::predictMatrix(gbdt::Predictor& p, const std::vector<double>& rows, size_t width,
                                             const std::vector<int32_t>& rowSlots, std::vector<PredictionSlot>& slots)
{
    const size_t n = rowSlots.size();
    if (n == 0) return;
    out_.assign(n * 4, 0.0);
    p.predict(rows.data(), n, width, out_.data());
    for (size_t r = 0; r < n; ++r) {
        PredictionSlot& s = slots[size_t(rowSlots[r])];
        const double* q = &out_[r * 4];
        // Printed before fold() raises the count, so the number after the slash is 0 for the
        // original row and 1 for the mirrored one, as in debugLine().
        if (s.flags & PredictionSlot::kDebugBit)
            std::fprintf(stderr, "Pred %d/%d %f,%f,%f,%f\n", s.event, s.count, q[0], q[1], q[2], q[3]);
        fold(s, q);
    }
}

// Spreads the four model outputs over six genotype slots, in the order 0/0, 0/u, u/u, 0/t, u/t,
// t/t, where u and t are the first and second called allele. The original row can fill 0/0, 0/u,
// u/u and u/t; slots it cannot speak for stay 0.
void DNAModelApply::Predictor::fold(PredictionSlot& s, const double* q)
{
    if (s.count == 0) {
        const double v[6] = {q[0], q[1], q[2], 0, q[3], 0};
        std::copy(v, v + 6, s.prob);
        s.best = bestOf(s.prob);
    } else {
        // The mirrored orientation: u and t exchanged.
        const double c[6] = {q[0], 0, 0, q[1], q[3], q[2]};
        const int16_t m = bestOf(c);
        // When both orientations favour the reference, the result is made certain, so ML_PROB
        // becomes 1 instead of either row's own value.
        if (m == 0 && s.best == 0) {
            const double one[6] = {1, 0, 0, 0, 0, 0};
            // The mirrored row wins if the original favoured the reference, or if it names a
            // variant with a lower reference probability. Original {0.3, 0.6, 0.05, 0.05} has best
            // slot 1; mirrored {0.1, 0.2, 0.1, 0.6} spreads to {0.1, 0, 0, 0.2, 0.6, 0.1}, and as
            // 0.1 < 0.3 the call becomes slot 4, u/t. In the remaining cases the original stands.
            std::copy(one, one + 6, s.prob);
        } else if (s.best == 0 || (m != 0 && q[0] < s.prob[0])) {
            std::copy(c, c + 6, s.prob);
            s.best = m;
        }
    }
    ++s.count;
}

// ---- rewriting ----

namespace {

// Whether two GT texts name the same alleles, in any order and with either
// separator ("1|0" and "0/1"): a phased call the model keeps keeps its phase.
bool sameAlleles(std::string_view a, std::string_view b)
{
    constexpr size_t kMax = 8;
    auto split = [](std::string_view gt, std::array<std::string_view, kMax>& out) -> size_t {
        size_t n = 0, from = 0;
        // Running one step past the end closes the last piece: "0/1" is cut at 1 and at 3. An
        // empty text gives one empty piece, so it never equals a two-allele genotype.
        for (size_t i = 0; i <= gt.size(); ++i) {
            if (i < gt.size() && gt[i] != '/' && gt[i] != '|') continue;
            // More than eight alleles return 9, which the final comparison treats as different, so
            // the arrays are never overrun.
            if (n == kMax) return kMax + 1;
            out[n++] = gt.substr(from, i - from);
            from = i + 1;
        }
        // At most kMax pieces: an insertion sort.
        for (size_t i = 1; i < n; ++i)
            for (size_t j = i; j > 0 && out[j] < out[j - 1]; --j) std::swap(out[j], out[j - 1]);
        return n;
    };
    std::array<std::string_view, kMax> x, y;
    const size_t n = split(a, x);
    return n <= kMax && split(b, y) == n && std::equal(x.begin(), x.begin() + n, y.begin());
}

// Returns whether the genotype changed; a GT naming the same alleles keeps
// its text.
bool replaceGT(VCFRecord& r, const std::string& sample, const char* text)
{
    VCFRecord::ValueMap& values = r.format[sample];
    auto old = values.find("GT");
    // A GT stored as several values is not compared but replaced.
    if (old != values.end() && old->second.size() == 1 && sameAlleles(old->second[0], text)) return false;
    values.erase("GT");
    values["GT"].assign(1, text);
    return true;
}

// AC, AF and AN counted again over the genotypes as written, each where the
// record carries it.
void recountAlleles(VCFRecord& r)
{
    // Which fields the record carries must be noted before they are erased below; a field that was
    // absent is not introduced.
    const bool hasAC = r.info.count("AC"), hasAF = r.info.count("AF"), hasAN = r.info.count("AN");
    if (!hasAC && !hasAF && !hasAN) return;
    thread_local std::vector<int> ac;
    ac.assign(r.alts.size(), 0);
    int an = 0;
    for (const auto& [name, values] : r.format) {
        auto gt = values.find("GT");
        if (gt == values.end() || gt->second.empty()) continue;
        const std::string& text = gt->second[0];
        // Reads runs of digits and steps over one other character at a time. "0/1" adds two to AN
        // and one to the first ALT; "./1" adds one to each. An allele number beyond the ALT list
        // still counts towards AN.
        for (size_t i = 0; i < text.size();) {
            size_t j = i;
            int allele = 0;
            while (j < text.size() && text[j] >= '0' && text[j] <= '9') allele = allele * 10 + (text[j++] - '0');
            if (j > i) {
                ++an;
                if (allele > 0 && size_t(allele) <= ac.size()) ++ac[size_t(allele) - 1];
            }
            i = j + 1;  // past the separator, or the '.' of a missing allele
        }
    }
    r.info.erase("AC");
    r.info.erase("AF");
    r.info.erase("AN");
    // One value per ALT, in ALT order; one copy among three called alleles gives AF 0.333. If no
    // allele is called, AF is dropped rather than divided by zero, while AN is written as 0.
    for (int c : ac) {
        if (hasAC) r.addInfo("AC", c);
        if (hasAF && an > 0) r.addInfo("AF", "%.3g", double(c) / an);
    }
    if (hasAN) r.addInfo("AN", an);
}

// Writes genotype slot g over the alleles (0, u, t) when it names alleles of
// the record; g = 0 always replaces GT. A changed GT changes the allele
// counts with it.
void setGenotype(VCFRecord& r, const std::string& sample, int g, int ploidy, int64_t u, int64_t t, int64_t n)
{
    char text[48];
    if (g == 0) {
        if (replaceGT(r, sample, ploidy == 1 ? "0" : "0/0")) recountAlleles(r);
        return;
    }
    // n counts the alleles including REF, so an index of n or more stands for "no such allele" and
    // leaves GT untouched.
    const int64_t A[3] = {0, u, t};
    if (ploidy == 1) {
        // Only slots 1 and 2 name one allele; u/t on a haploid record
        // names none, so GT stays.
        if (g > 2 || A[g] >= n) return;
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(A[g]));
    } else {
        // Positions in A for each diploid slot, in the order fold() uses. With u = 1 and t = 3,
        // slot 4 is {1, 2} and the text is "1/3".
        static const int kPairs[6][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}};
        const int64_t a = A[kPairs[g][0]], b = A[kPairs[g][1]];
        if (a >= n || b >= n) return;
        std::snprintf(text, sizeof text, "%lld/%lld", static_cast<long long>(a), static_cast<long long>(b));
    }
    if (replaceGT(r, sample, text)) recountAlleles(r);
}

} // namespace

// Parses the event again into the caller's record and adds the prediction. In a GVCF the sample
// gets ML and a new GT; otherwise the record gets ML_PROB and is left alone, rejected or
// regenotyped. A slot without prediction keeps its genotype and filters.
void DNAModelApply::Predictor::rewrite(const VCFCache::Event& e, const PredictionSlot& s, VCFRecord& record) const
{
    const std::vector<std::string>& samples = header_.getSamples();
    static const std::string kNone;
    const std::string& sample = samples.empty() ? kNone : samples[0];
    thread_local std::vector<double> ml;
    thread_local std::string gt;
    {
        parseVcfVariant(e, header_, record);
        int g = s.count > 0 ? s.best : -1;
        const int64_t n = 1 + static_cast<int64_t>(record.alts.size());
        // Without a prediction both alleles are set to n, the same "none" value the extraction
        // stores as ALT count + 1.
        const int64_t u = s.count > 0 ? int64_t(uint32_t(s.allelePair) >> 16) : n;
        const int64_t t = s.count > 0 ? int64_t(uint32_t(s.allelePair) & 0xffff) : n;
        if (model_.isGVCF) {
            if (g >= 0 && !samples.empty()) {
                // ML has one value per possible genotype: n for haploid, n(n+1)/2 for diploid, so
                // 6 for REF and two ALTs. Genotypes the model does not cover stay 0.
                const size_t len = model_.ploidy == 1 ? size_t(n) : size_t(n * (n + 1) / 2);
                ml.assign(len, 0.0);
                // Drops values of alleles the record lacks. With n = 3 and u = 3, u(u+1)/2 is 6,
                // just past the six entries.
                auto set = [&](int64_t at, double v) {
                    if (at >= 0 && size_t(at) < len) ml[size_t(at)] = v;
                };
                set(0, s.prob[0]);
                if (model_.ploidy == 1) {
                    set(u, s.prob[1]);
                    set(t, s.prob[2]);
                } else {
                    // Genotype a/b with a <= b sits at b(b+1)/2 + a. For u = 1 and t = 3 this
                    // gives uu = 1 and tt = 6, so 0/3, 1/3 and 3/3 land at 6, 7 and 9.
                    const int64_t uu = u * (u + 1) / 2, tt = t * (t + 1) / 2;
                    set(uu, s.prob[1]);
                    set(uu + u, s.prob[2]);
                    set(tt, s.prob[3]);
                    set(tt + u, s.prob[4]);
                    set(tt + t, s.prob[5]);
                }
                VCFRecord::ValueMap& values = record.format[sample];
                values.erase("ML");
                // Rounding to thousandths comes first because "%.3g" keeps significant digits, not
                // decimals: 0.00012345 would print as 0.000123 but is written as 0.
                for (double v : ml) record.addFormat(sample, "ML", "%.3g", std::round(v * 1000) * 0.001);
                // If neither called allele exists in the record, no variant slot can be named, so
                // the reference genotype is written whichever slot scored best.
                if (u == n && t == n) g = 0;
                setGenotype(record, sample, g, model_.ploidy, u, t, n);
            }
        } else {
            // The reject probability is that of the reference slot, and 0 for a record the model
            // did not score.
            record.addInfo("ML_PROB", s.count > 0 ? s.prob[0] : 0.0);
            gt.clear();
            if (!samples.empty()) {
                auto it = record.format.find(sample);
                if (it != record.format.end()) {
                    auto v = it->second.find("GT");
                    if (v != it->second.end())
                        for (size_t i = 0; i < v->second.size(); ++i) gt += (i ? "," : "") + v->second[i];
                }
            }
            // Phased (1|2, 2|1) or not, the call holds both ALTs.
            const bool hetAlt = sameAlleles(gt, "1/2");
            // Two cases keep the call as it is, apart from ML_PROB: a call other than 1/2 that was
            // scored in both orientations, and a 1/2 call scored once with a variant slot on top.
            const bool keep = (!hetAlt && s.count == 2) || (hetAlt && g > 0 && s.count == 1);
            if (!keep && g == 0) {
                // A rejected call no longer passes.
                record.filters.erase("PASS");
                record.filters.insert("MLrejected");
            } else if (!keep && g > 0 && !samples.empty()) {
                setGenotype(record, sample, g, model_.ploidy, u, t, n);
            }
        }
    }
}

// Writes one slot's record. Telomere rows go out from the event itself, without parsing or
// rewriting. Write results are not checked here; both callers test out->error() after each slot.
void DNAModelApply::Predictor::writeSlot(IOHandle* out, const VCFCache::Event& e, const PredictionSlot& s,
                                         VCFRecord& record) const
{
    if (s.flags & PredictionSlot::kTelomereBit) {
        thread_local std::string line;
        line.clear();
        appendEventLine(line, e);
        (void)out->write(line.data(), line.size());
        return;
    }
    rewrite(e, s, record);
    record.write(out, header_.getSamples());
}

void DNAModelApply::Predictor::writeRecords(VCFWriter& writer, const std::vector<const VCFCache::Event*>& events,
                                            const std::vector<PredictionSlot>& slots, VCFRecord& record) const
{
    IOHandle* out = writer.output();
    for (const PredictionSlot& s : slots) {
        const VCFCache::Event& e = *events[size_t(s.event)];
        writeSlot(out, e, s, record);
        // The error check comes before indexing, so a record that failed to write is not entered
        // in the index.
        if (out->error())
            throw RuntimeError(prefix_ + ": Failed to write output file " + writer.outputPath() + ", " + out->errorText());
        writer.indexRecord(e.pos, e.end);
    }
}

// Formats the records into out and notes each one's range and byte length instead of indexing it.
// Output is appended at the current position, so lengths are taken as differences: 120 before and
// 170 after gives 50.
void DNAModelApply::Predictor::renderRecords(IOHandle* out, std::vector<Line>& lines,
                                             const std::vector<const VCFCache::Event*>& events,
                                             const std::vector<PredictionSlot>& slots, VCFRecord& record) const
{
    lines.clear();
    int64_t at = out->seek(0, SEEK_CUR);
    for (const PredictionSlot& s : slots) {
        const VCFCache::Event& e = *events[size_t(s.event)];
        writeSlot(out, e, s, record);
        const int64_t now = out->seek(0, SEEK_CUR);
        // A position that moved backwards covers a failed seek, whose negative result would
        // otherwise turn into a huge unsigned length.
        if (out->error() || now < at) throw RuntimeError(prefix_ + ": Out of memory formatting records");
        lines.push_back({e.pos, e.end, uint32_t(now - at)});
        at = now;
    }
}
