#pragma once

// The SAM header of a CRAM file: its text, and a parsed model of the lines
// by type with tables of the @SQ, @RG and @PG lines by name.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct sam_hdr_tag {
    sam_hdr_tag* next = nullptr;
    char* str = nullptr; // "XX:value", NUL-terminated, in the header's string pool
    int len = 0;
};

// Lines of one type form a circular list in the order they were added.
struct sam_hdr_line {
    sam_hdr_line* next = nullptr;
    sam_hdr_line* prev = nullptr;
    sam_hdr_tag* tag = nullptr;
    int order = 0; // position among the lines of its type
};

struct sam_hdr_sq {
    std::unique_ptr<char[]> name; // SN, or null
    int64_t length = 0;           // LN, 0 when absent
    sam_hdr_line* line = nullptr;
    sam_hdr_tag* tag = nullptr;
};

struct sam_hdr_rg {
    std::unique_ptr<char[]> name; // ID, or null
    sam_hdr_line* line = nullptr;
    sam_hdr_tag* tag = nullptr;
    int name_len = 0;
    int id = 0;
    int prev_id = -1; // @PG only: the program its PP names
};
using sam_hdr_pg = sam_hdr_rg;

// A growable NUL-terminated byte string.
struct sam_text {
    size_t len = 0;
    size_t cap = 0;
    char* s = nullptr;
};

struct sam_hdr_rec {
    sam_text text;
    // Type code (first letter * 256 + second) to its first line, and the
    // codes in the order their first line appeared.
    std::unordered_map<int, sam_hdr_line*> types;
    std::vector<int> type_order;

    struct Pool {
        size_t block_size = 8192;
        size_t used = 0;
        std::vector<std::unique_ptr<char[]>> blocks;
    } strings;
    std::deque<sam_hdr_line> lines; // stable addresses
    std::deque<sam_hdr_tag> tags;

    std::vector<sam_hdr_sq> sq;
    std::unordered_map<std::string, int> sq_map;
    std::vector<sam_hdr_rg> rg;
    std::unordered_map<std::string, int> rg_map;
    std::vector<sam_hdr_pg> pg;
    std::unordered_map<std::string, int> pg_map;
    std::vector<int> pg_end; // @PG indexes that no PP names

    int ref_count = 1;

    sam_hdr_rec() = default;
    sam_hdr_rec(const sam_hdr_rec&) = delete;
    sam_hdr_rec& operator=(const sam_hdr_rec&) = delete;
    ~sam_hdr_rec();
};

sam_hdr_rec* sam_hdr_create();
// Null when the text does not parse (after printing where).
sam_hdr_rec* sam_hdr_from_text(const char* text, size_t len);
void sam_hdr_release(sam_hdr_rec* h);

// Appends and parses header lines (len 0: up to the NUL). 0, or -1 after
// printing "<why> at line <n>: "<line>"" to standard error.
int sam_hdr_add_lines(sam_hdr_rec* h, const char* text, size_t len);
// Appends a line of the given type with key/value texts ending with a null
// key. The line's position in its type, or -1.
int sam_hdr_append_line(sam_hdr_rec* h, const char* type, ...);
// As sam_hdr_append_line; the pairs of a (null-key terminated array) follow
// the pairs given directly.
int sam_hdr_vadd(sam_hdr_rec* h, const char* type, const char* const* a, ...);
int sam_hdr_vadd_list(sam_hdr_rec* h, const char* type, const char* const* a, va_list b);

sam_hdr_line* sam_hdr_lookup_line(sam_hdr_rec* h, const char* type, const char* key, const char* value);
sam_hdr_tag* sam_hdr_lookup_tag(sam_hdr_rec* h, sam_hdr_line* line, const char* key, sam_hdr_tag** prev);
// Sets key/value texts (null key ends the list) on a line, adding missing
// tags at its end. The text is stale until sam_hdr_regenerate_text.
int sam_hdr_set_tags(sam_hdr_rec* h, sam_hdr_line* line, ...);
// Rebuilds the text: @HD first, then every other type in the order its
// first line appeared, each type's lines together and in order.
int sam_hdr_regenerate_text(sam_hdr_rec* h);
const char* sam_hdr_text(const sam_hdr_rec* h);
size_t sam_hdr_text_length(const sam_hdr_rec* h);
sam_hdr_rg* sam_hdr_lookup_rg(sam_hdr_rec* h, const char* id);
// Rebuilds the @PG chain ends from the PP tags. -1 when a PP names no @PG.
int sam_hdr_link_programs(sam_hdr_rec* h);

// printf at the end of the string; the bytes added, or -1.
int text_appendf(sam_text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
