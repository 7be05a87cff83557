#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "readdata/io/IOHandle.h"

// Stdio-style functions over IOHandle for C-style codec code. Counts are in
// bytes (not items); failures return -1 or null as the stdio originals do.
IOHandle* ioh_open(const char* path, const char* mode);
// A gzip stream over the opened file, with the level taken from the mode.
IOHandle* ioh_gzopen(const char* path, const char* mode);
// A POSIXIOHandle over an open descriptor (owned), writing when mode starts with 'w'.
IOHandle* ioh_dopen(int fd, const char* mode);
// Closes and deletes the handle; the close result.
int ioh_close(IOHandle* h);
IOHandle* ioh_dup(IOHandle* h, const char* mode);
int64_t ioh_read(void* buf, size_t size, size_t count, IOHandle* h);
int64_t ioh_write(const void* buf, size_t size, size_t count, IOHandle* h);
// 0-255, or -1 at the end or on error.
int ioh_getc(IOHandle* h);
int ioh_putc(int c, IOHandle* h);
int64_t ioh_tell(IOHandle* h);
int ioh_seek(IOHandle* h, int64_t offset, int whence);
int ioh_flush(IOHandle* h);
// Reads up to n - 1 bytes through the next newline and zero-terminates them;
// null at the end or on error.
char* ioh_gets(char* buf, int n, IOHandle* h);

// Read-only stdio stream over size bytes at data (not copied, not freed).
// The mode must be exactly "r"; otherwise errno is EPERM and the result null.
FILE* openMemoryReader(const void* data, size_t size, const char* mode);

// For a regular file: a new read-only stream over the same descriptor that
// reads with pread at its own offset through a buffer of buffer_size bytes
// (65536 when 0). Null when fstat fails; ESPIPE (null) for other file types.
FILE* openPrivateReader(FILE* file, size_t buffer_size);
