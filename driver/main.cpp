#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kVersion = "pelorath-genomics-202112.06";
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("Usage: %s [options] --algo <algo_name> [algo_options]\n", argv[0]);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", kVersion);
        return 0;
    }
    std::fprintf(stderr, "No algorithm is available yet\n");
    return 1;
}
