#pragma once

// The text tables TNfilter and its filters read at set-up: the caller's
// statistics, the contamination table and the tumour segmentation table.
// Each is read whole, line by line (any length), on the main thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One allele-fraction segment of the tumour: [start, end), 0-based.
struct TumorSegment {
    std::string contig;
    int32_t start = 0;
    int32_t end = 0;
    double minorAlleleFraction = 0;
};

// Sample -> contamination fraction; the first line of a sample wins. A line
// without two tabs is skipped; a fraction that is not a number in [0, 1]
// fails naming the file and the line.
std::map<std::string, double> readContaminationTable(const std::string& path);

// The segments in file order; a "SAMPLE=" metadata line must name
// tumorSample.
std::vector<TumorSegment> readSegmentationTable(const std::string& path, const std::string& tumorSample);

// The caller's statistics file: name -> value from every line after the
// first that holds a tab; the first value of a name wins. algo starts the
// open message.
std::map<std::string, std::string> readCallerStats(const std::string& path, const std::string& algo);
