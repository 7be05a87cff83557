/*
 * Sorts an eval and comp pairing into report strata. Each stratifier turns a RecordContext into
 * one flag per state of its axis, and StrataIterator walks the combinations of set flags and
 * numbers them. The order in makeStratifiers is therefore also the digit order of the stratum
 * index when the flag sets are passed on in that order.
 */
#include "algo/vqsr/eval/EvalStrata.h"

namespace {

using Stratifier = VariantEvaluator::Stratifier;

class CompRod : public Stratifier {
public:
    explicit CompRod(const std::vector<std::string>& names) : names_(names) {}
    const char* getName() const override { return "CompRod"; }
    std::vector<std::string> getStates() const override { return names_; }
    void stratify(const RecordContext& c, std::vector<uint8_t>& bits) const override
    {
        // A track of -1 leaves all flags clear, and an axis without a set flag makes
        // StrataIterator yield no stratum at all.
        bits.assign(names_.size(), 0);
        if (c.comp.track >= 0 && size_t(c.comp.track) < bits.size()) bits[size_t(c.comp.track)] = 1;
    }

private:
    const std::vector<std::string>& names_;
};

class EvalRod : public Stratifier {
public:
    explicit EvalRod(const std::vector<std::string>& names) : names_(names) {}
    const char* getName() const override { return "EvalRod"; }
    std::vector<std::string> getStates() const override { return names_; }
    void stratify(const RecordContext& c, std::vector<uint8_t>& bits) const override
    {
        bits.assign(names_.size(), 0);
        if (c.eval.track >= 0 && size_t(c.eval.track) < bits.size()) bits[size_t(c.eval.track)] = 1;
    }

private:
    const std::vector<std::string>& names_;
};

class JexlExpression : public Stratifier {
public:
    const char* getName() const override { return "JexlExpression"; }
    std::vector<std::string> getStates() const override { return {"none"}; }
    // The single state is set for every context, so this axis multiplies the number of strata by
    // one.
    void stratify(const RecordContext&, std::vector<uint8_t>& bits) const override { bits.assign(1, 1); }
};

class Novelty : public Stratifier {
public:
    explicit Novelty(const std::set<int32_t>& known) : known_(known) {}
    const char* getName() const override { return "Novelty"; }
    std::vector<std::string> getStates() const override { return {"all", "known", "novel"}; }
    void stratify(const RecordContext& c, std::vector<uint8_t>& bits) const override
    {
        bits.assign(3, 0);
        bits[0] = 1;
        // Known needs a record on both sides and a comp track from the known set; everything else
        // is novel. Exactly two flags are set per context, "all" and one of the others, so it
        // falls in two strata along this axis.
        const bool known = c.eval.record && c.comp.record && known_.count(c.comp.track) != 0;
        bits[known ? 1 : 2] = 1;
    }

private:
    const std::set<int32_t>& known_;
};

} // namespace

std::vector<std::unique_ptr<Stratifier>> makeStratifiers(const std::vector<std::string>& compNames,
                                                         const std::vector<std::string>& evalNames,
                                                         const std::set<int32_t>& knownComps)
{
    std::vector<std::unique_ptr<Stratifier>> s;
    s.push_back(std::make_unique<CompRod>(compNames));
    s.push_back(std::make_unique<EvalRod>(evalNames));
    s.push_back(std::make_unique<JexlExpression>());
    s.push_back(std::make_unique<Novelty>(knownComps));
    return s;
}

StrataIterator::StrataIterator(const std::vector<std::vector<uint8_t>>& bits) : bits_(bits), at_(bits.size(), 0) {}

// Returns the size of the axis when no flag is set at or after from; next() takes that as the end
// of the axis.
size_t StrataIterator::firstSet(size_t axis, size_t from) const
{
    const std::vector<uint8_t>& b = bits_[axis];
    while (from < b.size() && !b[from]) ++from;
    return from;
}

// stratum() and state() describe a combination only after this has returned true.
bool StrataIterator::next()
{
    if (done_) return false;
    if (!started_) {
        started_ = true;
        // bits_ is a reference, so the number of axes may have changed since the constructor sized
        // at_.
        at_.resize(bits_.size());
        for (size_t i = 0; i < bits_.size(); ++i) {
            at_[i] = firstSet(i, 0);
            if (at_[i] >= bits_[i].size()) {
                done_ = true;
                return false;
            }
        }
        // Without axes there is no combination, so the walk ends here instead of yielding an empty
        // one.
        return !bits_.empty() || (done_ = true, false);
    }
    // Advance the last axis; carry into the one before when it runs out.
    for (size_t i = bits_.size(); i-- > 0;) {
        at_[i] = firstSet(i, at_[i] + 1);
        if (at_[i] < bits_[i].size()) return true;
        at_[i] = firstSet(i, 0);
    }
    done_ = true;
    return false;
}

size_t StrataIterator::stratum() const
{
    size_t index = 0;
    // With axis sizes 2, 1, 1, 3 and flags {0,1}, {1}, {1}, {1,0,1}, the walk gives the states
    // (1,0,0,0) and (1,0,0,2), which are the indexes 3 and 5.
    for (size_t i = 0; i < bits_.size(); ++i) index = index * bits_[i].size() + at_[i];
    return index;
}
