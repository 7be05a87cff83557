/*
 * Keeps error-model components in a table indexed by read flag and family size, looks them up for
 * the consensus code, and stores them in a binary file headed by a class name. Loading reads that
 * name once to choose the class, then the chosen object reopens the file and checks the name
 * against its own. Reading goes into local objects that replace the members only at the end, and
 * writing becomes final only at the commit, so a failure in either throws before the previous
 * state is replaced. Tables hold raw pointers, while the list of models beside them owns the
 * components.
 */
#include "algo/umi/model/UmiModel.h"

#include "algo/umi/model/UmiBigDataModel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Error.h"
#include "base/FatalCheck.h"
#include "readdata/io/OutputFile.h"

namespace UMI_MODEL {

namespace {

// These strings are the file header as well as the key that selects a class, so changing one makes
// existing model files unloadable.
const char* const kBaseName = "UMIBaseErrorModel";
const char* const kIndelName = "UMIIndelErrorModel";
const char* const kBaseBigName = "UMIBaseErrorModelByBigData";
const char* const kIndelBigName = "UMIIndelErrorModelByBigData";

// Entries per row: the trainer writes family sizes 2 to 9. Each base
// component builds a 32 MB table, so a file may not ask for more.
constexpr int32_t kMaxRowEntries = 8;
// One row for each readflag value 0 to 2, which getErrorModel uses directly as the row index.
constexpr int32_t kMaxRows = 3;
constexpr int32_t kMaxNameBytes = 64;

// Drops the result of fclose, which is fine for reading; writeModelFile closes by hand because a
// failed close there means lost data.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openForRead(const std::string& path)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw InvalidArgument(format_message("Cannot open file %s: %s\n", path.c_str(), std::strerror(errno)));
    return f;
}

[[noreturn]] void failLoad(const std::string& path)
{
    throw InvalidArgument(format_message("Failed to load model file %s\n", path.c_str()));
}

// Integers are stored raw in the host's byte order, so a file can be read only on a machine with
// the same one.
bool readInt(FILE* f, int32_t& v) { return std::fread(&v, sizeof v, 1, f) == 1; }
bool writeInt(FILE* f, int32_t v) { return std::fwrite(&v, sizeof v, 1, f) == 1; }

// Bytes between the read position and the end of a regular file; a large
// number for other inputs, whose sizes the limits alone bound.
int64_t bytesLeft(FILE* f)
{
    struct stat st;
    // ftell gives the logical position; the descriptor's own offset may already be further on
    // because of stdio buffering.
    const long at = std::ftell(f);
    if (at < 0 || ::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return INT64_MAX;
    return int64_t(st.st_size) - at;
}

// The class name field: length with its NUL, then the bytes. Empty when it
// is malformed or longer than maxBytes.
std::string readName(FILE* f, int32_t maxBytes)
{
    int32_t n = 0;
    // The length is checked against both limits before the buffer is allocated, so a corrupt count
    // cannot cause a huge allocation.
    if (!readInt(f, n) || n < 1 || n > maxBytes || n > bytesLeft(f)) return {};
    std::string buf(size_t(n), '\0');
    if (std::fread(buf.data(), 1, size_t(n), f) != size_t(n) || buf.back() != '\0') return {};
    buf.pop_back();
    if (buf.find('\0') != std::string::npos) return {};
    return buf;
}

} // namespace

// A 1 x 1 table serves every family size and flag. Otherwise the flag picks the row and size 2
// maps to entry 0, with smaller sizes sharing it. With eight entries, size 5 gives index 3 and
// size 12 is clamped to index 7. An empty entry falls back to the next smaller size; null means
// that none is left.
ErrorModel* getErrorModel(const ModelTable& table, int groupSize, int readflag)
{
    if (table.empty()) return nullptr;
    if (table.size() == 1) {
        PEL_CHECK(table[0].size() == 1u, "modelTable[0].size() == 1u");
        return table[0][0];
    }
    PEL_CHECK(readflag >= 0 && readflag <= 2, "readflag >= 0 && readflag <= 2");
    PEL_CHECK(table.size() == 3, "modelTable.size() == 3");
    const auto& row = table[size_t(readflag)];
    if (row.empty()) return nullptr;
    size_t k = groupSize < 2 ? 0 : std::min(size_t(groupSize - 2), row.size() - 1);
    for (;; --k) {
        // Testing k against 0 before the decrement keeps the unsigned index from wrapping.
        if (row[k]) return row[k];
        if (k == 0) return nullptr;
    }
}

// The context receives raw pointers into this object's sets, so it must not be used after the
// model is destroyed or its components are replaced. A repeat category without a component gets no
// entry in rep_em.
std::unique_ptr<ModelContext> UMIErrorModel::makeContext(int groupSize, int readflag) const
{
    auto ctx = std::make_unique<ModelContext>(getErrorModel(main_.modelTable, groupSize, readflag), 0);
    for (const auto& [category, set] : repeatSets_)
        if (const ErrorModel* m = getErrorModel(set->modelTable, groupSize, readflag)) ctx->rep_em[category] = m;
    ctx->categoryLo = categoryLo_;
    ctx->categoryHi = categoryHi_;
    return ctx;
}

std::unique_ptr<ErrorModel> componentFor(const std::string& setName)
{
    if (setName == kBaseName) return std::make_unique<SimpleBaseErrorModelWithLookupTable>();
    return std::make_unique<IndelErrorModel>();
}

// Takes ownership and discards the earlier components. The resulting 1 x 1 table makes
// getErrorModel ignore family size and flag.
void UMIErrorModel::installOne(std::unique_ptr<ErrorModel> m)
{
    main_.clear();
    main_.modelTable.assign(1, std::vector<ErrorModel*>{m.get()});
    main_.models.push_back(std::move(m));
}

void UMIErrorModel::writeModelFile(const std::string& path, const std::function<bool(FILE*)>& payload) const
{
    AtomicOutput out;
    try {
        out = AtomicOutput(path);
    } catch (const Exception&) {
        throw InvalidArgument(format_message("Cannot open file %s: %s\n", path.c_str(), std::strerror(errno ? errno : EIO)));
    }
    const int fd = out.openForWrite();
    FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f) {
        const int e = errno;
        // Without a stream nothing else would close the descriptor; errno is saved first because
        // close may change it.
        if (fd >= 0) ::close(fd);
        throw InvalidArgument(format_message("Cannot open file %s: %s\n", path.c_str(), std::strerror(e)));
    }
    bool ok = writeInt(f, int32_t(name_.size() + 1)) && std::fwrite(name_.c_str(), 1, name_.size() + 1, f) == name_.size() + 1;
    ok = ok && payload(f);
    // Taken before fclose, which can overwrite errno with its own outcome.
    const int e1 = std::ferror(f) ? errno : 0;
    // Buffered bytes may reach the disk only here, so the close must succeed before the commit.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        const int e = e1 ? e1 : (errno ? errno : EIO);
        throw InvalidArgument(format_message("Cannot write file %s: %s\n", path.c_str(), std::strerror(e)));
    }
    out.commit();
}

void UMIErrorModel::readModelFile(const std::string& path, const std::function<bool(FILE*)>& payload)
{
    File f = openForRead(path);
    if (readName(f.get(), kMaxNameBytes) != name_ || !payload(f.get())) failLoad(path);
}

// After the name come the two group bounds and the row count, then for each row its length and for
// each entry a 0/1 flag, followed by the parameters when the flag is 1. load must read exactly
// this order.
void UMIErrorModel::save(const std::string& path) const
{
    writeModelFile(path, [this](FILE* f) {
        bool ok = writeInt(f, groupLo_) && writeInt(f, groupHi_) && writeInt(f, int32_t(main_.modelTable.size()));
        for (const auto& row : main_.modelTable) {
            ok = ok && writeInt(f, int32_t(row.size()));
            for (const ErrorModel* m : row) {
                ok = ok && writeInt(f, m ? 1 : 0);
                if (m) ok = ok && m->write(f);
            }
        }
        return ok;
    });
}

void UMIErrorModel::load(const std::string& path)
{
    File f = openForRead(path);
    FILE* in = f.get();
    if (readName(in, kMaxNameBytes) != name_) failLoad(path);
    int32_t lo = 0, hi = 0, rows = 0;
    if (!readInt(in, lo) || !readInt(in, hi) || !readInt(in, rows)) failLoad(path);
    // Tables are empty, one row of one entry, or three rows.
    if (rows < 0 || rows > kMaxRows || rows == 2) failLoad(path);
    ModelSet set;
    set.name = name_;
    set.modelTable.resize(size_t(rows));
    for (int32_t r = 0; r < rows; ++r) {
        int32_t m = 0;
        // Each entry takes at least its 4-byte flag, so a row of 8 needs 32 more bytes in the
        // file.
        if (!readInt(in, m) || m < 0 || m > kMaxRowEntries || int64_t(m) * 4 > bytesLeft(in)) failLoad(path);
        if (rows == 1 && m != 1) failLoad(path);
        auto& row = set.modelTable[size_t(r)];
        row.assign(size_t(m), nullptr);
        for (int32_t k = 0; k < m; ++k) {
            int32_t present = 0;
            if (!readInt(in, present) || (present != 0 && present != 1)) failLoad(path);
            if (!present) continue;
            std::unique_ptr<ErrorModel> c = componentFor(set.name);
            if (!c->readParams(in)) failLoad(path);
            // The table keeps the plain pointer before ownership moves to the list; the component
            // itself stays at the same address, also when the whole set is moved into main_.
            row[size_t(k)] = c.get();
            set.models.push_back(std::move(c));
        }
    }
    // Tables are built only once the whole file has been read.
    for (auto& c : set.models) c->build();
    groupLo_ = lo;
    groupHi_ = hi;
    main_ = std::move(set);
}

// ---- the two classes --------------------------------------------------------------

std::unique_ptr<ErrorModel> UMIBaseErrorModel::newErrorModel(const double* params, int /*n*/) const
{
    auto m = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
    m->init(0, false, params[0]);
    return m;
}

// A count other than 1 silently selects the default rate instead of failing.
void UMIBaseErrorModel::setModelParams(const double* params, int n)
{
    const double defaults[1] = {1e-10};
    installOne(newErrorModel(n == 1 ? params : defaults, 1));
}

std::unique_ptr<ErrorModel> UMIIndelErrorModel::newErrorModel(const double* params, int /*n*/) const
{
    auto m = std::make_unique<IndelErrorModel>();
    // The four numbers are two pairs, passed separately: params[0..1] and params[2..3].
    m->init(params, params + 2, settings_.indel_err_cutoff, weights);
    return m;
}

// As in the base class, a wrong count, here anything but 4, falls back to the defaults.
void UMIIndelErrorModel::setModelParams(const double* params, int n)
{
    const double defaults[4] = {1e-10, 0.25, 1e-10, 0.25};
    installOne(newErrorModel(n == 4 ? params : defaults, 4));
}

std::unique_ptr<UMIErrorModel> loadErrorModel(const UMIParam& settings, const std::string& path)
{
    std::string name;
    {
        // Scoped so that this handle is closed before load opens the path again from the start.
        File f = openForRead(path);
        // The longest known class name has 27 characters.
        name = readName(f.get(), 28);
    }
    std::unique_ptr<UMIErrorModel> model;
    if (name == kBaseName)
        model = std::make_unique<UMIBaseErrorModel>(settings, kBaseName);
    else if (name == kIndelName)
        model = std::make_unique<UMIIndelErrorModel>(settings, kIndelName);
    else if (name == kBaseBigName)
        model = std::make_unique<UMIBaseErrorModelByBigData>(settings);
    else if (name == kIndelBigName)
        model = std::make_unique<UMIIndelErrorModelByBigData>(settings);
    else
        failLoad(path);
    model->load(path);
    return model;
}

} // namespace UMI_MODEL
