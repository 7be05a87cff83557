#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Lowers a read position's insertion and deletion gap-open qualities from the
// tandem repeat that follows it (PCR slippage grows with the copy count).
class IndelQualModel {
public:
    virtual ~IndelQualModel();
    // unit: the repeat unit's bases; count >= 1 when the read model calls.
    // Never raises either quality.
    virtual void adjustIndelQuals(const uint8_t* unit, int unitLen, int count, uint8_t& ins,
                                  uint8_t& del) const = 0;
};

// A fixed curve: q[i] = max(10, round(41 - exp(i / (a * pi)))), a = 1 HOSTILE,
// 2 AGGRESSIVE, 3 CONSERVATIVE.
class OriginalIndelQualModel final : public IndelQualModel {
public:
    explicit OriginalIndelQualModel(int index);
    void adjustIndelQuals(const uint8_t* unit, int unitLen, int count, uint8_t& ins,
                          uint8_t& del) const override;
    const uint8_t* table() const { return originalIndelQualTable; }

private:
    uint8_t originalIndelQualTable[21];
};

// Caps per repeat unit and count, read from a text file of lines
// "unit count insCap delCap".
class IndelQualCalTable final : public IndelQualModel {
public:
    explicit IndelQualCalTable(const std::string& path);
    void adjustIndelQuals(const uint8_t* unit, int unitLen, int count, uint8_t& ins,
                          uint8_t& del) const override;

    struct Step {
        unsigned lastCount;  // the caps apply up to this count (from the previous step's + 1)
        uint8_t ins, del;
    };
    // Per unit, the steps in increasing count; a count past the last step uses it.
    // Stored as steps rather than one entry per count, so that a huge count in
    // the file costs nothing.
    const std::map<std::string, std::vector<Step>, std::less<>>& repeatQualTable() const
    {
        return repeatQualTable_;
    }

private:
    std::map<std::string, std::vector<Step>, std::less<>> repeatQualTable_;
};
