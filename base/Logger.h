#pragma once

// A minimal levelled logger for diagnostic lines on standard error. Each
// source file that logs owns one static Logger named after its component;
// all loggers share one timestamping engine. The level is fixed at INFO:
// ERROR, WARN and INFO lines are printed, DEBUG and TRACE lines are not.
class Logger {
public:
    enum Level { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3, kTrace = 4 };

    // Output sink of the loggers.
    class Engine {
    public:
        virtual ~Engine() = default;
        virtual void write(int level, const char* message, const char* tag) = 0;
    };

    // tag is not copied (a program constant). A null tag gives a disabled
    // logger, announced by one line at construction.
    explicit Logger(const char* tag);

    bool enabled(int level) const { return engine_ != nullptr && level_ >= level; }

    // Formats the message (cut at 1023 bytes) and hands it to the engine
    // when the level is enabled.
    void log(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void warn(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

private:
    int level_;
    Engine* engine_;
    const char* tag_;
};
