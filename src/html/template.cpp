#include "html/template.hpp"

#include "base/text.hpp"

#include <kainjow/mustache.hpp>
#include <utility>
#include <vector>

namespace quorvel::html {

namespace mustache = kainjow::mustache;

namespace {

// The engine's lookup with partials switched off. A partial names a value
// and renders it as template text, which would let a value inject tags.
class pageContext : public mustache::context<std::string> {
public:
    const mustache::data* get_partial(const std::string&) const override { return nullptr; }
};

// Lets the engine's stream-based render append to a string.
struct appender {
    std::string& out;

    appender& operator<<(const std::string& text) {
        out += text;
        return *this;
    }
};

}  // namespace

struct Data::values {
    mustache::data root{mustache::data::type::object};
    std::shared_ptr<const Data> parent;
};

Data::Data()
    : impl(std::make_unique<values>()) {}

Data::Data(std::shared_ptr<const Data> parent)
    : impl(std::make_unique<values>()) {
    impl->parent = std::move(parent);
}

Data::~Data() = default;

Data::Data(Data&&) noexcept = default;

Data& Data::operator=(Data&&) noexcept = default;

// Values are escaped once, here, and the engine inserts them as they are:
// that escapes {{{x}}} and {{&x}} too, and shared values only once.
void Data::Set(std::string_view name, std::string_view text) {
    impl->root.set(std::string(name), mustache::data(base::HTMLEscape(text)));
}

void Data::SetList(std::string_view name, std::span<const std::string_view> items) {
    mustache::data list(mustache::data::type::list);
    for (const auto& item : items)
        list.push_back(mustache::data(base::HTMLEscape(item)));
    impl->root.set(std::string(name), list);
}

struct Template::engine {
    mustache::mustache parsed;
};

Template::Template(std::string name, std::shared_ptr<engine> parsed)
    : name(std::move(name))
    , parsed(std::move(parsed)) {}

base::Result<Template> Template::Parse(std::string name, std::string_view text) {
    auto parsed = std::make_shared<engine>(engine{mustache::mustache(std::string(text))});
    if (!parsed->parsed.is_valid())
        return base::NewError(parsed->parsed.error_message());
    parsed->parsed.set_custom_escape([](const std::string& escaped) { return escaped; });
    return Template(std::move(name), std::move(parsed));
}

// The engine's render is not const, but it only writes its error text, and
// only for lambdas and partials, which Data cannot hold and pageContext
// switches off. So one parsed template serves every thread at once.
base::Result<void> Template::Execute(std::string& out, const Data& data) const {
    std::vector<const mustache::data*> layers;
    for (const Data* d = &data; d != nullptr; d = d->impl->parent.get())
        layers.push_back(&d->impl->root);
    // The engine looks at what was pushed last first.
    pageContext context;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        context.push(*it);
    appender sink{out};
    parsed->parsed.render(context, sink);
    if (!parsed->parsed.is_valid())
        return base::NewError(parsed->parsed.error_message());
    return {};
}

}  // namespace quorvel::html
