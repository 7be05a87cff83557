#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// Parses a comma-separated list of integers (atoi semantics). The text after
// the last comma is always read, so "10,20," gives 10, 20, 0.
void parseIntList(char* text, std::vector<int>& values);

// Coding transcripts of a gene table in the refGene layout, per contig and
// per gene, for "which genes have an exon over this locus" queries.
class GeneList {
public:
    struct Gene;

    struct Transcript {
        int bin = 0;
        int strand = 0; // +1 for "+", -1 for "-", 0 otherwise
        int txStart = 0;
        int txEnd = 0;
        int cdsStart = 0;
        int cdsEnd = 0;
        int exonCount = 0;
        std::vector<int> exonStarts;
        std::vector<int> exonEnds; // exclusive
        std::vector<int> exonFrames;
        int score = 0;
        int cdsStartStat = 0; // index in "none", "unk", "incmpl", "cmpl"
        int cdsEndStat = 0;
        std::string name;
        const char* contig = nullptr; // key of byContig
        Gene* gene = nullptr;
    };

    struct Gene {
        int index = -1;
        std::string name;
        std::vector<Transcript*> transcripts; // file order
    };

    std::map<std::string, std::vector<Transcript*>> byContig;
    std::map<std::string, Gene> genes;
    std::vector<Gene*> genesByIndex;

    GeneList() = default;
    GeneList(const GeneList&) = delete;
    GeneList& operator=(const GeneList&) = delete;

    // False after printing a message when the file cannot be opened or a line
    // is malformed; what was read before stays.
    bool load(const char* path);
    // Genes of the transcripts with an exon overlapping [start, end): once
    // per gene, or once per transcript with perTranscript.
    bool findTranscripts(const char* contig, int start, int end, std::vector<Gene*>& out,
                         bool perTranscript) const;
    bool overlappingTranscripts(const char* contig, int start, int end,
                                std::vector<Transcript*>& out) const;

private:
    std::vector<std::unique_ptr<Transcript>> owned_;
};
