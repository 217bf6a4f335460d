#pragma once

// Per-request values under typed keys, as a request passes through wrappers.
// A context is immutable: With returns a new context that shares its parent.
// A key matches only a key of the same type and value, so a module that keeps
// its key type private owns its entries:
//
//   enum class contextKey { role };
//   http::Context next = r.Context.With(contextKey::role, std::string("Admin"));
//   const std::string* role = next.Value<std::string>(contextKey::role);

#include <any>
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
        next.node = std::make_shared<const Node>(
            Node{node, std::any(std::move(key)), std::any(std::move(value)), &sameKey<Key>});
        return next;
    }

    // The newest value under key, or nullptr when absent or not of type T.
    template <class T, class Key>
    const T* Value(const Key& key) const {
        const std::any wanted(key);
        for (const Node* n = node.get(); n != nullptr; n = n->parent.get()) {
            if (n->equals(n->key, wanted))
                return std::any_cast<T>(&n->value);
        }
        return nullptr;
    }

private:
    struct Node {
        std::shared_ptr<const Node> parent;
        std::any key;
        std::any value;
        bool (*equals)(const std::any& stored, const std::any& wanted);
    };

    template <class Key>
    static bool sameKey(const std::any& stored, const std::any& wanted) {
        const Key* w = std::any_cast<Key>(&wanted);
        return w != nullptr && *std::any_cast<Key>(&stored) == *w;
    }

    std::shared_ptr<const Node> node;
};

}  // namespace quorvel::http
