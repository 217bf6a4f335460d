/*
 * Parses command-line arguments into values that live in the set's map and whose addresses are
 * handed out when a flag is defined. Flags are therefore defined first, then Parse writes into the
 * same map nodes, and callers read the results through their pointers. Parse stops at the first
 * faulty flag and prints the usage; values set by earlier arguments stay set.
 */
#include "base/flags.hpp"

#include "base/ascii.hpp"

#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

namespace quorvel::base {

namespace {

// value in double quotes with quotes, backslashes and control bytes escaped,
// so an odd argument stays readable in an error line.
std::string quote(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (byte < 0x20 || byte == 0x7f) {
            // Two digits, high half first: the byte 0x1b becomes \x1b.
            out.append("\\x");
            out.push_back(HexDigits[byte >> 4]);
            out.push_back(HexDigits[byte & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// Exactly these twelve spellings count. Others, such as "yes", "tRUE" or the empty value of
// "-name=", give nullopt, which Parse reports as an error.
std::optional<bool> parseBool(std::string_view text) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
        text == "True")
        return true;
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
        text == "False")
        return false;
    return std::nullopt;
}

// Continuation lines of a usage text line up under its first line.
std::string indentUsage(std::string_view usage) {
    std::string out;
    for (const char c : usage) {
        out.push_back(c);
        if (c == '\n')
            out.append("    \t");
    }
    return out;
}

}  // namespace

FlagSet::FlagSet(std::string programName)
    : programName(std::move(programName)) {}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
    flag& f = flags[std::move(name)];
    // A name defined before lands on its old node; this clears what that definition left there
    // before the new fields are set.
    f = flag{};
    f.isBool = true;
    f.boolValue = value;
    f.usage = std::move(usage);
    f.defaultNote = value ? " (default true)" : "";
    return &f.boolValue;
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
    flag& f = flags[std::move(name)];
    f = flag{};
    // Must come before the next line moves value away. The note keeps the default for the usage
    // text, as Parse overwrites textValue.
    f.defaultNote = value.empty() ? "" : " (default " + quote(value) + ")";
    f.textValue = std::move(value);
    f.usage = std::move(usage);
    return &f.textValue;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
    rest.clear();
    const auto fail = [&](const std::string& message) {
        err << message << "\n";
        printUsage(err);
        return Outcome::Failed;
    };
    std::size_t next = 0;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        // An empty argument or a lone "-" is no flag, so it ends the flags and stays in Args().
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            // A bare "--" ends the flags too, but is consumed: Args() starts after it.
            if (arg.size() == 2) {
                ++next;
                break;
            }
        }
        std::string_view name = arg.substr(dashes);
        // Refuses a third dash ("---port") and a missing name ("-=80").
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail("bad flag syntax: " + std::string(arg));
        ++next;
        // Optional, so that "-port=" (an empty value) differs from "-port" (no value yet, so the
        // next argument is taken).
        std::optional<std::string_view> value;
        // Splits at the first equals sign, so "-port=a=b" sets port to "a=b".
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const auto found = flags.find(name);
        if (found == flags.end()) {
            // Reached only when the name is not defined, so a program can have its own "help" or
            // "h" flag.
            if (name == "help" || name == "h") {
                printUsage(err);
                return Outcome::Help;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        flag& f = found->second;
        if (f.isBool) {
            // A boolean does not take the next argument: "-version false" sets true, and "false"
            // then ends the flags.
            if (!value) {
                f.boolValue = true;
                continue;
            }
            const std::optional<bool> parsed = parseBool(*value);
            if (!parsed) {
                return fail("invalid boolean value " + quote(*value) + " for -" +
                            std::string(name) + ": parse error");
            }
            f.boolValue = *parsed;
            continue;
        }
        if (!value) {
            if (next == args.size())
                return fail("flag needs an argument: -" + std::string(name));
            // Taken whatever it looks like: in "-port -version" the text "-version" becomes the
            // port's value.
            value = args[next++];
        }
        f.textValue = std::string(*value);
    }
    rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return Outcome::Parsed;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
    for (const auto& [name, f] : flags) {
        std::string line = "  -" + name;
        // Added before the length is tested: "  -v" has 4 characters and keeps its usage on the
        // same line, while "  -p string" pushes it to the next.
        if (!f.isBool)
            line += " string";
        // A short name leaves room for the usage on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += indentUsage(f.usage);
        line += f.defaultNote;
        out << line << "\n";
    }
}

void FlagSet::printUsage(std::ostream& err) const {
    if (programName.empty())
        err << "Usage:\n";
    else
        err << "Usage of " << programName << ":\n";
    PrintDefaults(err);
}

}  // namespace quorvel::base
