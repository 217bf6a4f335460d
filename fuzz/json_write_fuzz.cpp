// Writes arbitrary bytes as a JSON string. The result must always be a JSON
// string that a strict parser (Boost.JSON, which refuses bad UTF-8) accepts and
// that is safe inside HTML. What the strict parser reads is the input where it
// was valid UTF-8 and U+FFFD for each byte where it was not, and our own reader
// reads back the same text.

#include "json/read.hpp"
#include "json/write.hpp"
#include "valid_utf8.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utf8proc.h>

namespace quorvel::fuzz {
namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

// input with each byte that starts no valid sequence replaced by U+FFFD, as
// utf8proc splits it.
std::string replaceInvalid(std::string_view input) {
    std::string out;
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(input.data());
    auto left = static_cast<utf8proc_ssize_t>(input.size());
    while (left > 0) {
        utf8proc_int32_t codePoint = 0;
        utf8proc_ssize_t used = utf8proc_iterate(at, left, &codePoint);
        if (used <= 0) {
            out += "\xEF\xBF\xBD";
            used = 1;
        } else {
            out.append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(used));
        }
        at += used;
        left -= used;
    }
    return out;
}

void writeString(std::string_view input) {
    std::string out;
    json::AppendString(out, input);

    // Escaped so that the text can sit in a script element: no raw < > &,
    // and no U+2028 or U+2029, which end a line in JavaScript.
    require(out.find_first_of("<>&") == std::string::npos);
    require(out.find("\xE2\x80\xA8") == std::string::npos);
    require(out.find("\xE2\x80\xA9") == std::string::npos);

    boost::system::error_code ec;
    const boost::json::value strict = boost::json::parse(out, ec);
    require(!ec && strict.is_string());
    const std::string_view seen(strict.get_string());
    require(seen == replaceInvalid(input));
    if (ValidUTF8(input))
        require(seen == input);

    const auto members = json::UnmarshalMap("{\"k\":" + out + "}");
    require(members.has_value() && members->size() == 1);
    const auto& [key, value] = *members->begin();
    require(key == "k");
    require(value.Type == json::Any::Kind::String && value.String == seen);
}

}  // namespace
}  // namespace quorvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorvel::fuzz::writeString(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
