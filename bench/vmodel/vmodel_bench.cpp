// Variant-model tool and benchmark.
//   bench_vmodel features IN.vcf[.gz] [-o OUT] [--no-print]
//       one CSV row per modelled record: CHROM, POS, TYPE (0 SNP, 1 indel),
//       then the 82 feature values in catalogue order (neighbourhood per
//       contig, DB_present from the header's INFO DB definition)
//       --mirror: a column ORIENT after TYPE, and for every record that a
//       model mirrors a second row (ORIENT 1) of its mirrored values
//   bench_vmodel lists
//       the default SNP and indel feature lists, one line each ("SNP,..." and
//       "INDEL,...")
//   bench_vmodel seal DOC.json OUT.model
//       seals a model document with the keys named by PELORATH_MODEL_KEY and
//       PELORATH_MODEL_CERT
//   bench_vmodel unseal MODEL
//       the model document of a sealed file, on standard output
//   bench_vmodel predict MODEL.txt ROWS.csv [-o OUT] [-t N] [--repeat N] [--rows N] [--classes K]
//       one line of probabilities ("%.17g") per input row (numbers separated
//       by commas, "#" lines skipped); the prediction time goes to stderr
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/gbdt/GbdtModel.h"
#include "algo/gbdt/GbdtPredictor.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/ModelFile.h"
#include "algo/vmodel/VcfVariant.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Turns VCF records into rows of model features, wraps and unwraps model documents, and times a
// gradient-boosted model on rows of numbers. The entry point picks a command by its first argument
// and passes on the rest; each command returns the exit status, while exceptions end up in one
// handler that prints them and returns 1. A malformed command line exits with 2 instead. The two
// commands that write rows share a text buffer that goes to a file or standard output in large
// pieces, and they must flush it themselves at the end.
[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: bench_vmodel features IN.vcf[.gz] [-o OUT] [--no-print] [--mirror]\n"
                 "       bench_vmodel lists\n"
                 "       bench_vmodel seal DOC.json OUT.model\n"
                 "       bench_vmodel unseal MODEL\n"
                 "       bench_vmodel predict MODEL.txt ROWS.csv [-o OUT] [-t N] [--repeat N] [--rows N] [--classes K]\n");
    std::exit(2);
}

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Has no destructor: the owner calls flush() after the last row and closes f unless it is stdout,
// or the tail of the output is lost.
struct Out {
    FILE* f = stdout;
    std::string buf;
    void flushIfFull()
    {
        // Called between rows, so the buffer can pass 1048576 bytes by the length of one row
        // before it is written.
        if (buf.size() > (1 << 20)) flush();
    }
    void flush()
    {
        if (!buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f) != buf.size())
            throw RuntimeError("bench_vmodel: write failed");
        buf.clear();
    }
    // Whole numbers (most features) as integers, the rest as the shortest
    // text that reads back to the same double.
    void put(double v)
    {
        char tmp[40];
        // The range test comes before the cast because converting a double that int64_t cannot
        // hold is undefined. NaN fails both comparisons and becomes 0 too; the equality test below
        // then sends such values to the double form.
        const int64_t i = static_cast<int64_t>(v > -1e15 && v < 1e15 ? v : 0);
        // 3.0 gives i = 3 and prints "3"; 2.5 gives i = 2, which differs, and prints "2.5".
        // Negative zero equals 0, so only the sign test keeps it from losing its sign as an
        // integer.
        auto r = double(i) == v && !(v == 0 && std::signbit(v)) ? std::to_chars(tmp, tmp + sizeof tmp, i)
                                                                 : std::to_chars(tmp, tmp + sizeof tmp, v);
        // to_chars writes no terminating zero; r.ptr marks the end of the text.
        buf.append(tmp, r.ptr);
    }
};

// A null path stands for standard output, which is why callers compare the result with stdout
// before closing it.
FILE* openOut(const char* path)
{
    if (!path) return stdout;
    FILE* f = std::fopen(path, "w");
    if (!f) throw RuntimeError(std::string("bench_vmodel: cannot write ") + path);
    return f;
}

int features(int argc, char** argv)
{
    const char* in = nullptr;
    const char* outPath = nullptr;
    bool print = true, mirror = false;
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-o") && i + 1 < argc) outPath = argv[++i];
        else if (!std::strcmp(argv[i], "--no-print")) print = false;
        else if (!std::strcmp(argv[i], "--mirror")) mirror = true;
        else if (!in) in = argv[i];
        else usage();
    }
    if (!in) usage();
    IOHandlePtr h(openIOHandleGz(in, "r"));
    if (!h) throw RuntimeError(std::string("bench_vmodel: cannot open ") + in);
    VCFHeader header;
    if (!header.read(h.get())) throw RuntimeError(std::string("bench_vmodel: cannot read the header of ") + in);
    const char *num, *type, *desc;
    // Asked of the header once; the same 0 or 1 is then stored in each record before its values
    // are computed.
    const int32_t dbPresent = header.getInfoDef("DB", num, type, desc) ? 1 : 0;

    DNAModelData data;
    data.configure(20220301, {}, DNAModelData::defaultSnpFeatures(), DNAModelData::defaultIndelFeatures());
    Out out{openOut(outPath), {}};
    if (print) {
        out.buf = mirror ? "#CHROM,POS,TYPE,ORIENT" : "#CHROM,POS,TYPE";
        for (const std::string& n : DNAModelData::catalogue()) out.buf += "," + n;
        out.buf += '\n';
    }

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<FeatureRecord> batch;
    // Only the first `used` slots are live. The batch itself does not shrink, so slots beyond them
    // hold old records whose storage is overwritten later.
    size_t used = 0;
    std::string contig;
    double values[kNumFeatures];
    FeatureRecord mirrored;
    double checksum = 0; // keeps unprinted values alive
    // Records are written once every record within 1000 bases after them has
    // been read; those within 1000 bases before the first unwritten one stay
    // as context. The values are those of one batch per contig, at bounded
    // memory.
    const size_t kChunk = 1 << 14;
    // Index of the first live record not yet written; those before it were written earlier and
    // serve only as neighbours.
    size_t firstNew = 0;
    // Relies on ascending positions within a contig, since the last record's position stands for
    // how far the input has been read. With contigEnd set it writes everything left and empties
    // the batch; otherwise it holds back records whose neighbours may still be to come.
    auto flushBatch = [&](bool contigEnd) {
        if (used == 0) return;
        FeatureRecord* b = batch.data();
        const int64_t last = b[used - 1].position;
        // Runs over the kept context as well as the new records, and before any values are taken
        // from them.
        data.computeNeighbourhood(b, used);
        size_t e = firstNew;
        // With the last record at 51000, one at 49999 is written (50999 < 51000), but one at 50000
        // waits, because another record at 51000 may still follow.
        for (; e < used && (contigEnd || int64_t(b[e].position) + 1000 < last); ++e) {
            FeatureRecord& f = b[e];
            f.dbPresent = dbPresent;
            data.encodeCategorical(f);
            data.featureValues(f, values);
            if (!print) {
                checksum += values[0];
                continue;
            }
            // Captures f and values by reference, so a second call prints whatever values holds by
            // then, while the position and type still come from the unmirrored record.
            auto row = [&](const char* orient) {
                out.buf += contig;
                out.buf += ',';
                // Stored positions count from 0 and VCF positions from 1: 99 is printed as 100.
                out.buf += std::to_string(uint64_t(f.position) + 1);
                out.buf += f.variantType == 0 ? ",0" : ",1";
                out.buf += orient;
                for (double v : values) {
                    out.buf += ',';
                    out.put(v);
                }
                out.buf += '\n';
            };
            row(mirror ? ",0" : "");
            if (mirror) {
                // A copy: the batch's record stays the neighbours' context.
                mirrored = f;
                // A false result means no second row. After mirroring, the categorical encoding
                // has to be redone, as the copy still carries that of the original.
                if (data.mirrorRecord(mirrored)) {
                    data.encodeCategorical(mirrored);
                    data.featureValues(mirrored, values);
                    row(",1");
                }
            }
            out.flushIfFull();
        }
        if (contigEnd) {
            used = firstNew = 0;
            return;
        }
        size_t keep = e;
        // If the first unwritten record is at 50000, from is 49000, and the loop below walks back
        // over the written records at 49000 or later so that they stay.
        const int64_t from = e < used ? int64_t(b[e].position) - 1000 : last;
        while (keep > 0 && int64_t(b[keep - 1].position) >= from) --keep;
        // Going upwards, each record is moved before its slot is reused, so order is kept.
        // Swapping leaves the dropped records' storage in the batch for later ones.
        for (size_t i = keep; i < used; ++i) std::swap(b[i - keep], b[i]);
        used -= keep;
        // With used = 16384, e = 16300 and keep = 16200, 184 records remain and the first
        // unwritten one is at index 100.
        firstNew = e - keep;
    };

    char* line = nullptr;
    size_t cap = 0;
    uint64_t lines = 0, rows = 0;
    VCFRecord record;
    VCFCache::Event ev{};
    for (;;) {
        int n = IOHandle::getline(h.get(), &line, &cap, '\n');
        // End of input and a read error both end the loop; h->error() tells them apart afterwards.
        if (n <= 0) break;
        ++lines;
        // n is at least 1 here, so the index is valid; it may drop to 0, which the next line skips
        // as an empty line.
        if (line[n - 1] == '\n') line[--n] = 0;
        if (n == 0 || line[0] == '#') continue;
        if (ev.parse(line) < 0) {
            std::free(line);
            throw RuntimeError("bench_vmodel: malformed line " + std::to_string(lines) + " of " + in);
        }
        if (contig != ev.chrom()) {
            // Must come before contig changes, because the rows being written print that name. For
            // the very first record the batch is empty and nothing happens.
            flushBatch(true);
            contig = ev.chrom();
        }
        // Extract straight into the batch's next slot: the slots and their
        // texts are reused from contig to contig.
        if (used == batch.size()) batch.emplace_back();
        data.extractFeatures(parseVcfVariant(ev, header, record), header, batch[used]);
        // A negative type marks a record that is not modelled. Its slot is not counted, so the
        // next record overwrites it.
        if (batch[used].variantType < 0) continue;
        ++used;
        ++rows;
        // Counts unwritten records only: with 100 context records in front, the next flush comes
        // at 16484 live ones.
        if (used >= firstNew + kChunk) flushBatch(false);
    }
    std::free(line);
    if (h->error()) throw RuntimeError(std::string("bench_vmodel: read error in ") + in);
    flushBatch(true);
    out.flush();
    // stdio may still hold data at this point, so a full disk can first show up in fclose.
    if (out.f != stdout && std::fclose(out.f) != 0) throw RuntimeError("bench_vmodel: close failed");
    // Comparing the checksum with itself is true only for NaN; its use here is what makes the sum
    // count as needed.
    std::fprintf(stderr, "features: %llu rows in %.3f s%s\n", static_cast<unsigned long long>(rows), seconds(t0),
                 print || checksum != checksum ? "" : " (not printed)");
    return 0;
}

int seal(int argc, char** argv)
{
    if (argc != 2) usage();
    FILE* f = std::fopen(argv[0], "rb");
    if (!f) throw RuntimeError(std::string("bench_vmodel: cannot open ") + argv[0]);
    std::string doc;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) doc.append(buf, n);
    std::fclose(f);
    // The save function's success flag becomes the exit status, 0 for true.
    return saveModelFile(argv[1], modelFileHeader(), doc) ? 0 : 1;
}

int unseal(int argc, char** argv)
{
    if (argc != 1) usage();
    std::string header, doc;
    if (!loadModelFile(argv[0], &header, &doc)) return 1;
    // The document goes out byte for byte with no newline added; the header that was loaded with
    // it is not printed.
    return std::fwrite(doc.data(), 1, doc.size(), stdout) == doc.size() ? 0 : 1;
}

int predict(int argc, char** argv)
{
    const char* modelPath = nullptr;
    const char* rowsPath = nullptr;
    const char* outPath = nullptr;
    int threads = 1, repeat = 1, classes = 0, wantRows = 0;
    for (int i = 0; i < argc; ++i) {
        // Advances the outer loop's i past the option's value, and accepts 1 to 1048576.
        auto num = [&](int& v) {
            if (i + 1 >= argc || !parseIntStrict(argv[++i], 1, 1 << 20, v)) usage();
        };
        if (!std::strcmp(argv[i], "-o") && i + 1 < argc) outPath = argv[++i];
        else if (!std::strcmp(argv[i], "-t")) num(threads);
        else if (!std::strcmp(argv[i], "--repeat")) num(repeat);
        else if (!std::strcmp(argv[i], "--classes")) num(classes);
        else if (!std::strcmp(argv[i], "--rows")) {
            if (i + 1 >= argc || !parseIntStrict(argv[++i], 1, 1 << 30, wantRows)) usage();
        }
        else if (!modelPath) modelPath = argv[i];
        else if (!rowsPath) rowsPath = argv[i];
        else usage();
    }
    // The second free argument is taken only once the model path is set, so this one test covers
    // both.
    if (!rowsPath) usage();

    auto slurp = [](const char* path) {
        FILE* f = std::fopen(path, "rb");
        if (!f) throw RuntimeError(std::string("bench_vmodel: cannot open ") + path);
        std::string s;
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        // fread returns 0 at the end and on an error alike, so the flag is read before the file is
        // closed.
        const bool bad = std::ferror(f);
        std::fclose(f);
        if (bad) throw RuntimeError(std::string("bench_vmodel: read error in ") + path);
        return s;
    };
    const gbdt::Model model = gbdt::readModelText(slurp(modelPath), classes);
    const size_t width = static_cast<size_t>(model.numFeatures());

    const std::string text = slurp(rowsPath);
    std::vector<double> rows;
    size_t lineNo = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // A last line without a newline still counts.
        if (end == std::string::npos) end = text.size();
        ++lineNo;
        if (end > at && text[at] != '#') {
            size_t count = 0;
            const char* p = text.c_str() + at;
            const char* stop = text.c_str() + end;
            while (p < stop) {
                char* next = nullptr;
                const double v = std::strtod(p, &next);
                // strtod must consume something and stop at a comma, a carriage return or the
                // line's end. For "1,2\r" the 2 stops at the carriage return, and the line is then
                // finished.
                if (next == p || (next < stop && *next != ',' && *next != '\r'))
                    throw RuntimeError("bench_vmodel: line " + std::to_string(lineNo) + " of " + rowsPath +
                                       ": not a number");
                rows.push_back(v);
                ++count;
                p = next < stop && *next == ',' ? next + 1 : stop;
            }
            // Rows lie end to end in one flat vector, so a single short or long row would shift
            // all the rows after it.
            if (count != width)
                throw RuntimeError("bench_vmodel: line " + std::to_string(lineNo) + " of " + rowsPath + " has " +
                                   std::to_string(count) + " values, the model takes " + std::to_string(width));
        }
        at = end + 1;
    }
    size_t n = width ? rows.size() / width : 0;
    // --rows N: the file's rows over and over, N in all (for timing).
    if (wantRows > 0 && n > 0) {
        const size_t have = n;
        n = size_t(wantRows);
        rows.resize(n * width);
        // With 3 rows read and 8 wanted, row 3 copies row 0 and row 7 copies row 1. If fewer are
        // wanted than were read, the resize has already cut the rest and the loop does not run.
        for (size_t i = have; i < n; ++i)
            std::copy_n(rows.begin() + std::ptrdiff_t((i % have) * width), width, rows.begin() + std::ptrdiff_t(i * width));
    }
    const size_t outs = static_cast<size_t>(model.numOutputs());
    std::vector<double> probs(n * outs);

    // One predictor per thread, each on its own stretch of rows.
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeat; ++r) {
        std::vector<std::thread> pool;
        // Rounded up so that no row is left over: 10 rows on 4 threads give 3, 3, 3 and 1. With 8
        // threads each share is 2, and the last three threads get empty ranges through the
        // std::min calls.
        const size_t per = (n + size_t(threads) - 1) / size_t(threads);
        for (int t = 0; t < threads; ++t) {
            const size_t from = std::min(n, per * size_t(t)), to = std::min(n, from + per);
            // from and to are copied because they end with each turn of the loop; what is captured
            // by reference outlives the join. The threads write separate stretches of probs, so no
            // lock is needed.
            pool.emplace_back([&, from, to] {
                gbdt::Predictor p(model);
                p.predict(rows.data() + from * width, to - from, width, probs.data() + from * outs);
            });
        }
        // Each repeat overwrites the same probabilities, so its threads must finish before the
        // next one starts. Starting threads and building predictors count towards the measured
        // time.
        for (std::thread& t : pool) t.join();
    }
    const double secs = seconds(t0);
    std::fprintf(stderr, "predict: %zu rows x %d in %.3f s, %.0f rows/s, %zu trees, %d threads\n", n, repeat, secs,
                 secs > 0 ? double(n) * repeat / secs : 0.0, model.trees.size(), threads);

    // Opened only after the prediction, so a model or rows file that is refused leaves an existing
    // output file untouched.
    Out out{openOut(outPath), {}};
    char tmp[40];
    for (size_t i = 0; i < n; ++i) {
        for (size_t c = 0; c < outs; ++c) {
            if (c) out.buf += ',';
            // 17 significant digits are enough for a double to read back unchanged.
            out.buf.append(tmp, size_t(std::snprintf(tmp, sizeof tmp, "%.17g", probs[i * outs + c])));
        }
        out.buf += '\n';
        out.flushIfFull();
    }
    out.flush();
    if (out.f != stdout && std::fclose(out.f) != 0) throw RuntimeError("bench_vmodel: close failed");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) usage();
    try {
        if (!std::strcmp(argv[1], "features")) return features(argc - 2, argv + 2);
        if (!std::strcmp(argv[1], "predict")) return predict(argc - 2, argv + 2);
        if (!std::strcmp(argv[1], "seal")) return seal(argc - 2, argv + 2);
        if (!std::strcmp(argv[1], "unseal")) return unseal(argc - 2, argv + 2);
        if (!std::strcmp(argv[1], "lists")) {
            for (const char* kind : {"SNP", "INDEL"}) {
                std::string line = kind;
                for (const std::string& n : *kind == 'S' ? DNAModelData::defaultSnpFeatures()
                                                         : DNAModelData::defaultIndelFeatures())
                    line += "," + n;
                std::printf("%s\n", line.c_str());
            }
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // Reached only when no command name matched.
    usage();
}
