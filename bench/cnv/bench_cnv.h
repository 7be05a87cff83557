#pragma once

// The subcommands of bench_cnv, each given the arguments after its name.
int segmentCommand(int argc, char** argv);
int svdCommand(int argc, char** argv);
int tnCommand(int argc, char** argv);
int snpsegCommand(int argc, char** argv);
int joinCommand(int argc, char** argv);
int shiftCommand(int argc, char** argv);
