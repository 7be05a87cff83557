#include "readdata/vcf/IndexedOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Error.h"
#include "readdata/ref/GenomeIndex.h"

namespace {

const char* const kIndexExts[] = {".tbi", ".idx"};

// Moves the index saved beside `from` to beside `to` and removes a stale
// index of the other kind, which readers would otherwise pick first.
void moveIndex(const std::string& from, const std::string& to)
{
    for (const char* ext : kIndexExts) {
        const std::string src = from + ext;
        if (::access(src.c_str(), F_OK) != 0) continue;
        if (::rename(src.c_str(), (to + ext).c_str()) != 0)
            throw RuntimeError(format_message("Failed to rename %s to %s: %s\n", src.c_str(), (to + ext).c_str(),
                                              std::strerror(errno)));
        forgetCreated(src);
        for (const char* other : kIndexExts)
            if (std::strcmp(other, ext) != 0) removeStaleFile(to + other);
    }
}

} // namespace

IndexedOutput::IndexedOutput(const std::string& finalPath) : out_(finalPath)
{
    if (out_.inPlace()) return;
    for (const char* ext : kIndexExts) registerCreatedFile(out_.path() + ext);
}

IndexedOutput::~IndexedOutput()
{
    if (!out_.active() || out_.inPlace()) return;
    for (const char* ext : kIndexExts) {
        ::unlink((out_.path() + ext).c_str());
        forgetCreated(out_.path() + ext);
    }
}

void IndexedOutput::commit()
{
    if (!out_.inPlace()) moveIndex(out_.path(), out_.finalPath());
    out_.commit();
}

void saveIndexBeside(GenomeIndex& index, const std::string& dataPath, const std::string& label)
{
    // A hidden hard link to the data in the same folder (same size and
    // time, which a linear index records): the index is saved beside it and
    // renamed, so a failed save leaves the old index as it was. Where no
    // link can be made the index is saved in place.
    const size_t slash = dataPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : dataPath.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? dataPath : dataPath.substr(slash + 1);
    std::string stand = createTempFile("", dir + ".tmp_" + base, static_cast<int>(base.size()));
    ::unlink(stand.c_str());
    if (::link(dataPath.c_str(), stand.c_str()) != 0) {
        forgetCreated(stand);
        if (!index.save(dataPath.c_str())) throw RuntimeError(format_message("%s: Failed to save index", label.c_str()));
        return;
    }
    for (const char* ext : kIndexExts) registerCreatedFile(stand + ext);
    const bool saved = index.save(stand.c_str());
    ::unlink(stand.c_str());
    forgetCreated(stand);
    try {
        if (!saved) throw RuntimeError(format_message("%s: Failed to save index", label.c_str()));
        moveIndex(stand, dataPath);
    } catch (...) {
        for (const char* ext : kIndexExts) {
            ::unlink((stand + ext).c_str());
            forgetCreated(stand + ext);
        }
        throw;
    }
}
