// Prints the API's OpenAPI description, as the operators' listener serves it.

#include "ops/openapi.hpp"
#include "routes/table.hpp"

#include <cstdio>

int main() {
    const auto document = quorvel::ops::OpenAPIDocument(quorvel::routes::Table);
    if (!document) {
        std::fprintf(stderr, "%s\n", document.error().Message().c_str());
        return 1;
    }
    std::fwrite(document->data(), 1, document->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
