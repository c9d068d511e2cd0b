/*
 * Checks everything that serving a backup depends on, then hands the process over to nbdkit. The
 * backup chain is opened first, then the program, the plugin and the socket path are looked at,
 * and only when no check has set an error are the instructions printed and nbdkit started. The
 * Windows branch has the same signature and refuses at once.
 */
#include "tools/restore_serve.h"

#include <filesystem>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "backup/restore.h"
#include "hostio/file_io.h"
#include "tools/commands.h"
#include "tools/machine_serve.h"

namespace kvtool {

namespace fs = std::filesystem;

#ifdef _WIN32

int ServeBackup(const std::string &, uint32_t, const std::string &, std::ostream &, std::ostream &err) {
    err << "kestrovan: restore --serve is not available on Windows builds (nbdkit runs on Linux: use the native "
           "kestrovan on the same repository)\n";
    return kExitUsage;
}

#else

int ServeBackup(const std::string &repoArg, uint32_t at, const std::string &socketArg, std::ostream &out,
                std::ostream &err) {
    std::error_code ec;
    // Absolute and normalised, so /srv/a/../repo becomes /srv/repo; the same text serves the
    // folder check, the messages and the plugin's repo= argument.
    const std::string repo = fs::absolute(repoArg, ec).lexically_normal().string();
    // The chain's faults now, not in nbdkit's log.
    std::vector<Manifest> chain;
    std::vector<File> data;
    const RestoreOutcome opened = OpenChain(repo, at, &chain, &data);
    if (opened.status != Status::kOk) return err << "kestrovan: restore: " << opened.error << "\n", ExitCode(opened.status);
    // The chain was opened only to be checked. The File objects go now, since a successful exec
    // runs no destructors.
    data.clear();
    // The default name uses the number OpenChain settled on, not the one asked for: backup 3 gives
    // backup-3.sock in the current folder.
    const std::string socket =
        fs::absolute(socketArg.empty() ? "backup-" + std::to_string(opened.at) + ".sock" : socketArg, ec)
            .lexically_normal()
            .string();
    const std::string nbdkit = FindOnPath("nbdkit");
    const std::string plugin = FindPlugin("kestrovan-backup-nbd.so", "KESTROVAN_BACKUP_NBD_PLUGIN");
    std::string error;
    struct stat st;
    // The first failing test gives the message. The length test uses >= to leave room for the
    // terminating zero, and lstat also finds a dangling symbolic link, which stat would miss.
    if (nbdkit.empty())
        error = "nbdkit is not installed (Debian: nbdkit; ./kv deps native installs it)";
    else if (plugin.empty() || access(plugin.c_str(), R_OK) != 0)
        error = "the plugin kestrovan-backup-nbd.so is not beside this program";
    else if (files::SameFile(files::Parent(socket), repo))
        error = socket + " is in the repository " + repo;
    else if (socket.size() >= sizeof(sockaddr_un{}.sun_path))
        error = "the socket's path is too long for a Unix socket (" + std::to_string(socket.size()) +
                " bytes): give a shorter --socket";
    else if (lstat(socket.c_str(), &st) == 0)
        error = socket + " exists (a server's socket: stop it, or remove what is left of one)";
    if (!error.empty()) return err << "kestrovan: restore: " << error << "\n", kExitUsage;
    out << "serving backup " << opened.at << " of " << repo << " on " << socket << " (QEMU: nbd:unix:" << socket
        << "; nbdcopy, nbdinfo: nbd+unix:///?socket=" << socket << ")\n"
        << "writes go to a throw-away overlay; SIGINT or SIGTERM stops the server; " << socket
        << ".pid names it once it accepts connections\n";
    // Text still in the stream's buffer would be lost when exec replaces the process.
    out.flush();
    // Passes the resolved backup number, so the plugin is asked for the backup that was checked
    // above.
    return ExecNbdkit({nbdkit, "--foreground", "--pidfile", socket + ".pid", "--unix", socket, plugin, "repo=" + repo,
                       "at=" + std::to_string(opened.at), "socket=" + socket},
                      err);
}

#endif

} // namespace kvtool
