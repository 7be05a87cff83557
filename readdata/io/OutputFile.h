#pragma once

// Outputs that are either complete or absent. A regular file is written under
// a new hidden name in its own folder and renamed over the final name only
// after it was closed successfully, so a failed or killed run leaves any
// earlier output as it was, and two runs writing one output each leave a
// whole file (the last rename wins). Standard output ("-"), devices, pipes
// and symbolic links are written in place. Remote paths (http, https, s3,
// oss) are refused: they can only be read.
//
// Every file or folder a run creates is also listed in a process-wide
// registry, so a fatal error or a signal can remove them before the process
// ends (removeCreatedFiles).

#include <sys/types.h>

#include <string>
#include <vector>

class AtomicOutput {
public:
    AtomicOutput() = default;
    // Decides where to write; for a new hidden file it is created empty
    // (throws RuntimeError when it cannot be, InvalidArgument for a remote
    // path).
    explicit AtomicOutput(const std::string& finalPath);
    AtomicOutput(AtomicOutput&& other) noexcept;
    AtomicOutput& operator=(AtomicOutput&& other) noexcept;
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    // Removes the hidden file unless commit() ran.
    ~AtomicOutput();

    // The name to open for writing: the hidden name, or the final one when
    // written in place.
    const std::string& path() const { return work_; }
    const std::string& finalPath() const { return final_; }
    bool inPlace() const { return work_ == final_; }
    bool active() const { return !final_.empty(); }

    // A descriptor for writing. The hidden file is opened without being
    // created again, so once removed (a run being stopped) it stays gone.
    // -1 with errno set on failure.
    int openForWrite() const;
    // Renames the closed file into place (nothing to do in place). Throws
    // RuntimeError when the rename fails; the hidden file is then removed.
    void commit();
    // Removes the hidden file now.
    void abandon() noexcept;

private:
    std::string final_;
    std::string work_;
};

// ---- inputs no output may replace -------------------------------------------

// Notes a local regular file read whole and closed at set-up (tables,
// models), so that no output of the process can truncate or replace it
// under another name or through a link. Files the run created itself
// (parts) are not inputs.
void noteInputFile(const char* path);
// The same for a file open for reading (POSIX handles do this): an input
// while open, and after it is closed too once keepClosedInputs(true) was
// called. True when noted; dev and ino then name it for noteClosedInput.
bool noteOpenInput(const char* path, dev_t& dev, ino_t& ino);
void noteClosedInput(dev_t dev, ino_t ino);
// A run's inputs stay inputs until it ends, even those read at set-up (the
// driver turns this on; a process that rewrites what it read earlier, as
// the tests do, does not).
void keepClosedInputs(bool keep);
// Throws InvalidArgument, naming both, when outputPath is (by any name or
// link) a file noted as an input that still exists: the device and inode
// are compared, never the names.
void refuseInputAsOutput(const std::string& outputPath);

// Removes an index left beside an output that is being replaced by one
// without an index: it would describe the old file. Absent is fine.
void removeStaleFile(const std::string& path);

// A new, empty, unique file for temporary data, registered for removal if the
// run fails: <dir>/<base of file without its last slen characters>_XXXXXX
// <those characters>, or beside `file` when dir is empty or cannot take it.
// It never takes the name of an existing file. Throws InvalidArgument when
// the name is not longer than slen, RuntimeError when no file can be made.
std::string createTempFile(const std::string& dir, const std::string& file, int slen);

// The index names a writer may save beside a data file called path: ".tbi"
// for ".gz", ".idx" for ".vcf" and ".gvcf", ".bai" and ".crai" for reads.
std::vector<std::string> indexPathsOf(const std::string& path);

// ---- registry of what the run created --------------------------------------

// mkstemps(pattern, slen) and registration as one step, so that a run
// stopped at any moment leaves no new file. Returns the open descriptor, or
// -1 with errno set.
int createRegisteredFile(std::string& pattern, int slen);
// mkdir and registration as one step, likewise; false with errno set when
// the folder was not made.
bool createRegisteredTree(const std::string& dir, mode_t mode);
// A file to remove if the run fails.
void registerCreatedFile(const std::string& path);
// The indexes of a temporary data file (indexPathsOf), registered before
// its writer saves them so that a failed run removes them with the file.
void registerIndexesOf(const std::string& path);
// A folder removed with everything inside it if the run fails.
void registerCreatedTree(const std::string& dir);
// No longer to be removed (renamed into place, or removed already).
void forgetCreated(const std::string& path);
// Removes every registered file and folder; safe to call from any thread,
// also while other threads still write. Registered names are forgotten.
// final: the process is ending, so anything registered later is removed at
// once.
void removeCreatedFiles(bool final = false) noexcept;
