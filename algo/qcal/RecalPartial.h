#pragma once

// The binary partial table of a sharded counting run: the argument record,
// the table's dimensions, every read group's cells as counted and the
// key-to-ID lists, little-endian, so that a merge run can add the partials
// of all shards and write one text table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/RecalTables.h"

// Writes the partial of table to an open stream; false when a write failed.
bool writeRecalPartial(const RecalTables& table, std::FILE* f);

// Loads a partial for merging into table. The first partial loaded into a
// table sets its arguments and layout; every later one must carry the same
// arguments and dimensions and the same key at every entry both name.
// Returns one cell array per entry (null for an entry without cells),
// never fewer than the table has entries. Throws RuntimeError when the file
// cannot be opened, ends early, is inconsistent or does not match.
std::vector<std::unique_ptr<QCalDataUnit[]>> loadRecalPartial(RecalTables& table, const std::string& path);

// Whether path is a file that starts as a partial table does (its arguments
// and the dimensions they give): a text table or another file is not.
bool isRecalPartial(const std::string& path);
