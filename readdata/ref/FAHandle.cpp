#include "readdata/ref/FAHandle.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/Error.h"

namespace {

constexpr size_t kReadChunk = 4096;

bool contains(const std::string& s, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (s.find(w) != std::string::npos) return true;
    return false;
}

bool exists(const std::string& path) { return pathExists(path.c_str()); }

// Whether the index at path is there. A remote one that could not be
// asked about for another reason than its absence is an error with that
// reason, not a missing index.
bool indexExists(const std::string& path)
{
    if (!isRemotePath(path.c_str())) return exists(path);
    errno = 0;
    if (fileSize(path.c_str()) >= 0) return true;
    const int err = errno;
    if (err == ENOENT || err == 0) return false;
    throw InvalidArgument(format_message("Failed to open FASTA index file %s: %s\n", path.c_str(), std::strerror(err)));
}

} // namespace

// ---------------------------------------------------------------- FaiIndex

const FaiIndex::Entry* FaiIndex::find(const char* name) const
{
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

int FaiIndex::load(const char* path)
{
    IOHandlePtr io(openIOHandle(path, "r"));
    if (!io) {
        std::fprintf(stderr, errorFormat("Failed to open FASTA index file %s: %s\n"), path,
                     std::strerror(errno));
        return -1;
    }
    char buf[4096];
    int line = 0;
    bool bad = false;
    int64_t n = 0;
    while (!bad && (n = io->read_until(buf, sizeof buf - 1, '\n')) > 0) {
        buf[n] = '\0';
        ++line;
        char* tab = std::strchr(buf, '\t');
        unsigned length = 0, lineBases = 0, lineWidth = 0;
        unsigned long long offset = 0;
        if (!tab || std::sscanf(tab + 1, "%u%llu%u%u", &length, &offset, &lineBases, &lineWidth) < 4) {
            std::fprintf(stderr, errorFormat("FASTA: Malformed index entry at line %d\n"), line);
            bad = true;
            break;
        }
        // Reading divides by the line geometry: a contig with bases must have
        // whole lines of at least one base and room for them.
        if (length > 0 && (lineBases == 0 || lineWidth == 0 || lineWidth < lineBases)) {
            std::fprintf(stderr, errorFormat("FASTA: Malformed index entry at line %d\n"), line);
            bad = true;
            break;
        }
        *tab = '\0';
        char* p = buf;
        while (*p && std::isgraph(static_cast<unsigned char>(*p))) ++p;
        *p = '\0';
        Entry e;
        e.ordinal = static_cast<int32_t>(names.size());
        e.length = length;
        e.lineBases = lineBases;
        e.lineWidth = lineWidth;
        e.offset = offset;
        if (!entries.emplace(buf, e).second) {
            std::fprintf(stderr, errorFormat("FASTA: Duplicate index entry at line %d\n"), line);
            bad = true;
            break;
        }
        names.emplace_back(buf);
    }
    // A read that failed would leave the index cut short.
    if (!bad && n < 0) {
        std::fprintf(stderr, errorFormat("Failed to read FASTA index file %s: %s\n"), path, io->errorText());
        return -1;
    }
    if (io->close() != 0) {
        std::fprintf(stderr, errorFormat("Failed to close file %s: %s\n"), path, io->errorText());
        return -1;
    }
    return bad ? -1 : 0;
}

int FaiIndex::save(const char* path) const
{
    IOHandlePtr io(openIOHandle(path, "w"));
    if (!io) {
        std::fprintf(stderr, errorFormat("Failed to create FASTA index file %s: %s\n"), path,
                     std::strerror(errno));
        return -1;
    }
    // File order, not name order: the ordinal of a contig is its line.
    bool ok = true;
    for (const std::string& name : names) {
        const Entry& e = entries.at(name);
        if (io->printf("%s\t%u\t%" PRIu64 "\t%u\t%u\n", name.c_str(), e.length, e.offset, e.lineBases,
                       e.lineWidth) < 0) {
            ok = false;
            break;
        }
    }
    if (io->close() != 0 || !ok) {
        std::fprintf(stderr, errorFormat("Failed to close file %s: %s\n"), path, io->errorText());
        return -1;
    }
    return 0;
}

const char* guessBuild(const char* text)
{
    std::string s(text ? text : "");
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (contains(s, {"hg38", "h38", "hs38", "grch38"})) return "hg38";
    if (contains(s, {"b37", "v37", "hs37", "grch37"})) return "b37";
    if (contains(s, {"b36"})) return "b36";
    if (contains(s, {"hg19"})) return "hg19";
    if (contains(s, {"hg18"})) return "hg18";
    return "unknown";
}

// ---------------------------------------------------------------- FAHandle

FAHandle::FAHandle(const char* path) : path_(path ? path : "")
{
    io_.reset(openIOHandle(path_.c_str(), "r"));
    if (!io_)
        throw InvalidArgument(
            format_message("Failed to open FASTA file %s: %s\n", path_.c_str(), std::strerror(errno)));

    // Only the first header is looked at, for the build name.
    char buf[1024];
    int line = 0;
    for (;;) {
        int64_t n = io_->read_until(buf, 1023, '\n');
        if (n < 0)
            throw InvalidArgument(format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), io_->errorText()));
        if (n == 0) break;
        buf[n] = '\0';
        ++line;
        if (buf[0] == '\n') continue;
        if (buf[0] == '\r' && buf[1] == '\n') continue;
        if (buf[0] == ';') {
            bool ended = buf[n - 1] == '\n';
            for (int i = 0; !ended && i < 10; ++i) {
                int64_t m = io_->read_until(buf, 1023, '\n');
                if (m <= 0) break;
                ended = buf[m - 1] == '\n';
            }
            if (!ended) {
                std::fprintf(stderr, errorFormat("FASTA: Comment too long at line %d in %s\n"), line,
                             path_.c_str());
                throw InvalidArgument(format_message("Invalid input file"));
            }
            continue;
        }
        if (buf[0] == '>') {
            const char* b = guessBuild(buf + 1);
            if (std::strcmp(b, "unknown") != 0) build_ = b;
            break;
        }
        std::fprintf(stderr, errorFormat("FASTA: Invalid header at line %d in %s\n"), line, path_.c_str());
        throw InvalidArgument(format_message("Invalid input file"));
    }
    if (build_.empty()) {
        size_t slash = path_.rfind('/');
        build_ = guessBuild(path_.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    }

    std::string faiPath = path_ + ".fai";
    if (!indexExists(faiPath)) {
        // ref.fa may come with ref.fai. Only a dot of the file name counts,
        // not one in a directory name.
        size_t dot = path_.rfind('.');
        size_t slash = path_.rfind('/');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            throw InvalidArgument(format_message("Failed to find FASTA index file for %s\n", path_.c_str()));
        if (path_.compare(dot, std::string::npos, ".fai") == 0)
            throw InvalidArgument(format_message("FASTA input %s is an index file\n", path_.c_str()));
        faiPath = path_.substr(0, dot) + ".fai";
        if (!indexExists(faiPath))
            throw InvalidArgument(format_message("Failed to find FASTA index file for %s\n", path_.c_str()));
    }
    auto index = std::make_shared<FaiIndex>();
    if (index->load(faiPath.c_str()) != 0)
        throw InvalidArgument(format_message("Invalid input file %s", faiPath.c_str()));
    index_ = std::move(index);
}

FAHandle::FAHandle(const FAHandle& other)
    : path_(other.path_), index_(other.index_), shared_(true), build_(other.build_)
{
    io_.reset(other.io_ ? other.io_->dup() : nullptr);
    if (!io_)
        throw InvalidArgument(
            format_message("Failed to open FASTA file %s: %s\n", path_.c_str(), std::strerror(errno)));
}

FAHandle::~FAHandle() = default;

int FAHandle::read(const char* contig, uint32_t start, uint32_t end, char* buf)
{
    const FaiIndex::Entry* e = index_->find(contig);
    if (!e) return -1;
    if (end <= start || start >= e->length) return 0;
    if (end > e->length) end = e->length;

    // Load guarantees lineBases > 0 and lineWidth >= lineBases here.
    auto filePos = [e](uint64_t p) { return e->offset + (p / e->lineBases) * e->lineWidth + p % e->lineBases; };
    const uint64_t first = filePos(start);
    const uint64_t last = filePos(end);

    // A file shorter than its index says: the bases asked for do not exist,
    // and going on without them would silently lose every result past here.
    auto truncated = [&] {
        return RuntimeError(format_message("Truncated contig %s in FASTA file %s: %s:%u-%u is past the end of the file\n",
                                           contig, path_.c_str(), contig, start + 1, end));
    };
    std::lock_guard<std::mutex> lock(ioMutex_);
    const int64_t size = io_->size();
    if (size >= 0 && first >= static_cast<uint64_t>(size)) throw truncated();

    int64_t pos = io_->seek(0, SEEK_CUR);
    if (pos < 0 || static_cast<uint64_t>(pos) != first) {
        pos = io_->seek(static_cast<int64_t>(first), SEEK_SET);
        if (pos < 0)
            throw RuntimeError(format_message("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, start,
                                              path_.c_str(), io_->errorText()));
    }
    const size_t want = end - start;
    size_t got = 0;
    uint64_t col = (static_cast<uint64_t>(pos) - e->offset) % e->lineWidth;
    char scratch[kReadChunk];
    while (static_cast<uint64_t>(pos) < last && got < want) {
        size_t ask = static_cast<size_t>(std::min<uint64_t>(last - static_cast<uint64_t>(pos), kReadChunk));
        int64_t n = io_->read(scratch, ask);
        if (n < 0)
            throw RuntimeError(
                format_message("Failed to read FASTA file %s: %s\n", path_.c_str(), io_->errorText()));
        if (n == 0) break;
        for (int64_t i = 0; i < n && got < want; ++i) {
            // Bytes past the line's bases are its terminator.
            if (col < e->lineBases) buf[got++] = static_cast<char>(scratch[i] & 0xDF);
            if (++col == e->lineWidth) col = 0;
        }
        pos += n;
    }
    if (got < want) throw truncated();
    return static_cast<int>(want);
}

void FAHandle::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& byName) const
{
    for (const std::string& name : index_->names) {
        auto it = index_->entries.find(name);
        if (it == index_->entries.end() || byName.count(name)) continue;
        byName[name] = static_cast<int>(contigs.size());
        Contig c;
        c.name = it->first.c_str();
        c.start = 0;
        c.length = it->second.length;
        contigs.push_back(c);
    }
}
