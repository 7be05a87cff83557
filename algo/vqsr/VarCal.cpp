#include "algo/vqsr/VarCal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "algo/core/OptionSet.h"
#include "base/Error.h"
#include "base/JavaRandom.h"
#include "base/StringUtil.h"
#include "readdata/io/RunPaths.h"
#include "readdata/ref/FAHandle.h"

namespace {

const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, "truth sensitivity level (default: [90,99,99.9,100])"},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot data output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

constexpr int kSeedSteps = 801; // raw steps discarded after seeding

// Value parsing with the option's own messages.
class OptionValues {
public:
    explicit OptionValues(const std::string& name) : name_(name) {}

    [[noreturn]] void invalid(const char* opt, const char* value) const
    {
        throw InvalidArgument(format_message("%s: Invalid %s value %s\n", name_.c_str(), opt, value));
    }
    [[noreturn]] void outOfRange(const char* opt, const char* value) const
    {
        throw InvalidArgument(format_message("%s: %s val %s is out of range\n", name_.c_str(), opt, value));
    }
    [[noreturn]] void outOfBounds(const char* opt, const char* value, const std::string& what) const
    {
        throw InvalidArgument(
            format_message("%s: %s val %s is %s\n", name_.c_str(), opt, value, what.c_str()));
    }

    // Base detected from the prefix; text after the number is ignored.
    int64_t integer(const char* opt, const char* value, bool wide) const
    {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(value, &end, 0);
        if (end == value) invalid(opt, value);
        if (errno == ERANGE || (!wide && (v < INT32_MIN || v > INT32_MAX))) outOfRange(opt, value);
        return v;
    }
    int32_t integerAtLeast(const char* opt, const char* value, int32_t low) const
    {
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(value, &end, 0);
        if (end == value) invalid(opt, value);
        if (errno == ERANGE || v < low || v > INT32_MAX) outOfBounds(opt, value, "not an integer >= " + std::to_string(low));
        return static_cast<int32_t>(v);
    }
    double real(const char* opt, const char* value) const
    {
        double v = 0;
        const int rc = parseDouble(value, &v);
        if (rc == EINVAL) invalid(opt, value);
        if (rc != 0) outOfRange(opt, value);
        return v;
    }
    double realIn(const char* opt, const char* value, const double* low, const double* high) const
    {
        double v = 0;
        const int rc = parseDoubleInRange(value, low, high, &v);
        if (rc == EINVAL) invalid(opt, value);
        if (rc != 0) {
            char text[128];
            if (low && high)
                std::snprintf(text, sizeof text, "out of range [%f, %f]", *low, *high);
            else
                std::snprintf(text, sizeof text, "not a double >= %f", *low);
            outOfBounds(opt, value, text);
        }
        return v;
    }

private:
    const std::string& name_;
};

} // namespace

int64_t readSystemSeed(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw RuntimeError(format_message("Failed to read a random seed from %s: %s\n", path, std::strerror(errno)));
    unsigned char bytes[4] = {0, 0, 0, 0};
    size_t got = 0;
    int err = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            err = n < 0 ? errno : 0;
            break;
        }
    }
    ::close(fd);
    if (got < sizeof bytes)
        throw RuntimeError(format_message("Failed to read a random seed from %s: %s\n", path,
                                          err ? std::strerror(err) : "end of file"));
    int32_t seed = 0;
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
}

// ---- resources ----

void VarCal::Resource::parse(const std::string& path, const std::string& description)
{
    const size_t comma = description.find(',');
    if (comma == std::string::npos)
        throw RuntimeError(
            format_message("%s: Failed to parse training data source %s\n", "ValCal", description.c_str()));
    name = description.substr(0, comma);
    std::map<std::string, std::string> items;
    parseOptionMap(description.c_str() + comma + 1, ",", "=", items);
    for (const auto& [key, value] : items) {
        bool* flag = key == "known"      ? &known
                     : key == "training" ? &training
                     : key == "bad"      ? &bad
                     : key == "truth"    ? &truth
                     : key == "consensus" ? &consensus
                                          : nullptr;
        if (flag) {
            if (parseBool(value.c_str(), flag) != 0)
                throw RuntimeError(
                    format_message("%s: Invalid %s value %s\n", "resource_param", key.c_str(), value.c_str()));
        } else if (key == "prior") {
            if (parseDouble(value.c_str(), &prior) != 0)
                throw RuntimeError(
                    format_message("%s: Invalid %s value %s\n", "resource_param", key.c_str(), value.c_str()));
        }
    }
    reader = std::make_unique<VCFCache>(path);
}

// ---- construction ----

VarCal::VarCal(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv)
{
    commandLine = algoCommandLine(ctx.commandLine, argc, argv);
    if (showUsage("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                  "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                  "         --resource resource.vcf --resource_param resource_params \\\n"
                  "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                  "         --tranches_file tranches_file [algo_options] recal.vcf\n\n",
                  OptionSet(kOptions)))
        return;
    parseOptions(argc, argv);

    if (params.max_gaussians < 0) params.max_gaussians = variantMask == kClassIndel ? 4 : 8;
    std::fprintf(stderr, "maxGaussians = %d\n", params.max_gaussians);

    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
    outputPath = argv[optind];
    if (!ctx.reference) throw InvalidArgument(format_message("%s: Missing reference", name.c_str()));
    if (vcfPath.empty()) throw InvalidArgument(name + ": missing input vcf file");
    if (resourceSpecs.empty()) throw InvalidArgument(name + ": missing options --resource and --resource_param");
    if (tranchesFile.empty()) throw InvalidArgument(name + ": missing option --tranches_file");
    planInput(name + " -v", vcfPath);
    for (const auto& spec : resourceSpecs) planInput(name + " --resource", spec.first);
    planOutput(name + " output", outputPath);
    planOutput(name + " --tranches_file", tranchesFile);
    if (!plotFile.empty()) planOutput(name + " --plot_file", plotFile);
    if (annotations.empty()) throw InvalidArgument(name + ": missing option --annotation");
    if (!(params.prior_counts > static_cast<double>(annotations.size())))
        throw InvalidArgument(format_message(
            "%s: prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.\n",
            name.c_str(), static_cast<int>(params.prior_counts), static_cast<int>(annotations.size())));

    ctx.reference->getContigs(contigs, contigIndex);

    if (seed == 0) seed = readSystemSeed("/dev/urandom");
    rng = std::make_unique<JavaUtil::Random>(seed);
    for (int i = 0; i < kSeedSteps; ++i) rng->next(32);
}

void VarCal::parseOptions(int argc, char** argv)
{
    const OptionValues values(name);
    OptionSet options(kOptions);
    std::string pendingResource;
    bool pending = false;
    int index = 0;
    for (int c; (c = options.parse(argc, argv, &index)) != -1;) {
        if (c == '?') throw InvalidArgument(name + ": unknown option");
        if (c != 0 && c != 'v') throw InvalidArgument(name + ": invalid option" + std::string(1, static_cast<char>(c)));
        const std::string opt = c == 'v' ? "vcf" : options.rows()[static_cast<size_t>(index)].name;
        const char* o = opt.c_str();
        const char* arg = optarg ? optarg : "";
        static const double kZero = 0.0, kHundred = 100.0;
        if (opt == "vcf") {
            vcfPath = arg;
            if (!checkVcfContigs(context.reference, vcfPath, true))
                throw InvalidArgument(name + ": Contigs in vcf " + vcfPath + " are not compatible with reference");
        } else if (opt == "var_type") {
            if (strcasecmp(arg, "SNP") == 0)
                variantMask = kClassSnp;
            else if (strcasecmp(arg, "INDEL") == 0)
                variantMask = kClassIndel;
            else if (strcasecmp(arg, "BOTH") == 0)
                variantMask = kClassSnp | kClassIndel;
            else
                values.invalid(o, arg);
            variantTypeText = arg;
        } else if (opt == "resource") {
            if (pending) throw InvalidArgument(name + ": --resource_param need follow --resource");
            if (!checkVcfContigs(context.reference, arg, false))
                throw InvalidArgument(name + ": Contigs in vcf " + arg + " are not compatible with reference");
            pendingResource = arg;
            pending = true;
        } else if (opt == "resource_param") {
            if (!pending) throw InvalidArgument(name + ": --resource_param need follow --resource");
            resourceSpecs.emplace_back(pendingResource, arg);
            pending = false;
            pendingResource.clear();
        } else if (opt == "aggregate_data") {
            aggregatePaths.emplace_back(arg);
        } else if (opt == "annotation") {
            if (std::find(annotations.begin(), annotations.end(), arg) != annotations.end())
                throw InvalidArgument(name + ": --annotation " + arg + " duplicated");
            annotations.emplace_back(arg);
        } else if (opt == "tranche") {
            tranches.push_back(values.realIn(o, arg, &kZero, &kHundred));
        } else if (opt == "all_poly") {
            if (parseBool(arg, &allPoly) != 0) values.invalid(o, arg);
        } else if (opt == "ignore_input_filters") {
            std::vector<std::string> pieces;
            split(arg, ",", pieces);
            for (std::string& p : pieces)
                if (p != ".") ignoredFilters.insert(std::move(p));
        } else if (opt == "max_gaussians") {
            params.max_gaussians = values.integerAtLeast(o, arg, 1);
        } else if (opt == "max_neg_gaussians") {
            params.max_neg_gaussians = values.integerAtLeast(o, arg, 1);
        } else if (opt == "srand") {
            seed = values.integer(o, arg, true);
        } else if (opt == "consistent") {
            params.consistent = 1;
        } else if (opt == "partsize") {
            params.partsize = values.integerAtLeast(o, arg, 1);
        } else if (opt == "shrinkage") {
            // At 0 or below the components' densities are infinite from the
            // first training step on, and no model can be fitted.
            params.shrinkage = values.real(o, arg);
            if (!(params.shrinkage > 0)) values.outOfBounds(o, arg, "not a double > 0");
        } else if (opt == "dirichlet") {
            params.dirichlet = values.real(o, arg);
        } else if (opt == "prior_counts") {
            params.prior_counts = values.real(o, arg);
        } else if (opt == "max_mq") {
            params.max_mq = values.realIn(o, arg, &kZero, nullptr);
        } else if (opt == "kmeans_iter") {
            params.kmeans_iter = static_cast<int32_t>(values.integer(o, arg, false));
        } else if (opt == "max_iter") {
            // The final step of training reads the responsibilities of at
            // least one expectation step.
            params.max_iter = values.integerAtLeast(o, arg, 1);
        } else if (opt == "min_iter") {
            params.min_iter = static_cast<int32_t>(values.integer(o, arg, false));
        } else if (opt == "min_training_variants") {
            params.min_training_variants = static_cast<int32_t>(values.integer(o, arg, false));
        } else if (opt == "std_thresh") {
            params.std_thresh = values.realIn(o, arg, &kZero, nullptr);
        } else if (opt == "prob_tol") {
            params.prob_tol = values.realIn(o, arg, &kZero, nullptr);
        } else if (opt == "min_accept_lod") {
            params.min_accept_lod = values.real(o, arg);
        } else if (opt == "bad_lod_thresh") {
            params.bad_lod_thresh = values.real(o, arg);
        } else if (opt == "tranches_file") {
            tranchesFile = arg;
        } else if (opt == "plot_sample_size") {
            plotSampleSize = static_cast<int32_t>(values.integer(o, arg, false));
        } else if (opt == "plot_simu_steps") {
            // The plot's grid has this many steps per axis; 0 would divide by zero.
            plotSimuSteps = values.integerAtLeast(o, arg, 1);
        } else if (opt == "plot_file") {
            plotFile = arg;
        } else if (opt == "target_titv") {
            targetTiTv = values.realIn(o, arg, &kZero, nullptr);
        } else if (opt == "iter_for_marginal") {
            params.iter_for_marginal = static_cast<int32_t>(values.integer(o, arg, false));
        } else if (opt == "iter_for_marginal_mode") {
            params.iter_for_marginal_mode = static_cast<int32_t>(values.integer(o, arg, false));
        } else if (opt == "debug") {
            params.debug = static_cast<int32_t>(values.integer(o, arg, false));
        }
    }
    if (pending) throw InvalidArgument(name + ": --resource_param need follow --resource");
}

VarCal::~VarCal()
{
    // Clones belong to the engines, which are gone by now; the primaries
    // close here.
    input.reset();
    resources.clear();
    aggregateReaders.clear();
}

void VarCal::init()
{
    Algo::init();
    if (context.mode == kModeHelp) return;
    for (const std::string& path : aggregatePaths) aggregateReaders.push_back(std::make_unique<VCFCache>(path));
    resources.resize(resourceSpecs.size());
    for (size_t i = 0; i < resourceSpecs.size(); ++i)
        resources[i].parse(resourceSpecs[i].first, resourceSpecs[i].second);
    input = std::make_unique<VCFCache>(vcfPath);
    initTime = std::chrono::steady_clock::now();
}

Algo::Engine* VarCal::newEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, this);
}

void VarCal::merge(const Shard&, Algo::Result* result)
{
    auto* r = static_cast<Result*>(result);
    if (!r) return;
    data.insert(data.end(), std::make_move_iterator(r->data.begin()), std::make_move_iterator(r->data.end()));
    delete r;
}

// ---- the engine ----

VarCal::Engine::Engine(const AlgoContext& ctx, VarCal* algo) : Algo::Engine(ctx, algo), varcal(algo)
{
    for (auto& reader : algo->aggregateReaders) aggregates.push_back(reader->clone());
    for (const Resource& r : algo->resources) resources.push_back({&r, r.reader->clone()});
    input = algo->input->clone();
}

VarCal::Engine::~Engine() = default;

void VarCal::Engine::begin()
{
    Algo::Engine::begin();
    const char* contig = context->shard.contig;
    const uint32_t length = context->contig ? context->contig->length : 0;
    for (auto& reader : aggregates) reader->setContig(contig, length);
    for (auto& r : resources) r.reader->setContig(contig, length);
    input->setContig(contig, length);
    const auto it = contig ? varcal->contigIndex.find(contig) : varcal->contigIndex.end();
    contigIndex = it == varcal->contigIndex.end() ? -1 : it->second;
    data.clear();
}

void VarCal::Engine::exec(uint32_t from, uint32_t to)
{
    start = to;
    if (from >= to) return;
    const size_t windowFirst = data.size();
    input->load(from, to);
    records.clear();
    input->getEvents(from, to, records);
    gather(from, to, false);
    for (auto& reader : aggregates) {
        reader->load(from, to);
        records.clear();
        reader->getEvents(from, to, records);
        gather(from, to, true);
    }
    if (data.size() == windowFirst || resources.empty()) return;

    byPosition.clear();
    for (size_t i = windowFirst; i < data.size(); ++i) byPosition.emplace_back(data[i].pos, static_cast<uint32_t>(i));
    std::stable_sort(byPosition.begin(), byPosition.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& r : resources) {
        r.reader->load(from, to);
        records.clear();
        r.reader->getEvents(from, to, records);
        for (const VCFCache::Event* e : records) {
            // A resource record counts in the window holding its position,
            // so that no window cut applies it twice.
            if (e->pos < from || e->pos >= to) continue;
            const auto pos = static_cast<int32_t>(e->pos);
            auto it = std::lower_bound(byPosition.begin(), byPosition.end(), pos,
                                       [](const auto& a, int32_t p) { return a.first < p; });
            for (; it != byPosition.end() && it->first == pos; ++it) matchResource(*r.settings, *e, data[it->second]);
        }
    }
}

void VarCal::Engine::matchResource(const Resource& r, const VCFCache::Event& e, VariantDatum& d) const
{
    if (r.bad) d.bad = true;
    const std::string_view alt = e.column(VCFCache::Event::kAlt);
    const AlleleClass c = classifyAlleles(e.column(VCFCache::Event::kRef), alt);
    if (c.mask == 0 || (c.mask & kClassIndel) != (d.variantType & kClassIndel)) return;
    if (alt == ".") return;
    const std::string_view filter = e.column(VCFCache::Event::kFilter);
    const bool pass = filter.size() == 4 && strncasecmp(filter.data(), "PASS", 4) == 0;
    if (!filter.empty() && filter != "." && !pass) return;
    d.known = d.known || r.known;
    d.truth = d.truth || r.truth;
    d.training = d.training || r.training;
    d.prior = std::max(r.prior, d.prior);
    if (r.consensus) ++d.consensus;
}

void VarCal::Engine::gather(uint32_t from, uint32_t to, bool aggregate)
{
    const std::vector<std::string>& names = varcal->annotations;
    for (const VCFCache::Event* e : records) {
        if (e->pos < from || e->pos >= to) continue;
        const std::string_view ref = e->column(VCFCache::Event::kRef);
        const std::string_view alt = e->column(VCFCache::Event::kAlt);
        const AlleleClass c = classifyAlleles(ref, alt);
        if (c.mask == 0) continue;
        const int32_t cls = (c.mask & 2) ? kClassIndel : kClassSnp;
        if (!(cls & varcal->variantMask)) continue;
        if (!passesFilter(e->column(VCFCache::Event::kFilter), varcal->ignoredFilters)) continue;

        VariantDatum d;
        d.aggregate = aggregate;
        d.variantType = static_cast<int16_t>(c.mask);
        d.altCount = static_cast<int16_t>(std::min<int32_t>(c.count, INT16_MAX));
        d.contig = contigIndex;
        d.pos = static_cast<int32_t>(e->pos);
        d.refLength = static_cast<int32_t>(ref.size());
        if (d.variantType == 1) {
            d.snp = d.altCount == 1;
            if (d.snp) {
                const int diff = std::abs(static_cast<int>(ref[0]) - static_cast<int>(alt[0]));
                d.transition = diff == 6 || diff == 17;
            }
        }
        double qual = 0.0;
        if (parseDouble(e->column(VCFCache::Event::kQual), &qual) == EINVAL) qual = 0.0;
        d.qual = qual;

        // INFO items as views; a later item of the same key wins.
        items.clear();
        const char* info = e->column(VCFCache::Event::kInfo);
        for (const char* p = info; *p;) {
            const char* semi = std::strchr(p, ';');
            const char* itemEnd = semi ? semi : p + std::strlen(p);
            const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(itemEnd - p)));
            if (itemEnd > p) {
                if (eq)
                    items.push_back({p, static_cast<size_t>(eq - p), eq + 1, static_cast<size_t>(itemEnd - eq - 1)});
                else
                    items.push_back({p, static_cast<size_t>(itemEnd - p), itemEnd, 0});
            }
            if (!semi) break;
            p = semi + 1;
        }
        d.values.reserve(names.size());
        for (const std::string& key : names) {
            const InfoItem* found = nullptr;
            for (auto it = items.rbegin(); it != items.rend(); ++it)
                if (it->keyLength == key.size() && std::memcmp(it->key, key.data(), key.size()) == 0) {
                    found = &*it;
                    break;
                }
            double v = NAN;
            if (found && found->valueLength > 0) {
                bool bad = false;
                v = annotationValue(found->value, found->valueLength, &bad);
                if (bad && varcal->params.debug >= 10)
                    std::fprintf(stderr, "Invalid %s=%.*s\n", key.c_str(), static_cast<int>(found->valueLength),
                                 found->value);
            }
            d.values.push_back(v);
        }
        data.push_back(std::move(d));
    }
}

Algo::Result* VarCal::Engine::done()
{
    for (VariantDatum& d : data) d.prior = priorLog10Odds(d.prior);
    auto* result = new Result;
    result->data = std::move(data);
    data.clear();
    return result;
}

PEL_REGISTER_ALGO(VarCal, "VarCal", "VarCal");
