#include "store/sqlite_wal_writes.h"

#include <sqlite3.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace collector {
namespace {

// What is held is written once it reaches this size. One write stays below
// 128 KB even with a frame of the largest page (64 KB) still to join it: the
// platform's VFS writes no more than that in one call.
constexpr std::size_t kMaxHeld = std::size_t{32} << 10;
// A WAL frame's header; its bytes 4 to 7 are the database's size in pages
// after a commit, and zero in every frame that does not end a transaction.
constexpr int kFrameHeaderBytes = 24;

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
  std::string held;         // bytes not yet written, from offset `at`
  sqlite3_int64 at = 0;
  bool headerHeld = false;  // held ends with a frame's header, its page to follow
  bool commitHeld = false;  // ... and that frame ends a transaction

  sqlite3_int64 heldEnd() const { return at + static_cast<sqlite3_int64>(held.size()); }
};

// The platform's file lies in the same allocation, after ours.
constexpr std::size_t kOursBytes = (sizeof(File) + 15) / 16 * 16;

sqlite3_vfs* realVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
File* fileOf(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* realMethods(File* f) { return f->real->pMethods; }

int writeHeld(File* f) {
  if (f->held.empty()) return SQLITE_OK;
  const int rc = realMethods(f)->xWrite(f->real, f->held.data(), static_cast<int>(f->held.size()), f->at);
  // Written or not, SQLite learns the outcome now and never asks again.
  f->held.clear();
  f->headerHeld = f->commitHeld = false;
  return rc;
}

int fileWrite(sqlite3_file* file, const void* data, int n, sqlite3_int64 offset) {
  File* f = fileOf(file);
  if (!f->wal) return realMethods(f)->xWrite(f->real, data, n, offset);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (n == kFrameHeaderBytes) {
    // A frame begins: it joins what is held if it follows it in the file.
    if (!f->held.empty() && (f->headerHeld || offset != f->heldEnd() || f->held.size() >= kMaxHeld))
      if (const int rc = writeHeld(f); rc != SQLITE_OK) return rc;
    if (f->held.empty()) f->at = offset;
    f->held.append(reinterpret_cast<const char*>(bytes), kFrameHeaderBytes);
    f->headerHeld = true;
    f->commitHeld = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    return SQLITE_OK;
  }
  if (f->headerHeld && offset == f->heldEnd() && n <= 65536) {
    // The held header's page (or, before a flush SQLite asks for, the part
    // of it that comes first). With a commit frame's, the transaction's
    // frames are all here: they go to the file before SQLite publishes them.
    f->held.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
    f->headerHeld = false;
    if (f->commitHeld || f->held.size() >= kMaxHeld) return writeHeld(f);
    return SQLITE_OK;
  }
  // Anything else (the WAL's own header, the rest of a split page, a write
  // elsewhere) as it comes, after what is held.
  if (const int rc = writeHeld(f); rc != SQLITE_OK) return rc;
  return realMethods(f)->xWrite(f->real, data, n, offset);
}

int fileClose(sqlite3_file* file) {
  File* f = fileOf(file);
  const int held = writeHeld(f);
  const int rc = realMethods(f)->xClose(f->real);
  f->~File();
  return held != SQLITE_OK ? held : rc;
}

// Every other call sees the file as SQLite wrote it.
#define HELD_THEN(call)                                        \
  File* f = fileOf(file);                                      \
  if (const int rc = writeHeld(f); rc != SQLITE_OK) return rc; \
  return realMethods(f)->call

int fileRead(sqlite3_file* file, void* data, int n, sqlite3_int64 offset) { HELD_THEN(xRead(f->real, data, n, offset)); }
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) { HELD_THEN(xTruncate(f->real, size)); }
int fileSync(sqlite3_file* file, int flags) { HELD_THEN(xSync(f->real, flags)); }
int fileSize(sqlite3_file* file, sqlite3_int64* size) { HELD_THEN(xFileSize(f->real, size)); }
int fileLock(sqlite3_file* file, int level) { HELD_THEN(xLock(f->real, level)); }
int fileUnlock(sqlite3_file* file, int level) { HELD_THEN(xUnlock(f->real, level)); }
int checkReservedLock(sqlite3_file* file, int* out) { HELD_THEN(xCheckReservedLock(f->real, out)); }
int fileControl(sqlite3_file* file, int op, void* arg) { HELD_THEN(xFileControl(f->real, op, arg)); }
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int n, void** out) {
  *out = nullptr;
  HELD_THEN(xFetch(f->real, offset, n, out));
}
#undef HELD_THEN

int sectorSize(sqlite3_file* file) { return realMethods(fileOf(file))->xSectorSize(fileOf(file)->real); }
int deviceCharacteristics(sqlite3_file* file) {
  return realMethods(fileOf(file))->xDeviceCharacteristics(fileOf(file)->real);
}
int shmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realMethods(fileOf(file))->xShmMap(fileOf(file)->real, region, size, extend, out);
}
int shmLock(sqlite3_file* file, int offset, int n, int flags) {
  return realMethods(fileOf(file))->xShmLock(fileOf(file)->real, offset, n, flags);
}
void shmBarrier(sqlite3_file* file) { realMethods(fileOf(file))->xShmBarrier(fileOf(file)->real); }
int shmUnmap(sqlite3_file* file, int deleteFlag) {
  return realMethods(fileOf(file))->xShmUnmap(fileOf(file)->real, deleteFlag);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  return realMethods(fileOf(file))->xUnfetch(fileOf(file)->real, offset, p);
}

const sqlite3_io_methods kMethods = {
    3,          fileClose,         fileRead,   fileWrite, fileTruncate, fileSync,       fileSize,
    fileLock,   fileUnlock,        checkReservedLock,     fileControl,  sectorSize,     deviceCharacteristics,
    shmMap,     shmLock,           shmBarrier, shmUnmap,  fileFetch,    fileUnfetch,
};

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = new (file) File{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kOursBytes);
  f->real->pMethods = nullptr;
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = realVfs(vfs)->xOpen(realVfs(vfs), name, f->real, flags, outFlags);
  if (rc != SQLITE_OK || !f->real->pMethods || f->real->pMethods->iVersion < 3) {
    // Not opened, or by a platform VFS older than the calls passed on. A
    // file whose methods are set is closed, as SQLite would close it.
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    f->~File();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  file->pMethods = &kMethods;
  return rc;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return realVfs(vfs)->xDelete(realVfs(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realVfs(vfs)->xAccess(realVfs(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return realVfs(vfs)->xFullPathname(realVfs(vfs), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) { return realVfs(vfs)->xDlOpen(realVfs(vfs), name); }
void vfsDlError(sqlite3_vfs* vfs, int n, char* out) { realVfs(vfs)->xDlError(realVfs(vfs), n, out); }
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return realVfs(vfs)->xDlSym(realVfs(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) { realVfs(vfs)->xDlClose(realVfs(vfs), handle); }
int vfsRandomness(sqlite3_vfs* vfs, int n, char* out) { return realVfs(vfs)->xRandomness(realVfs(vfs), n, out); }
int vfsSleep(sqlite3_vfs* vfs, int micros) { return realVfs(vfs)->xSleep(realVfs(vfs), micros); }
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) { return realVfs(vfs)->xCurrentTime(realVfs(vfs), out); }
int vfsLastError(sqlite3_vfs* vfs, int n, char* out) { return realVfs(vfs)->xGetLastError(realVfs(vfs), n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return realVfs(vfs)->xCurrentTimeInt64(realVfs(vfs), out);
}

}  // namespace

const char* sqliteWalWritesVfs() {
  static constexpr const char* kName = "netcheck-wal-writes";
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real || real->iVersion < 2) throw std::runtime_error("SQLite has no VFS of version 2 to write the store with");
    static sqlite3_vfs vfs = {
        2,
        static_cast<int>(kOursBytes) + real->szOsFile,
        real->mxPathname,
        nullptr,
        kName,
        real,
        vfsOpen,
        vfsDelete,
        vfsAccess,
        vfsFullPathname,
        vfsDlOpen,
        vfsDlError,
        vfsDlSym,
        vfsDlClose,
        vfsRandomness,
        vfsSleep,
        vfsCurrentTime,
        vfsLastError,
        vfsCurrentTimeInt64,
        nullptr,
        nullptr,
        nullptr,
    };
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("SQLite refused the store's VFS");
  });
  return kName;
}

}  // namespace collector
