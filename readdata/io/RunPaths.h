#pragma once

// One run's paths, checked before anything is written. A run names what it
// will write and read as it parses its options, so that two outputs on one
// file, or an output on an input, are refused before any output is opened,
// naming both options. `who` is how the user named the path ("Halvane
// --bam_output", "Dedup output", "-i"). Files are compared by device and
// inode when they exist (so links and other names count), else by the real
// path of their folder and their name, following a link to a file not made
// yet. Standard output, remote paths and files that are not regular files
// (devices, pipes) are never refused.
//
// Recorded only while keepClosedInputs(true) is on (one run per process);
// the outputs an AtomicOutput makes are then also never made twice.

#include <string>

// Throws InvalidArgument, naming both, when path is a planned output, a
// planned input or a file noted as an input.
void planOutput(const std::string& who, const std::string& path);
// Throws InvalidArgument, naming both, when path is a planned output.
void planInput(const std::string& who, const std::string& path);
// Forgets the planned paths and the outputs made so far (a new run).
void forgetRunPaths();
