// Files the tool writes, never at the cost of a file the user has.
//
// A command checks its paths before it does anything (CheckOutputPaths: a
// usage error, exit 2), then writes each output through a SafeOutput: the
// bytes go to a temporary file beside the target, every write is checked,
// and only a complete, flushed file is renamed over the target. A failure at
// any point leaves the target as it was and no temporary file behind.
//
//     std::string problem = CheckOutputPaths({{"--writes", writes}}, {{"--json", json}});
//     if (!problem.empty()) return UsageError(err, problem);
//     ...
//     SafeOutput file;
//     std::string error;
//     if (!file.Open(json, &error)) return Fail(error);
//     WriteJson(file.Stream(), report);
//     if (!file.Commit(&error)) return Fail(error); // exit 1, never "written"
//
// Temporary files and folders are also removed when the process is ended by
// Ctrl+C, SIGINT, SIGTERM or SIGHUP (RemoveOnInterrupt); a closed pipe and a
// file size limit become failed writes instead of killing the process
// (InstallInterruptCleanup).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kvtool {

// A path as the command line gave it and the option that gave it, for
// messages: {"--json", "run.json"}. "-" is standard input or output.
struct NamedPath {
    std::string option;
    std::string path;
};

// Empty when every output can be written: its folder exists and takes a new
// file, it is no folder, it is no link whose target is missing (never
// followed), and it names neither an input nor another output, once links,
// "." and ".." are resolved. Else the first problem, "--json w.txt: ...".
// Touches no target.
std::string CheckOutputPaths(const std::vector<NamedPath> &inputs, const std::vector<NamedPath> &outputs);

// One output file, written whole or not at all. A target that is a link is
// written through it: the temporary file lies beside the link's target, which
// is replaced, and the link stays. A target that is a device or a pipe (not a
// regular file) is written in place, as standard output is.
class SafeOutput {
public:
    SafeOutput();
    ~SafeOutput(); // an output never committed is discarded
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;

    // Creates the temporary file; false with the reason ("cannot write
    // run.json: ...").
    bool Open(const std::string &path, std::string *error);
    // Where the bytes go; a failed write sets its badbit (and Commit fails).
    std::ostream &Stream();
    // Flushes, checks every write, makes the file durable, closes it and
    // renames it over the target (or, without `replace`, gives it the
    // target's name only if no file has it). False with the reason; the
    // target is then untouched and the temporary file removed.
    bool Commit(std::string *error, bool replace = true);
    // Removes the temporary file; the target stays as it was.
    void Discard();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A temporary file of this process that the system removes when the process
// ends, however it ends (unlinked as soon as it is made; under Windows,
// delete-on-close): data kept for later passes, such as standard input read
// more than once, never outlives the run.
class ScratchFile {
public:
    ScratchFile();
    ~ScratchFile();
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;

    // In the temporary folder; false with the reason.
    bool Create(std::string *error);
    // Where the bytes go; a failed write sets its badbit.
    std::ostream &Out();
    // Everything written, from its start: a new reader on each call (the one
    // before ends). Null, with the reason, when a write failed.
    std::istream *Read(std::string *error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Flushes a stream the tool writes directly (standard output); false with the
// reason when any write to it failed.
bool FlushChecked(std::ostream &out, const std::string &what, std::string *error);

// Once, at the start of main: SIGPIPE and SIGXFSZ ignored (their writes fail
// and are reported), and the handlers that remove what RemoveOnInterrupt
// names on SIGINT, SIGTERM and SIGHUP, or Ctrl+C, Ctrl+Break and the console
// closing, before the process ends with the signal.
void InstallInterruptCleanup();
// Removes `path` (a folder: with the files in it) if the process is
// interrupted before ForgetOnInterrupt(slot). Returns the slot; -1 when all
// slots are taken (nothing is registered then).
int RemoveOnInterrupt(const std::string &path, bool folder);
void ForgetOnInterrupt(int slot);

} // namespace kvtool
