#pragma once

// How a large listing goes out: made from the rows' cached encodings piece by piece as the
// client takes it, never whole in memory, and marked with the version of the rows it shows so
// that the server can tell once they are replaced. Private to the handlers; declared here for
// its tests.
//
//   w.MadeFrom(RowsCurrency(store), page.Version());
//   respond::WriteSourceJSON(w, 200, std::make_shared<ListingBody>(std::move(page)));

#include "http/handler.hpp"
#include "store/memory.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace quorvel::handlers {

// Listings whose JSON is longer than this are sent piece by piece; shorter ones are made
// whole, which costs less for a page that fits a socket's buffer.
inline constexpr std::size_t StreamedAbove = 256 * 1024;

// A page's JSON as a body source; it holds the page, and so its rows, until it is dropped.
class ListingBody : public http::BodySource {
public:
    explicit ListingBody(quorvel::store::Page rows);

    std::size_t Size() const override { return size; }

    void Next(std::string& out, std::size_t want) override;

private:
    quorvel::store::Page page;
    std::size_t size;
    std::size_t next = 0;  // the page's next part (see Page::AppendJSON)
};

// Tells versions of store's rows apart: a version is current until a write or reset replaces it.
std::shared_ptr<const http::Currency> RowsCurrency(
    std::shared_ptr<quorvel::store::MemoryStore> store);

}  // namespace quorvel::handlers
