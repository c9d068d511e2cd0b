// A child process for the tests that start programs and kill them: the same
// on POSIX and under Windows (Wine), header only.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace kvtest {

// The status of a process that was killed: 128 + SIGKILL natively, and the
// code Kill ends it with under Windows (a test's child that kills itself
// uses it too).
constexpr int kKilled = 137;

class ChildProcess {
public:
    // `program` with `args`; with discardOutput its standard output and error
    // go nowhere (the test reads the outcome, not the report).
    ChildProcess(const std::string &program, const std::vector<std::string> &args, bool discardOutput = false) {
#ifdef _WIN32
        std::string line = "\"" + program + "\"";
        for (const std::string &a : args) line += " \"" + a + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        if (discardOutput) {
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            null_ = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                nullptr);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = si.hStdError = null_;
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        }
        // Under Wine a start failed once while the other builds ran their tests:
        // the error is printed and the start tried again.
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            std::string command = line;
            started_ = CreateProcessA(nullptr, &command[0], nullptr, nullptr, discardOutput, 0, nullptr, nullptr, &si,
                                      &pi_) != 0;
            if (!started_) std::printf("cannot start %s: error %lu\n", line.c_str(), GetLastError()), Sleep(50);
        }
#else
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (discardOutput) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        started_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
#endif
    }
    ~ChildProcess() {
        if (started_ && !done_) Kill();
#ifdef _WIN32
        if (started_) CloseHandle(pi_.hProcess), CloseHandle(pi_.hThread);
        if (null_ != INVALID_HANDLE_VALUE) CloseHandle(null_);
#endif
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool Started() const { return started_; }

    // Waits up to `ms` (negative: as long as it takes); true once it ended.
    bool WaitFor(int ms) {
        if (done_) return true;
#ifdef _WIN32
        if (WaitForSingleObject(pi_.hProcess, ms < 0 ? INFINITE : static_cast<DWORD>(ms)) != WAIT_OBJECT_0)
            return false;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        status_ = static_cast<int>(code);
#else
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int raw = 0;
        for (;;) {
            const pid_t got = waitpid(pid_, &raw, ms < 0 ? 0 : WNOHANG);
            if (got == pid_) break;
            if (got < 0 && errno != EINTR) return false;
            if (ms >= 0 && std::chrono::steady_clock::now() >= until) return false;
            if (ms >= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
#endif
        done_ = true;
        return true;
    }
    // Until it ends: its status.
    int Wait() {
        WaitFor(-1);
        return status_;
    }
    // Ends it at once, wherever it is, and waits for it.
    void Kill() {
#ifdef _WIN32
        TerminateProcess(pi_.hProcess, kKilled);
#else
        ::kill(pid_, SIGKILL);
#endif
        WaitFor(-1);
    }
    // The exit code, 128 + the signal that ended it, or kKilled; -1 before it ended.
    int Status() const { return status_; }

private:
    bool started_ = false, done_ = false;
    int status_ = -1;
#ifdef _WIN32
    PROCESS_INFORMATION pi_{};
    HANDLE null_ = INVALID_HANDLE_VALUE;
#else
    pid_t pid_ = 0;
#endif
};

} // namespace kvtest
