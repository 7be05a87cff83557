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

// Writes the table to path (nothing for an empty path). The partial form of
// sharded runs is not written by this build: asking for it throws.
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
    // thrown. The apply tables are built by the applying side, later.
    void loadRecalTable(bool deferBuild);
    void setStaticLevels(const std::vector<int>& levels);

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

private:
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
