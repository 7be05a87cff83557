/*
 * Supplies caps that lower insertion and deletion gap-open qualities at tandem repeats, either
 * from a curve computed for counts up to 20 or from steps per repeat unit read from a text file.
 * Both tables are filled in the constructors and only read afterwards. The lookups combine a cap
 * with the caller's value through min, so a quality can fall but not rise. Once the file's data
 * has begun, a damaged line other than a blank one throws instead of leaving a partial table.
 */
#include "algo/align/pairhmm/IndelQualModel.h"

#include "base/Error.h"
#include "readdata/io/OutputFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string_view>

IndelQualModel::~IndelQualModel() = default;

OriginalIndelQualModel::OriginalIndelQualModel(int index)
{
    if (index < 1 || index > 3)
        throw InvalidArgument("PairHMM: PCR indel model index " + std::to_string(index) +
                              " is not 1, 2 or 3");
    for (int i = 0; i <= 20; ++i) {
        // With index 1, i = 0 gives 41 - 1 = 40 and i = 10 gives 41 - 24.1, rounded to 17; from i
        // = 11 (7.8, rounded to 8) the floor of 10 holds. An index of 0 would divide by zero.
        const double v = 41.0 - std::exp(i / (index * std::numbers::pi));
        originalIndelQualTable[i] = uint8_t(std::max(10L, std::lround(v)));
    }
}

void OriginalIndelQualModel::adjustIndelQuals(const uint8_t*, int, int count, uint8_t& ins,
                                              uint8_t& del) const
{
    // The table ends at 20, so a count of 35 takes entry 20.
    const uint8_t v = originalIndelQualTable[std::clamp(count, 0, 20)];
    ins = std::min(ins, v);
    del = std::min(del, v);
}

namespace {

// One unsigned decimal number after white space; false when there is none.
bool parseNumber(const char*& p, unsigned long& out)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    // The digit test also rejects a sign, which strtoul would accept; a minus would wrap to a
    // large value.
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    char* end;
    errno = 0;
    out = std::strtoul(p, &end, 10);
    // Step keeps the count as unsigned, so a value beyond 32 bits is refused rather than cut off.
    if (errno == ERANGE || out > 0xffffffffUL)
        return false;
    p = end;
    return true;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed open does not reach
// fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

IndelQualCalTable::IndelQualCalTable(const std::string& path)
{
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
    if (!f)
        throw RuntimeError("PairHMM failed to load PCR indel model file " + path + ": " +
                           std::strerror(errno));
    noteInputFile(path.c_str());
    char line[1024];  // a longer line is read in pieces, each taken as a line
    unsigned lineNo = 0;
    auto skip = [&] {
        std::fprintf(stderr, "Invalid data format at line %u of PCR indel model file %s\n", lineNo,
                     path.c_str());
    };
    while (std::fgets(line, sizeof line, f.get())) {
        ++lineNo;
        // The unit runs from the start of the line (leading blanks included)
        // to the end of its first token.
        const char* p = line;
        while (*p && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        const char* tokEnd = p;
        while (*tokEnd && !std::isspace(static_cast<unsigned char>(*tokEnd)))
            ++tokEnd;
        if (tokEnd == p) {
            skip();  // a blank line
            continue;
        }
        const char* q = tokEnd;
        while (*q && std::isspace(static_cast<unsigned char>(*q)))
            ++q;
        // Column lines come before the data and hold no count after the
        // unit; later, or with a count, a line that does not parse is a
        // damaged table, which would silently leave repeats uncapped.
        if (repeatQualTable_.empty() && !std::isdigit(static_cast<unsigned char>(*q))) {
            skip();
            continue;
        }
        unsigned long r, ci, cd;
        // Each call moves q past the number it parsed, so the order of the calls is the order of
        // the columns. Text after the third number is ignored.
        if (!parseNumber(q, r) || !parseNumber(q, ci) || !parseNumber(q, cd) || ci > 255 || cd > 255)
            throw RuntimeError("PairHMM PCR indel model file " + path + " line " + std::to_string(lineNo) +
                               ": invalid data format (a repeat unit, a repeat count and two qualities "
                               "of 0 to 255 expected)");
        const std::string unit(static_cast<const char*>(line), tokEnd);
        auto& steps = repeatQualTable_[unit];
        // Lines "A 5 40 40" and "A 8 30 30" make counts 1 to 5 use caps of 40 and 6 to 8 caps of
        // 30. Requiring each count to exceed the last keeps the steps sorted for the binary
        // search, and rejects a first count of 0.
        const unsigned covered = steps.empty() ? 0 : steps.back().lastCount;
        if (r <= covered)
            throw RuntimeError("PairHMM PCR indel model file " + path + " line " +
                               std::to_string(lineNo) + ": repeat count " + std::to_string(r) +
                               " of unit " + unit + " must exceed " + std::to_string(covered));
        steps.push_back({unsigned(r), uint8_t(ci), uint8_t(cd)});
    }
    if (std::ferror(f.get()))
        throw RuntimeError("PairHMM failed to load PCR indel model file " + path + ": " +
                           std::strerror(errno));
    if (repeatQualTable_.empty())
        throw RuntimeError("PairHMM PCR indel model file " + path + " holds no entries");
}

void IndelQualCalTable::adjustIndelQuals(const uint8_t* unit, int unitLen, int count,
                                         uint8_t& ins, uint8_t& del) const
{
    // A negative count would become a huge unsigned value below and select the last step.
    if (count < 1)
        return;
    const std::string_view key(reinterpret_cast<const char*>(unit), size_t(unitLen));
    // The map's std::less<> comparator allows a search by view, without building a string.
    auto it = repeatQualTable_.find(key);
    if (it == repeatQualTable_.end() || it->second.empty())
        return;
    const auto& steps = it->second;
    // Finds the first step whose lastCount is not below count. With steps ending at 5 and 8, count
    // 6 takes the second; count 9 runs off the end and is moved back to it.
    auto s = std::lower_bound(steps.begin(), steps.end(), unsigned(count),
                              [](const Step& st, unsigned c) { return st.lastCount < c; });
    if (s == steps.end())
        --s;
    ins = std::min(ins, s->ins);
    del = std::min(del, s->del);
}
