#include "readdata/filters/StringSet.h"

#include <lmdb.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Error.h"
#include "readdata/io/IOHandle.h"

namespace {

// Prints the failed call with LMDB's reason and throws; users and scripts
// match on "mdb failed".
[[noreturn]] void mdbFail(const char* file, int line, const char* call, int rc)
{
    std::fprintf(stderr, "%s:%d: %s: %s\n", file, line, call, mdb_strerror(rc));
    throw RuntimeError("mdb failed");
}

#define MDB_CHECK(call)                                                                            \
    do {                                                                                           \
        const int mdbRc_ = (call);                                                                 \
        if (mdbRc_ != MDB_SUCCESS) mdbFail(__FILE_NAME__, __LINE__, #call, mdbRc_);                \
    } while (0)

// Aborts the transaction unless it was committed (or handed back to LMDB).
struct TxnGuard {
    MDB_txn* txn = nullptr;
    ~TxnGuard()
    {
        if (txn) mdb_txn_abort(txn);
    }
    // The commit frees the transaction whatever it returns.
    int commit()
    {
        MDB_txn* t = txn;
        txn = nullptr;
        return mdb_txn_commit(t);
    }
};

MDB_val keyOf(const char* name)
{
    MDB_val key;
    key.mv_data = const_cast<char*>(name ? name : "");
    key.mv_size = name ? std::strlen(name) : 0;
    return key;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

// ---- names files ---------------------------------------------------------------

bool StringSetBase::load(const char* path)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in) return false;
    std::vector<char> buf(65536);
    int line = 0;
    int64_t n;
    while ((n = in->read_until(buf.data(), buf.size() - 1, '\n')) > 0) {
        ++line;
        if (buf[0] == '#') continue;
        const char* b = buf.data();
        const char* e = b + n;
        while (b < e && isSpace(*b)) ++b;
        while (e > b && isSpace(e[-1])) --e;
        buf[size_t(e - buf.data())] = '\0';
        insert(b);
    }
    // A set cut short by a failing disk or network would silently let the
    // missing names through.
    if (n < 0)
        throw RuntimeError(format_message("Failed to read file %s at line %d: %s\n", path, line + 1, in->errorText()));
    return true;
}

// ---- StringHashSet ---------------------------------------------------------------

const StringHashSet::Slot* StringHashSet::find(const char* name, uint64_t hash) const
{
    const size_t mask = slots.size() - 1;
    for (size_t i = home(hash);; i = (i + 1) & mask) {
        const Slot& s = slots[i];
        if (!s.name || (s.hash == hash && std::strcmp(s.name, name) == 0)) return &s;
    }
}

void StringHashSet::grow()
{
    std::vector<Slot> old(slots.size() * 2);
    old.swap(slots);
    --shift;
    const size_t mask = slots.size() - 1;
    for (const Slot& s : old) {
        if (!s.name) continue;
        size_t i = home(s.hash);
        while (slots[i].name) i = (i + 1) & mask;
        slots[i] = s;
    }
}

bool StringHashSet::insert(const char* name)
{
    if (!name) name = "";
    const uint64_t hash = CStrHash{}(name);
    if (find(name, hash)->name) return true;
    if (2 * (count + 1) > slots.size()) grow();

    const size_t n = std::strlen(name) + 1;
    char* copy;
    if (n > size_t(block_size)) {
        // A block of its own, so the current block stays in use for later names.
        blocks.emplace_back(new char[n]);
        copy = blocks.back().get();
    } else {
        if (!block || size_t(used) + n > size_t(block_size)) {
            blocks.emplace_back(new char[size_t(block_size)]);
            block = blocks.back().get();
            used = 0;
        }
        copy = block + used;
        used += int32_t(n);
    }
    std::memcpy(copy, name, n);
    *const_cast<Slot*>(find(copy, hash)) = Slot{hash, copy};
    ++count;
    return true;
}

bool StringHashSet::contains(const char* name)
{
    if (!name) name = "";
    return find(name, CStrHash{}(name))->name != nullptr;
}

// ---- StringMdbSet ----------------------------------------------------------------

StringMdbSet::StringMdbSet(const char* filename, const char* rw_mode, size_t mapsize)
    : filename(filename), rw_mode(rw_mode), mapsize(mapsize)
{
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

StringMdbSet::~StringMdbSet()
{
    close();
}

void StringMdbSet::open()
{
    // A writable map makes inserts about twice as fast as write() calls.
    const unsigned flag = rw_mode == "r" ? MDB_RDONLY : rw_mode == "w" ? MDB_WRITEMAP : 0;
    MDB_CHECK(mdb_env_create(&env));
    MDB_CHECK(mdb_env_set_maxreaders(env, 256+1));
    if (rw_mode == "w") MDB_CHECK(mdb_env_set_mapsize(env, mapsize));
    MDB_CHECK(mdb_env_set_maxdbs(env, 4));
    MDB_CHECK(mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664));
    if (flag & MDB_WRITEMAP) {
        // Storing into a sparse map on a full disk kills the process with
        // SIGBUS; blocks reserved up front turn that into an error here.
        mdb_filehandle_t fd;
        MDB_CHECK(mdb_env_get_fd(env, &fd));
        MDB_envinfo info;
        MDB_CHECK(mdb_env_info(env, &info));
        const int rc = posix_fallocate(fd, 0, off_t(info.me_mapsize));
        if (rc != 0 && rc != EOPNOTSUPP) {
            std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE_NAME__, __LINE__, "posix_fallocate(fd, 0, mapsize)",
                         std::strerror(rc));
            throw RuntimeError("mdb failed");
        }
    }
    TxnGuard g;
    MDB_txn*& txn = g.txn;
    MDB_CHECK(mdb_txn_begin(env, NULL, (rw_mode == "r") ? MDB_RDONLY : 0, &txn));
    MDB_CHECK(mdb_dbi_open(txn, NULL, (rw_mode == "r") ? 0 : MDB_CREATE, &dbi));
    MDB_CHECK(g.commit());
}

void StringMdbSet::close()
{
    if (!env) return;
    mdb_dbi_close(env, dbi);
    mdb_env_close(env);
    env = nullptr;
}

uint64_t StringMdbSet::size()
{
    TxnGuard g;
    MDB_txn*& txn = g.txn;
    MDB_stat mst;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    MDB_CHECK(mdb_stat(txn, dbi, &mst));
    MDB_CHECK(g.commit());
    return mst.ms_entries;
}

bool StringMdbSet::contains(const char* name)
{
    TxnGuard g;
    MDB_txn*& txn = g.txn;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    MDB_val key = keyOf(name);
    MDB_val val;
    const bool found = mdb_get(txn, dbi, &key, &val) == MDB_SUCCESS;
    MDB_CHECK(g.commit());
    return found;
}

bool StringMdbSet::insert(const char* name)
{
    for (;;) {
        {
            TxnGuard g;
            MDB_txn*& txn = g.txn;
            MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
            MDB_val key = keyOf(name);
            MDB_val val{0, nullptr};
            int rc = mdb_put(txn, dbi, &key, &val, MDB_NODUPDATA);
            // An empty or over-long key cannot be stored: the name is
            // skipped and never reads as present.
            if (rc == MDB_BAD_VALSIZE || rc == MDB_KEYEXIST) return true;
            if (rc == MDB_SUCCESS) {
                rc = g.commit();
                if (rc == MDB_SUCCESS) return true;
                if (rc != MDB_MAP_FULL) mdbFail(__FILE_NAME__, __LINE__, "mdb_txn_commit(txn)", rc);
            } else if (rc != MDB_MAP_FULL) {
                mdbFail(__FILE_NAME__, __LINE__, "mdb_put(txn, dbi, &key, &val, MDB_NODUPDATA)", rc);
            }
        }
        // The map is full: reopen with twice its size and store the name again.
        MDB_envinfo info;
        MDB_CHECK(mdb_env_info(env, &info));
        mapsize = info.me_mapsize * 2;
        close();
        open();
    }
}
