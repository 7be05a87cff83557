#include "algo/Driver.h"
#include "base/CrashHandler.h"

int main(int argc, char** argv)
{
    installCrashHandler();
    startupHook();
    return driverMain(argc, argv);
}
