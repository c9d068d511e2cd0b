// `kestrovan restore REPO [--at N] --serve`: a backup as an NBD export, served
// by nbdkit with our backup plugin (nbd/backup_plugin.cpp), writes to a
// throw-away overlay. Natively only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kvtool {

// Checks the chain, nbdkit and the plugin, then becomes nbdkit on the Unix
// socket `socket` (empty: backup-N.sock in the current folder; SIGINT and
// SIGTERM stop it; SOCKET.pid names it once it accepts connections).
// Returns only on failure: the exit code, the reason on `err`.
int ServeBackup(const std::string &repo, uint32_t at, const std::string &socket, std::ostream &out,
                std::ostream &err);

} // namespace kvtool
