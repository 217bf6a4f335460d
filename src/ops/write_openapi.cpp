// Prints the API's OpenAPI description, as the operators' listener serves it: with -shared, as it
// serves it with DATABASE_URL set.

#include "base/flags.hpp"
#include "ops/openapi.hpp"
#include "routes/table.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

// Exit status 0 means the description was printed or help was asked for, 1 a table that fails its
// check or output that could not be flushed, and 2 bad flags.
int main(int argc, char** argv) {
    namespace ops = quorvel::ops;
    quorvel::base::FlagSet flags(argc > 0 ? argv[0] : "quorvel_openapi");
    const bool* shared =
        flags.Bool("shared", false, "describe the service whose rows a database shares");
    // An argc of 0 gives an empty list instead of stepping past the end of argv.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (flags.Parse(args, std::cerr)) {
        case quorvel::base::FlagSet::Outcome::Parsed:
            break;
        case quorvel::base::FlagSet::Outcome::Help:
            return 0;
        case quorvel::base::FlagSet::Outcome::Failed:
            return 2;
    }
    const auto document =
        ops::OpenAPIDocument(quorvel::routes::Table, *shared ? ops::Rows::Shared : ops::Rows::Own);
    if (!document) {
        std::fprintf(stderr, "%s\n", document.error().Message().c_str());
        return 1;
    }
    std::fwrite(document->data(), 1, document->size(), stdout);
    // stdout is buffered, so a full disk may only show at the flush.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
