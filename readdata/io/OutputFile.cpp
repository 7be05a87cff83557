#include "readdata/io/OutputFile.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Error.h"
#include "readdata/io/RunPaths.h"

namespace {

// The process umask, read once while the program is still single-threaded
// (umask can only be read by setting it).
const mode_t g_umask = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}();

struct Registry {
    std::mutex mutex;
    bool ending = false;
    std::set<std::string> files;
    std::set<std::string> trees;
};

Registry& registry()
{
    static Registry* r = new Registry; // never destroyed: signal paths use it at exit
    return *r;
}

// Every input the process has opened, by device and inode, with the name it
// was opened by: a file read once at set-up (intervals, tables, models) is
// still an input when the outputs are put in place.
struct Inputs {
    struct File {
        std::string path;
        int open = 0;           // handles open on it now
        bool permanent = false; // read whole at set-up, or kept after close
    };
    std::mutex mutex;
    bool keepClosed = false;
    std::map<std::pair<dev_t, ino_t>, File> files;
};

Inputs& inputs()
{
    static Inputs* in = new Inputs;
    return *in;
}

bool isRemote(const std::string& p)
{
    static const char* const kPrefixes[] = {"s3://", "oss://", "http://", "https://", "mmap://"};
    for (const char* pre : kPrefixes)
        if (p.compare(0, std::strlen(pre), pre) == 0) return true;
    return false;
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    if (type == FTW_DP)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

} // namespace

namespace {

// The file's identity when it is a local regular file the run did not create.
bool inputIdentity(const char* path, struct stat& st)
{
    if (!path || std::strcmp(path, "-") == 0 || isRemote(path)) return false;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.files.count(path) == 0;
}

// The entry of the file st describes. An entry left by a file removed since,
// whose inode the file now has, starts afresh: what that file was (an input
// kept for the whole run, or still open) says nothing of this one.
Inputs::File& entryOf(Inputs& in, const char* path, const struct stat& st)
{
    Inputs::File& f = in.files[{st.st_dev, st.st_ino}];
    struct stat old {};
    if (!f.path.empty() && f.path != path &&
        (::stat(f.path.c_str(), &old) != 0 || old.st_dev != st.st_dev || old.st_ino != st.st_ino))
        f = Inputs::File{};
    return f;
}

// What a path names, for comparing two paths of one run: the device and
// inode of an existing file, and the real path of the file (or of its
// folder, with the name, for a file still to be made).
struct PathId {
    std::string path; // as given
    std::string real;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// False for paths no rule applies to: standard output, remote paths, and
// existing files that are not regular (devices, pipes may be shared).
bool pathIdOf(const std::string& path, PathId& id)
{
    if (path.empty() || path == "-" || isRemote(path)) return false;
    id = PathId{};
    id.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    char buf[PATH_MAX];
    if (id.exists && ::realpath(path.c_str(), buf)) {
        id.real = buf;
        return true;
    }
    // A file still to be made, perhaps through a link to it: the link is
    // followed, as writing it would.
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat lst {};
        if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
        const ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
        if (n <= 0) break;
        const std::string to(buf, static_cast<size_t>(n));
        const size_t at = target.rfind('/');
        target = to[0] == '/' || at == std::string::npos ? to : target.substr(0, at + 1) + to;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    id.real = ::realpath(dir.c_str(), buf) ? std::string(buf) + "/" + base : target;
    return true;
}

bool samePath(const PathId& a, const PathId& b)
{
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    return a.real == b.real;
}

// The paths one run has planned, and the outputs it has created so far.
struct RunPaths {
    struct Entry {
        std::string who;
        PathId id;
    };
    std::mutex mutex;
    std::vector<Entry> outputs, inputs;
    std::vector<PathId> created;
};

RunPaths& runPaths()
{
    static RunPaths* r = new RunPaths;
    return *r;
}

bool oneRun()
{
    Inputs& in = inputs();
    std::lock_guard<std::mutex> lock(in.mutex);
    return in.keepClosed;
}

// The noted input that is id's file, or "".
std::string notedInputAt(const PathId& id)
{
    if (!id.exists) return {};
    std::string input;
    {
        Inputs& in = inputs();
        std::lock_guard<std::mutex> lock(in.mutex);
        auto it = in.files.find({id.dev, id.ino});
        if (it == in.files.end()) return {};
        input = it->second.path;
    }
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino) return {};
    return input;
}

[[noreturn]] void refusePair(const std::string& outWho, const std::string& out, const std::string& otherWho,
                             const std::string& other, const char* kind)
{
    const std::string who = otherWho.empty() ? outWho : outWho + " and " + otherWho;
    throw InvalidArgument(format_message("%s: output file %s is the %s file %s; choose another output name\n",
                                         who.c_str(), out.c_str(), kind, other.c_str()));
}

} // namespace

void noteInputFile(const char* path)
{
    struct stat st {};
    if (!inputIdentity(path, st)) return;
    Inputs& in = inputs();
    std::lock_guard<std::mutex> lock(in.mutex);
    Inputs::File& f = entryOf(in, path, st);
    f.path = path;
    f.permanent = true;
}

bool noteOpenInput(const char* path, dev_t& dev, ino_t& ino)
{
    struct stat st {};
    if (!inputIdentity(path, st)) return false;
    Inputs& in = inputs();
    std::lock_guard<std::mutex> lock(in.mutex);
    Inputs::File& f = entryOf(in, path, st);
    f.path = path;
    ++f.open;
    f.permanent = f.permanent || in.keepClosed;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

void noteClosedInput(dev_t dev, ino_t ino)
{
    Inputs& in = inputs();
    std::lock_guard<std::mutex> lock(in.mutex);
    auto it = in.files.find({dev, ino});
    if (it == in.files.end()) return;
    if (--it->second.open <= 0 && !it->second.permanent) in.files.erase(it);
}

void keepClosedInputs(bool keep)
{
    Inputs& in = inputs();
    std::lock_guard<std::mutex> lock(in.mutex);
    in.keepClosed = keep;
    if (keep)
        for (auto& [key, f] : in.files) f.permanent = true;
}

void refuseInputAsOutput(const std::string& outputPath)
{
    if (outputPath.empty() || outputPath == "-" || isRemote(outputPath)) return;
    struct stat out {};
    if (::stat(outputPath.c_str(), &out) != 0) return; // a new file replaces nothing
    std::string input;
    {
        Inputs& in = inputs();
        std::lock_guard<std::mutex> lock(in.mutex);
        auto it = in.files.find({out.st_dev, out.st_ino});
        if (it == in.files.end()) return;
        input = it->second.path;
    }
    // The inode of an input removed since may have gone to another file.
    struct stat st {};
    if (::stat(input.c_str(), &st) != 0 || st.st_dev != out.st_dev || st.st_ino != out.st_ino) return;
    throw InvalidArgument(format_message("Output file %s is the input file %s; choose another output name\n",
                                         outputPath.c_str(), input.c_str()));
}

void planOutput(const std::string& who, const std::string& path)
{
    PathId id;
    if (!oneRun() || !pathIdOf(path, id)) return;
    RunPaths& r = runPaths();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const RunPaths::Entry& e : r.outputs) {
        // One option's output named again (by a derived algo and its base).
        if (e.who == who && e.id.path == path) return;
        if (samePath(e.id, id)) refusePair(who, path, e.who, e.id.path, "output");
    }
    for (const RunPaths::Entry& e : r.inputs)
        if (samePath(e.id, id)) refusePair(who, path, e.who, e.id.path, "input");
    if (const std::string input = notedInputAt(id); !input.empty()) refusePair(who, path, "", input, "input");
    r.outputs.push_back({who, id});
}

void planInput(const std::string& who, const std::string& path)
{
    PathId id;
    // An input that does not exist fails when it is opened.
    if (!oneRun() || !pathIdOf(path, id) || !id.exists) return;
    RunPaths& r = runPaths();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const RunPaths::Entry& e : r.outputs)
        if (samePath(e.id, id)) refusePair(e.who, e.id.path, who, path, "input");
    r.inputs.push_back({who, id});
}

void forgetRunPaths()
{
    RunPaths& r = runPaths();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.outputs.clear();
    r.inputs.clear();
    r.created.clear();
}

namespace {

// Files the run made itself (parts, temporary files) are rewritten at will.
bool createdByRun(const std::string& path)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.files.count(path) != 0;
}

// Whether an output claimed earlier is id's file now: the claimed file may
// have been removed since, and its inode given to another file.
bool claimedIs(const PathId& claimed, const PathId& id)
{
    PathId now;
    return pathIdOf(claimed.path, now) && samePath(now, id);
}

// Outputs no option planned (tables of two algos of one pass) are still
// never written twice: the second is refused before it is created.
void claimOutput(const std::string& path)
{
    PathId id;
    if (!oneRun() || createdByRun(path) || !pathIdOf(path, id)) return;
    RunPaths& r = runPaths();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const PathId& c : r.created)
        if (claimedIs(c, id))
            throw InvalidArgument(format_message(
                "Output file %s is also written as %s in this run; choose another output name\n", path.c_str(),
                c.path.c_str()));
    r.created.push_back(id);
}

// An output abandoned before it replaced anything may be made again.
void releaseOutput(const std::string& path)
{
    PathId id;
    if (!oneRun() || createdByRun(path) || !pathIdOf(path, id)) return;
    RunPaths& r = runPaths();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.created.begin(); it != r.created.end(); ++it)
        if (claimedIs(*it, id)) {
            r.created.erase(it);
            return;
        }
}

} // namespace

AtomicOutput::AtomicOutput(const std::string& finalPath) : final_(finalPath), work_(finalPath)
{
    if (isRemote(finalPath) && finalPath.compare(0, 7, "mmap://") != 0) {
        final_.clear();
        throw InvalidArgument(format_message(
            "Cannot write %s: outputs must be local files; http, https, s3 and oss paths are read-only\n",
            finalPath.c_str()));
    }
    if (finalPath.empty() || finalPath == "-" || isRemote(finalPath)) return;
    refuseInputAsOutput(finalPath);
    claimOutput(finalPath);
    struct stat st;
    mode_t mode = 0666 & ~g_umask;
    if (::lstat(finalPath.c_str(), &st) == 0) {
        // Devices and pipes are written as they are; a link would be
        // replaced by the rename, so it is written through in place.
        if (!S_ISREG(st.st_mode)) return;
        mode = st.st_mode & 07777;
    }
    const size_t slash = finalPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    // Hidden, and ending in the final name so that extension checks (".gz")
    // see the same name.
    std::string name = dir + ".tmp_XXXXXX_" + base;
    const int fd = createRegisteredFile(name, static_cast<int>(base.size() + 1));
    if (fd < 0) {
        const int e = errno;
        releaseOutput(finalPath);
        throw RuntimeError(format_message("Failed to create a temporary file for %s: %s\n", finalPath.c_str(),
                                          std::strerror(e)));
    }
    (void)::fchmod(fd, mode);
    ::close(fd);
    work_ = name;
}

AtomicOutput::AtomicOutput(AtomicOutput&& o) noexcept
    : final_(std::exchange(o.final_, {})), work_(std::exchange(o.work_, {}))
{
}

AtomicOutput& AtomicOutput::operator=(AtomicOutput&& o) noexcept
{
    if (this != &o) {
        abandon();
        final_ = std::exchange(o.final_, {});
        work_ = std::exchange(o.work_, {});
    }
    return *this;
}

AtomicOutput::~AtomicOutput() { abandon(); }

int AtomicOutput::openForWrite() const
{
    if (inPlace()) {
        // Truncating happens here: an input opened since the output was
        // set up must not be cut.
        refuseInputAsOutput(work_);
        return ::open(work_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    return ::open(work_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

void AtomicOutput::commit()
{
    if (!inPlace()) {
        // An input opened after the output was set up (pieces to merge) is
        // still not replaced.
        try {
            refuseInputAsOutput(final_);
        } catch (...) {
            abandon();
            throw;
        }
        if (::rename(work_.c_str(), final_.c_str()) != 0) {
            const int e = errno;
            abandon();
            throw RuntimeError(format_message("Failed to rename %s to %s: %s\n", work_.c_str(), final_.c_str(),
                                              std::strerror(e)));
        }
        forgetCreated(work_);
    }
    final_.clear();
    work_.clear();
}

void AtomicOutput::abandon() noexcept
{
    if (active()) {
        try {
            releaseOutput(final_);
        } catch (...) {
            // Only a failed allocation: the name then stays taken.
        }
    }
    if (!inPlace()) {
        ::unlink(work_.c_str());
        forgetCreated(work_);
    }
    final_.clear();
    work_.clear();
}

void removeStaleFile(const std::string& path)
{
    struct stat st;
    if (path.empty() || path == "-" || isRemote(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw RuntimeError(format_message("Failed to remove the old index %s: %s\n", path.c_str(),
                                          std::strerror(errno)));
}

std::vector<std::string> indexPathsOf(const std::string& path)
{
    static const std::pair<std::string_view, const char*> kIndexes[] = {
        {".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"}, {".vcf", ".idx"}, {".gvcf", ".idx"}, {".gz", ".tbi"},
    };
    std::vector<std::string> names;
    for (const auto& [suffix, index] : kIndexes)
        if (std::string_view(path).ends_with(suffix)) names.push_back(path + index);
    return names;
}

std::string createTempFile(const std::string& dir, const std::string& file, int slen)
{
    const size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (slen < 0 || base.size() <= static_cast<size_t>(slen))
        throw InvalidArgument(format_message("Temporary file name %s needs a name before its %d-character suffix\n",
                                             file.c_str(), slen));
    // <folder>/stem_XXXXXX<suffix>: mkstemps fills the six X and keeps the
    // suffix. A new file every time, so a user's file of the same name is
    // never taken: in the job directory when there is one, else (or when
    // that fails) beside the output.
    const std::string suffix = base.substr(base.size() - static_cast<size_t>(slen));
    const std::string leaf = base.substr(0, base.size() - suffix.size()) + "_XXXXXX" + suffix;
    const std::string beside = slash == std::string::npos ? leaf : file.substr(0, slash + 1) + leaf;
    int err = 0;
    for (const std::string& pattern : {dir.empty() ? std::string() : dir + "/" + leaf, beside}) {
        if (pattern.empty()) continue;
        std::string name = pattern;
        const int fd = createRegisteredFile(name, slen);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        err = errno;
    }
    throw RuntimeError(format_message("Failed to create a temporary file for %s: %s\n", file.c_str(),
                                      std::strerror(err)));
}

int createRegisteredFile(std::string& pattern, int slen)
{
    // One lock over both: a run stopped between them would leave the file.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.ending) {
        errno = ECANCELED;
        return -1;
    }
    const int fd = ::mkstemps(pattern.data(), slen);
    if (fd >= 0) r.files.insert(pattern);
    return fd;
}

bool createRegisteredTree(const std::string& dir, mode_t mode)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.ending) {
        errno = ECANCELED;
        return false;
    }
    if (::mkdir(dir.c_str(), mode) != 0) return false;
    r.trees.insert(dir);
    return true;
}

void registerCreatedFile(const std::string& path)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.ending)
        ::unlink(path.c_str());
    else
        r.files.insert(path);
}

void registerIndexesOf(const std::string& path)
{
    for (const std::string& index : indexPathsOf(path)) registerCreatedFile(index);
}

void registerCreatedTree(const std::string& dir)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.trees.insert(dir);
}

void forgetCreated(const std::string& path)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.files.erase(path);
    r.trees.erase(path);
}

void removeCreatedFiles(bool final) noexcept
{
    Registry& r = registry();
    std::set<std::string> files, trees;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (final) r.ending = true;
        files.swap(r.files);
        trees.swap(r.trees);
    }
    for (const std::string& f : files) ::unlink(f.c_str());
    // Depth first, without following links out of the folder.
    for (const std::string& d : trees) ::nftw(d.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}
