#pragma once

// Registers the driver's help topics (algo, cram_read_options,
// cram_write_options, read_filter, read_flag_bits). Idempotent; the driver
// calls it first so the topics exist however the program was linked.
void registerDriverHelpTopics();
