# The germline recipe (duplicate marking, recalibration, calling) split into
# shards that may run on different machines, joined with the algos' own
# merges. One machine:
#
#   snakemake -s scripts/germline.smk --cores 8 -d OUT_DIR
#
# a cluster: the same with one of Snakemake's executors (--cluster,
# --profile, ...). Settings (--config KEY=VALUE, or a --configfile):
#   ref       the reference (default examples/ref.fa)
#   inputs    BAM/CRAM inputs, comma-separated (default the example's two lanes)
#   known     known sites for recalibration (default examples/truth.vcf.gz)
#   shards    regions, comma-separated, one job each (default: one per contig)
#   driver    the driver (default: driver on the PATH)
#   threads   threads per job (default 2)
# Outputs in OUT_DIR: deduped.bam(.bai), dedup_metrics.txt, recal.table,
# sample.vcf.gz(.tbi), the same as the unsharded recipe writes.
import os

root = os.path.dirname(os.path.dirname(os.path.abspath(workflow.snakefile)))


def setting(key, default):
    return str(config.get(key, default))


def listed(key, default):
    return [x for x in setting(key, default).split(",") if x]


REF = os.path.abspath(setting("ref", os.path.join(root, "examples/ref.fa")))
INPUTS = [os.path.abspath(x) for x in listed(
    "inputs", ",".join(os.path.join(root, "examples", f) for f in ("sample.L1.bam", "sample.L2.bam")))]
KNOWN = os.path.abspath(setting("known", os.path.join(root, "examples/truth.vcf.gz")))
DRIVER = setting("driver", "driver")
THREADS = int(setting("threads", 2))
with open(REF + ".fai") as fai:
    CONTIGS = [line.split("\t")[0] for line in fai]
SHARDS = listed("shards", ",".join(CONTIGS))
# Shard names for file names: 0, 1, ... in the order given. Duplicate marking
# has one more piece, the reads without a position (NO_COOR), which the
# output BAM keeps at its end.
IDS = [str(i) for i in range(len(SHARDS))]
DEDUP_SHARDS = SHARDS + ["NO_COOR"]
DEDUP_IDS = [str(i) for i in range(len(DEDUP_SHARDS))]
IN_ARGS = " ".join("-i " + x for x in INPUTS)


def region(wildcards):
    return SHARDS[int(wildcards.i)]


def dedup_region(wildcards):
    return DEDUP_SHARDS[int(wildcards.i)]


rule all:
    input: "deduped.bam.bai", "dedup_metrics.txt", "recal.table", "sample.vcf.gz"


# The score pass reads mates wherever they lie, so it is one job.
rule score:
    output: "score.vcf.gz"
    threads: THREADS
    log: "logs/score.log"
    shell: "{DRIVER} -t {threads} {IN_ARGS} --algo LocusCollector {output} 2>{log}"


rule dedup_shard:
    input: "score.vcf.gz"
    output: bam="shards/dedup.{i}.bam", metrics="shards/dedup_metrics.{i}.txt"
    params: region=dedup_region
    threads: THREADS
    log: "logs/dedup.{i}.log"
    shell:
        "{DRIVER} -t {threads} {IN_ARGS} --shard {params.region} --algo Dedup --score_info {input}"
        " --metrics {output.metrics} {output.bam} 2>{log}"


rule dedup_merge:
    input:
        bams=expand("shards/dedup.{i}.bam", i=DEDUP_IDS),
        metrics=expand("shards/dedup_metrics.{i}.txt", i=DEDUP_IDS)
    output: bam="deduped.bam", bai="deduped.bam.bai", metrics="dedup_metrics.txt"
    log: "logs/dedup_merge.log"
    shell:
        "({DRIVER} --algo Dedup --merge {output.metrics} {input.metrics}"
        " && samtools cat --no-PG -o {output.bam} {input.bams} && samtools index {output.bam}) 2>{log}"


rule qualcal_shard:
    input: bam="deduped.bam", bai="deduped.bam.bai"
    output: "shards/recal.{i}"
    params: region=region
    threads: THREADS
    log: "logs/qualcal.{i}.log"
    shell:
        "{DRIVER} -t {threads} -r {REF} -i {input.bam} --shard {params.region} --algo QualCal -k {KNOWN}"
        " {output} 2>{log}"


rule qualcal_merge:
    input: expand("shards/recal.{i}", i=IDS)
    output: "recal.table"
    log: "logs/qualcal_merge.log"
    shell: "{DRIVER} --algo QualCal --merge {output} {input} 2>{log}"


rule call_shard:
    input: bam="deduped.bam", bai="deduped.bam.bai", table="recal.table"
    output: "shards/sample.{i}.vcf.gz"
    params: region=region
    threads: THREADS
    log: "logs/call.{i}.log"
    shell:
        "{DRIVER} -t {threads} -r {REF} -i {input.bam} -q {input.table} --shard {params.region}"
        " --algo Devivazuzo {output} 2>{log}"


rule call_merge:
    input: expand("shards/sample.{i}.vcf.gz", i=IDS)
    output: "sample.vcf.gz"
    log: "logs/call_merge.log"
    shell: "{DRIVER} --algo Devivazuzo --merge {output} {input} 2>{log}"
