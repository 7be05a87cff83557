/*
 * Turns the sequences of a region into k-mer ids and threads those ids into a graph. The builder's
 * constructor has the dictionary intern each k-mer of the accepted sequences, so arrays indexed by
 * k-mer id can be sized once per build. A build first counts repeats, then follows each sequence
 * along existing edges and adds vertices and edges where none fits. uniqueVertices_ and
 * repeatCounts_ decide between them whether a k-mer joins an existing vertex or gets a new one.
 * The reference has to be threaded before the other sequences, since its k-mers must not meet
 * vertices that are already registered.
 */
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"

#include "base/FatalCheck.h"
#include "base/Logger.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

Logger logger("KmerGraphBuilder");

// Successor-cache slot of a next base. Only the four upper-case bases have
// one: 'a' must not share the slot of 'A', nor two other bytes one slot.
constexpr std::array<int8_t, 256> kSuccessorSlot = [] {
    std::array<int8_t, 256> t{};
    // A zero-filled table would send all other bytes to the slot of 'A', so each entry starts as
    // -1.
    for (auto& s : t) s = -1;
    t['A'] = 0;
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}();

// The cast fixes the sign whatever the platform's plain char is: byte 0xFF counts as -1
// everywhere, so hashes do not depend on the target.
inline uint64_t signedByte(char b) { return uint64_t(int64_t(static_cast<signed char>(b))); }

// Spreads the polynomial hash over the table (its low bits follow the last
// base closely).
inline size_t slotOf(uint64_t hash, size_t mask) { return size_t((hash * 0x9E3779B97F4A7C15ull) >> 20) & mask; }

} // namespace

// ---- KmerDictionary ----

namespace {

// The full hash sits beside the id, so a probe can reject most other k-mers without touching their
// records, and grow can place entries again without rehashing any text.
struct Slot {
    uint64_t hash;
    int64_t id; // -1: empty
};
constexpr Slot kEmpty{0, -1};
constexpr size_t kBlock = 256;       // Kmer records per block
// Must be a power of two: mask_ is the size minus one, and doubling in grow preserves the
// property.
constexpr size_t kFirstSlots = 2048; // open addressing, at most half full
// A dictionary storage that grew beyond this many slots is not kept for
// reuse: one huge region must not hold its memory for the thread's life.
constexpr size_t kKeepSlots = size_t(1) << 17;
constexpr size_t kSpares = 2;

} // namespace

// slots leads from a hash to an id, and table from an id to its entry. The records live in
// separately allocated blocks, so a Kmer pointer survives when any of the three vectors grows.
struct KmerDictionary::Storage {
    std::vector<std::unique_ptr<Kmer[]>> blocks;
    std::vector<Slot> slots;
    std::vector<KmerEntry> table;
};

namespace {

// Being per thread, the spares need no lock; a storage goes to the thread that destroys its
// dictionary.
thread_local std::vector<std::unique_ptr<KmerDictionary::Storage>> tlsSpareStorage;

} // namespace

KmerDictionary::KmerDictionary()
{
    if (!tlsSpareStorage.empty()) {
        st_ = std::move(tlsSpareStorage.back());
        tlsSpareStorage.pop_back();
    } else {
        st_ = std::make_unique<Storage>();
        st_->blocks.push_back(std::make_unique<Kmer[]>(kBlock));
        st_->slots.assign(kFirstSlots, kEmpty);
        st_->table.reserve(1024);
    }
    // A reused storage may come with more than kFirstSlots slots, so the mask is taken from the
    // actual size.
    mask_ = st_->slots.size() - 1;
}

KmerDictionary::~KmerDictionary()
{
    if (!st_ || st_->slots.size() > kKeepSlots || tlsSpareStorage.size() >= kSpares) return;
    // Slots and table are emptied here, so the constructor can take a spare as it is. The blocks
    // keep stale records, which are overwritten as internKmer hands them out again from the first
    // block.
    std::fill(st_->slots.begin(), st_->slots.end(), kEmpty);
    st_->table.clear();
    tlsSpareStorage.push_back(std::move(st_));
}

Kmer* KmerDictionary::kmer(int64_t id) const { return st_->table[size_t(id)].kmer; }

// The reference points into a vector that internKmer appends to, so it may dangle after the next
// new k-mer. The pointer returned by kmer() does not have this limit.
const KmerEntry& KmerDictionary::entry(int64_t id) const { return st_->table[size_t(id)]; }

// For "AC" this gives 65 * 33 + 67 = 2212.
uint64_t KmerDictionary::hashKmer(const char* bytes, uint64_t length)
{
    uint64_t h = 0;
    for (uint64_t i = 0; i < length; ++i) h = h * 33 + signedByte(bytes[i]);
    return h;
}

// Linear probing from the slot of the hash; it ends because at least half of the slots are empty.
// The text itself is not copied: the new record keeps the pointer passed in.
int64_t KmerDictionary::internKmer(const char* bytes, uint64_t length, uint64_t hash)
{
    std::vector<Slot>& slots = st_->slots;
    size_t i = slotOf(hash, mask_);
    for (;; i = (i + 1) & mask_) {
        const Slot& s = slots[i];
        if (s.id < 0) break;
        if (s.hash != hash) continue;
        const Kmer* k = st_->table[size_t(s.id)].kmer;
        // Equal hashes do not prove equal texts, so the bytes decide before an id is shared.
        if (k->bytes == bytes || (k->length == length && std::memcmp(k->bytes, bytes, length) == 0)) return s.id;
    }
    if (used_ == kBlock) {
        // A reused storage may already own a further block; a new one is allocated only past the
        // last.
        if (++block_ == st_->blocks.size()) st_->blocks.push_back(std::make_unique<Kmer[]>(kBlock));
        used_ = 0;
    }
    Kmer* record = &st_->blocks[block_][used_++];
    *record = Kmer{length, bytes, hash};
    const int64_t id = int64_t(nextId++);
    KmerEntry entry;
    entry.kmer = record;
    st_->table.push_back(entry);
    // i is still the empty slot where the probe stopped, so the entry must go in before grow
    // rearranges the slots.
    slots[i] = Slot{hash, id};
    // With 2048 slots the 1024th id still fits, and the 1025th triggers the doubling.
    if (nextId * 2 > slots.size()) grow();
    return id;
}

void KmerDictionary::grow()
{
    // Built at the doubled size and then swapped, so that old ends up holding the previous slots.
    // Ids stay as they are, only their places change, and since they are all distinct no texts
    // need comparing.
    std::vector<Slot> old(st_->slots.size() * 2, kEmpty);
    old.swap(st_->slots);
    mask_ = st_->slots.size() - 1;
    for (const Slot& s : old) {
        if (s.id < 0) continue;
        size_t i = slotOf(s.hash, mask_);
        while (st_->slots[i].id >= 0) i = (i + 1) & mask_;
        st_->slots[i] = s;
    }
}

// Rolls the hash along the sequence instead of rehashing k bytes per position. With k = 2, going
// from "AC" to "CG" computes (2212 - 33 * 65) * 33 + 71 = 2282, the same value hashKmer gives for
// "CG". Unsigned wrap-around keeps this exact for any k.
void KmerDictionary::computeKmerIds(const AssemblySequence& sequence, int kmerSize, KmerIdSequence& out)
{
    out.sequenceForKmers = &sequence;
    const char* b = sequence.bases;
    const int64_t k = kmerSize;
    // One id per start position: stop 10 with k = 4 gives 7 ids, for starts 0 to 6. A sequence
    // shorter than k gets an empty list.
    const int64_t n = int64_t(sequence.stop) - k + 1;
    out.ids.assign(size_t(n > 0 ? n : 0), 0);
    if (n <= 0) return;
    uint64_t top = 1; // 33^(k-1)
    for (int64_t i = 1; i < k; ++i) top *= 33;

    // internKmer may grow the table: index it afresh each time.
    std::vector<KmerEntry>& table = st_->table;
    uint64_t hash = hashKmer(b, uint64_t(k));
    out.ids[0] = uint64_t(internKmer(b, uint64_t(k), hash));
    for (int64_t i = 1; i < n; ++i) {
        const char bIn = b[i + k - 1];
        const int slot = kSuccessorSlot[uint8_t(bIn)];
        const uint64_t p = out.ids[size_t(i - 1)];
        // The reference looks up each k-mer by hash and fills the successor cache on its way; the
        // other sequences then read that cache.
        if (sequence.isRef) {
            hash = (hash - top * signedByte(b[i - 1])) * 33 + signedByte(bIn);
            out.ids[size_t(i)] = uint64_t(internKmer(b + i, uint64_t(k), hash));
        } else {
            // The current k-mer and the next base fix the next text completely, so a cached id
            // needs no comparison of bytes.
            const int32_t cached = slot >= 0 ? table[p].successors[slot] : -1;
            if (cached >= 0) {
                out.ids[size_t(i)] = uint64_t(cached);
                continue;
            }
            // Steps answered by the cache leave the local hash behind, so the roll restarts from
            // the hash stored with the previous k-mer.
            hash = (table[p].kmer->hash - top * signedByte(b[i - 1])) * 33 + signedByte(bIn);
            out.ids[size_t(i)] = uint64_t(internKmer(b + i, uint64_t(k), hash));
        }
        if (slot >= 0) table[p].successors[slot] = int32_t(out.ids[size_t(i)]);
    }
}

// ---- ReadSequenceKmerGraphBuilder ----

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KmerDictionary* dictionary, AssemblySequenceSet* input,
                                                           int kmerSize, bool startAtKnownVertex,
                                                           int numPruningSamples, bool allowRefRepeats)
    : kmerSize(kmerSize),
      numPruningSamples(numPruningSamples),
      allowRefRepeats(allowRefRepeats),
      startAtKnownVertex(startAtKnownVertex),
      dictionary_(dictionary),
      input_(input)
{
    PEL_CHECK(kmerSize >= 1, "kmerSize >= 1");
    for (const AssemblySequence& s : input_->sequences) {
        // Too short between start and stop to hold a k-mer; such a sequence joins no sample group
        // and adds nothing to the dictionary.
        if (s.stop - s.start < kmerSize) continue;
        // Samples are told apart by the address of their name.
        SampleSequences* group = nullptr;
        for (SampleSequences& g : samples_)
            if (g.sample == s.sample) group = &g;
        if (!group) {
            samples_.push_back(SampleSequences{s.sample, {}});
            group = &samples_.back();
        }
        // Held by pointer, so the raw pointers in the groups stay good while owned_ grows. Each
        // list also keeps the address of its input sequence, so the input's sequences must stay in
        // place while the builder is used.
        owned_.push_back(std::make_unique<KmerIdSequence>());
        dictionary_->computeKmerIds(s, kmerSize, *owned_.back());
        group->sequences.push_back(owned_.back().get());
    }
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() = default;

std::unique_ptr<GRAPH::SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(int* vertexIds, int debugFlags)
{
    return build(vertexIds, debugFlags, false);
}

std::unique_ptr<GRAPH::SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraphAllUnique(int* vertexIds,
                                                                                       int debugFlags)
{
    // Both fields keep these values after the call and so apply to any later build of this
    // builder.
    extendCountsBackward = false;
    mergeAllKmers = true;
    return build(vertexIds, debugFlags, true);
}

// Stamps each id with the number of the sequence that last showed it, so the scratch arrays need
// no clearing between sequences. An id found three times in one sequence is noted, counted and
// then ignored, which adds 1 to its repeat count.
bool ReadSequenceKmerGraphBuilder::countRepeats()
{
    const size_t n = repeatCounts_.size();
    seenIn_.assign(n, -1);
    countedIn_.assign(n, -1);
    bool firstRepeats = false;
    int32_t seqNo = 0;
    for (const SampleSequences& group : samples_) {
        for (const KmerIdSequence* ks : group.sequences) {
            const int m = ks->sequenceForKmers->stop - kmerSize;
            int added = 0;
            if (m >= 1) {
                // Each id counts once per sequence that holds it twice or more.
                for (int i = 0; i <= m; ++i) {
                    const uint64_t id = ks->ids[size_t(i)];
                    if (seenIn_[id] != seqNo) {
                        seenIn_[id] = seqNo;
                    } else if (countedIn_[id] != seqNo) {
                        countedIn_[id] = seqNo;
                        ++repeatCounts_[id];
                        ++added;
                    }
                }
            }
            // The result speaks of the first sequence of the first group, which is the reference
            // only when the input puts it there.
            if (seqNo == 0) firstRepeats = added > 0;
            ++seqNo;
        }
    }
    return firstRepeats;
}

std::unique_ptr<GRAPH::SeqKmerGraph> ReadSequenceKmerGraphBuilder::build(int* vertexIds, int debugFlags,
                                                                         bool allUnique)
{
    // Drops what an earlier build left, so that one builder can build more than once.
    repeatCounts_.clear();
    uniqueVertices_.clear();
    refSourceIdx_ = -1;
    built_ = false;
    dumpCount_ = 0;
    auto graph = std::make_unique<Graph>(kmerSize, numPruningSamples, vertexIds);
    const size_t n = size_t(dictionary_->nextId);
    repeatCounts_.assign(n, 0);
    uniqueVertices_.reserve(2 * n);
    uniqueVertices_.assign(n, Graph::null_vertex());

    // countRepeats has to stand before the allowRefRepeats test, because it also fills
    // repeatCounts_, which the threading needs in either case. In the all-unique build it is
    // skipped, the counts stay 0, and each k-mer therefore qualifies as unique.
    if (!allUnique && countRepeats() && !allowRefRepeats) {
        samples_.clear();
        owned_.clear();
        return nullptr;
    }
    for (const SampleSequences& group : samples_) {
        for (const KmerIdSequence* ks : group.sequences) {
            handleReadSequence(*graph, *ks);
            if (debugFlags & 0x20) dump(*graph, *ks->sequenceForKmers, debugFlags);
        }
        // Runs once per sample group, after its last sequence, and over all edges of the graph so
        // far. The sequences of one sample must therefore be threaded together.
        for (auto e : graph->edges()) graph->edata(e).flushSingleSampleMultiplicity();
    }
    built_ = true;
    for (Vertex v : uniqueVertices_)
        if (v != Graph::null_vertex()) graph->vdata(v).mark = '+';
    return graph;
}

void ReadSequenceKmerGraphBuilder::dump(const Graph& graph, const AssemblySequence& s, int)
{
    std::fprintf(stderr, "threading_%d.%d.%s.%s_%d_%d.dot\n", kmerSize, dumpCount_++, s.sample ? s.sample : "",
                 s.name ? s.name : "", s.start, s.stop);
    if (!GRAPH::writeDot(graph, stderr, 0, true)) logger.warn("cannot write a graph dump to standard error");
}

// Makes a new vertex on each call, even for an id that has one; recording it in uniqueVertices_ is
// left to the callers.
ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::newVertex(Graph& graph, uint64_t kmerId)
{
    GRAPH::MultiSampleKmerVertex d;
    d.kmer = dictionary_->kmer(int64_t(kmerId));
    d.kmerId = int(kmerId);
    return graph.addVertex(d);
}

void ReadSequenceKmerGraphBuilder::handleReadSequence(Graph& graph, const KmerIdSequence& ks)
{
    const AssemblySequence& s = *ks.sequenceForKmers;
    const std::vector<uint64_t>& ids = ks.ids;
    // Start of the last k-mer. A sequence other than the reference needs two k-mers, and so an
    // edge, to contribute: with stop 12 and k = 10, last is 2 and threading may begin at 0 or 1.
    const int last = s.stop - kmerSize;

    int a = 0;
    if (!s.isRef) {
        a = s.start;
        if (a >= last) return;
        // Threading begins at a k-mer that already has its one vertex, or else at the first one
        // that repeats in no sequence. A repeated k-mer gives no unambiguous place to enter the
        // graph.
        auto acceptable = [&](uint64_t id) {
            return startAtKnownVertex ? uniqueVertices_[id] != Graph::null_vertex() : repeatCounts_[id] == 0;
        };
        while (!acceptable(ids[size_t(a)]))
            if (++a >= last) return;
    }

    const uint64_t firstId = ids[size_t(a)];
    Vertex v = uniqueVertices_[firstId];
    if (v == Graph::null_vertex()) {
        v = newVertex(graph, firstId);
        // A repeated k-mer is left unregistered, so later sequences cannot merge into this vertex
        // by its id.
        if (repeatCounts_[firstId] == 0) uniqueVertices_[firstId] = v;
    }
    // The first k-mer also contains the last bases of the k-mers before it, so edges leading into
    // it gain support as well. The last base is v's own, hence the start at kmerSize - 2.
    if (extendCountsBackward) addBackwardSupport(graph, v, graph.vdata(v).kmer->bytes, kmerSize - 2, s.weight);

    Vertex prev = v;
    for (int i = a + 1; i <= last; ++i) {
        const int id = int(ids[size_t(i)]);
        bool followed = false;
        // Existing edges come first, and this is the only way back to the vertex of a repeated
        // k-mer.
        for (auto e : graph.outEdges(prev)) {
            const Vertex t = Graph::target(e);
            if (graph.vdata(t).kmerId == id) {
                graph.edata(e).addSupport(s.weight);
                prev = t;
                followed = true;
                break;
            }
        }
        if (!followed) prev = traceNextKmerNotFound(graph, prev, ks, uint64_t(id));
    }

    if (s.isRef) {
        // Allows one reference sequence per build. The index is set only after the reference has
        // been threaded, so the source rule in traceNextKmerNotFound affects the sequences that
        // follow.
        PEL_CHECK(refSourceIdx_ == -1, "refSourceIdx == -1");
        refSourceIdx_ = int(ids[size_t(s.start)]);
        graph.refSource = v;
        graph.refSink = prev;
        graph.refSourceKmerId = int(ids[0]);
        graph.refSinkKmerId = int(ids[size_t(last)]);
    }
}

// Continues a sequence where no edge of prev leads to the k-mer: joins the registered vertex if
// there is one, else adds a vertex, and then links it to prev.
ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::traceNextKmerNotFound(Graph& graph, Vertex prev,
                                                                                         const KmerIdSequence& ks,
                                                                                         uint64_t kmerId)
{
    const AssemblySequence& s = *ks.sequenceForKmers;
    Vertex merge = Graph::null_vertex();
    if (mergeAllKmers) {
        merge = uniqueVertices_[kmerId];
    } else {
        // No path re-enters the reference source.
        if (int64_t(kmerId) != refSourceIdx_) merge = uniqueVertices_[kmerId];
        // Each k-mer the reference adds must still be without a registered vertex. This fails if
        // another sequence has registered one of them earlier.
        if (s.isRef) PEL_CHECK(merge == Graph::null_vertex(), "uniqueMergeVertex == null_vertex()");
    }
    if (merge == Graph::null_vertex()) {
        merge = newVertex(graph, kmerId);
        // The second test matters for the reference source: a sequence that runs into that k-mer
        // gets a vertex of its own here, while the registered one stays the source.
        if (repeatCounts_[kmerId] == 0 && uniqueVertices_[kmerId] == Graph::null_vertex())
            uniqueVertices_[kmerId] = merge;
    }
    // What createEdge would make, without a heap object per new edge.
    GRAPH::MultiSampleEdge edge;
    edge.init(s.isRef != 0, s.weight, uint64_t(numPruningSamples));
    GRAPH::addOrUpdateEdge(graph, prev, merge, edge);
    return merge;
}

// Walks back one edge per base of the first k-mer. For ACGT, p starts at 2 and asks for a
// predecessor ending in G, then C, then A, so at most k - 1 edges are passed and the recursion
// ends even on a cycle.
void ReadSequenceKmerGraphBuilder::addBackwardSupport(Graph& graph, Vertex v, const char* firstKmer, int p, int weight)
{
    if (p < 0) return;
    // At a vertex with several incoming edges the origin is ambiguous, so the walk stops there
    // unless extendThroughBranches lets it follow each matching one.
    if (Graph::inDegree(v) != 1 && !extendThroughBranches) return;
    for (auto e : graph.inEdges(v)) {
        const Vertex u = Graph::source(e);
        const Kmer* k = graph.vdata(u).kmer;
        if (k->bytes[k->length - 1] != firstKmer[p]) continue;
        graph.edata(e).addSupport(weight);
        addBackwardSupport(graph, u, firstKmer, p - 1, weight);
    }
}

void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(const std::vector<int>& table,
                                                          std::deque<std::vector<KmerOccurrence>>& lists,
                                                          int nonRefOffset) const
{
    for (const SampleSequences& group : samples_)
        for (const KmerIdSequence* ks : group.sequences) {
            const AssemblySequence* s = ks->sequenceForKmers;
            // Starts at the sequence's own start although ids begin at position 0. Within one
            // sequence the positions are appended in ascending order.
            for (size_t i = size_t(s->start); i < ks->ids.size(); ++i) {
                const int c = table[ks->ids[i]];
                if (c < 0) continue;
                // With nonRefOffset 100, a k-mer with table value 3 goes to list 3 from the
                // reference and to list 103 from other sequences. The table needs an entry for
                // each k-mer id in use.
                const size_t list = size_t(s->isRef ? c : nonRefOffset + c);
                if (list >= lists.size()) lists.resize(list + 1);
                lists[list].push_back(KmerOccurrence{s, int(i)});
            }
        }
}
