// The process runner: argument lists reach the program untouched, standard
// streams go where the descriptors say, and every way a program can end is
// reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "base/Process.h"

namespace {

// Every test gets its own fixture object, and the script, inputs and outputs are placed through
// dir.file(), so no test depends on files left by another.
struct ProcessRun : testing::Test {
    testutil::TempDir dir{"pel_process"};

    // A script that writes its arguments one per line to args.txt, copies
    // standard input to standard output and "err" to standard error, then
    // ends as its first argument says.
    std::string script()
    {
        // args.txt is found through the script's own path, so it lands beside fake.sh whatever the
        // working directory is. cat comes before the case, so standard input is read to its end
        // before the script exits, kills itself or sleeps. "${1#exit}" strips the prefix:
        // "exit127" ends with status 127.
        const std::string path = dir.file("fake.sh");
        testutil::writeFile(path, "#!/bin/sh\n"
                                  "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
                                  "cat\n"
                                  "echo err >&2\n"
                                  "case \"$1\" in exit*) exit \"${1#exit}\" ;; kill) kill -9 $$ ;; sleep) sleep 5 ;; esac\n");
        ::chmod(path.c_str(), 0700);
        return path;
    }

    // The text is written first and the file reopened read-only, so reading starts at offset zero.
    // The caller closes the descriptor. It is close-on-exec, so the child sees it only where the
    // runner installs it as a standard stream.
    int openIn(const std::string& path, const std::string& text)
    {
        testutil::writeFile(path, text);
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    // O_TRUNC lets a loop reuse one file name and still start each run with empty output.
    int openOut(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
};

TEST_F(ProcessRun, ArgumentsAndStreams)
{
    // If a shell ever parsed this argument, both touch commands would run and the redirection
    // would create a file, which is what the checks at the end look for.
    const std::string tricky = dir.file("a b;$(touch PWNED)`touch PWNED2`>x");
    const int in = openIn(dir.file("in.txt"), "line one\nline two\n");
    const int out = openOut(dir.file("out.txt"));
    const int err = openOut(dir.file("err.txt"));
    ProcessSpec spec;
    spec.program = script();
    // The empty last argument must survive too. printf turns it into a bare newline, so the
    // expected args.txt ends in "-x\n\n".
    spec.args = {"exit0", tricky, "-x", ""};
    spec.stdinFd = in;
    spec.stdoutFd = out;
    spec.stderrFd = err;
    const ProcessResult r = runProcess(spec);
    ::close(in), ::close(out), ::close(err);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(testutil::readFile(dir.file("args.txt")), "exit0\n" + tricky + "\n-x\n\n");
    EXPECT_EQ(testutil::readFile(dir.file("out.txt")), "line one\nline two\n");
    EXPECT_EQ(testutil::readFile(dir.file("err.txt")), "err\n");
    // A relative touch would write to the child's working directory, so the name is looked for
    // there as well as in the temporary directory.
    EXPECT_FALSE(std::filesystem::exists(dir.file("PWNED")));
    EXPECT_FALSE(std::filesystem::exists("PWNED"));
    EXPECT_FALSE(std::filesystem::exists("PWNED2"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

TEST_F(ProcessRun, EveryEndIsReported)
{
    // text is only the beginning of the expected describe() result, so the message may go on after
    // it.
    struct Case {
        std::string program;
        std::string arg;
        int timeoutMs;
        bool ok;
        const char* text;
    };
    const std::string fake = script();
    // Status 127 is what a shell returns for a command it can't find. Here the program did run, so
    // it must be reported as an ordinary exit and kept apart from the two cases that could not be
    // started. The sleep case would take 5 s and is given 200 ms.
    const Case cases[] = {
        {fake, "exit0", 0, true, "exited with status 0"},
        {fake, "exit1", 0, false, "exited with status 1"},
        {fake, "exit127", 0, false, "exited with status 127"},
        {fake, "kill", 0, false, "was killed by signal 9"},
        {fake, "sleep", 200, false, "did not finish in time and was killed"},
        {dir.file("no_such_program"), "", 0, false, "could not be started: No such file or directory"},
        {"pel_no_such_program_on_path", "", 0, false, "could not be started: No such file or directory"},
    };
    for (const Case& c : cases) {
        // Empty input ends the script's cat at once, so the sleep case spends its 200 ms in sleep
        // and not in waiting for input.
        const int in = openIn(dir.file("in.txt"), "");
        // Standard output and standard error get the same descriptor, so the runner has to cope
        // with one number serving two streams.
        const int sink = openOut(dir.file("sink.txt"));
        ProcessSpec spec;
        spec.program = c.program;
        spec.args = {c.arg};
        spec.stdinFd = in;
        spec.stdoutFd = sink;
        spec.stderrFd = sink;
        spec.timeoutMs = c.timeoutMs;
        const ProcessResult r = runProcess(spec);
        ::close(in), ::close(sink);
        EXPECT_EQ(r.ok(), c.ok) << c.program << " " << c.arg;
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(r.describe().rfind(c.text, 0), 0u) << r.describe();
    }
}

TEST_F(ProcessRun, OnlyTheThreeStreamsAreInherited)
{
    const int secret = ::open(dir.file("secret").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The number is pasted into a shell script below, so a failed open has to end the test here.
    ASSERT_GE(secret, 0);
    const int out = openOut(dir.file("fds.txt"));
    ProcessSpec spec;
    spec.program = "sh";
    const std::string n = std::to_string(secret), o = std::to_string(out);
    // $$ is the shell's own process id, so the loop inspects the descriptors of the started
    // program itself. Both the unrelated descriptor and the original number of the output file
    // must be gone. The closing true is needed because the last failed test -e would otherwise
    // become the exit status.
    spec.args = {"-c", "for f in 0 1 2 " + n + " " + o + "; do test -e /proc/$$/fd/$f && echo $f; done; true"};
    spec.stdoutFd = out;
    const ProcessResult r = runProcess(spec);
    ::close(out);
    ::close(secret);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(testutil::readFile(dir.file("fds.txt")), "0\n1\n2\n");
}

TEST_F(ProcessRun, BlockedSignalsAreNotInherited)
{
    // As under the signal dispatcher: the caller blocks and ignores them.
    sigset_t term, old;
    // Blocked and ignored signals both carry over an exec. Unless the child's state is reset, the
    // kill commands below have no effect, the shell sleeps its 5 s and then exits normally,
    // leaving no signal in the result.
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    ProcessSpec spec;
    spec.program = "sh";
    spec.args = {"-c", "kill -TERM $$; sleep 5"};
    const ProcessResult term1 = runProcess(spec);
    spec.args = {"-c", "kill -PIPE $$; sleep 5"};
    const ProcessResult pipe1 = runProcess(spec);
    // Mask and handler outlive this test within the process, so both are put back before the
    // results are checked.
    sigaction(SIGPIPE, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(term1.signal, SIGTERM) << term1.describe();
    EXPECT_EQ(pipe1.signal, SIGPIPE) << pipe1.describe();
}

TEST(SplitCommand, BlanksOnlyNoQuoting)
{
    // Runs of spaces and tabs count as one break and yield no empty words. Quotes, pipes and
    // redirections are plain characters, so "x 'y z'" gives three words with the quotes still in
    // them.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"bwa", {"bwa"}},
        {"  a\tb  c ", {"a", "b", "c"}},
        {"x 'y z'", {"x", "'y", "z'"}},
        {"a|b >c", {"a|b", ">c"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(splitCommand(text), words) << text;
}

} // namespace
