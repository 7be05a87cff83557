#pragma once

#include <cstdint>
#include <string>

// Checks one UMI option (its name without dashes, "umi_tag") the one way
// both passes check it: the score pass on its command line, the marking
// pass in the score file's umi_options. Null when the value is valid, else
// what was expected ("a two-character tag expected"). An integer is read
// whole, into value when that is not null.
const char* umiOptionProblem(const std::string& key, const std::string& text, int32_t* value = nullptr);
