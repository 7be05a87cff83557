#pragma once

// One symbol per source file of read-filter kinds. The registry reads them,
// so linking the registry out of the static library also links every file
// whose static initialisers register a kind.
extern const bool kReadFlagFiltersLinked;
extern const bool kBasicReadFiltersLinked;
