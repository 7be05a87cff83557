#pragma once

// Where this checkout's sources, build folder and driver are. The paths live
// in one small object of their own (TestPaths.cpp) instead of on every test
// file's command line, so that a clone in another folder reuses the compiled
// test objects. Every test file sees this header through the build's -include.
namespace testpaths {
const char* sourceDir();
const char* buildDir();
const char* driverPath();
}  // namespace testpaths

#define PEL_SOURCE_DIR (::testpaths::sourceDir())
#define PEL_BUILD_DIR (::testpaths::buildDir())
#define PEL_DRIVER_PATH (::testpaths::driverPath())
