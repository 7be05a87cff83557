/*
 * Keeps the map from algo names to builders and the behaviour that algos share. Registration fills
 * the map, and createAlgo looks up the typed name in it. In help mode an algo's constructor can
 * print its usage through showUsage; in a real run init checks the mode against the algo's bits.
 * Engines take their window and temporary names from the walker's context, so its shard must be
 * set before they are used. The remaining functions compose the command line and time that outputs
 * record.
 */
#include "algo/core/Algo.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "algo/core/OptionSet.h"
#include "base/Error.h"
#include "base/StringUtil.h"
#include "base/Version.h"
#include "readdata/io/OutputFile.h"
#include "readdata/io/ShardPart.h"
#include "readdata/ref/Locus.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Created on first use so that registrations from any static initialiser
// find it, whatever the order of the translation units.
std::map<std::string, std::unique_ptr<AlgoBuilder>>& registry()
{
    static std::map<std::string, std::unique_ptr<AlgoBuilder>> algos;
    return algos;
}

// Null for any other value, help included, which makes init report the mode by number.
const char* modeName(int32_t mode)
{
    switch (mode) {
    case kModeTraversal: return "traversal";
    case kModeSharded: return "sharded traversal";
    case kModeNonTraversal: return "non-traversal";
    default: return nullptr;
    }
}

} // namespace

bool registerAlgo(const char* name, AlgoBuilder* builder)
{
    // reset deletes a builder registered earlier under this name.
    registry()[name].reset(builder);
    return true;
}

Algo* createAlgo(const AlgoContext& ctx, int argc, char** argv)
{
    auto it = registry().find(argv[0]);
    if (it == registry().end()) {
        std::fprintf(stderr, "Unknown algo %s\n", argv[0]);
        return nullptr;
    }
    return it->second->create(ctx, argc, argv);
}

// Unlisted algos are missing only from these names; createAlgo still finds them.
std::vector<std::string> listAlgos()
{
    std::vector<std::string> names;
    for (const auto& [name, builder] : registry())
        if (builder->listed()) names.push_back(name);
    return names;
}

void printAlgoHelp(int argc, char** argv)
{
    if (argc <= 1) {
        std::fprintf(stderr, "\nAvailable algos:\n");
        for (const std::string& name : listAlgos()) std::fprintf(stderr, "  %s\n", name.c_str());
        std::fprintf(stderr, "\nFor specific algo help information, type\n");
        std::fprintf(stderr, "  driver --help algo algo_name\n");
        return;
    }
    for (int i = 1; i < argc; ++i) {
        AlgoContext help;
        help.mode = kModeHelp;
        char* one[] = {argv[i], nullptr};
        // The constructor is what prints the help, so the algo is deleted at once. For an unknown
        // name createAlgo has printed its message and returned null, which delete accepts, and the
        // loop goes on to the next name.
        delete createAlgo(help, 1, one);
    }
}

// The context is kept by reference, not copied, so it must outlive the algo.
Algo::Algo(const AlgoContext& ctx, int, char** argv) : context(ctx), name(argv[0]) {}

void Algo::init()
{
    const int32_t m = context.mode;
    // Mode 1 tests the bit of value 2. The remainder keeps the shift below 32, since shifting a
    // 32-bit value further is undefined.
    if (modes & (1u << (static_cast<uint32_t>(m) % 32))) return;
    char text[256];
    if (const char* mode = modeName(m))
        std::snprintf(text, sizeof text, "Algo %s does not support %s mode", name.c_str(), mode);
    else
        std::snprintf(text, sizeof text, "Algo %s unknown mode %d", name.c_str(), m);
    throw RuntimeError(text);
}

std::string Algo::tempfile(const std::string& dir, const std::string& file, int slen)
{
    return createTempFile(dir, file, slen);
}

// Copies the window from the shard that the walker has just put in its context, so a window
// widened or raised during the last shard does not carry over.
void Algo::Engine::begin()
{
    start = context->shard.start;
    end = context->shard.end;
}

void Algo::Engine::exec_no_coor()
{
    // The walker only asks algos that want reads without coordinates.
    assert(!algo->ignoreNoCoor());
}

namespace {
// file with "_<seq>" before its suffix of slen characters.
std::string shardFileName(const std::string& file, int slen, int32_t seq)
{
    // At least one character must precede the suffix: ".vcf" with slen 4 is refused.
    if (slen < 0 || file.size() <= static_cast<size_t>(slen))
        throw InvalidArgument(format_message("Temporary file name %s needs a name before its %d-character suffix\n",
                                             file.c_str(), slen));
    // For "calls.vcf", slen 4 and seq 12, the size is 9 and cut is 5, which gives "calls_12.vcf".
    const size_t cut = file.size() - static_cast<size_t>(slen);
    return file.substr(0, cut) + "_" + std::to_string(seq) + file.substr(cut);
}
} // namespace

std::string Algo::Engine::tempfile(const std::string& file, int slen) const
{
    return Algo::tempfile(algo->context.tempDir, shardFileName(file, slen, context->shard.seq), slen);
}

std::shared_ptr<ShardPart> Algo::Engine::newPart(const std::string& file, int slen) const
{
    // Building the name here, not in the maker, makes a bad suffix length throw at this call
    // instead of later when the part needs its file.
    std::string named = shardFileName(file, slen, context->shard.seq);
    // While in memory the part is no file: messages name the output and the
    // shard's place instead.
    const Shard& shard = context->shard;
    std::string label = file + "'s part for shard " + std::to_string(shard.seq);
    // The label counts from 1 with the end included: start 0 and end 1000 read as 1-1000.
    if (shard.contig)
        label += std::string(" (") + shard.contig + ':' + std::to_string(shard.start + 1) + '-' +
                 std::to_string(shard.end) + ')';
    // The file is made later, maybe on a pool thread: the maker keeps its
    // own copies of the names.
    return std::make_shared<ShardPart>(std::move(label), [dir = algo->context.tempDir, named, slen] {
        return Algo::tempfile(dir, named, slen);
    });
}

// With entries 100-200 and 300-400 on one contig, the second entry's window from 300 gives 200,
// while its later window from 350 gives 350 unchanged. The first entry gives 0 for its window from
// 100.
uint32_t firstNewPosition(const Shard& shard, uint32_t from)
{
    const auto* entry = static_cast<const Locus*>(shard.source);
    if (!entry || from != entry->start) return from;
    // The traversal entries are one array, so the previous entry of a unit
    // above 0 sits right before this one.
    if (shard.unit > 0) {
        const Locus* prev = entry - 1;
        if (prev->contig && shard.contig && std::strcmp(prev->contig, shard.contig) == 0) return prev->end;
    }
    // No earlier entry on this contig could have seen the reads before this one, so they count
    // from the contig's start.
    return 0;
}

namespace {
// Stands for the output in sharded runs, whose parts name no single file.
constexpr const char* kShardedOutputWord = "PELORATH_SHARDED_BAM_OUTPUT";
} // namespace

std::string buildCommandLine(const std::string& driverCommandLine, int argc, char** argv)
{
    const std::string& s = driverCommandLine;
    // Looked up in the original text, because the loop below drops the option from the copy.
    const bool sharded = s.find("--shard") != std::string::npos;
    std::string out;
    size_t pos = 0;
    // Each pass copies the text before the option, then skips the option, its value and the blanks
    // around it: "driver --shard chr1:1-100 -t 4" becomes "driver -t 4". In the form
    // "--shard=chr1:1-100" the value follows without a blank and is skipped as well.
    for (size_t at; (at = s.find("--shard", pos)) != std::string::npos;) {
        out.append(s, pos, at - pos);
        size_t p = at + std::strlen("--shard");
        while (p < s.size() && s[p] == ' ') ++p;
        while (p < s.size() && s[p] != ' ') ++p;
        while (p < s.size() && s[p] == ' ') ++p;
        pos = p;
    }
    // pos is at most the string's length, even when the option came last, so this append stays in
    // range and may add nothing.
    out.append(s, pos, std::string::npos);
    // The group's last word is held back here because it is taken as the output, which sharded
    // runs replace.
    out = algoCommandLine(out, argc - 1, argv);
    out += " ";
    out += sharded ? kShardedOutputWord : argv[argc - 1];
    return out;
}

std::string algoCommandLine(const std::string& driverCommandLine, int argc, char** argv, const char* emptyWord)
{
    std::string out = driverCommandLine + " --algo";
    for (int i = 0; i < argc; ++i) out.append(" ").append(argv[i][0] ? argv[i] : emptyWord);
    return out;
}

std::string commandLineComment(const std::string& commandLine)
{
    return "#PelorathCommandLine: " + onOneLine(commandLine);
}

std::string utcNow()
{
    char date[64];
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills this local value, so concurrent calls share no buffer as they would with
    // gmtime.
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%FT%TZ", &tm);
    return date;
}

void addCommandLineEntry(VCFHeader& header, const std::string& name, const std::string& commandLine)
{
    header.addEntry("PelorathCommandLine." + name, name,
                    {"Version", VCFHeader::quote(kProgramVersion), "Date", VCFHeader::quote(utcNow()), "CommandLine",
                     VCFHeader::quote(commandLine)});
}

bool Algo::showUsage(const char* usage, const OptionSet& options)
{
    if (context.mode != kModeHelp) return false;
    // Lets init accept help mode too. The constant must be unsigned, as this is bit 31.
    modes |= 1u << kModeHelp;
    std::string text;
    for (const char* p = usage; *p; ++p) {
        // Only "%s" is replaced; other percent signs are printed as they stand, since the text is
        // never used as a format. Looking one character ahead is fine at the end, where it meets
        // the terminator.
        if (p[0] == '%' && p[1] == 's') {
            text += name;
            ++p;
        } else {
            text += *p;
        }
    }
    std::fputs(text.c_str(), stderr);
    options.usage(stderr, "Options for %s:\n", name.c_str());
    return true;
}
