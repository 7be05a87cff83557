/*
 * Keeps a SAM header in two forms, raw text and a linked model of lines and tags. Parsing and line
 * building both append to the text, link a line with newLine, copy its tags into the string pool
 * with addTag, and finish with indexLine, which files @SQ, @RG and @PG lines in the name tables.
 * Tag edits change the model alone, so the text has to be regenerated before it is read again.
 * Programs are linked as they arrive, and sam_hdr_link_programs later resolves a PP that names a
 * later line.
 */
#include "readdata/cram/SamHeader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

int typeCode(const char* t) { return (static_cast<unsigned char>(t[0]) << 8) | static_cast<unsigned char>(t[1]); }

bool textReserve(sam_text* t, size_t need)
{
    if (need <= t->cap) return true;
    // Picks the smallest power of two strictly above need: a need of 8 gives 16, and so does 9.
    size_t cap = 1;
    while (cap <= need) cap <<= 1;
    auto* s = static_cast<char*>(std::realloc(t->s, cap));
    if (!s) return false;
    t->s = s;
    t->cap = cap;
    return true;
}

bool textAppend(sam_text* t, const char* s, size_t n)
{
    // The extra byte is for the NUL. Growing can move the buffer, so s must not point into t
    // itself.
    if (!textReserve(t, t->len + n + 1)) return false;
    std::memcpy(t->s + t->len, s, n);
    t->len += n;
    t->s[t->len] = 0;
    return true;
}

// A NUL-terminated copy of s[0, n) that lives as long as the header.
char* poolCopy(sam_hdr_rec::Pool& pool, const char* s, size_t n)
{
    // An exact fit also opens a new block: with 8000 bytes used of 8192, a text of 191 characters
    // plus its NUL goes to the next one. Earlier blocks are never resized, so pointers handed out
    // stay valid.
    if (pool.blocks.empty() || pool.used + n + 1 >= pool.block_size) {
        if (n + 1 > pool.block_size) pool.block_size = n + 1;
        pool.blocks.emplace_back(new (std::nothrow) char[pool.block_size]);
        if (!pool.blocks.back()) {
            pool.blocks.pop_back();
            return nullptr;
        }
        pool.used = 0;
    }
    char* p = pool.blocks.back().get() + pool.used;
    std::memcpy(p, s, n);
    p[n] = 0;
    pool.used += n + 1;
    return p;
}

sam_hdr_line* newLine(sam_hdr_rec* h, const char* type)
{
    sam_hdr_line* l = &h->lines.emplace_back();
    const int code = typeCode(type);
    auto [it, fresh] = h->types.try_emplace(code, l);
    if (fresh) {
        l->next = l->prev = l;
        h->type_order.push_back(code);
    } else {
        // The first line's prev is the last line of the ring, so appending needs no walk.
        sam_hdr_line* first = it->second;
        sam_hdr_line* last = first->prev;
        l->order = last->order + 1;
        l->prev = last;
        l->next = first;
        last->next = l;
        first->prev = l;
    }
    return l;
}

// last is the caller's tail pointer, null while the line has no tags, and moves to the new tag.
// The text is copied first, so a failed copy leaves the list as it was.
sam_hdr_tag* addTag(sam_hdr_rec* h, sam_hdr_line* l, sam_hdr_tag*& last, const char* s, size_t n)
{
    char* copy = poolCopy(h->strings, s, n);
    if (!copy) return nullptr;
    sam_hdr_tag* t = &h->tags.emplace_back();
    t->str = copy;
    t->len = static_cast<int>(n);
    if (last)
        last->next = t;
    else
        l->tag = t;
    last = t;
    return t;
}

sam_hdr_tag* findTag(sam_hdr_line* l, const char* key)
{
    for (sam_hdr_tag* t = l->tag; t; t = t->next)
        if (t->str[0] == key[0] && t->str[1] == key[1]) return t;
    return nullptr;
}

std::unique_ptr<char[]> ownedValue(const sam_hdr_tag* t)
{
    if (!t) return nullptr;
    // len counts the three characters before the value, so SN:chr1 with len 7 gets 5 bytes: 4 for
    // the name and one for the NUL.
    std::unique_ptr<char[]> s(new char[size_t(t->len) - 2]);
    std::memcpy(s.get(), t->str + 3, size_t(t->len) - 3);
    s[size_t(t->len) - 3] = 0;
    return s;
}

// Runs after the line's tags are linked, since it copies names out of them. With a repeated name
// both rows stay in the table, and the map points to the later one.
void indexLine(sam_hdr_rec* h, const char* type, sam_hdr_line* l)
{
    if (type[0] == 'S' && type[1] == 'Q') {
        sam_hdr_sq e;
        e.line = l;
        e.tag = l->tag;
        e.name = ownedValue(findTag(l, "SN"));
        if (const sam_hdr_tag* ln = findTag(l, "LN")) e.length = std::strtoll(ln->str + 3, nullptr, 10);
        if (e.name) h->sq_map[e.name.get()] = static_cast<int>(h->sq.size());
        h->sq.push_back(std::move(e));
    } else if ((type[0] == 'R' && type[1] == 'G') || (type[0] == 'P' && type[1] == 'G')) {
        const bool pg = type[0] == 'P';
        auto& table = pg ? h->pg : h->rg;
        auto& map = pg ? h->pg_map : h->rg_map;
        sam_hdr_rg e;
        e.line = l;
        e.tag = l->tag;
        e.id = static_cast<int>(table.size());
        e.name = ownedValue(findTag(l, "ID"));
        e.name_len = e.name ? static_cast<int>(std::strlen(e.name.get())) : 0;
        if (pg) {
            if (const sam_hdr_tag* pp = findTag(l, "PP")) {
                // Finds only programs indexed before this one. With program 0 in place, a line
                // whose PP names it becomes id 1 with prev_id 0, and pg_end goes from {0} to {1}.
                auto it = h->pg_map.find(pp->str + 3);
                if (it != h->pg_map.end()) {
                    e.prev_id = it->second;
                    std::erase(h->pg_end, it->second);
                }
            }
        }
        if (e.name) map[e.name.get()] = e.id;
        if (pg) h->pg_end.push_back(e.id);
        table.push_back(std::move(e));
    }
}

} // namespace

sam_hdr_rec::~sam_hdr_rec() { std::free(text.s); }

sam_hdr_rec* sam_hdr_create()
{
    auto* h = new (std::nothrow) sam_hdr_rec;
    if (h && !textReserve(&h->text, 1)) {
        delete h;
        return nullptr;
    }
    if (h) h->text.s[0] = 0;
    return h;
}

sam_hdr_rec* sam_hdr_from_text(const char* text, size_t len)
{
    sam_hdr_rec* h = sam_hdr_create();
    if (!h) return nullptr;
    if (sam_hdr_add_lines(h, text, len) < 0) {
        delete h;
        return nullptr;
    }
    (void)sam_hdr_link_programs(h); // a dangling PP does not spoil the header
    return h;
}

void sam_hdr_release(sam_hdr_rec* h)
{
    if (h && --h->ref_count <= 0) delete h;
}

// A failure returns at once and leaves the appended text and the lines linked so far in the
// record. Line numbers in the message count from the start of this call's text.
int sam_hdr_add_lines(sam_hdr_rec* h, const char* text, size_t len)
{
    if (len == 0) len = std::strlen(text);
    const size_t start = h->text.len;
    if (!textAppend(&h->text, text, len)) return -1;
    // The loop parses the header's own copy. Pointers into it hold because nothing appends to the
    // text before the loop ends: tags go to the pool.
    const char* s = h->text.s + start;
    const char* end = s + len;
    int lineno = 0;
    for (const char* p = s; p < end;) {
        ++lineno;
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!eol) eol = end;
        const char* why = nullptr;
        if (p[0] != '@') {
            why = "Header line does not start with '@'";
        } else if (eol - p < 3 || p[1] < 'A' || p[1] > 'z' || p[2] < 'A' || p[2] > 'z') {
            why = "Header line does not have a two character key";
        } else if (eol - p == 3 && eol < end) {
            p = eol + 1; // an empty line of a type
            continue;
        } else if (eol - p == 3 || p[3] != '\t') {
            why = "Missing tab";
        } else {
            const char type[3] = {p[1], p[2], 0};
            sam_hdr_line* l = newLine(h, type);
            sam_hdr_tag* last = nullptr;
            if (type[0] == 'C' && type[1] == 'O') {
                if (!addTag(h, l, last, p + 4, size_t(eol - p - 4))) return -1;
            } else {
                // f stands on the tab before a field. When SN:chr1 is the first field, f is 3, fs
                // is 4 and fe is 11, counted from the start of the line.
                for (const char* f = p + 3; f < eol && !why;) {
                    if (*f != '\t') {
                        why = "Missing tab";
                        break;
                    }
                    const char* fs = f + 1;
                    const char* fe = static_cast<const char*>(std::memchr(fs, '\t', size_t(eol - fs)));
                    if (!fe) fe = eol;
                    // The minimum of three characters also rejects two tabs in a row and a tab at
                    // the end of the line.
                    if (fe - fs < 3 || fs[2] != ':')
                        why = "Malformed key:value pair";
                    else if (!addTag(h, l, last, fs, size_t(fe - fs)))
                        return -1;
                    f = fe;
                }
            }
            if (!why) indexLine(h, type, l);
        }
        if (why) {
            std::fprintf(stderr, "%s at line %d: \"%.*s\"\n", why, lineno, static_cast<int>(eol - p), p);
            return -1;
        }
        p = eol + 1;
    }
    return 0;
}

int sam_hdr_vadd_list(sam_hdr_rec* h, const char* type, const char* const* a, va_list b)
{
    if (!textAppend(&h->text, "@", 1) || !textAppend(&h->text, type, 2)) return -1;
    sam_hdr_line* l = newLine(h, type);
    sam_hdr_tag* last = nullptr;
    std::string tag;
    auto add = [&](const char* k, const char* v) {
        tag.assign(k).append(":").append(v);
        return textAppend(&h->text, "\t", 1) && textAppend(&h->text, tag.data(), tag.size()) &&
               addTag(h, l, last, tag.data(), tag.size());
    };
    for (const char* k; (k = va_arg(b, const char*));) {
        const char* v = va_arg(b, const char*);
        if (!add(k, v)) return -1;
    }
    for (; a && a[0]; a += 2)
        if (!add(a[0], a[1])) return -1;
    if (!textAppend(&h->text, "\n", 1)) return -1;
    indexLine(h, type, l);
    return l->order;
}

int sam_hdr_vadd(sam_hdr_rec* h, const char* type, const char* const* a, ...)
{
    va_list ap;
    va_start(ap, a);
    int r = sam_hdr_vadd_list(h, type, a, ap);
    va_end(ap);
    return r;
}

int sam_hdr_append_line(sam_hdr_rec* h, const char* type, ...)
{
    va_list ap;
    va_start(ap, type);
    int r = sam_hdr_vadd_list(h, type, nullptr, ap);
    va_end(ap);
    return r;
}

sam_hdr_line* sam_hdr_lookup_line(sam_hdr_rec* h, const char* type, const char* key, const char* value)
{
    // Names of @SQ, @RG and @PG lines are answered from the hash maps, which hold the last line
    // indexed under a name. Other keys fall through to a walk over the type's lines.
    if (key && value) {
        const std::unordered_map<std::string, int>* map = nullptr;
        const sam_hdr_rg* rows = nullptr;
        if (type[0] == 'S' && type[1] == 'Q' && key[0] == 'S' && key[1] == 'N') {
            auto it = h->sq_map.find(value);
            return it == h->sq_map.end() ? nullptr : h->sq[size_t(it->second)].line;
        }
        if (type[0] == 'R' && type[1] == 'G' && key[0] == 'I' && key[1] == 'D') map = &h->rg_map, rows = h->rg.data();
        if (type[0] == 'P' && type[1] == 'G' && key[0] == 'I' && key[1] == 'D') map = &h->pg_map, rows = h->pg.data();
        if (map) {
            auto it = map->find(value);
            return it == map->end() ? nullptr : rows[it->second].line;
        }
    }
    auto it = h->types.find(typeCode(type));
    if (it == h->types.end()) return nullptr;
    sam_hdr_line* first = it->second;
    if (!key) return first;
    const size_t vlen = value ? std::strlen(value) : 0;
    sam_hdr_line* l = first;
    do {
        for (sam_hdr_tag* t = l->tag; t; t = t->next) {
            // Comparing the full length first keeps a prefix from matching: value NA1 needs a len
            // of 6, while SM:NA12 has 7.
            if (t->str[0] == key[0] && t->str[1] == key[1] && size_t(t->len) == vlen + 3 &&
                std::memcmp(t->str + 3, value, vlen) == 0)
                return l;
        }
        l = l->next;
    } while (l != first);
    return nullptr;
}

// On a match prev receives the tag before it, or null for the first tag. Without a match it
// receives the line's last tag, which is where sam_hdr_set_tags appends.
sam_hdr_tag* sam_hdr_lookup_tag(sam_hdr_rec*, sam_hdr_line* line, const char* key, sam_hdr_tag** prev)
{
    sam_hdr_tag* p = nullptr;
    for (sam_hdr_tag* t = line->tag; t; p = t, t = t->next) {
        if (t->str[0] == key[0] && t->str[1] == key[1]) {
            if (prev) *prev = p;
            return t;
        }
    }
    if (prev) *prev = p;
    return nullptr;
}

// Pairs already set stay set when a later copy fails. The @SQ, @RG and @PG tables and maps keep
// the values they took when the line was indexed.
int sam_hdr_set_tags(sam_hdr_rec* h, sam_hdr_line* line, ...)
{
    va_list ap;
    va_start(ap, line);
    int r = 0;
    std::string text; // "KK:value", reused by every pair
    for (const char* k; (k = va_arg(ap, const char*));) {
        const char* v = va_arg(ap, const char*);
        sam_hdr_tag* prev = nullptr;
        sam_hdr_tag* t = sam_hdr_lookup_tag(h, line, k, &prev);
        // A key is two characters; a shorter text is taken as it is.
        text.clear();
        text.append(k, strnlen(k, 2));
        text += ':';
        text += v;
        char* copy = poolCopy(h->strings, text.data(), text.size());
        if (!copy) {
            r = -1;
            break;
        }
        if (!t) {
            t = &h->tags.emplace_back();
            if (prev)
                prev->next = t;
            else
                line->tag = t;
        }
        t->str = copy;
        t->len = int(text.size());
    }
    va_end(ap);
    return r;
}

int sam_hdr_regenerate_text(sam_hdr_rec* h)
{
    // Builds into a separate string, so running out of memory leaves the old text in place.
    // Success frees that text, which ends the life of pointers from sam_hdr_text.
    sam_text t;
    auto emitType = [&](int code) {
        sam_hdr_line* first = h->types.at(code);
        const char type[2] = {char(code >> 8), char(code & 0xFF)};
        sam_hdr_line* l = first;
        do {
            if (!textAppend(&t, "@", 1) || !textAppend(&t, type, 2)) return false;
            for (sam_hdr_tag* g = l->tag; g; g = g->next)
                if (!textAppend(&t, "\t", 1) || !textAppend(&t, g->str, size_t(g->len))) return false;
            if (!textAppend(&t, "\n", 1)) return false;
            l = l->next;
        } while (l != first);
        return true;
    };
    const int hd = typeCode("HD");
    bool ok = textReserve(&t, 1);
    if (ok) t.s[0] = 0;
    if (ok && h->types.count(hd)) ok = emitType(hd);
    for (int code : h->type_order)
        if (ok && code != hd) ok = emitType(code);
    if (!ok) {
        std::free(t.s);
        return -1;
    }
    std::free(h->text.s);
    h->text = t;
    return 0;
}

const char* sam_hdr_text(const sam_hdr_rec* h) { return h->text.s; }
size_t sam_hdr_text_length(const sam_hdr_rec* h) { return h->text.len; }

sam_hdr_rg* sam_hdr_lookup_rg(sam_hdr_rec* h, const char* id)
{
    auto it = h->rg_map.find(id);
    // The row lives in a vector, so the pointer holds only until another @RG line is added.
    return it == h->rg_map.end() ? nullptr : &h->rg[size_t(it->second)];
}

int sam_hdr_link_programs(sam_hdr_rec* h)
{
    // Every program starts as an end and loses that when a PP names it: if programs 1 and 2 both
    // name 0, pg_end becomes {1, 2}.
    std::vector<char> is_end(h->pg.size(), 1);
    int r = 0;
    for (auto& e : h->pg) {
        const sam_hdr_tag* pp = findTag(e.line, "PP");
        if (!pp) continue;
        auto it = h->pg_map.find(pp->str + 3);
        if (it == h->pg_map.end()) {
            r = -1;
            continue;
        }
        e.prev_id = it->second;
        is_end[size_t(it->second)] = 0;
    }
    h->pg_end.clear();
    for (size_t i = 0; i < is_end.size(); ++i)
        if (is_end[i]) h->pg_end.push_back(static_cast<int>(i));
    return r;
}

int text_appendf(sam_text* t, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second try after growing needs its own copy.
    va_list again;
    va_copy(again, ap);
    const size_t room = t->cap > t->len ? t->cap - t->len : 0;
    int n = std::vsnprintf(room ? t->s + t->len : nullptr, room, fmt, ap);
    va_end(ap);
    // n leaves out the NUL, so n equal to room means the output was cut. With cap 8 and len 5,
    // three characters overrun the room of 3, and the need of 9 grows the buffer to 16.
    if (n >= 0 && size_t(n) >= room) {
        if (!textReserve(t, t->len + size_t(n) + 1))
            n = -1;
        else
            n = std::vsnprintf(t->s + t->len, t->cap - t->len, fmt, again);
    }
    va_end(again);
    if (n < 0) return -1;
    t->len += size_t(n);
    return n;
}
