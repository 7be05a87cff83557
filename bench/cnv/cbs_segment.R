# The R segmentation package on one profile, as bench/cnv/cbs_check.sh runs it:
#   Rscript cbs_segment.R VALUES.tsv ALPHA NPERM METHOD UNDO
# Prints contig, first row (0-based), one past the last, count and the mean
# of the smoothed values per segment; the seconds of smoothing and
# segmentation go to standard error.
args <- commandArgs(TRUE)
suppressMessages(library(DNAcopy))
d <- read.table(args[1], sep = "\t", colClasses = c("character", "numeric", "numeric", "character", "numeric"))
set.seed(25)
t0 <- proc.time()
cna <- smooth.CNA(CNA(d[, 5], d[, 1], d[, 2], data.type = "logratio"))
s <- segment(cna, alpha = as.numeric(args[2]), nperm = as.integer(args[3]), p.method = args[4],
             undo.splits = args[5], verbose = 0)
took <- (proc.time() - t0)[["elapsed"]]
r <- s$segRows
x <- cna[, 3]
m <- vapply(seq_len(nrow(r)), function(i) mean(x[r$startRow[i]:r$endRow[i]]), 0)
cat(sprintf("%s\t%d\t%d\t%d\t%.17g\n", s$output$chrom, r$startRow - 1L, r$endRow, r$endRow - r$startRow + 1L, m), sep = "")
cat(sprintf("segment seconds: %.6f\n", took), file = stderr())
