/*
 * Checks that a handler can pass a request on with an added context value or a shortened path, and
 * that its own request is unchanged afterwards. While an internal::Serving object exists for a
 * request, that request is changed in place and put back; without one, the next handler gets a
 * copy. passOn nests the two ways of passing on, and noting records what the innermost handler
 * saw, including the request's address, which tells the two cases apart.
 */
#include "http/derive.hpp"

#include "http/internal/serving.hpp"
#include "support/client.hpp"
#include "support/recorder.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorvel::http {
namespace {

// A key type of its own, so that the entry cannot be mistaken for one stored under another type.
enum class testKey { note };

// What next saw of the request it was given.
struct Seen {
    // For comparing addresses only: a copied request may be gone once the call has returned.
    const Request* at = nullptr;
    std::string path;
    std::string rawPath;
    std::string note;
};

HandlerFunc noting(Seen& seen) {
    // The texts are copied during the call, because a request changed in place has its old values
    // back afterwards.
    return [&seen](ResponseWriter&, const Request& r) {
        seen.at = &r;
        seen.path = r.Path;
        seen.rawPath = r.RawPath;
        const std::string* note = r.Context.Value<std::string>(testKey::note);
        seen.note = note != nullptr ? *note : "";
    };
}

// Both ways of passing a request on, applied one inside the other.
void passOn(const HandlerFunc& next, ResponseWriter& w, const Request& r) {
    // The inner call has to use r2, not r: when the request is copied, only r2 carries the added
    // note.
    ServeWithContext([&](ResponseWriter& w2,
                         const Request& r2) { ServeWithoutPrefix(next, w2, r2, "/static/"); },
                     w, r, r.Context.With(testKey::note, std::string("added")));
}

Request staticRequest() {
    return Request{.Method = "GET", .Path = "/static/a b.css", .RawPath = "/static/a%20b.css"};
}

TEST(ServeWith, ChangesTheServedRequestInPlaceAndPutsItBack) {
    Request r = staticRequest();
    const Request before = r;
    Seen seen;
    support::Recorder w;
    {
        const internal::Serving serving(r);
        passOn(noting(seen), w, r);
    }
    EXPECT_EQ(seen.at, &r) << "the served request is passed on, not a copy";
    EXPECT_EQ(seen.path, "a b.css");
    EXPECT_EQ(seen.rawPath, "a%20b.css");
    EXPECT_EQ(seen.note, "added");
    EXPECT_EQ(r.Path, before.Path);
    EXPECT_EQ(r.RawPath, before.RawPath);
    EXPECT_EQ(r.Context.Value<std::string>(testKey::note), nullptr);
}

TEST(ServeWith, CopiesARequestTheServerIsNotServing) {
    const Request r = staticRequest();
    Seen seen;
    support::Recorder w;
    passOn(noting(seen), w, r);
    EXPECT_NE(seen.at, &r);
    EXPECT_EQ(seen.path, "a b.css");
    EXPECT_EQ(seen.rawPath, "a%20b.css");
    EXPECT_EQ(seen.note, "added");
    EXPECT_EQ(r.Path, "/static/a b.css");
    EXPECT_EQ(r.Context.Value<std::string>(testKey::note), nullptr);
}

TEST(ServeWith, KeepsARawPathThatDoesNotStartWithThePrefix) {
    // %69 is the letter i, so both paths mean the same file, but the raw one does not begin with
    // the literal prefix. Path is cut to "x" and RawPath stays whole.
    Request r{.Path = "/static/x", .RawPath = "/stat%69c/x"};
    Seen seen;
    support::Recorder w;
    const internal::Serving serving(r);
    ServeWithoutPrefix(noting(seen), w, r, "/static/");
    EXPECT_EQ(seen.path, "x");
    EXPECT_EQ(seen.rawPath, "/stat%69c/x");
    EXPECT_EQ(r.Path, "/static/x");
}

TEST(ServeWith, PutsTheRequestBackWhenNextThrows) {
    Request r = staticRequest();
    support::Recorder w;
    const internal::Serving serving(r);
    const HandlerFunc failing = [](ResponseWriter&, const Request&) {
        throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(passOn(failing, w, r), std::runtime_error);
    EXPECT_EQ(r.Path, "/static/a b.css");
    EXPECT_EQ(r.RawPath, "/static/a%20b.css");
    EXPECT_EQ(r.Context.Value<std::string>(testKey::note), nullptr);
}

TEST(ServeWith, TheServerHandsItsOwnRequestOn) {
    Seen seen;
    const Request* outer = nullptr;
    std::string pathAfter;
    // No Serving is created here; the server has done so for its own request, which is why seen.at
    // equals outer.
    support::TestServer server([&](ResponseWriter& w, const Request& r) {
        outer = &r;
        passOn(noting(seen), w, r);
        pathAfter = r.Path;
        w.Write(seen.path);
    });
    const auto got = support::Do(server.Port(), {.Target = "/static/a%20b.css"});
    EXPECT_EQ(got.Status, 200) << got.Error;
    EXPECT_EQ(got.Body, "a b.css");
    EXPECT_EQ(seen.at, outer);
    EXPECT_EQ(seen.note, "added");
    EXPECT_EQ(pathAfter, "/static/a b.css");
}

}  // namespace
}  // namespace quorvel::http
