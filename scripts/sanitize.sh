#!/usr/bin/env bash
# Builds the tests of every reader of outside input with AddressSanitizer and
# UndefinedBehaviorSanitizer (into build-sanitize/, or $SANITIZE_BUILD_DIR)
# and runs them; any report fails the run.
#
# Which tests run: the gtest filters of SANITIZED below, one line per test
# executable ("executable:filter"). A new reader of files or network data
# joins by adding its test suites' patterns there; only the executables
# named, their tests' files and the library sources they link are built, to
# keep CI short.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD_DIR:-$root/build-sanitize}

SANITIZED=(
  # BGZF, gzip and plain handles; BAM records, files, indexes and a seeded
  # mutation run; FASTA and .fai; tabix and .idx; region strings and
  # interval files.
  # CRAM blocks, codecs, SAM headers, records and the reference cache, CRAM
  # files read whole and by region (damaged copies too) and .crai rows
  # (CramInput.*, CramIndexTable.*); VCF headers, records and "#FGQB" lines.
  "test_readdata:BGZF*:GzipHandle.*:POSIXIOHandle.*:OpenIOHandle.*:AllReaders/*:BamAux.*:BamRecord.*:BamFileTest.*:BamIndexTest.*:BamMutation.*:FAHandle.*:GenomeIndex.*:Tabix*:LinearIndex*:Types/IdxFiles.*:IntervalList.*:Locus.*:RefParsersFuzz.*:Cram*:CramInput.*:CramIndexTable.*:SamHeader.*:VCFHeader.*:VCFRecord.*:VCFParsers.*:GQBlock.*"
  # VCF line spans, the sort and merge line reader and streams, the indexer
  # and the sorter (they read outside files).
  "test_readdata:VcfLineSpan.*:VcfHandle.*:VcfRecordStream.*:VcfIndexer.*:VcfSortBuffer.*:VcfSorter.*"
  # The cached indexed VCF reader, sites-only headers and telomere rows.
  "test_readdata:VCFCache*:VcfSitesOnly.*:VcfTelomere.*"
  # The VCF writers' merges of parts and pieces read back from files.
  "test_readdata:VCFWriter.*:GVCFWriter.*:VCFSplitWriter.*"
  # Shard parts: buffers grown in steps, spilled to files, read back.
  "test_readdata:ShardPart*"
  # The read cache: windows that delete the reads they have passed, and
  # the arena its reads come from.
  "test_readdata:ReadCacheTest.*:ReadArena.*:BAMReadTest.*"
  # Object-store credentials: profile files, JSON configs, metadata documents.
  "test_base:ProfileFile.*:ExpiryTime.*:CredentialsTest.*:SignOss.*"
  # CRC folding kernels (unaligned loads, tails of every length).
  "test_base:Crc32*"
  # Read transforms that rewrite records' tags and bases.
  "test_readdata:ClipPalindrome.*:UltimaReadFilter.*"
  # Record surgery of the read-rewriting algos and the read phaser.
  "test_algo:PolishSoftClip.*:JunctionSplit.*:ReadPhaserTest.*"
  # The repeat statistics' detail file reader.
  "test_algo:RepeatDetail.*:RepeatRates.*"
  # The long-read repeat callers: the repeat model text reader, the CIGAR
  # walk over repeats and the reference scan.
  "test_algo:RepeatModelReader.*:RepeatWalk.*:RepeatScanTest.*:RepeatKeyTest.*:RepeatMergeTest.*:RepeatModelDetail.*:RepeatModelText.*:RepeatEstimateTest.*"
  # Feature-graph assembly: CIGAR walks and soft-clip alignment over reads.
  "test_algo:FeatureGraph.*"
  # Raw annotation values merged from GVCF texts, and the annotators that
  # read records and reads.
  "test_algo:RawData.*:Fisher.*:*Annotator.*:AllAnnotators.*"
  # Joint genotyping: GVCF records' alleles and sample values read in place.
  "test_algo:GvcfMerge*"
  # The assembly caller's activity track, windows, task queue and realignment.
  "test_algo:ActivityTrack.*:PositionWindows.*:OrderedTaskQueue.*:Devivazuzo.*"
  # Pair-HMM chunk tasks, one of which fails while the others still write
  # their rows; the somatic region road's given alleles, events and clips.
  "test_algo:ClipScoring.*:GivenAlleles.*:SpliceFixture.*:EventFixture.*:RegionLikelihoods.*:RegionRealign.*:RealignFixture.*"
  # The Ostrel small-variant detector built and destroyed with its readers,
  # debug-BAM writer and area-statistics file; its option checks; the generator
  # of the contamination downsampling past 2^31.
  "test_algo:OstrelLifecycle.*:OstrelChecks.*:OstrelSyn.*:OstrelPrefilter.*:OstrelDownsample.*"
  # The tumour-normal annotators on hand-made sites, their shared debug
  # switch set from eight threads, and the area statistics.
  "test_algo:NovoAnnotators.*:NovoAnnotatorBuilders.*:TNnovoAnnotators.*:ZIdizodivovaAreaInfo.*"
  # The multi-k assembler's path graph, its growth and its read selection.
  "test_algo:KmerPath*:MultiKmer*:HaplotypeCoverage.*"
  # The multinomial genotype model: genotype walks and sites with many ALTs.
  "test_algo:GenotypeAlleleList.*:Multinomial.*"
  # Long-read read clips from SAM records (SA tags, hard clips, records
  # without bases), k-mer matching, consensus votes, haplotypes and calls
  # from them (windows on four threads among them).
  "test_algo:SvReadClip*:MainReadFilterTest.*:SvConsensus*:SvKmerMatch.*:SvHaplotypes.*:SvRouteWindows.*"
  # The joint genotyper's header merge and name lists read outside input
  # (not its end-to-end runs of the driver executable).
  "test_algo:GVCFtyper*:-GVCFtyperRun.*:GVCFtyperStream.*"
  # GVCF bands and blocks, and the reference confidence's shifted comparisons.
  "test_algo:GQBands.*:GvcfBlocks.*:RefConfidence.*"
  # The haplotype debug BAM (parts read back and merged, clipped read
  # copies) and the phasers with their least-squares solve.
  "test_algo:HapBamWriter.*:BuggyPhaser.*:GraphPhaser.*"
  # The HTTP client's parsers: response heads, bodies and chunks, proxy
  # challenges and SOCKS5 answers, URLs and their credentials; the remote
  # file over scripted servers (short, wrong, stalled and whole answers).
  "test_base:ReadResponse.*:WriteRequest.*:SplitUrl.*:HTTPRequest.*:DumpExchange.*:ProxyChallenges.*:HTTPProxyOpener.*:SOCKS5Opener.*:BasicAuth.*:ResolveLocation.*:HTTPClient.*:UrlCredentials.*"
  "test_readdata:HTTPFile.*:HTTPClient.*"
  # Read-name sets loaded from text files and LMDB databases.
  "test_readdata:StringSets.*:ReadNameFilter.*"
  # Primer trimming: amplicon tables and record surgery on reads.
  "test_algo:TrimPrimer*"
  # Recalibration: counting of hand-made reads (BAQ over their windows) and
  # the table loader on prefixes, edited and corrupted copies of a table.
  "test_algo:QCal*:-QCalExample.*"
  # Recalibration applied: apply tables built from a loaded table, and the
  # read filter's record surgery (BI, BD and OQ tags added or checked).
  "test_algo:RecalApply*:QualCalFilterTest.*"
  # Indel realignment: CIGAR surgery, consensus scoring and realigned
  # records, the mate fixer's record edits.
  "test_algo:LeftAlignIndel.*:UpdateRead.*:AlignedRead.*:CleanReads.*:Consensus.*:MateFixer.*"
  # Duplicate marking: score lines parsed from score files, reads' measures,
  # duplicate sets and mate fixes over hand-made reads, partial counter files,
  # binary score-info files and read families.
  "test_algo:DedupMeasures.*:DedupScoreLine*:MateInfoByVcf.*:DedupSets.*:DedupMateFix.*:DedupMetricsFile.*:DedupPartialMetrics.*:DedupLocusStat.*:DedupLibrarySize.*:LocusCollectorOptions.*:MateInfoByMap*:ReadFamilies*:DedupOptions.*"
  # Read metrics: tags, CIGAR walks and reference bytes of hand-made reads,
  # the frame's reference read (not the runs of the driver executable).
  "test_algo:Metrics*:AlignmentSummaryTest.*:QualityMetrics.*:-MetricsRun.*"
  # Depth of coverage: CIGAR walks of single reads and mate pairs over
  # windows, histogram layouts and the tables written from them.
  "test_algo:CoverageEngine.*:CoverageLayout.*:CoverageHistogram.*:CoverageAccumulator.*:CoveragePartition.*"
  # Tree-model texts (hand-written, broken and randomly damaged ones), the
  # trainer's matrix files, parameters and converted library trees, and
  # the variant-model features read from VCF lines.
  "test_algo:Gbdt*:VcfVariant.*:Features.*:FeatureSet.*:FeatureFixtures.*"
  # Variant evaluation: record summaries and genotypes read in place, the
  # evaluators on odd lines, and whole runs of the driver on small VCFs.
  "test_algo:EvalRecord.*:Evaluators.*:VariantEvaluatorRun.*"
  # The variant-model applier: model documents, record rewriting and the
  # stream over outside VCF text (chunks, contigs, bad and truncated lines).
  "test_algo:ModelApply*:WriteRecords*:StreamerTest.*"
  # Model training: genotype texts and alleles of truth records, matrix
  # rows, weight files and the boosting loop over a scripted backend.
  "test_algo:VazoLabels.*:VazoParams.*:VazoLoop.*"
  # The model-assisted caller: clip trimming, reference confidence over
  # hand-made reads, the site step's tables and bounds, and its model stream
  # (socket pair, relay and applier threads) over small files.
  "test_algo:HalvaneClips.*:HalvaneRefConfidence.*:HalvaneSites.*:HalvaneModelStream.*"
  # Call-set metrics: FORMAT and sample columns read in place, and runs of
  # the driver on small VCFs; the whole-genome coverage statistics and its
  # runs over hand-made reads.
  "test_algo:VCMetrics*:WgsStats.*:WgsRun.*"
  # Recalibration: options and resource descriptions, data gathered from
  # hand-made VCFs (INFO values read in place), the normalisation and the
  # mixture model on its fixture files (not the driver executable's runs).
  "test_algo:VarCal*:Normalize.*:Mixture*:-VarCalGather.DriverCountsTheSameAtAnyThreadCount:VarCalTrain.*"
  # Recalibration applied: tranches files read back (damaged ones too), the
  # recal and input headers merged and records rewritten by the (sanitized)
  # driver, truncated recal files.
  "test_algo:Tranche.*:ApplyVarCal*"
  # UMI families: option values, UMI fields of hand-made reads, grouping,
  # barcode correction, family layouts, and the error-model files (every
  # prefix and corrupted sizes).
  "test_algo:UMIParam.*:UmiRecord.*:ClusterByCoord.*:ClusterSimple.*:EditDistance.*:BarcodeECC.*:FamilyLayout.*:UmiErrorModel.*:UmiModel*"
  # UMI training: family evidence over hand-made reads, depth counts of
  # records, the branching-tree payloads and big-data model files on
  # prefixes and corrupted counts.
  "test_algo:UmiFamilyEvidence.*:UmiDepthCount.*:UmiAlleleCount.*:UmiSampleTable.*:UmiBranchTree.*:UmiBigData.*:UmiTidIntervals.*:UmiTraining.*"
  # UMI consensus: records built and rewritten from hand-made families
  # (tags, soft-clip pieces, duplex strand records wrapped as reads), the
  # reference window read from a FASTA file, and the sample table.
  "test_algo:UMIConsensusCaller.*:UmiContext*:UmiFamilies.*:UmiDuplex.*:BranchTreeTables.*"
  # Somatic models: the allele-fraction fit on underflowing reads, the power
  # tables' lookups, and contamination downsampling with its generator's
  # 32-bit state wrapping round (a site of 130,000 reads).
  "test_algo:SomaticDigamma.*:SomaticFit.*:LodPowerTable.*:TumorPowerTable.*:NormalPower.*:PowerTables.*:MedianAndMAD.*:SomaticRankSumZ.*:ContaminationDownsample.*"
  # The pileup tumour-normal caller: rules, mate overlap and AC counts on
  # hand-made values, and runs of the (sanitized) driver over hand-placed
  # reads, a COSMIC deletion reaching across a window start among them.
  "test_algo:TNsnvRules.*:TNsnvMateOverlap.*:TNsnvPanel.*:TNsnvLod.*:TNsnvEngine.*"
  # UMI duplicate marking: training counts and prep-data files, the chunk
  # streams and pipeline of the big-data training, read-pair realignment,
  # and UMI signatures of hand-made reads. Model lines of score-file
  # headers are covered by UmiModel* above.
  "test_algo:UmiLocusCounts.*:UmiTask.*:BigDataBuilder*:LocalRealign.*:DedupSetsUmi*"
)

# Every check stops the run at its first report, misaligned loads included.
extra="-fno-sanitize-recover=all"
# -Og with line tables only: instrumented code compiles in about 60% of the
# time -O1 takes (a third of -O2 -g), and reports still name files and lines.
opt="-Og -g1 -DNDEBUG"

# Only the test files that hold the groups' tests are compiled.
sources=$(/usr/bin/python3 "$root/scripts/sanitized_sources.py" "$root" "${SANITIZED[@]}")

targets=()
for entry in "${SANITIZED[@]}"; do targets+=("${entry%%:*}"); done
mapfile -t targets < <(printf '%s\n' "${targets[@]}" | sort -u)

export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}

# Of the libraries, only what the sanitized executables link is compiled:
# they are linked once more in the normal tree (scripts/test.sh builds it
# first) from the sanitized test objects, and the linker names the library
# objects they pull in (scripts/sanitized_objects.py). Brought up to date
# here, so the list follows the sources of this run.
full=${BUILD_DIR:-$root/build}
if [ ! -f "$full/build.ninja" ]; then
  echo "sanitize.sh: no normal build in $full: scripts/build.sh makes it (the sanitized tree compiles only what its tests link there)" >&2
  exit 1
fi
mkdir -p "$build"
library=
stubs=
if grep -q '^PEL_HAVE_LLD:INTERNAL=1$' "$full/CMakeCache.txt"; then
  cmake --build "$full" --target "${targets[@]}" driver
  stubs=$build/left_out_algos.cpp
  library=$(/usr/bin/python3 "$root/scripts/sanitized_objects.py" "$root" "$full" "$sources" "$stubs" \
              "${targets[@]}" driver)
else
  echo "sanitize.sh: no lld to trace the links with: building the whole libraries" >&2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address,undefined \
  "-DSANITIZE_EXTRA=$extra" -DCMAKE_CXX_FLAGS= -DCMAKE_C_FLAGS= \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt" \
  "-DPEL_TEST_SOURCES=$sources" "-DPEL_LIBRARY_SOURCES=$library" "-DPEL_DRIVER_EXTRA_SOURCES=$stubs" \
  -DPEL_BENCH=OFF >/dev/null

cmake --build "$build" --target "${targets[@]}"

# Every group must list the same tests in both trees: a test file left out
# of the sanitized executables would otherwise drop its tests silently.
# (Names only: a parameter's comment may print its address.)
list_tests() { "$@" --gtest_list_tests | sed 's/ *#.*//'; }
for entry in "${SANITIZED[@]}"; do
  exe=${entry%%:*}
  filter=${entry#*:}
  [ -x "$full/$exe" ] || continue
  if ! diff <(list_tests "$full/$exe" --gtest_filter="$filter") \
            <(ASAN_OPTIONS=detect_leaks=0 list_tests "$build/$exe" --gtest_filter="$filter") >&2; then
    echo "sanitize.sh: $exe runs other tests than in $full for --gtest_filter=$filter" >&2
    echo "  (scripts/sanitized_sources.py did not pick every file of the group)" >&2
    exit 1
  fi
done

# The driver's stand-ins for the algos left out write their names here.
export PEL_SANITIZE_LEFT_OUT=$build/left_out_algos.txt
rm -f "$PEL_SANITIZE_LEFT_OUT"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The groups run side by side, one per core (most of their tests use one
# thread); each one's output is shown whole, in the list's order.
jobs=${PEL_SANITIZE_JOBS:-$(nproc)}
logs=$build/group-logs
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for i in "${!SANITIZED[@]}"; do
  entry=${SANITIZED[$i]}
  exe=${entry%%:*}
  filter=${entry#*:}
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  (cd "$build" && "./$exe" --gtest_filter="$filter" --gtest_brief=1) >"$logs/$i.log" 2>&1 &
  pids[i]=$!
done
status=0
for i in "${!SANITIZED[@]}"; do
  entry=${SANITIZED[$i]}
  wait "${pids[$i]}" || status=1
  echo "== sanitized: ${entry%%:*} --gtest_filter=${entry#*:}"
  cat "$logs/$i.log"
done
if [ -s "$PEL_SANITIZE_LEFT_OUT" ]; then
  echo "sanitize.sh: the groups ran algos left out of the sanitized driver: $(sort -u "$PEL_SANITIZE_LEFT_OUT" | paste -sd' ')" >&2
  echo "  (scripts/sanitized_objects.py keeps the algos named in the groups' test files)" >&2
  status=1
fi
exit $status
