#include "tools/commands.h"

#include <cstring>

namespace kvtool {

namespace {

// Words of `text` on lines of at most `width` columns, every line after the
// first starting with `indent`; a break falls only outside brackets, so an
// option stays whole with its value.
void PrintWrapped(std::ostream &out, const std::string &first, const std::string &text, const std::string &indent,
                  size_t width) {
    std::string line = first;
    size_t at = 0, column = first.size();
    bool fresh = true; // nothing of text on this line yet
    while (at < text.size()) {
        // The next piece: up to a space outside brackets.
        size_t end = at;
        int depth = 0;
        while (end < text.size() && (text[end] != ' ' || depth > 0)) {
            if (text[end] == '[') ++depth;
            else if (text[end] == ']') --depth;
            ++end;
        }
        const std::string piece = text.substr(at, end - at);
        if (!fresh && column + 1 + piece.size() > width) {
            out << line << "\n";
            line = indent + piece;
        } else {
            line += (fresh ? "" : " ") + piece;
        }
        column = line.size();
        fresh = false;
        at = end < text.size() ? end + 1 : end;
    }
    out << line << "\n";
}

void PrintSynopsis(std::ostream &out, const std::string &lead, const Command &c) {
    const std::string first = lead + "kestrovan " + c.name + " ";
    PrintWrapped(out, first, c.synopsis, std::string(first.size(), ' '), 100);
}

bool Listed(const char *list, const std::string &option) {
    const size_t n = option.size();
    for (const char *at = list; (at = std::strstr(at, option.c_str())) != nullptr; at += n)
        if ((at == list || at[-1] == ' ') && (at[n] == '\0' || at[n] == ' ')) return true;
    return false;
}

} // namespace

int ExitCode(Status status) {
    switch (status) {
    case Status::kOk: return kExitOk;
    case Status::kBadInput: return kExitUsage;
    case Status::kFailed:
    case Status::kCrashed: break;
    }
    return kExitFailed;
}

const std::vector<Command> &Commands() {
    static const std::vector<Command> kCommands = {
#define KV_COMMAND(name, synopsis, summary, paths, values) {#name, synopsis, summary, paths, values, cmd_##name::kHelp, cmd_##name::Run},
#include "tools/commands.def"
#undef KV_COMMAND
    };
    return kCommands;
}

const Command *FindCommand(const std::string &name) {
    for (const Command &c : Commands())
        if (name == c.name) return &c;
    return nullptr;
}

bool TakesValue(const Command &command, const std::string &option) {
    return !option.empty() && (Listed(command.paths, option) || Listed(command.values, option));
}

std::string CommandList() {
    std::string list = "(commands:";
    for (const Command &c : Commands()) list += std::string(&c == &Commands().front() ? " " : ", ") + c.name;
    return list + ")";
}

void PrintUsage(std::ostream &out, bool full) {
    bool first = true;
    for (const Command &c : Commands()) {
        PrintSynopsis(out, first ? "usage: " : "       ", c);
        first = false;
    }
    out << "       kestrovan --version | --help | COMMAND --help\n";
    if (!full) {
        out << "(kestrovan --help tells more)\n";
        return;
    }
    out << "\n";
    for (const Command &c : Commands()) {
        std::string lead = "  " + std::string(c.name);
        lead.resize(12, ' ');
        PrintWrapped(out, lead, c.summary, std::string(12, ' '), 80);
    }
    out << "\n"
           "kestrovan COMMAND --help tells a command's options.\n";
}

bool PrintCommandHelp(std::ostream &out, const std::string &command) {
    const Command *c = FindCommand(command);
    if (c == nullptr) return false;
    PrintSynopsis(out, "usage: ", *c);
    out << c->help;
    return true;
}

void PrintVersion(std::ostream &out) { out << "kestrovan " KV_VERSION " (Kestrovan.dll " KV_VERSION ")\n"; }

int UsageError(std::ostream &err, const std::string &message, const std::string &command) {
    err << "kestrovan: " << message << "\n";
    const Command *c = FindCommand(command);
    if (c == nullptr) {
        PrintUsage(err, false);
        return kExitUsage;
    }
    PrintSynopsis(err, "usage: ", *c);
    err << "(kestrovan " << command << " --help tells more)\n";
    return kExitUsage;
}

} // namespace kvtool
