#pragma once

// Passes the caller's output VCF, while it grows, through the model applier
// into a final VCF. A relay thread tails the file the output writer is
// writing and copies it into one end (A) of a local socket pair; a model
// thread runs the applier's stream on the other end (B). The engines never
// wait for the model: at the end the caller closes its output and sends
// the end signal, the relay copies what is left and closes A, the applier
// reads to its end and completes the final VCF under its hidden name.
//
// Either thread stores its first error instead of ending the process; stop
// rethrows it, and the final VCF is then never put in place. The end signal
// goes through a duplicate of B that this object keeps: B itself belongs to
// the applier, which closes it when done.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "algo/vmodel/DNAModelApply.h"

class thread_coop;

class ModelStream {
public:
    // Creates the socket pair; RuntimeError "<algo>: Failed to create socket
    // pair: <reason>" when it cannot.
    ModelStream(std::string vcfPath, std::string finalPath, std::string modelPath, std::string algo);
    ModelStream(const ModelStream&) = delete;
    ModelStream& operator=(const ModelStream&) = delete;
    // A stream not stopped is abandoned: both threads end, no final VCF.
    ~ModelStream();

    // Starts the model thread, which must not be a worker of pool; tailPath
    // is the file the output writer writes (its hidden name).
    void start(thread_coop* pool, const std::string& tailPath);
    // After the output is complete: sends the end signal, waits for the
    // model thread and rethrows the first error of either thread.
    void stop();
    // While the run goes on: when the applier has failed, waits for the
    // model thread and rethrows its error (a refused model stops the run at
    // once rather than at the end).
    void check();
    // After stop: renames the final VCF into place with its index.
    void publish();
    // Removes the published final VCF again (its partner could not be put
    // in place).
    void unpublish() noexcept;

    // The applier's input name for descriptor fd: "&fd", plus ".gz" when the
    // caller's output is compressed.
    static std::string inputName(int fd, const std::string& vcfPath);

private:
    void run(thread_coop* pool);
    void relay();
    // Sends all n bytes into A; false when the stream is being abandoned.
    bool sendAll(const char* data, size_t n);
    void closeFd(int& fd) noexcept;

    std::string vcfPath, finalPath, modelPath, algo, tailPath;
    std::thread model;
    int fdA = -1, fdB = -1;
    int fdSignal = -1; // duplicate of B for the end signal, owned here
    std::unique_ptr<DNAModelApply::Streamer> streamer;
    std::exception_ptr modelError, relayError;
    std::atomic<bool> modelFailed{false}; // the relay stops at once
    std::atomic<bool> abandoning{false};
    bool stopped = false, published = false;
};
