#include "base/Error.h"
#include "base/Error_internal.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

namespace {

constexpr size_t kMessageBuffer = 4096;

// Shared by format_message and errorFormat; static storage, so building a
// message never allocates.
thread_local char t_buf[kMessageBuffer];

// Coded variants of registered formats ("<code>) <format>"); none in this system.
const char* const kErrorOverrides[] = {nullptr};

// Every use site's format text, in registration order. Deliberately never
// freed: threads and static destructors may still format messages at exit.
std::vector<const char*>& registry()
{
    static auto* r = new std::vector<const char*>;
    return *r;
}

bool g_table_built = false;

ErrorFormatTable& table()
{
    static ErrorFormatTable* t = [] {
        auto* built = new ErrorFormatTable(registry(), kErrorOverrides);
        g_table_built = true;
        return built;
    }();
    return *t;
}

// Builds the table before main; sites registered later are added as they come.
[[maybe_unused]] const bool g_table_ready = (table(), true);

struct CaseLess {
    bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

} // namespace

// ---- ErrorFormatTable ----

ErrorFormatTable::ErrorFormatTable(const std::vector<const char*>& registry,
                                   const char* const* overrides)
{
    use_counts_.max_load_factor(1.0f);
    overrides_.max_load_factor(1.0f);
    for (const char* const* o = overrides; o && *o; ++o) {
        const char* paren = std::strchr(*o, ')');
        // The format starts two characters behind the ")": one separator.
        if (!paren || paren[1] == '\0') continue;
        overrides_[paren + 2] = *o;
    }
    for (const char* fmt : registry) addUse(fmt);
}

void ErrorFormatTable::addUse(const char* fmt)
{
    if (fmt) ++use_counts_[fmt];
}

const char* ErrorFormatTable::overrideFor(const char* fmt) const
{
    if (overrides_.empty()) return nullptr;
    const auto* entry = cstrSetFind(overrides_, fmt);
    return entry ? entry->second : nullptr;
}

const char* ErrorFormatTable::format(char* buf, size_t size, const char* fmt, va_list ap) const
{
    if (const char* ov = overrideFor(fmt)) {
        std::vsnprintf(buf, size, ov, ap);
        return buf;
    }
    // The prefixed format sits at the start of the buffer and the message
    // right behind its terminating zero.
    const int n = std::snprintf(buf, size, "Error: %s", fmt);
    if (n < 0) {
        buf[0] = '\0';
        return buf;
    }
    const size_t start = size_t(n) + 1;
    if (start >= size) {
        // No room left for the message: an empty one.
        buf[size - 1] = '\0';
        return buf + size - 1;
    }
    std::vsnprintf(buf + start, size - start, buf, ap);
    return buf + start;
}

const char* ErrorFormatTable::effective(char* buf, size_t size, const char* fmt) const
{
    if (const char* ov = overrideFor(fmt)) return ov;
    std::snprintf(buf, size, "Error: %s", fmt);
    return buf;
}

uint64_t editDistance(const char* a, const char* b)
{
    const size_t la = std::strlen(a), lb = std::strlen(b);
    std::vector<uint64_t> prev(lb + 1), cur(lb + 1);
    for (size_t j = 0; j <= lb; ++j) prev[j] = j;
    for (size_t i = 1; i <= la; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= lb; ++j) {
            const uint64_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
        }
        std::swap(prev, cur);
    }
    return prev[lb];
}

int overrideCode(const char* text)
{
    for (const char* p = text; *p; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p))) return std::atoi(p);
    }
    return -1;
}

std::vector<const char*> ErrorFormatTable::nearest(const char* text, int n) const
{
    std::vector<const char*> result;
    if (n <= 0) return result;
    std::map<uint64_t, const char*> best;
    for (const auto& [key, ov] : overrides_) {
        best[editDistance(text, key)] = key;
        if (best.size() > size_t(n)) best.erase(std::prev(best.end()));
    }
    for (const auto& entry : best) result.push_back(entry.second);
    return result;
}

void ErrorFormatTable::print(FILE* out, FILE* err, int top_n) const
{
    std::map<int, std::set<const char*, CaseLess>> groups;
    for (const auto& [key, ov] : overrides_) groups[overrideCode(ov)].insert(key);

    // Most used first, so that of two texts differing only in case the more
    // used one is kept; ties broken by text for a stable listing.
    std::vector<std::pair<const char*, uint32_t>> uses(use_counts_.begin(), use_counts_.end());
    std::sort(uses.begin(), uses.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return std::strcmp(a.first, b.first) < 0;
    });
    for (const auto& [text, count] : uses) {
        if (!overrideFor(text)) groups[-1].insert(text);
    }

    for (const auto& [code, texts] : groups) {
        if (code < 0) continue;
        for (const char* t : texts) std::fprintf(out, "%d\t%s", code, t);
    }
    for (const auto& [code, texts] : groups) {
        if (code >= 0) continue;
        for (const char* t : texts) {
            std::fprintf(out, "%d\t%s", code, t);
            for (const char* near : nearest(t, top_n)) std::fprintf(err, "???\t%s", near);
        }
    }
}

// ---- process-wide entry points ----

bool pel_register_error_format(const char* fmt)
{
    registry().push_back(fmt);
    if (g_table_built) table().addUse(fmt);
    return true;
}

const char* pel_format_message(bool, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char* msg = table().format(t_buf, kMessageBuffer, fmt, ap);
    va_end(ap);
    return msg;
}

const char* pel_error_format(bool, const char* fmt)
{
    return table().effective(t_buf, kMessageBuffer, fmt);
}

void printErrorFormats(FILE* out)
{
    static const int top_n = [] {
        const char* v = std::getenv("match_error_format_top");
        return v ? std::atoi(v) : 1;
    }();
    table().print(out, stderr, top_n);
}

void reportForkFailure()
{
    std::fputs(format_message("Fork failed\n"), stderr);
}

std::string exceptionText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}
