#include <csignal>

#include "driver/Driver.h"
#include "algo/gbdt/GbdtTrainer.h"
#include "base/CrashHandler.h"

int main(int argc, char** argv)
{
    // Before anything can start a thread that reads the environment.
    gbdt::preferPassiveLibraryThreads();
    installCrashHandler();
    startupHook();
    // Past a file-size limit a write fails with EFBIG and is reported with
    // the file's name, instead of the signal ending the run silently.
    std::signal(SIGXFSZ, SIG_IGN);
    return driverMain(argc, argv);
}
