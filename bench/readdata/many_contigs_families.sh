# The command line of each family of many_contigs.sh, for the scripts that
# source this file: family_line "DRIVER OPTIONS -r REF -i BAM" FAMILY.
family_line() {
  local d=$1
  case $2 in
    readwriter) echo "$d --algo ReadWriter out.bam" ;;
    cram) echo "$d --algo ReadWriter out.cram" ;;
    coverage) echo "$d --algo CoverageMetrics cov" ;;
    vcf) echo "$d --algo Devivazuzo out.vcf.gz" ;;
    gvcf) echo "$d --algo Devivazuzo --emit_mode gvcf out.g.vcf.gz" ;;
    dedup) echo "$d --algo LocusCollector score.vcf.gz && $d --algo Dedup --score_info score.vcf.gz dedup.bam" ;;
    metrics) echo "$d --algo AlignmentStat aln.txt --algo CoverageMetrics cov2" ;;
    tnsnv) echo "$d --algo TNsnv --tumor_sample sample1 tn.vcf.gz" ;;
    zidizo) echo "$d --algo ZIdizodivova --tumor_sample sample1 zi.vcf.gz" ;;
    vudi) echo "$d --algo VUdizivodava2 --tumor_sample sample1 vu.vcf.gz" ;;
    zuda) echo "$d --algo ZUda --tumor_sample sample1 ev" ;;
  esac
}
