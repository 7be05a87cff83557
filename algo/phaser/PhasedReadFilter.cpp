/*
 * Assigns reads to the haplotypes of a phased VCF by handing each one to a ReadPhaser. The calls
 * build on each other: parse reads the options and creates the VCF cache, init checks that VCF
 * against the read file's contigs and creates the phaser, and filter then uses it. A clone carries
 * the same options but gets a reference, VCF and phaser of its own, so cloning makes sense only
 * after parse.
 */
#include "algo/phaser/PhasedReadFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/phaser/ReadPhaser.h"
#include "base/StringUtil.h"
#include "readdata/filters/ReadFilters.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFileHeader.h"
#include "readdata/ref/FAHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

PEL_REGISTER_READ_FILTER(PhasedReadFilter, "PhasedReadFilter", "PhasedReadFilter");

PhasedReadFilter::PhasedReadFilter() = default;

PhasedReadFilter::~PhasedReadFilter()
{
    // The phaser was built on raw pointers to the VCF and the reference, so both must outlive it.
    phaser.reset();
    vcf.reset();
}

// Keeps going after a bad option, so that one run reports all of them, and returns false at the
// end.
bool PhasedReadFilter::parse(const char* params)
{
    if (!params) {
        std::fprintf(stderr, "%s: missing option phased_vcf\n", label.c_str());
        return false;
    }
    phase_select = 0;
    hap_tag[0] = 'H';
    hap_tag[1] = 'P';
    std::map<std::string, std::string> items;
    parseOptionMap(params, ",", "=", items);
    bool ok = true;
    for (const auto& [key, value] : items) {
        if (key == "phased_vcf") {
            vcf = std::make_unique<VCFCache>(value);
            vcfPath = value;
        } else if (key == "dbg") {
            dbg = true;
        } else if (key == "phase_select") {
            if (value.compare(0, 3, "tag") == 0) {
                // Only "tag" itself is this short; it leaves the tag name at its default.
                if (value.size() < 4) continue; // the bare word
                // A valid value has exactly six characters, as in tag:XY, where the tag name sits
                // at indexes 4 and 5.
                if (value.size() != 6 || value[3] != ':') {
                    std::fprintf(stderr, "%s: wrong format for phase_select=tag:TAG (default : HP)\n",
                                 label.c_str());
                    ok = false;
                    continue;
                }
                hap_tag[0] = value[4];
                hap_tag[1] = value[5];
                continue;
            }
            // Reads numbers joined by '+', so 1+2 sets bits 1 and 2 and gives 6. Base 0 also
            // accepts hexadecimal and octal numbers. A trailing '+' is an error, because no number
            // follows it.
            for (const char* p = value.c_str();;) {
                char* end = nullptr;
                errno = 0;
                const long n = std::strtol(p, &end, 0);
                if (end == p || (*end && *end != '+')) {
                    std::fprintf(stderr, "%s: Invalid phase_select %s\n", label.c_str(), value.c_str());
                    ok = false;
                    break;
                }
                // Each number becomes a bit of a 32-bit mask, which limits it to 0..31.
                if (n < 0 || n >= 32 || errno == ERANGE) {
                    std::fprintf(stderr, "%s: Invalid phase %d\n", label.c_str(), int(n));
                    ok = false;
                    break;
                }
                phase_select |= 1u << n;
                if (!*end) break;
                p = end + 1;
            }
        } else {
            std::fprintf(stderr, "%s: Unknown option %s\n", label.c_str(), key.c_str());
            ok = false;
        }
    }
    if (!vcf) {
        std::fprintf(stderr, "%s: missing option phased_vcf\n", label.c_str());
        ok = false;
    }
    return ok;
}

// Returns false when the VCF is missing, has no sample genotypes or does not fit the read file's
// contigs; the phaser is then not created.
bool PhasedReadFilter::init(ReadFileHeader* header, FAHandle* ref, thread_coop* pool)
{
    if (!vcf) return false;
    vcf->setReadAhead(pool); // the walkers' clones inherit it
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    if (header) {
        contigs = header->contigs;
        for (const auto& [name, index] : header->contigIndex) byName[name] = index;
    }
    VCFHeader vcfHeader;
    (void)vcf->readHeader(vcfHeader);
    // Without a sample there are no genotypes to take haplotypes from.
    if (vcfHeader.sitesOnly()) {
        std::fprintf(stderr, "%s\n", noSampleMessage(label, vcfPath, "a sample's phased genotypes").c_str());
        return false;
    }
    if (!vcf->checkContigs(contigs, byName, false)) {
        std::fprintf(stderr, "%s: contigs in phased vcf are not compatible with the bam/cram input\n",
                     label.c_str());
        return false;
    }
    // The filter keeps its own copy, so the pointer given to the phaser stays valid as long as the
    // filter does. Without a reference the phaser gets null.
    reference = ref ? ref->clone() : nullptr;
    phaser = std::make_unique<ReadPhaser>(phase_select, hap_tag, reference.get(), vcf.get(), dbg);
    return true;
}

ReadFilter* PhasedReadFilter::clone(FAHandle* ref)
{
    auto* c = new PhasedReadFilter();
    c->label = label;
    c->phase_select = phase_select;
    c->hap_tag[0] = hap_tag[0];
    c->hap_tag[1] = hap_tag[1];
    c->dbg = dbg;
    c->reference = ref ? ref->clone() : nullptr;
    if (vcf) c->vcf = vcf->clone();
    // Built on the clone's own reference and VCF, not on this filter's, so the clone does not
    // depend on this object's lifetime. Without a VCF the clone has no phaser.
    if (c->vcf) c->phaser = std::make_unique<ReadPhaser>(phase_select, hap_tag, c->reference.get(), c->vcf.get(), dbg);
    return c;
}

// Bit 0 of phase_select stands for unassigned reads. Without a phaser, a mask of 0 or 1 therefore
// keeps the read, while 6, from 1+2, drops it by returning null.
Read* PhasedReadFilter::filter(Read* read)
{
    // Without a phaser (not initialised) every read is unassigned.
    if (!phaser) return phase_select == 0 || (phase_select & 1) ? read : nullptr;
    return phaser->phaseRead(read);
}

void PhasedReadFilter::help(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,phased_vcf=STRING,phase_select=INT\n", name);
    std::fprintf(stderr, "\n");
}
