#!/usr/bin/env bash
# Installs the Debian packages the project needs, in layers:
#   setup.sh          building and running the driver (and the example's checks)
#   setup.sh --test   adds what the test suite needs
#   setup.sh --bench  adds the peers and simulators the bench scripts compare against
# --bench implies --test. Idempotent: packages already present are left alone.
set -euo pipefail

want_test=0 want_bench=0
for a in "$@"; do
  case $a in
    --test) want_test=1 ;;
    --bench) want_test=1 want_bench=1 ;;
    *) echo "usage: setup.sh [--test | --bench]" >&2; exit 2 ;;
  esac
done

PKGS=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config
  # the linker: the whole-archive test executables link several times faster
  lld
  # libraries
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libssl-dev
  libboost-dev libboost-math-dev libboost-graph-dev
  # rANS 4x8 codec for CRAM blocks
  libhtscodecs-dev
  nlohmann-json3-dev liblmdb-dev libhdf5-dev liblapack-dev
  # the boosting library the model trainer runs on; its CMake package names
  # its command-line tool, so find_package needs that present too
  libxgboost-dev xgboost
  # the example checks its inputs and outputs with the tools users use
  samtools bcftools tabix
)

TEST_PKGS=(
  git
  libgtest-dev libgmock-dev
  # the workflow engine the sharded germline recipe runs on
  snakemake
  # the tools users check our files with, and their sample data
  htslib-test bedtools openssl
  # loopback servers and a reference client for the HTTP client's tests
  nginx tinyproxy microsocks curl
  # scripts of the tests; numpy for the tree predictor's oracle and the UMI
  # simulator, pysam for the recalibration checks and the simulator's BAMs,
  # scipy for the somatic clustering check that ctest runs
  python3 python3-numpy python3-pysam python3-scipy
  # dot, so the tests can render the assembler's graph dumps
  graphviz
  # mdb_dump/mdb_load: the read-name database tests
  lmdb-utils
  # h5dump: the copy-number panel file's layout as HDF5's own tool reads it
  hdf5-tools
)

BENCH_PKGS=(
  # Google Benchmark: the recalibration and mixture-model timing programs
  libbenchmark-dev
  # the scripts that compute the tests' reference values (the tests read the
  # committed results), and the mixture-model bench's rival
  python3-scipy python3-sklearn
  # making the example data sets
  bwa dwgsim minimap2
  # read simulator with Illumina error profiles: the germline truth set
  art-nextgen-simulation-tools
  # a second reference caller for the germline accuracy bench
  freebayes
  # GNU time -v: wall time and peak memory of the scale runs
  time
  # ValidateSamFile and the metrics peers; R, without which picard's
  # quality-by-cycle tools refuse to run
  picard-tools r-base-core
  # the segmentation reference the copy-number segmenter is checked against
  r-bioc-dnacopy
  # the copy-number caller the calling bench scores and times us against
  cnvkit
  # the panel-of-normals check reads our HDF5 panels
  python3-h5py
  # the depth tool the coverage bench times us against
  mosdepth
  # the duplicate markers the marking pass is compared and timed against
  sambamba biobambam2 samblaster
  # long-read simulator (its CCS quality model): the repeat-length truth set
  pbsim
  # the boosting library's Python side for the training checks
  python3-xgboost
  # the structural-variant set (ART reads aligned with bwa mem; bwa is also
  # the mapper bench/sv/sv_map_bwa.sh wraps for sv_detect --sv_map_cmd) and the
  # SV callers the detector is compared with
  art-nextgen-simulation-tools bwa delly tiddit
  # the long-read SV callers the long-read caller is timed and compared with
  sniffles cutesv
  # the consensus tool the long-read polishing is compared with, and the
  # edit distance that scores both
  spoa python3-edlib
  # instruction counts (callgrind) of steps too short to time on a busy
  # machine: REvuv's joining
  valgrind
  # one fixed clock for the byte comparison of two builds' many-contig runs
  faketime
  # the file-call counts of the many-contig bench
  strace
)

((want_test)) && PKGS+=("${TEST_PKGS[@]}")
((want_bench)) && PKGS+=("${BENCH_PKGS[@]}")

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # These packages may start system services on install (nginx on port 80);
  # the tests run their own instances on free ports, so stop those again.
  for svc in nginx tinyproxy microsocks; do
    if [[ " ${missing[*]} " == *" $svc "* ]] && command -v invoke-rc.d >/dev/null; then
      $SUDO invoke-rc.d "$svc" stop >/dev/null 2>&1 || true
    fi
  done
fi
