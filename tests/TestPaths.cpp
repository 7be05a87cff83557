/*
 * Returns paths fixed at compile time by macros the build must define.
 */
#include "TestPaths.h"

namespace testpaths {
const char* sourceDir() { return PEL_TEST_SOURCE_DIR; }
const char* buildDir() { return PEL_TEST_BUILD_DIR; }
const char* driverPath() { return PEL_TEST_DRIVER_PATH; }
}  // namespace testpaths
