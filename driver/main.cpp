#include <csignal>

#include "driver/Driver.h"
#include "algo/gbdt/GbdtTrainer.h"
#include "base/CrashHandler.h"
#include "base/FatalCheck.h"
#include "readdata/io/OutputFile.h"

int main(int argc, char** argv)
{
    // Before anything can start a thread that reads the environment.
    gbdt::preferPassiveLibraryThreads();
    installCrashHandler();
    // A failed internal check or an uncaught exception ends the process at
    // once: the run's unfinished outputs go with it.
    pel_set_fatal_cleanup([] { removeCreatedFiles(true); });
    startupHook();
    // Past a file-size limit a write fails with EFBIG and is reported with
    // the file's name, instead of the signal ending the run silently.
    std::signal(SIGXFSZ, SIG_IGN);
    return driverMain(argc, argv);
}
