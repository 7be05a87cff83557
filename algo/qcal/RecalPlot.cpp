/*
 * Turns recalibration tables into one comma-separated text and writes it as a single file.
 * plotRows flattens each loaded table into a sorted map, using pool to join context and cycle rows
 * that differ only in their quality, and writeRecalPlot formats the rows in that order. The text
 * is complete in memory before the output is opened, and the output is committed only after a
 * successful close.
 */
#include "algo/qcal/RecalPlot.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "algo/qcal/RecalTableFile.h"
#include "base/Error.h"
#include "readdata/io/OutputFile.h"

namespace {

constexpr const char* kCovariateNames[3] = {"Context", "Cycle", "QualityScore"};
constexpr const char* kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};

// Read group, covariate (index into kCovariateNames), value text, event.
using RowKey = std::tuple<std::string, int, std::string, int>;

void pool(std::map<RowKey, QCalDataUnit>& rows, const RowKey& key, const QCalDataUnit& u)
{
    auto [it, fresh] = rows.try_emplace(key, u);
    if (fresh) return;
    QCalDataUnit& d = it->second;
    const double n = double(d.observations), m = double(u.observations);
    // With no observations on either side there is nothing to weight by, so the first reported
    // quality stays.
    if (n + m > 0)
        d.reportedQuality = -10.0 * std::log10((std::pow(10.0, -d.reportedQuality / 10.0) * n +
                                                std::pow(10.0, -u.reportedQuality / 10.0) * m) /
                                               (n + m));
    d.observations += u.observations;
    d.errors += u.errors;
}

std::map<RowKey, QCalDataUnit> plotRows(const ReadQualCal& q)
{
    std::map<RowKey, QCalDataUnit> rows;
    for (const auto& [rg, events] : q.qualityTable)
        for (const auto& [e, keys] : events)
            for (const auto& [key, u] : keys)
                rows.emplace(RowKey{rg, 2, std::to_string(long(u.reportedQuality)), int(e)}, u);
    // The quality key is left out of the row key, so all qualities of one context or cycle meet in
    // pool.
    auto covariates = [&](const auto& table, int covariate) {
        for (const auto& [rg, events] : table)
            for (const auto& [e, keys] : events)
                for (const auto& [key, values] : keys)
                    for (const auto& [text, u] : values) pool(rows, RowKey{rg, covariate, text, int(e)}, u);
    };
    covariates(q.contextTable, 0);
    covariates(q.cycleTable, 1);
    return rows;
}

} // namespace

void writeRecalPlot(const std::vector<std::pair<std::string, std::string>>& inputs, const std::string& path)
{
    // Every table is read before the output is touched, so a table that
    // fails to load leaves no output behind.
    std::string text = "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
                       "AverageReportedQuality,Accuracy,Recalibration\n";
    for (const auto& [table, label] : inputs) {
        ReadQualCal q(table, true);
        q.loadRecalTable(false);
        // Rows come out in key order: read group, then Context, Cycle and QualityScore. Values
        // sort as text, so 10 comes before 2.
        for (auto& [key, datum] : plotRows(q)) {
            const auto& [rg, covariate, value, event] = key;
            const double reported = datum.reportedQuality;
            // The reported quality is the prior of the estimate, and the last number printed is
            // how far the estimate moved from it.
            const double empirical = estimateEmpiricalQuality(datum, kQCalMaxQuality, reported);
            char numbers[1024];
            // Error counts are held multiplied by kQCalErrorScale and are divided back for
            // printing.
            std::snprintf(numbers, sizeof numbers, "%ld,%.2f,%.2f,%.2f,%.2f,", long(datum.observations),
                          double(datum.errors) / kQCalErrorScale, empirical, reported, empirical - reported);
            text += rg + "," + value + "," + kCovariateNames[covariate] + "," + kEventNames[event] + "," + numbers +
                    label + "\n";
        }
    }

    AtomicOutput out;
    int fd = -1;
    try {
        out = AtomicOutput(path);
        fd = out.openForWrite();
    } catch (const Exception&) {
        fd = -1;
    }
    if (fd < 0) {
        // If no system error was recorded, EIO stands in, so the message never reports success as
        // the cause.
        const int err = errno ? errno : EIO;
        throw RuntimeError(format_message("Failed to open file %s: %s\n", path.c_str(), std::strerror(err)));
    }
    size_t done = 0;
    // write may take only part of the data or be interrupted by a signal, so the loop goes on from
    // what was accepted. A result of 0 counts as an error, which prevents an endless loop.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            throw RuntimeError(format_message("Failed to write to file %s: %s\n", path.c_str(), std::strerror(err)));
        }
        done += size_t(n);
    }
    // Some file systems report a failed write only at close, so this is checked before the commit
    // makes the file appear.
    if (::close(fd) != 0) {
        const int err = errno;
        throw RuntimeError(format_message("Failed to write to file %s: %s\n", path.c_str(), std::strerror(err)));
    }
    out.commit();
}
