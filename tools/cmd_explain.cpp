// `kestrovan explain`: result codes in words.
#include <string>
#include <vector>

#include "frame/result.h"
#include "hostio/explain.h"
#include "tools/commands.h"

namespace kvtool {
namespace cmd_explain {

// Translates result codes given as text into descriptions, or lists the whole code table. Run
// first parses every argument and only then prints, so a bad argument ends the command before any
// description is written. Descriptions go to out and remarks about how a code was read go to err.
extern const char kHelp[] =
    "\n"
    "Tells which check of which operation gave a result code, and its name in\n"
    "kestrovan/codes.h. Codes are hex, with or without 0x (0x25D6696, 25D6696), or\n"
    "that name (VX_E_FILE_ACCESS_DENIED); a number of decimal digits alone is read\n"
    "as decimal unless only its hex reading is a code of the module.\n"
    "\n"
    "  --list   every code the module can return\n"
    "\n"
    "Exit status: 0 when every code is one of the module's, 1 when one is not, 2\n"
    "for a bad command line.\n";

int Run(const CommandArgs &args, std::ostream &out, std::ostream &err) {
    // All arguments are searched first, so --help wins over a bad code or option beside it.
    for (const std::string &arg : args)
        if (arg == "--help" || arg == "-h") return PrintCommandHelp(out, "explain"), kExitOk;
    // --list counts only when it stands alone; beside a code it reaches the option check below and
    // is refused.
    if (args.size() == 1 && args[0] == "--list") {
        unsigned count = 0;
        const kv::CodeInfo *table = kv::CodeTable(&count);
        for (unsigned i = 0; i < count; ++i) out << DescribeCode(table[i].code) << "\n";
        return kExitOk;
    }
    if (args.empty()) return UsageError(err, "explain needs a code (hex like 0x25D6696) or --list", "explain");
    std::vector<ResultCode> codes;
    std::vector<std::string> notes;
    for (const std::string &arg : args) {
        if (!arg.empty() && arg[0] == '-') return UsageError(err, "unknown option '" + arg + "'", "explain");
        ResultCode code = 0;
        std::string note;
        if (!ParseCode(arg, &code, &note))
            return UsageError(err,
                              "not a result code value: '" + arg + "' (hex, with or without 0x, or a name such as "
                              "VX_E_OPEN_FAILED)",
                              "explain");
        codes.push_back(code);
        // Pushed even when empty, so that codes and notes share one index in the printing loop.
        notes.push_back(note);
    }
    int status = kExitOk;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (!notes[i].empty()) err << "kestrovan: " << notes[i] << "\n";
        out << DescribeCode(codes[i]) << "\n";
        // An unknown code is still described and does not stop the loop; one among three is enough
        // for kExitFailed.
        if (!IsKnownCode(codes[i])) status = kExitFailed;
    }
    return status;
}

} // namespace cmd_explain
} // namespace kvtool
