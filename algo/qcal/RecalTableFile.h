#pragma once

// The recalibration table file: the writer of counted tables and the loaded
// form the applying side reads. Text, five tables, one line feed per line.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/qcal/QualQuantizer.h"
#include "algo/qcal/RecalTables.h"

class thread_coop;

// Writes the table to path (nothing for an empty path): the text table, or
// with partial the binary partial of a sharded run. The file appears only
// when written and closed whole.
void writeRecalTable(RecalTables& table, const std::string& path, bool partial);

// One loaded recalibration table.
class ReadQualCal {
public:
    enum MUTATION : int { M = 0, I = 1, D = 2 };
    // Lowest and highest quality key seen per event; {255, 0} when none.
    struct DimensionIndex {
        uint8_t low = 255, high = 0;
    };
    using ValueMap = std::map<std::string, QCalDataUnit>;

    ReadQualCal(const std::string& path, bool plotOnly);

    // Parses the file; on failure the reason goes to standard error and
    // InvalidArgument "Error: QualCal failed to load table file <path>" is
    // thrown. Unless plot-only, the apply tables are then built, or with
    // deferBuild left for setThreadPool.
    void loadRecalTable(bool deferBuild);
    void setStaticLevels(const std::vector<int>& levels);

    // ---- applying (RecalApply.cpp) ----
    // Keeps the pool and runs a pending build on it.
    void setThreadPool(thread_coop* pool);
    // Turns the loaded rows into one byte table per read group and event,
    // one pool task per read group; the loaded rows are released after.
    void buildApplyTables();
    // The table-local index of a read group, -1 when the table lacks it.
    // With a platform name also records its platform index for the read
    // group, and gives -1 when the platform is unknown.
    int readGroupIndexOf(const char* name, const char* platform = nullptr);
    // Recalibrates one read of table-local read group rg in place: raw phred
    // qualities (may be null), BI and BD texts (phred + 33; null when absent
    // or not to be changed). bases: the read's L letters. Throws the cycle
    // covariate's InvalidArgument before changing anything.
    void recalibrate(int rg, const char* bases, int L, uint16_t flag, uint8_t* quals, char* bi, char* bd) const;
    // The apply table of a read group and event, empty when absent.
    const std::vector<uint8_t>& applyTable(int rg, int event) const { return applyTables_[size_t(3 * rg + event)]; }

    std::string path;
    bool plotOnly = false;
    bool deferBuild = false;
    RecalArgs args;
    QuantizationMap quantization;
    std::unordered_map<std::string, std::map<MUTATION, QCalDataUnit>> readGroupTable;
    std::unordered_map<std::string, std::map<MUTATION, std::map<uint8_t, QCalDataUnit>>> qualityTable;
    std::unordered_map<std::string, std::map<MUTATION, std::map<uint8_t, ValueMap>>> contextTable, cycleTable;
    std::unordered_map<std::string, std::array<DimensionIndex, 3>> qualityRanges;
    int32_t lowestCycle = 2147483647, highestCycle = -2147483647;
    std::map<std::string, int> readGroupIndex;
    std::vector<std::string> readGroupOrder; // names in the order of their first row
    std::vector<int> staticLevels;
    bool hasStaticLevels = false;

    // Settings of the applying side.
    double prior = -1.0;
    int minQual = 6;
    bool roundingDown = false;
    bool buildPending = false;
    thread_coop* pool = nullptr;

private:
    void buildReadGroupTables(const std::string& name, int r);
    uint8_t outputCode(double x, int event) const;

    QuantizationMap applyMap_;
    std::vector<int32_t> cycleOffsets_;
    int32_t cycleLow_ = 0, cycleHigh_ = -1, cycleSlots_ = 1;
    std::vector<std::vector<uint8_t>> applyTables_; // 3 per read group
    std::vector<DimensionIndex> applyRanges_;        // 3 per read group
    std::vector<int> platforms_;                     // per read group, -1 until recorded

    bool parse();
    bool parseArgumentRow(char* line);
    bool parseQuantizationRow(char* line);
    bool parseReadGroupRow(char* line);
    bool parseQualityRow(char* line);
    bool parseCovariateRow(char* line);
    bool qualityKey(const char* text, MUTATION e, const char* line, int& key, bool& skip);
    // The cell of a table row: its event (field mutationAt), its quality key
    // (field 1, which also widens the read group's quality range) and its
    // counts (fields countsAt and countsAt + 1). False after a message.
    bool rowCell(char* const* f, const char* line, size_t mutationAt, size_t countsAt, MUTATION& e, int& key,
                 bool& skip, QCalDataUnit& u);
};

// Fills an empty count table with a loaded table's arguments and counts:
// one entry per loaded read group (in the order of their first row), keyed
// by its name. Writing the result gives the loaded file again.
void loadedIntoTables(const ReadQualCal& loaded, RecalTables& table);
