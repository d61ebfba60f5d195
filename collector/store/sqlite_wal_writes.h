// SQLite writes each WAL frame as two writes, its 24-byte header and then
// its page, so a transaction costs its writer two system calls for every
// page it changed. The VFS named here lies over the platform's own and joins
// the frames of a transaction that follow one another in the WAL into one
// write, writing them out at the latest with the commit frame's page:
// before SQLite makes the commit visible to any reader, and in time for the
// commit to fail should the write fail. Every other call on a WAL first
// writes out what is held; other files go to the platform's VFS unchanged.
// The files hold the same bytes at the same places as without it.
#pragma once

namespace collector {

// The VFS's name for sqlite3_open_v2, registered on first use.
const char* sqliteWalWritesVfs();

}  // namespace collector
