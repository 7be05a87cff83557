#pragma once

// Stacks of reads whose mates map far away (another contig, or an insert of
// a megabase or more) and that start at the same place: likely a mapping
// artefact, so each stack keeps at most one read per mate contig.

#include <list>

class Read;

// Reads of a pair with a mapped mate on a known other contig, or at least
// 1000000 bases away, take part; they are grouped by (sample, start of the
// read with its soft clip, signed by first or second of the pair). In a
// group of c reads, the reads with one mate contig keep their first read
// when they are more than c / 2, else all go. Other reads stay.
void thinDiscordantReads(std::list<Read*>& reads);
