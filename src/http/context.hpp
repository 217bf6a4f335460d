#pragma once

// Per-request values under typed keys, as a request passes through wrappers.
// A context is immutable: With returns a new context that shares its parent.
// A key matches only a key of the same type and value, so a module that keeps
// its key type private owns its entries:
//
//   enum class contextKey { role };
//   http::Context next = r.Context.With(contextKey::role, std::string("Admin"));
//   const std::string* role = next.Value<std::string>(contextKey::role);

#include <memory>
#include <typeinfo>
#include <utility>

namespace quorvel::http {

class Context {
public:
    // A context holding everything this one holds plus value under key.
    template <class Key, class T>
    Context With(Key key, T value) const {
        Context next;
        next.node = std::make_shared<const entry<Key, T>>(node, std::move(key), std::move(value));
        return next;
    }

    // The newest value under key, or nullptr when absent or not of type T.
    template <class T, class Key>
    const T* Value(const Key& key) const {
        for (const link* n = node.get(); n != nullptr; n = n->parent.get()) {
            if (const void* value = n->valueUnder(typeid(Key), &key))
                return n->valueType() == typeid(T) ? static_cast<const T*>(value) : nullptr;
        }
        return nullptr;
    }

private:
    // One entry and the context it was added to. Each entry holds its key and
    // value in place, so adding one costs a single allocation.
    struct link {
        explicit link(std::shared_ptr<const link> p)
            : parent(std::move(p)) {}

        virtual ~link() = default;

        // The value when key, of type keyType, is this entry's key; else nullptr.
        virtual const void* valueUnder(const std::type_info& keyType, const void* key) const = 0;

        virtual const std::type_info& valueType() const = 0;

        std::shared_ptr<const link> parent;
    };

    template <class Key, class T>
    struct entry final : link {
        entry(std::shared_ptr<const link> p, Key k, T v)
            : link(std::move(p))
            , key(std::move(k))
            , value(std::move(v)) {}

        const void* valueUnder(const std::type_info& keyType, const void* wanted) const override {
            if (keyType != typeid(Key) || !(*static_cast<const Key*>(wanted) == key))
                return nullptr;
            return &value;
        }

        const std::type_info& valueType() const override { return typeid(T); }

        Key key;
        T value;
    };

    std::shared_ptr<const link> node;
};

}  // namespace quorvel::http
