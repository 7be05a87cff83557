#!/usr/bin/env bash
# A sorted VCF of N records (fixed seed) over human-sized contigs, three
# samples, some long REF alleles and some symbolic deletions with END.
# OUT ending in .gz is BGZF-compressed.
#   bash bench/common/make_vcf.sh N OUT
set -euo pipefail
n=${1:?usage: make_vcf.sh N OUT}
out=${2:?usage: make_vcf.sh N OUT}
gen() {
  awk -v n="$n" 'BEGIN {
    srand(17)
    split("248956422 242193529 198295559 190214555 181538259 170805979 159345973 145138636 138394717 133797422 135086622 133275309 114364328 107043718 101991189 90338345 83257441 80373285 58617616 64444167 46709983 50818468 156040895 57227415", len, " ")
    for (i = 1; i <= 24; i++) { name[i] = i <= 22 ? "chr" i : (i == 23 ? "chrX" : "chrY"); total += len[i] }
    print "##fileformat=VCFv4.2"
    print "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total depth\">"
    print "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">"
    print "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">"
    print "##FILTER=<ID=LowQual,Description=\"Low quality\">"
    print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"
    print "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">"
    print "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">"
    print "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">"
    print "##ALT=<ID=DEL,Description=\"Deletion\">"
    for (i = 1; i <= 24; i++) print "##contig=<ID=" name[i] ",length=" len[i] ">"
    print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3"
    split("A C G T", base, " ")
    for (i = 1; i <= 24; i++) {
      k = int(n * len[i] / total + 0.5); gap = len[i] / (k + 1); pos = 0
      for (j = 0; j < k; j++) {
        pos += 1 + int(rand() * 2 * gap); if (pos >= len[i] - 400) break
        r = rand(); ref = base[1 + int(rand() * 4)]
        info = "DP=" int(rand() * 90)
        if (r < 0.03) {
          alt = "<DEL>"; info = info ";END=" (pos + 50 + int(rand() * 2000))
        } else if (r < 0.12) {
          m = 2 + int(rand() * (rand() < 0.1 ? 300 : 20))
          for (q = 1; q < m; q++) ref = ref base[1 + int(rand() * 4)]
          alt = substr(ref, 1, 1)
        } else {
          alt = base[1 + int(rand() * 4)]; if (alt == ref) alt = ref == "A" ? "G" : "A"
          info = info ";AF=" sprintf("%.3f", rand())
        }
        qual = sprintf("%.2f", rand() * 500)
        filt = rand() < 0.1 ? "LowQual" : "PASS"
        s = ""
        for (q = 0; q < 3; q++) {
          g = rand(); gt = g < 0.3 ? "0/0" : (g < 0.8 ? "0/1" : "1/1")
          d = int(rand() * 60); a = int(d * rand())
          s = s "\t" gt ":" (d - a) "," a ":" d ":" int(rand() * 99)
        }
        print name[i] "\t" pos "\t.\t" ref "\t" alt "\t" qual "\t" filt "\t" info "\tGT:AD:DP:GQ" s
      }
    }
  }'
}
case "$out" in
  *.gz) gen | bgzip -c > "$out" ;;
  *) gen > "$out" ;;
esac
