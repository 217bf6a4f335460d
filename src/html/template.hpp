#pragma once

// Page templates in mustache syntax, filled with our own small value model.
// Every inserted value is HTML-escaped, quotes included, whichever tag
// inserts it ({{x}}, {{{x}}} or {{&x}}), so values are safe in attributes.
// Partials ({{>x}}) render nothing: no value is ever read as template text.
//
//   auto page = html::Template::Parse("index.html", text);
//   if (!page) return page.error();
//   auto shared = std::make_shared<html::Data>();   // built once
//   shared->SetList("Colours", colours);  // a std::array<std::string_view, N>
//   html::Data data(shared);                        // per request
//   data.Set("Version", version);
//   std::string out;
//   if (auto done = page->Execute(out, data); !done) return done.error();

#include "base/error.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::html {

// Texts and lists of texts by name, for a Template. A Data may sit on a
// parent that is built once and shared: names it lacks are looked up there,
// so per-request values layer over the shared ones without copying them.
// Names hold no ".", which mustache reads as a path.
class Data {
public:
    // An empty Data with no parent.
    Data();

    // An empty Data whose lookups fall through to parent.
    explicit Data(std::shared_ptr<const Data> parent);

    ~Data();
    Data(Data&&) noexcept;
    Data& operator=(Data&&) noexcept;

    // Sets name to text, replacing what this Data held under name; a
    // parent's value is hidden, not changed.
    void Set(std::string_view name, std::string_view text);

    // Sets name to a list, for {{#name}}...{{.}}...{{/name}}; an empty list
    // counts as false. The engine keeps its own escaped copy of the items.
    void SetList(std::string_view name, std::span<const std::string_view> items);

private:
    friend class Template;
    struct values;
    std::unique_ptr<values> impl;
};

// A parsed template, cheap to copy and safe to execute from many threads.
class Template {
public:
    // Parses text; error: the engine's message, e.g. "Unclosed tag at 12".
    static base::Result<Template> Parse(std::string name, std::string_view text);

    // The name given to Parse.
    const std::string& Name() const { return name; }

    // Appends the rendering of data to out. Error: the engine's message;
    // out may then hold part of the page.
    base::Result<void> Execute(std::string& out, const Data& data) const;

private:
    struct engine;

    Template(std::string name, std::shared_ptr<engine> parsed);

    std::string name;
    std::shared_ptr<engine> parsed;
};

}  // namespace quorvel::html
