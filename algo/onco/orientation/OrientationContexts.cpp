/*
 * Builds the model's lookup tables in one constructor and hands them out by const reference. The
 * base index comes first because reverse complements need it, then the contexts, their canonical
 * forms and the alt keys made from both lists. The functions at the end use these tables to move
 * an alt key or a site's counts to the other strand.
 */
#include "algo/onco/orientation/OrientationContexts.h"

#include "algo/onco/orientation/SiteCounts.h"

namespace {

constexpr char kBases[] = "ACGT";
// By base index: the complement of A, C, G, T, N, D.
constexpr char kComplement[] = "TGCANN";

struct Tables {
    std::array<uint8_t, 256> index{};
    std::vector<std::string> all;
    std::map<std::string, std::string, std::less<>> canonical;
    std::vector<std::string> canonicalList;
    std::vector<std::string> keys;
    std::vector<std::string> canonicalKeys;

    Tables()
    {
        index.fill(kNoBase);
        const char* upper = "ACGTND";
        const char* lower = "acgtnd";
        for (uint8_t i = 0; i < 6; ++i) {
            index[static_cast<unsigned char>(upper[i])] = i;
            index[static_cast<unsigned char>(lower[i])] = i;
        }
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int c = 0; c < 4; ++c) all.push_back({kBases[a], kBases[b], kBases[c]});
        for (const std::string& c : all) {
            const std::string rc = revComp(c);
            // TTT maps to AAA, while ACG is already smaller than CGT. No three-base context is its
            // own reverse complement, as the middle base would have to be its own complement, so
            // exactly 32 remain.
            canonical.emplace(c, std::min(c, rc));
            if (c <= rc) canonicalList.push_back(c);
        }
        addKeys(all, keys);
        addKeys(canonicalList, canonicalKeys);
    }

    // Uses the member index and not baseIndexOf: the constructor calls this while the static in
    // tables() is still being initialised, and baseIndexOf would enter it again. Lower-case bases
    // come out upper case.
    std::string revComp(std::string_view s) const
    {
        std::string out(s.rbegin(), s.rend());
        for (char& c : out) {
            const uint8_t i = index[static_cast<unsigned char>(c)];
            if (i != kNoBase) c = kComplement[i];
        }
        return out;
    }

    static void addKeys(const std::vector<std::string>& contexts, std::vector<std::string>& out)
    {
        for (const std::string& c : contexts)
            for (const char* b = kBases; *b; ++b) {
                if (*b == c[1]) continue;
                // In "ACG_T_F1R2" the context takes characters 0 to 2 and the alt base is
                // character 4; altKeyPartner and the learner rely on these positions.
                out.push_back(c + "_" + *b + "_F1R2");
                out.push_back(c + "_" + *b + "_F2R1");
            }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// Before main, while one thread runs: no algo ever builds them.
[[maybe_unused]] const bool g_built = (tables(), true);

} // namespace

const std::array<uint8_t, 256>& baseIndex()
{
    return tables().index;
}

char complementBase(char c)
{
    const uint8_t i = baseIndexOf(c);
    return i == kNoBase ? c : kComplement[i];
}

std::string reverseComplement(std::string_view s)
{
    return tables().revComp(s);
}

const std::vector<std::string>& allContexts()
{
    return tables().all;
}

const std::map<std::string, std::string, std::less<>>& canonicalContext()
{
    return tables().canonical;
}

const std::vector<std::string>& canonicalContexts()
{
    return tables().canonicalList;
}

const std::vector<std::string>& altKeys()
{
    return tables().keys;
}

const std::vector<std::string>& canonicalAltKeys()
{
    return tables().canonicalKeys;
}

// "ACG_T_F1R2" becomes "CGT_A_F2R1".
std::string altKeyPartner(std::string_view key)
{
    const bool f1r2 = key.ends_with("_F1R2");
    return reverseComplement(key.substr(0, 3)) + "_" + complementBase(key.size() > 4 ? key[4] : 'N') +
           (f1r2 ? "_F2R1" : "_F1R2");
}

void SiteCounts::canonicalize()
{
    const auto& canonical = canonicalContext();
    auto it = canonical.find(context);
    // Contexts with an N or in lower case end here, since the map holds only upper-case A, C, G
    // and T; the counts stay untouched.
    if (it == canonical.end()) {
        context.clear();
        return;
    }
    if (it->second == context) return;
    context = it->second;
    alt = complementBase(alt);
    // F1R2 reads become F2R1 reads on the other strand: 10 of 30 turns into 20 of 30. A second
    // call changes nothing, because the context is then canonical.
    refF1R2 = refCount - refF1R2;
    altF1R2 = altCount - altF1R2;
}
