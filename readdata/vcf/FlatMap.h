/*
 * Keeps small text-keyed maps and sets in sorted vectors, looked up by binary search and grown by
 * shifting later entries. The map separates live entries from spare slots behind them: removing an
 * entry only moves the boundary, and a later insertion takes over a spare slot with its allocated
 * storage. The set has no such spares and destroys what it removes. In both, inserting or erasing
 * can invalidate references and iterators.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small ordered map from text keys, kept as a sorted vector. clear() and
// erase() keep the slots (keys, value storage) for reuse, so a record that is
// filled and cleared line after line stops allocating once warm.
template <class V, class Less = std::less<>>
class FlatMap {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return slots_.begin(); }
    // The end follows the live count, not the vector's size, so that spare slots are not visited.
    iterator end() { return slots_.begin() + static_cast<std::ptrdiff_t>(n_); }
    const_iterator begin() const { return slots_.begin(); }
    const_iterator end() const { return slots_.begin() + static_cast<std::ptrdiff_t>(n_); }
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }

    iterator find(std::string_view key)
    {
        iterator it = lower(key);
        // lower gives the first key not less than the one sought; it is equal exactly when the
        // sought key is not less than it either.
        return it != end() && !Less()(key, std::string_view(it->first)) ? it : end();
    }
    const_iterator find(std::string_view key) const
    {
        // The search changes nothing, so casting const away only avoids a second copy of it.
        return const_cast<FlatMap*>(this)->find(key);
    }
    size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }

    // Returns the value of key, adding an empty one if it is absent. The reference holds only
    // until the next insertion or removal.
    V& operator[](std::string_view key)
    {
        iterator it = lower(key);
        if (it != end() && !Less()(key, std::string_view(it->first))) return it->second;
        // Kept as an index because emplace_back may reallocate and invalidate the iterator. Adding
        // "b" to "a", "c" gives at = 1: the slot is filled at index 2 and rotated to 1.
        const size_t at = static_cast<size_t>(it - slots_.begin());
        if (n_ == slots_.size()) slots_.emplace_back();
        value_type& slot = slots_[n_];
        slot.first.assign(key);
        // A reused slot still holds the value of its former key.
        reset(slot.second);
        // Move the reused slot from the end into its sorted place.
        std::rotate(slots_.begin() + static_cast<std::ptrdiff_t>(at), slots_.begin() + static_cast<std::ptrdiff_t>(n_),
                    slots_.begin() + static_cast<std::ptrdiff_t>(n_ + 1));
        ++n_;
        return slots_[at].second;
    }

    size_t erase(std::string_view key)
    {
        iterator it = find(key);
        if (it == end()) return 0;
        // Rotating moves the slot behind the live ones with its storage intact; lowering n_ then
        // makes it spare.
        std::rotate(it, it + 1, end());
        --n_;
        return 1;
    }

    void clear() { n_ = 0; }

private:
    // V must have a clear() that makes it equivalent to a new value; keeping its capacity is what
    // saves the allocations.
    static void reset(V& v) { v.clear(); }

    iterator lower(std::string_view key)
    {
        return std::lower_bound(begin(), end(), key, [](const value_type& e, std::string_view k) {
            return Less()(std::string_view(e.first), k);
        });
    }

    // Slots below n_ are live, sorted by Less and unique; those from n_ on are spare, with stale
    // contents.
    std::vector<value_type> slots_;
    size_t n_ = 0;
};

// A small ordered set of texts, kept as a sorted vector.
class FlatSet {
public:
    using const_iterator = std::vector<std::string>::const_iterator;

    FlatSet() = default;
    FlatSet(std::initializer_list<std::string_view> items)
    {
        // Goes through insert, so the items may come unsorted or repeated.
        for (std::string_view s : items) insert(s);
    }
    FlatSet& operator=(std::initializer_list<std::string_view> items)
    {
        clear();
        for (std::string_view s : items) insert(s);
        return *this;
    }

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    size_t count(std::string_view s) const { return std::binary_search(items_.begin(), items_.end(), s, std::less<>()); }
    void insert(std::string_view s)
    {
        auto it = std::lower_bound(items_.begin(), items_.end(), s, std::less<>());
        if (it == items_.end() || *it != s) items_.emplace(it, s);
    }
    void emplace(std::string_view s) { insert(s); }
    size_t erase(std::string_view s)
    {
        auto it = std::lower_bound(items_.begin(), items_.end(), s, std::less<>());
        if (it == items_.end() || *it != s) return 0;
        items_.erase(it);
        return 1;
    }
    void clear() { items_.clear(); }

private:
    // Sorted and without duplicates, as the binary searches require.
    std::vector<std::string> items_;
};
