/*
 * Looks fields up by linear scan and recycles their strings between two vectors. Set, Del and
 * Clear pass dropped fields to release, which moves them into spare, and Add draws them back
 * through append. The views from Get and Values point into fields, so a later change can
 * invalidate them.
 */
#include "http/header.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace quorvel::http {

// An absent name and an empty value both give an empty view; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (base::EqualFoldASCII(key, name))
            return value;
    }
    return {};
}

bool Header::Has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : fields) {
        if (base::EqualFoldASCII(key, name))
            values.push_back(value);
    }
    return values;
}

// Copies hold only the fields; the spare buffers stay with their owner.
Header::Header(const Header& other)
    : fields(other.fields) {}

Header& Header::operator=(const Header& other) {
    if (this != &other)
        fields = other.fields;
    return *this;
}

void Header::Set(std::string_view name, std::string_view value) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!base::EqualFoldASCII(it->first, name))
            continue;
        // Keep the first field's position, drop the rest.
        it->second.assign(value);
        // Partitioning, unlike remove_if, keeps the dropped fields' strings whole for release:
        // with A:1, B:2, a:3, setting A to 9 leaves A:9, B:2 and spares a:3.
        release(std::stable_partition(std::next(it), fields.end(), [&](const Field& f) {
            return !base::EqualFoldASCII(f.first, name);
        }));
        return;
    }
    Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
    Field& field = append();
    field.first.assign(name);
    field.second.assign(value);
}

void Header::Del(std::string_view name) {
    release(std::stable_partition(fields.begin(), fields.end(), [&](const Field& f) {
        return !base::EqualFoldASCII(f.first, name);
    }));
}

void Header::Clear() {
    release(fields.begin());
}

// A reused field still holds its old text, so the caller must assign both strings, as Add does.
Header::Field& Header::append() {
    if (spare.empty())
        return fields.emplace_back();
    fields.push_back(std::move(spare.back()));
    spare.pop_back();
    return fields.back();
}

void Header::release(std::vector<Field>::iterator first) {
    for (auto it = first; it != fields.end(); ++it)
        spare.push_back(std::move(*it));
    // These elements are moved-from by now and must not stay visible as fields.
    fields.erase(first, fields.end());
}

}  // namespace quorvel::http
