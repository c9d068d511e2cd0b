/*
 * Turns the process into an nbdkit server for a machine's volume once the preconditions have been
 * checked. ServeMachine checks the options, opens the machine as a test, takes the folder's lock,
 * finds nbdkit and the plugin, and clears away an old socket. It then gives up the lock and passes
 * an argument list to ExecNbdkit, which replaces the running program. On Windows builds, taking
 * the lock and serving just report that they are not available.
 */
#include "tools/machine_serve.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "machine/machine.h"
#include "demo/options.h"
#include "tools/commands.h"

namespace kvtool {

namespace fs = std::filesystem;

std::string ServeLockPath(const std::string &dir) { return (fs::path(dir) / "serve.lock").string(); }
std::string ServePidPath(const std::string &dir) { return (fs::path(dir) / "serve.pid").string(); }
std::string DefaultServeSocket(const std::string &dir) { return (fs::path(dir) / "nbd.sock").string(); }

#ifdef _WIN32

int TakeServeLock(const std::string &, std::string *error) {
    return *error = "machine serve is not available on Windows builds", -1;
}
void DropServeLock(const std::string &, int) {}

int ServeMachine(const std::string &, const std::vector<std::pair<std::string, std::string>> &, std::ostream &,
                 std::ostream &err, std::string *) {
    // Prints the reason itself and returns kExitUsage rather than -1, so RunMachine does not add
    // the synopsis.
    err << "kestrovan: machine serve is not available on Windows builds (nbdkit runs on Linux: use the native "
           "kestrovan on the same folder)\n";
    return kExitUsage;
}

#else

// Does not wait: a second server gets its answer at once. The lock lives with the returned
// descriptor, which the caller must keep open and later pass to DropServeLock.
int TakeServeLock(const std::string &dir, std::string *error) {
    const std::string path = ServeLockPath(dir);
    // The file outlives its servers, so finding it there is normal. O_CLOEXEC keeps the
    // descriptor, and the lock with it, from passing through an exec.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return *error = "cannot open " + path + ": " + strerror(errno), -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // Saved first, because close may change errno.
    const int cause = errno;
    close(fd);
    if (cause != EWOULDBLOCK) return *error = "cannot lock " + path + ": " + strerror(cause), -1;
    std::string pid;
    // A pid file that is missing or still empty leaves `pid` empty, and the message then goes
    // without it.
    std::ifstream(ServePidPath(dir)) >> pid;
    return *error = dir + " is already served" + (pid.empty() ? std::string() : " (nbdkit pid " + pid + ")") +
                    ": " + path + " is locked",
           -1;
}

void DropServeLock(const std::string &dir, int fd) {
    std::error_code ec;
    // Removed while the lock is still held; after the close, another server may own the folder and
    // have written its own pid there.
    fs::remove(ServePidPath(dir), ec);
    close(fd); // the lock goes with it; the file stays (unlinking it races a new server)
}

std::string FindOnPath(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // An empty entry means the current directory: `/usr/bin::/bin` tries /usr/bin, then `.`, then
    // /bin. The <= lets a colon at the end count as such an entry too.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = (dirs.substr(start, end - start).empty() ? "." : dirs.substr(start, end - start)) +
                                      "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Beside this program: the build tree's bin/, or an installed bin/.
std::string FindPlugin(const char *file, const char *variable) {
    // Returned as it stands, with no fall back to the search below when it names a bad path;
    // ServeMachine tests that it can be read and quotes it in the message.
    if (const char *chosen = getenv(variable)) return chosen;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // For a program at /opt/k/bin/kestrovan this tries /opt/k/bin/ and then /opt/k/lib/kestrovan/.
    for (const fs::path &candidate : {self.parent_path() / file,
                                      self.parent_path().parent_path() / "lib" / "kestrovan" / file})
        if (fs::exists(candidate, ec)) return candidate.string();
    return {};
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// A sanitized build's plugin needs the sanitizer's runtime loaded first in
// nbdkit, which is not built with it: this process's own runtime.
int FindAsan(struct dl_phdr_info *info, size_t, void *out) {
    // Returning 1 ends dl_iterate_phdr at the first match, 0 goes on to the next loaded object.
    if (info->dlpi_name && strstr(info->dlpi_name, "libasan.so")) return *static_cast<std::string *>(out) = info->dlpi_name, 1;
    return 0;
}
#endif

} // namespace

int ServeMachine(const std::string &dirArg, const std::vector<std::pair<std::string, std::string>> &options,
                 std::ostream &out, std::ostream &err, std::string *usage) {
    std::string socket, port;
    for (const auto &o : options) {
        if (o.first == "--socket") {
            socket = o.second;
        } else {
            uint64_t n = 0;
            if (!ParseUnsigned(o.second, &n) || n == 0 || n > 65535)
                return *usage = "bad value for --port: '" + o.second + "' (1 to 65535)", -1;
            // Written back from the number, so nbdkit gets plain decimal even for hexadecimal
            // input: 0x2775 becomes 10101.
            port = std::to_string(n);
        }
    }
    if (!socket.empty() && !port.empty()) return *usage = "--socket and --port exclude each other", -1;

    std::error_code ec;
    // Absolute, so that the pid file and the plugin's argument do not depend on the current
    // directory.
    const std::string dir = fs::absolute(dirArg, ec).lexically_normal().string();
    std::string error;
    // The machine is a temporary, closed again at once: this only tests that it opens for writing.
    if (!Machine::Open(dir, true, &error)) return err << "kestrovan: " << error << "\n", kExitUsage;
    const int lock = TakeServeLock(dir, &error);
    if (lock < 0) return err << "kestrovan: " << error << "\n", kExitUsage;
    // From here until the lock is dropped, problems are gathered in `error` instead of returned,
    // so that each way out releases the lock.
    const std::string nbdkit = FindOnPath("nbdkit");
    const std::string plugin = FindPlugin("kestrovan-nbd.so", "KESTROVAN_NBD_PLUGIN");
    if (nbdkit.empty())
        error = "nbdkit is not installed (Debian: nbdkit; ./kv deps native installs it)";
    else if (plugin.empty() || access(plugin.c_str(), R_OK) != 0)
        error = "the plugin kestrovan-nbd.so is not beside this program" +
                (plugin.empty() ? std::string() : " (KESTROVAN_NBD_PLUGIN=" + plugin + " is not readable)");
    if (port.empty()) {
        if (socket.empty()) socket = DefaultServeSocket(dir);
        socket = fs::absolute(socket, ec).string();
        // The terminating zero must fit as well, hence >=: Linux has 108 bytes there, so 107
        // characters is the longest path taken.
        if (error.empty() && socket.size() >= sizeof(sockaddr_un{}.sun_path))
            error = "the socket's path is too long for a Unix socket (" + std::to_string(socket.size()) +
                    " bytes): give a shorter --socket";
        struct stat st;
        // Not served (the lock is ours): a socket left there is a dead server's.
        if (error.empty() && lstat(socket.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) error = socket + " exists and is not a socket";
            else unlink(socket.c_str());
        }
    }
    // nbdkit takes the lock again from its plugin.
    DropServeLock(dir, lock);
    if (!error.empty()) return err << "kestrovan: " << error << "\n", kExitUsage;

    std::vector<std::string> argv = {nbdkit, "--foreground", "--pidfile", ServePidPath(dir)};
    if (port.empty()) {
        argv.insert(argv.end(), {"--unix", socket});
        out << "serving " << dir << " on " << socket << " (QEMU: nbd:unix:" << socket
            << "; nbdcopy, nbdinfo: nbd+unix:///?socket=" << socket << ")\n";
    } else {
        argv.insert(argv.end(), {"--ipaddr", "127.0.0.1", "--port", port});
        out << "serving " << dir << " on 127.0.0.1:" << port << " (nbd://127.0.0.1:" << port << ")\n";
    }
    argv.insert(argv.end(), {plugin, "dir=" + dir});
    if (port.empty()) argv.push_back("socket=" + socket);
    out << "SIGINT or SIGTERM stops the server; " << ServePidPath(dir) << " names it once it accepts connections\n";
    // execv does not flush C++ streams; text still buffered would be lost with the old program.
    out.flush();
    return ExecNbdkit(std::move(argv), err);
}

int ExecNbdkit(std::vector<std::string> argv, std::ostream &err) {
#if defined(__SANITIZE_ADDRESS__)
    std::string asan;
    dl_iterate_phdr(FindAsan, &asan);
    if (!asan.empty()) setenv("LD_PRELOAD", asan.c_str(), 1);
    // nbdkit keeps startup allocations to its end, which the leak check
    // would fail it for; the plugin's code is the tool's, checked there.
    const char *asanOptions = getenv("ASAN_OPTIONS");
    // Options already set are kept: `verbosity=1` becomes `verbosity=1:detect_leaks=0`.
    setenv("ASAN_OPTIONS", ((asanOptions && *asanOptions ? std::string(asanOptions) + ":" : std::string()) + "detect_leaks=0").c_str(), 1);
#endif
    std::vector<char *> raw;
    // The pointers lead into argv's own strings, so argv must not change between here and execv.
    for (std::string &a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(argv[0].c_str(), raw.data());
    err << "kestrovan: cannot run " << argv[0] << ": " << strerror(errno) << "\n";
    return kExitUsage;
}

#endif

} // namespace kvtool
