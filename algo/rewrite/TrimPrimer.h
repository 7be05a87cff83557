#pragma once

// Amplicon primer trimming: finds the amplicon (PCR product) each read came
// from by comparing the read's or its fragment's ends with the panel's PCR
// ends, then lowers the primer bases' qualities or clips them. The parsed
// trimmer owns the panel; per-thread copies share it read-only and add
// their statistics to the parent's when they are destroyed.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/bam.h"

class FAHandle;
class Read;

// One row of the amplicon table (0-based, end-exclusive coordinates).
struct Amplicon {
    std::string chr;
    uint32_t pcr_start = 0;    // left primer included
    uint32_t pcr_end = 0;      // right primer included
    std::string bed_name;
    std::string bed_score;
    std::string bed_strand;
    uint32_t insert_start = 0; // first base after the left primer
    uint32_t insert_end = 0;   // the right primer starts here
    std::vector<char> ref_bases; // reference of [pcr_start, pcr_end), as fetched
    int64_t id = 0;            // row among the amplicons; written into the amplicon tag
    int line = 0;              // line of the table, for messages
};

struct AmpliconStats {
    struct Counts {
        int64_t total_matches = 0;
        int64_t match_start = 0;
        int64_t match_end = 0;
        int64_t match_both = 0;
    };
    std::vector<Counts> counters; // by amplicon id
    int64_t unmatched = 0;        // skipped reads included
    int64_t skipped = 0;          // unmapped, secondary, supplementary or empty reads
    std::map<std::pair<int32_t, int32_t>, int64_t> cross; // (id1 < id2) -> reads
};

// The few read properties matching and trimming need.
class ReadLite {
public:
    virtual ~ReadLite() = default;
    virtual const char* qname() = 0;
    virtual const char* contigName() = 0;     // null when unknown
    virtual const char* mateContigName() = 0; // null when unknown
    virtual int length() = 0;
    virtual int flag() = 0;
    virtual const char* bases() = 0;
    virtual int pos() = 0;
    virtual int end() = 0;
    virtual int matePos() = 0;
    virtual int insertSize() = 0;
    virtual void softClips(int* leading, int* trailing) = 0;
};

class ReadLiteOnRead : public ReadLite {
public:
    explicit ReadLiteOnRead(Read* read) : read_(read) {}
    const char* qname() override;
    const char* contigName() override;
    const char* mateContigName() override;
    int length() override;
    int flag() override;
    const char* bases() override;
    int pos() override;
    int end() override;
    int matePos() override;
    int insertSize() override;
    void softClips(int* leading, int* trailing) override;

private:
    Read* read_;
};

class TrimPrimer {
public:
    enum ClipMode : int32_t { kLowBq = 0, kSoft = 1, kHard = 2 };

    explicit TrimPrimer(std::string label);
    TrimPrimer(const TrimPrimer&) = delete;
    TrimPrimer& operator=(const TrimPrimer&) = delete;
    // A copy adds its statistics to its parent's.
    virtual ~TrimPrimer();

    // A copy for another thread; the parent must outlive it.
    virtual std::unique_ptr<TrimPrimer> clone();
    // key=value items separated by ','; false after printing every problem.
    virtual bool parse(const char* params);
    // Loads the table and its reference bases; false after printing why.
    virtual bool init(FAHandle* reference);

    // The trimmed read (a new one), the read itself, or null to drop it.
    Read* filterRead(Read* read);

    // o: 1 trim the read's start, 2 its end, 3 both.
    const Amplicon* matchAmplicon(ReadLite& read, int* o);
    // r: 1 start only, 2 end only, 3 both ends of [s, e).
    const Amplicon* findAmplicon(ReadLite& read, int64_t s, int64_t e, int r, int rescue);
    std::pair<const Amplicon*, const Amplicon*> matchEnds(ReadLite& read, bool pairAware, int* o);
    void countMatch(const Amplicon* a1, const Amplicon* a2, int o);
    // Trims the read's record in place. Throws RuntimeError for a hard-clipped
    // read whose BI, BD or OQ does not have one value per base.
    void bam1_trim(const Amplicon* a, ReadLite& read, bam1_t* record, int o, int clipMode);

    static void mergeStats(AmpliconStats& parent, const AmpliconStats& own);
    static void printStats(const AmpliconStats& stats, FILE* out, const std::vector<Amplicon>& amplicons,
                           bool table);
    // The run's report: the summary on standard error and, with metrics,
    // the full report in that file. False after printing why it failed.
    bool writeReport();

    bool loadAmpliconTable();

    const std::vector<Amplicon>& amplicons() const;
    const AmpliconStats& statistics() const { return stats; }

    std::string label;
    std::string amplicon_table;
    std::string amplicon_tag = "ZA";
    int32_t trim_base_qual = 0;
    int32_t align_tol = 5;
    int32_t match_mode = 1;
    int32_t trim_mode = 1;
    int32_t discard_unmatched = -1; // -1 unset: drops, as 1 does
    int32_t advanced_match = 1;
    int32_t clip = -1;              // -1 unset: low_bq
    int32_t calc_stat = 1;
    std::string metrics;

private:
    struct Panel;
    struct Rescue {
        const Amplicon* amplicon = nullptr;
        uint32_t left = 0;
        uint32_t right = 0;
        int64_t score = 0;
    };
    using PositionIndex = std::multimap<uint32_t, const Amplicon*>;

    const PositionIndex* contigIndex(const char* contig);
    // Soft-clip rescue of findAmplicon over the window [lo, hi].
    const Amplicon* rescueMatch(ReadLite& read, const PositionIndex& index, int64_t s, int64_t e, int64_t lo,
                                int64_t hi);
    void makeUnmapped(bam1_t* record);

    bool is_clone = false;
    std::shared_ptr<Panel> panel;    // amplicons, index, contigs, aligner scores
    AmpliconStats stats;
    AmpliconStats* parent_stats = nullptr;

    // Working state of the thread that owns this copy.
    bool cachedContig_ = false;
    std::string cachedContigName_;
    const PositionIndex* cachedIndex_ = nullptr;
    Rescue best_;
    bool ownEndOnly_ = false; // the last matchEnds matched an unpaired read's end only
    bam1_t scratch_{};
    bam1_t built_{};
    std::vector<uint32_t> cigarOut_;
    std::string text_;
    std::vector<uint8_t> aux_;
};
