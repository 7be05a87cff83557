#include "base/Logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Five characters each, so the text before the colon lines up.
const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

// Writes each line with one fprintf on the line-buffered standard error, so
// lines of different threads never interleave within a line.
void printLine(FILE* out, int level, const char* message, const char* tag)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const time_t secs = tv.tv_sec;
    tm local{};
    localtime_r(&secs, &local);
    char when[80];
    std::strftime(when, sizeof when, "%F/%T", &local);
    const char* name = level >= 0 && level <= 4 ? kLevelNames[level] : "?????";
    std::fprintf(out, "%s.%06d %s %s:%s\n", when, int(tv.tv_usec), tag, name, message);
}

class StdioLoggerEngine final : public Logger::Engine {
public:
    explicit StdioLoggerEngine(FILE* stream) : stream_(stream) {}
    ~StdioLoggerEngine() override { std::fflush(stream_); }
    void write(int level, const char* message, const char* tag) override
    {
        printLine(stream_, level, message, tag);
    }
    int level() const { return level_; }

private:
    FILE* stream_;
    int level_ = Logger::kInfo;
};

// Created by the first tagged logger (during static initialisation, before
// other threads exist) and never destroyed, so loggers stay usable at exit.
StdioLoggerEngine* g_engine = nullptr;

void vlog(Logger::Engine* engine, bool enabled, int level, const char* tag, const char* fmt,
          va_list ap)
{
    if (!enabled) return;
    char message[1024];
    std::vsnprintf(message, sizeof message, fmt, ap);
    engine->write(level, message, tag);
}

} // namespace

Logger::Logger(const char* tag) : level_(kInfo), engine_(nullptr), tag_(tag)
{
    if (tag) {
        if (!g_engine) {
            setlinebuf(stderr);
            g_engine = new StdioLoggerEngine(stderr);
        }
        level_ = g_engine->level();
        engine_ = g_engine;
        return;
    }
    setlinebuf(stderr);
    printLine(stderr, kError, "Initial logger with NULL tag.", "INIT");
    std::fflush(stderr);
}

#define PEL_LOGGER_FORWARD(level)                                                                  \
    va_list ap;                                                                                    \
    va_start(ap, fmt);                                                                             \
    vlog(engine_, enabled(level), level, tag_, fmt, ap);                                           \
    va_end(ap)

void Logger::log(int level, const char* fmt, ...) const
{
    PEL_LOGGER_FORWARD(level);
}

void Logger::error(const char* fmt, ...) const
{
    PEL_LOGGER_FORWARD(kError);
}

void Logger::warn(const char* fmt, ...) const
{
    PEL_LOGGER_FORWARD(kWarn);
}

void Logger::info(const char* fmt, ...) const
{
    PEL_LOGGER_FORWARD(kInfo);
}

void Logger::debug(const char* fmt, ...) const
{
    PEL_LOGGER_FORWARD(kDebug);
}

void Logger::trace(const char* fmt, ...) const
{
    PEL_LOGGER_FORWARD(kTrace);
}
