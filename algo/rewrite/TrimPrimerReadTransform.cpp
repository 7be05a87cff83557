/*
 * Adapts the primer trimmer to the read-filter interface by forwarding each call to one owned
 * trimmer, created on first use unless the constructor received one. Parsing and initialisation
 * must come before reads are filtered. Cloned filters own copies whose counts reach the parent's
 * on destruction, so the final report is complete once they are gone.
 */
#include "algo/rewrite/TrimPrimerReadTransform.h"

#include <cstdio>

#include "readdata/filters/ReadFilters.h"

PEL_REGISTER_READ_FILTER(TrimPrimerReadTransform, "TrimPrimerReadTransform", kInternalReadFilter);

TrimPrimerReadTransform::TrimPrimerReadTransform(std::string label, std::unique_ptr<TrimPrimer> primer)
    : ReadFilter(std::move(label)), primer(std::move(primer))
{
}

TrimPrimer& TrimPrimerReadTransform::trimmer()
{
    // The builder sets the label after construction; the trimmer takes it
    // on first use.
    if (!primer) primer = std::make_unique<TrimPrimer>(label);
    return *primer;
}

Read* TrimPrimerReadTransform::filter(Read* read)
{
    return trimmer().filterRead(read);
}

bool TrimPrimerReadTransform::parse(const char* params)
{
    return trimmer().parse(params);
}

bool TrimPrimerReadTransform::init(ReadFileHeader*, FAHandle* reference, thread_coop*)
{
    return trimmer().init(reference);
}

ReadFilter* TrimPrimerReadTransform::clone(FAHandle*)
{
    // The copy goes in through the constructor, so trimmer() never builds an unconfigured one for
    // the clone.
    return new TrimPrimerReadTransform(label, trimmer().clone());
}

bool TrimPrimerReadTransform::finish()
{
    return trimmer().writeReport();
}

void TrimPrimerReadTransform::help(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr, "\n  --read_filter %s,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n", name);
    std::fprintf(stderr, "\n");
}
