/*
 * Finds the local minima of a float sequence by flooding it from the lowest value up, and measures
 * how deep they are. run copies the input, sorts its indices by value and hands them to sweep,
 * where each visited vertex starts, widens or joins intervals kept in Components and owner_. Joins
 * produce the entries of pairedExtrema, which run finally sorts by depth. GetGlobalMinimumIndex
 * reads what the last run left behind.
 */
#include "algo/onco/contamination/Persistence1D.h"

#include <algorithm>
#include <cassert>

bool persistence1d::run(const std::vector<float>& sequence)
{
    data_ = sequence;
    sorted_.clear();
    Components.clear();
    pairedExtrema.clear();
    owner_.assign(data_.size(), -1);
    Components.reserve(data_.size() / 20 + 1);
    pairedExtrema.reserve(data_.size() / 20 + 1);
    count_ = 0;
    if (data_.empty()) return false;

    sorted_.reserve(data_.size());
    for (size_t i = 0; i < data_.size(); ++i) sorted_.emplace_back(static_cast<int32_t>(i), data_[i]);
    // Equal values go by ascending index, which makes the outcome repeatable and which the tie
    // rule in mergeComponents relies on.
    std::sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    sweep();
    std::sort(pairedExtrema.begin(), pairedExtrema.end(), [](const Pair& a, const Pair& b) {
        return a.persistence != b.persistence ? a.persistence < b.persistence : a.minIndex < b.minIndex;
    });
    return true;
}

int32_t persistence1d::GetGlobalMinimumIndex() const
{
    if (Components.empty()) return -1;
    // Component 0 starts at the first vertex swept, so it holds the lowest value and survives each
    // merge.
    assert(Components.front().Alive && "Components.front().Alive");
    return Components.front().minIndex;
}

void persistence1d::sweep()
{
    const auto n = static_cast<int32_t>(data_.size());
    if (n == 1) {
        createComponent(0);
        return;
    }
    // For 3, 1, 4, 0, 2 the visits are 3, 1, 4, 0, 2 by index: vertices 3 and 1 start components 0
    // and 1, vertices 4 and 0 widen them, and vertex 2 joins them, pairing minimum 1 with maximum
    // 2 at persistence 4 - 1 = 3.
    for (const auto& [a, value] : sorted_) {
        const int32_t left = a > 0 ? owner_[static_cast<size_t>(a - 1)] : -1;
        const int32_t right = a + 1 < n ? owner_[static_cast<size_t>(a + 1)] : -1;
        if (left < 0 && right < 0)
            createComponent(a);
        else if (left >= 0 && right >= 0)
            mergeComponents(a);
        else
            extendComponent(left >= 0 ? left : right, a);
    }
}

void persistence1d::createComponent(int32_t at)
{
    Component c;
    c.left = c.right = c.minIndex = at;
    c.minValue = data_[static_cast<size_t>(at)];
    Components.push_back(c);
    owner_[static_cast<size_t>(at)] = static_cast<int32_t>(count_++);
}

void persistence1d::extendComponent(int32_t component, int32_t at)
{
    Component& c = Components[static_cast<size_t>(component)];
    if (at + 1 == c.left)
        c.left = at;
    else if (at == c.right + 1)
        c.right = at;
    owner_[static_cast<size_t>(at)] = component;
}

void persistence1d::mergeComponents(int32_t at)
{
    const int32_t l = owner_[static_cast<size_t>(at - 1)];
    const int32_t r = owner_[static_cast<size_t>(at + 1)];
    const Component& L = Components[static_cast<size_t>(l)];
    const Component& R = Components[static_cast<size_t>(r)];

    Pair p;
    p.minIndex = L.minValue > R.minValue ? L.minIndex : R.minIndex;
    p.maxIndex = at;
    const auto value = [this](int32_t i) { return data_[static_cast<size_t>(i)]; };
    if (value(p.minIndex) > value(p.maxIndex) ||
        (value(p.minIndex) == value(p.maxIndex) && p.minIndex > p.maxIndex))
        std::swap(p.minIndex, p.maxIndex);
    p.persistence = value(p.maxIndex) - value(p.minIndex);
    pairedExtrema.push_back(p);

    // On equal minima the later component ends. Equal values are swept left to right, so that is
    // the right one, in line with p.minIndex above.
    int32_t ended;
    if (L.minValue < R.minValue)
        ended = r;
    else if (L.minValue > R.minValue)
        ended = l;
    else
        ended = std::max(l, r);
    const int32_t survivor = ended == l ? r : l;
    Component& e = Components[static_cast<size_t>(ended)];
    Component& s = Components[static_cast<size_t>(survivor)];
    e.Alive = false;
    // The outer edge of the ended component becomes an edge of the survivor, so its owner must be
    // current for later neighbours.
    owner_[static_cast<size_t>(e.left)] = survivor;
    owner_[static_cast<size_t>(e.right)] = survivor;
    if (e.minIndex < s.minIndex)
        s.left = e.left;
    else
        s.right = e.right;
    owner_[static_cast<size_t>(at)] = owner_[static_cast<size_t>(at - 1)];
}
