#pragma once
// FASTA texts made in tests, and the .fai samtools writes for them.

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace fastatext {

struct Seq {
    std::string header, bases; // header: the text after '>'
};

// The contigs of a FASTA text.
inline std::vector<Seq> seqsOf(const std::string& text)
{
    std::vector<Seq> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line[0] == '>')
            out.push_back({line.substr(1), {}});
        else
            out.back().bases += line;
    }
    return out;
}

// FASTA text at `width` bases a line.
inline std::string fastaText(const std::vector<Seq>& seqs, size_t width, const std::string& eol = "\n")
{
    std::string out;
    for (const Seq& s : seqs) {
        out += '>' + s.header + eol;
        for (size_t i = 0; i < s.bases.size(); i += width) out += s.bases.substr(i, width) + eol;
    }
    return out;
}

// The text with its bases in lower case.
inline std::string lowerBases(std::string text)
{
    bool header = false;
    for (char& ch : text) {
        if (ch == '>' || ch == '\n') header = ch == '>';
        else if (!header) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return text;
}

// The .fai samtools writes for a FASTA of this text.
inline std::string samtoolsFai(const std::string& text)
{
    testutil::TempDir dir("pel_faidx");
    testutil::writeFile(dir.file("x.fa"), text);
    int st = 0;
    testutil::run("samtools faidx " + testutil::shq(dir.file("x.fa")) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << text.substr(0, 200);
    return testutil::readFile(dir.file("x.fa.fai"));
}

} // namespace fastatext
