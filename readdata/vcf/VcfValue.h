#pragma once

#include <string>

// Appends a name (contig, sample) as one VCF INFO or FORMAT value: the bytes
// that would end or split the value there (':' ';' '=' ',', '%' itself, tab,
// CR, LF) percent-encoded ("a:b" -> "a%3Ab"), the rest as it stands.
void appendVcfValue(std::string& out, const std::string& text);
