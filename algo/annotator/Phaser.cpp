/*
 * Phases calls by comparing which haplotypes carry their ALT. add turns each call with one real
 * ALT into a bit per haplotype plus a signed record number, where the sign tells whether the bits
 * were flipped. Equal bits with equal signs put two ALTs on the same side, and with different
 * signs on opposite sides. phase then writes PID and PGT for one sample, by groups of equal
 * signatures in mode 1 or by comparing pairs in mode 2; another mode writes nothing.
 */
#include "algo/annotator/Phaser.h"

#include <algorithm>
#include <cstdlib>
#include <map>

// The position is written 1-based and only the first ALT is used: 0-based position 100 with A to G
// gives 101_A_G. Without an ALT the text ends in the underscore.
std::string phaseIdText(const VCFRecord& record)
{
    std::string text = std::to_string(static_cast<unsigned>(record.pos + 1)) + "_";
    text += alleleString(record.ref);
    text += "_";
    if (!record.alts.empty()) text += alleleString(record.alts[0]);
    return text;
}

BuggyPhaser::BuggyPhaser(int haplotypeCount, int refHaplotype, std::vector<VCFRecord>* records, int mode)
    : haplotypeCount(haplotypeCount), refHaplotype(refHaplotype), records(records), mode(mode),
      scratch(static_cast<size_t>(haplotypeCount > 0 ? haplotypeCount : 0))
{
}

bool BuggyPhaser::allZero(const Signature& s)
{
    for (bool b : s)
        if (b) return false;
    return true;
}

void BuggyPhaser::add(const std::vector<VcfAllele>& alts, const std::vector<std::vector<int>>& alleleHaps)
{
    // Only calls with exactly one real ALT can be phased this way.
    int real = -1;
    for (size_t a = 0; a < alts.size(); ++a) {
        const VcfAllele& alt = alts[a];
        if (alt.len == 0 || (alt.len == 1 && alt.data[0] == kNonRefCode)) continue;
        if (real >= 0) return;
        real = static_cast<int>(a);
    }
    // Entry 0 of alleleHaps belongs to REF, so ALT number real is found at real + 1.
    if (real < 0 || static_cast<size_t>(real) + 1 >= alleleHaps.size()) return;

    // The buffer is reused between calls, so bits of the previous call must go first.
    std::fill(scratch.begin(), scratch.end(), false);
    for (int h : alleleHaps[static_cast<size_t>(real) + 1])
        if (h >= 0 && h < haplotypeCount) scratch[static_cast<size_t>(h)] = true;
    // Signatures are taken relative to the lowest non-reference haplotype, so
    // that a call and its complement compare equal and differ in sign only.
    const int x = refHaplotype == 0 ? 1 : 0;
    const int number = static_cast<int>(records->size());
    int id = -number;
    // With three haplotypes and reference 0, x is 1. An ALT on haplotype 2 stays 001 with a
    // negative id; one on haplotype 1 flips from 010 to 101 with a positive id and, once the
    // reference bit is cleared, is also 001. An ALT on both ends up as 000.
    if (x < haplotypeCount && scratch[static_cast<size_t>(x)]) {
        scratch.flip();
        id = number;
    }
    // Without a reference haplotype there is no bit to ignore.
    if (refHaplotype >= 0 && refHaplotype < haplotypeCount) scratch[static_cast<size_t>(refHaplotype)] = false;
    signatures.push_back(scratch);
    variantIds.push_back(id);
}

void BuggyPhaser::phase(const char* sample)
{
    const std::string name = sample ? sample : "";
    if (mode == 1)
        phaseGroups(name);
    else if (mode == 2)
        phasePairs(name);
}

void BuggyPhaser::phaseGroups(const std::string& sample)
{
    std::map<Signature, std::vector<int>> groups;
    // Ids stay in the order the calls were added, so front() is the earliest call of its group.
    for (size_t i = 0; i < signatures.size(); ++i) groups[signatures[i]].push_back(variantIds[i]);
    const auto hom = groups.find(Signature(scratch.size(), false));
    const bool haveHom = hom != groups.end();
    // A call on every non-reference haplotype cannot tell two other groups apart.
    if (haveHom && groups.size() >= 3) return;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (it == hom) continue;
        const std::vector<int>& ids = it->second;
        // A lone call has nothing to be phased with, unless the all-zero group provides a partner.
        if (ids.size() < 2 && !haveHom) continue;
        int first = std::abs(ids.front());
        if (haveHom) first = std::min(first, std::abs(hom->second.front()));
        const std::string text = phaseIdText(recordOf(first));
        // The first call of the group defines 0|1: ids -3, 5, -6 give 0|1, 1|0, 0|1.
        for (int id : ids) {
            VCFRecord& r = recordOf(id);
            r.addFormat(sample, "PID", "%s", text.c_str());
            r.addFormat(sample, "PGT", "%s", (id < 0) == (ids.front() < 0) ? "0|1" : "1|0");
        }
        if (haveHom)
            for (int id : hom->second) {
                VCFRecord& r = recordOf(id);
                r.addFormat(sample, "PID", "%s", text.c_str());
                r.addFormat(sample, "PGT", "%s", "1|1");
            }
    }
}

void BuggyPhaser::phasePairs(const std::string& sample)
{
    const size_t n = signatures.size();
    // The absolute value is the number of the phase set, the sign is the side, and 0 means not yet
    // grouped.
    std::vector<int> group(n, 0);
    int counter = 0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const bool zi = allZero(signatures[i]), zj = allZero(signatures[j]);
            const bool same = signatures[i] == signatures[j];
            const bool sameSign = (variantIds[i] < 0) == (variantIds[j] < 0);
            // An all-zero call sits on every non-reference haplotype or on none, and is taken as
            // cis with any other call.
            const bool cis = zi || zj || (same && sameSign);
            const bool trans = !cis && same;
            if (!cis && !trans) continue;
            if (group[i] == 0 && group[j] == 0) {
                ++counter;
                group[i] = counter;
                group[j] = cis ? counter : -counter;
            } else if (group[j] == 0) {
                // Trans is relative to call i, so it negates that call's own side: next to -1 it
                // gives 1.
                group[j] = cis ? group[i] : -group[i];
            } else if (group[i] == 0) {
                // A call that joins a group only through a later call: the
                // groups cannot be trusted, so nothing is written.
                return;
            }
        }
    }
    for (int s = 1; s <= counter; ++s) {
        std::string text;
        // A negative firstPos means no member has been met yet; the first one supplies the PID and
        // PS for the whole set.
        int firstPos = -1, lastPos = -1;
        for (size_t v = 0; v < n; ++v) {
            if (std::abs(group[v]) != s) continue;
            VCFRecord& r = recordOf(variantIds[v]);
            if (firstPos < 0) {
                text = phaseIdText(r);
                firstPos = r.pos;
            }
            lastPos = r.pos;
            r.addFormat(sample, "PID", "%s", text.c_str());
            r.addFormat(sample, "PGT", "%s", group[v] > 0 ? "0|1" : "1|0");
            if (writePhaseSet) r.addFormat(sample, "PS", "%u", static_cast<unsigned>(firstPos + 1));
        }
        if (firstPos >= 0) phasedSpan_ += lastPos - firstPos;
    }
}
