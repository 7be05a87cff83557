#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the example data need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PKGS=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # libraries
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libssl-dev
  libboost-dev libboost-math-dev libboost-graph-dev
  # rANS 4x8 codec for CRAM blocks
  libhtscodecs-dev
  nlohmann-json3-dev liblmdb-dev libhdf5-dev liblapack-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the tools users check our files with, and their sample data
  samtools bcftools tabix htslib-test bedtools openssl
  # loopback servers and a reference client for the HTTP client's tests
  nginx tinyproxy microsocks curl
  # making the example data set
  bwa dwgsim
  # read simulator with Illumina error profiles: the germline truth set (bench/make_truth_set.sh)
  art-nextgen-simulation-tools
  # a second reference caller for the germline accuracy bench (bench/germline_bench.sh)
  freebayes
  # plants and scores the germline truth set (bench/truthset.py)
  python3
  # the independent oracle of the tree predictor (bench/gbdt_oracle.py)
  python3-numpy
  # GNU time -v: wall time and peak memory of the joint-genotyping scale runs (bench/joint_bench.sh)
  time
  # spliced alignment of the RNA example reads
  minimap2
  # dot, so the tests can render the assembler's graph dumps
  graphviz
  # mdb_dump/mdb_load: the read-name database tests
  lmdb-utils
  # reads BAM files for the recalibration counting check (bench/qcal_count.py)
  python3-pysam
  # ValidateSamFile: the realignment bench checks its output with it (bench/realign_bench.sh)
  picard-tools
  # R: the quality-by-cycle tools of picard-tools refuse to run without it (bench/metrics_bench.sh)
  r-base-core
  # the library-size estimate's independent bisection (bench/libsize_check.py)
  python3-scipy
  # the recalibration model's reference vectors and its timing rival (bench/vqsr_fixtures.py, bench/vqsr_model_bench.sh)
  python3-sklearn
  # the depth tool the coverage bench times us against (bench/coverage_bench.sh)
  mosdepth
  # the duplicate markers the marking pass is compared and timed against (bench/dedup_check.sh, bench/dedup_bench.sh)
  sambamba biobambam2 samblaster
  # long-read simulator (its CCS quality model): the repeat-length truth set (bench/make_repeat_set.sh)
  pbsim
  # the boosting library the model trainer runs on, and its Python side for the training checks (bench/gbdt_train_*.py)
  libxgboost-dev python3-xgboost
  # the library's CMake package names its command-line tool, so find_package needs it present
  xgboost
)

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
