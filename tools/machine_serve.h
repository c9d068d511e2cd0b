// `kestrovan machine serve DIR`: the machine's volume as an NBD export, served
// by nbdkit with our plugin (nbd/plugin.cpp). Natively only.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kvtool {

// DIR/serve.lock: the server holds it (flock) while it lives, so a second
// server is refused and a killed one leaves nothing to clean. nbdkit writes
// its pid to DIR/serve.pid once the export accepts connections.
std::string ServeLockPath(const std::string &dir);
std::string ServePidPath(const std::string &dir);
std::string DefaultServeSocket(const std::string &dir);
// The lock's descriptor, or -1 with *error (already served: names the pid).
int TakeServeLock(const std::string &dir, std::string *error);
void DropServeLock(const std::string &dir, int fd);

// Checks the machine, the lock, nbdkit and the plugin, then becomes nbdkit
// (SIGINT and SIGTERM stop it). Returns only on failure: kExitUsage with the
// reason on `err`, or -1 with *usage for a bad option.
int ServeMachine(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &options,
                 std::ostream &out, std::ostream &err, std::string *usage);

// What `restore --serve` shares with it: the first executable `name` on PATH
// (empty: none); a plugin named `file`, as $VARIABLE names it, else beside
// this program or in ../lib/kestrovan/ from it (empty: none); and becoming
// nbdkit with `argv` (returns kExitUsage with the reason only on failure).
std::string FindOnPath(const std::string &name);
std::string FindPlugin(const char *file, const char *variable);
int ExecNbdkit(std::vector<std::string> argv, std::ostream &err);

} // namespace kvtool
