#pragma once

// Command-line flags written "-name", "--name" or "-name=value", parsed up to the first
// argument that is not a flag.
//
//   base::FlagSet flags(argv[0]);
//   std::string* port = flags.String("port", "", "override api.port from config");
//   bool* version = flags.Bool("version", false, "show binary version and shut down programme");
//   switch (flags.Parse(args, std::cerr)) { ... }  // exit 0 on Help, 2 on Failed

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace quorvel::base {

class FlagSet {
public:
    // programName appears in the usage text: "Usage of <programName>:".
    explicit FlagSet(std::string programName);

    // The set owns the values; the pointers stay valid as long as it lives
    // (moving the set keeps them valid too).
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;
    FlagSet(FlagSet&&) = default;
    FlagSet& operator=(FlagSet&&) = default;

    // Defines a boolean flag: alone it sets true, "-name=value" parses value.
    // Defining a name again replaces the earlier flag of that name.
    bool* Bool(std::string name, bool value, std::string usage);

    // Defines a text flag, set from "-name=value" or the next argument.
    // Defining a name again replaces the earlier flag of that name.
    std::string* String(std::string name, std::string value, std::string usage);

    // How Parse ended.
    enum class Outcome { Parsed, Help, Failed };

    // Parses args (without the program name). On Help the usage was written
    // to err; on Failed the error line and then the usage were. Callers exit
    // 0 on Help, 2 on Failed.
    Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

    // The arguments left after the flags.
    const std::vector<std::string>& Args() const { return rest; }

    // Writes one entry per flag, sorted by name, with usage and any default.
    void PrintDefaults(std::ostream& out) const;

private:
    struct flag {
        bool isBool = false;
        bool boolValue = false;
        std::string textValue;
        std::string usage;
        std::string defaultNote;  // " (default ...)" for a default worth showing, else empty
    };

    void printUsage(std::ostream& err) const;

    std::string programName;
    std::map<std::string, flag, std::less<>> flags;  // nodes stay put, so values keep their address
    std::vector<std::string> rest;
};

}  // namespace quorvel::base
