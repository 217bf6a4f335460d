/*
 * Supplies a page's JSON in pieces and tells whether the store still holds the rows it shows.
 */
#include "handlers/listing_body.hpp"

#include <utility>

namespace quorvel::handlers {

namespace {

class rowsCurrency : public http::Currency {
public:
    explicit rowsCurrency(std::shared_ptr<quorvel::store::MemoryStore> rows)
        : store(std::move(rows)) {}

    // Peek, not Snapshot: asking must never perform a due reset.
    bool Current(std::uint64_t generation) const override {
        return store->Peek().Version() == generation;
    }

private:
    std::shared_ptr<quorvel::store::MemoryStore> store;
};

}  // namespace

// size is computed from the member page, since rows has been moved from; page must therefore stay
// declared before size.
ListingBody::ListingBody(quorvel::store::Page rows)
    : page(std::move(rows))
    , size(page.JSONSize()) {}

void ListingBody::Next(std::string& out, std::size_t want) {
    // AppendJSON returns where the following call resumes.
    next = page.AppendJSON(out, next, want);
}

std::shared_ptr<const http::Currency> RowsCurrency(
    std::shared_ptr<quorvel::store::MemoryStore> store) {
    return std::make_shared<const rowsCurrency>(std::move(store));
}

}  // namespace quorvel::handlers
