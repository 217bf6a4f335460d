#include "http/header.hpp"

#include <algorithm>

namespace quorvel::http {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view Header::Get(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (EqualFoldASCII(key, name))
            return value;
    }
    return {};
}

bool Header::Has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : fields) {
        if (EqualFoldASCII(key, name))
            values.push_back(value);
    }
    return values;
}

void Header::Set(std::string_view name, std::string_view value) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!EqualFoldASCII(it->first, name))
            continue;
        // Keep the first field's position, drop the rest.
        it->second = std::string(value);
        fields.erase(std::remove_if(std::next(it), fields.end(),
                                    [&](const Field& f) { return EqualFoldASCII(f.first, name); }),
                     fields.end());
        return;
    }
    fields.emplace_back(std::string(name), std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
    fields.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&](const Field& f) { return EqualFoldASCII(f.first, name); }),
                 fields.end());
}

}  // namespace quorvel::http
