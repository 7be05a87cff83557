#pragma once

// Helpers shared by the tests of every area (and the benchmarks): scratch
// directories, whole-file reads and writes, running the command-line tools
// users check us against, and a pool of worker threads.

#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"

namespace testutil {

// A fresh directory under /tmp, removed with its contents at the end of the
// test. The prefix only tells the areas' leftovers apart after a crash.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pel_test")
    {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        if (const char* d = ::mkdtemp(tmpl.data())) path_ = d;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The lines of a text, without their newlines.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// text cut at every sep; a text without one is a single part.
inline std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        const size_t stop = text.find(sep, at);
        out.push_back(text.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
        if (stop == std::string::npos) return out;
        at = stop + 1;
    }
}

// The first n parts (all of them by default) joined by sep.
inline std::string join(const std::vector<std::string>& parts, char sep, size_t n = SIZE_MAX)
{
    std::string out;
    for (size_t i = 0; i < parts.size() && i < n; ++i) out += (i ? std::string(1, sep) : "") + parts[i];
    return out;
}

// A line's tab-separated columns.
inline std::vector<std::string> fields(const std::string& line) { return split(line, '\t'); }

// A link at path to target and one beside it to each of target's index
// files (target + ext, path + ext); returns path.
inline std::string linkWithIndexes(const std::string& target, const std::string& path,
                                   const std::vector<std::string>& indexes)
{
    std::filesystem::create_symlink(target, path);
    for (const std::string& ext : indexes) std::filesystem::create_symlink(target + ext, path + ext);
    return path;
}

inline void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// The string quoted for the shell.
inline std::string shq(const std::string& s)
{
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

// Standard output of a shell command; *status gets its exit status (-1 when
// it could not be started or did not exit normally). Commands are built from
// the tests' own fixture paths.
inline std::string run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (status) *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A finished shell command: its exit status and standard output.
struct Shell {
    int status = -1;
    std::string out;
};

inline Shell sh(const std::string& cmd)
{
    Shell r;
    r.out = run(cmd, &r.status);
    return r;
}

inline bool haveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// What `bcftools index -s` and `-n` print (both streams, and the exit
// status) for a block-compressed VCF with our index beside it, and for a
// copy of the same bytes under the same name that `tabix -p vcf` indexed.
// Each runs in its file's folder, so that messages name the file alike.
struct IndexCounts {
    std::string ours, theirs;
};

inline IndexCounts tabixIndexCounts(const std::string& vcf)
{
    IndexCounts r;
    TempDir copy("pel_counts");
    const std::filesystem::path path(vcf);
    const std::string name = path.filename();
    std::error_code ec;
    std::filesystem::copy_file(vcf, copy.file(name), ec);
    if (ec || sh("tabix -p vcf " + shq(copy.file(name)) + " 2>&1").status != 0) {
        r.theirs = "tabix failed on a copy of " + vcf;
        return r;
    }
    auto counts = [&](const std::string& dir) {
        std::string out;
        for (const char* option : {"-s", "-n"}) {
            const Shell s = sh("cd " + shq(dir) + " && bcftools index " + option + " " + shq(name) + " 2>&1");
            out += std::string(option) + " exit " + std::to_string(s.status) + ":\n" + s.out;
        }
        return out;
    };
    r.ours = counts(path.parent_path().empty() ? "." : path.parent_path().string());
    r.theirs = counts(copy.path());
    return r;
}

// A thread_coop with `workers` threads that run its tasks until destruction,
// polling every pollMs milliseconds.
struct WorkerPool {
    thread_coop pool;
    std::atomic<bool> running{true};
    explicit WorkerPool(int workers, int pollMs = 50)
    {
        for (int i = 0; i < workers; ++i)
            pool.add_thread([this, pollMs] {
                while (running.load()) pool.run(pollMs);
            });
    }
    ~WorkerPool()
    {
        running = false;
        pool.join();
    }
};

} // namespace testutil
