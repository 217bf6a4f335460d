#pragma once

// The handler set shared by every endpoint: built once by New, then only read, so request
// threads use it without locking. Its operations are the endpoints.
//
//   auto h = handlers::New({.Store = store, .Users = users, .Version = main::Version});
//   if (!h) base::Fatalf("Failed to initialize handlers: %v", h.error());
//   mux.Handle("/health", method("GET", std::bind_front(&handlers::Handler::Health, *h)));

#include "auth/users.hpp"
#include "base/error.hpp"
#include "html/template.hpp"
#include "http/handler.hpp"
#include "http/throttle.hpp"
#include "store/memory.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::handlers {

// What the handler set is built from.
struct Dependencies {
    std::shared_ptr<quorvel::store::MemoryStore> Store;
    std::shared_ptr<const auth::UserStore> Users;
    std::string Version;
    std::string AppName;
    std::string BaseURL;
    // Failed logins per client address; empty: logins are not limited.
    std::shared_ptr<http::Throttle> LoginThrottle;
};

class Handler {
public:
    // Use New.
    Handler(const Dependencies& deps, html::Template index);

    // GET and HEAD on /: the landing page.
    void Index(http::ResponseWriter& w, const http::Request& r) const;

    // GET /health: the service name, version and dataset state.
    void Health(http::ResponseWriter& w, const http::Request& r) const;

    // POST /login: a token for a valid user name and password; 429 while the client's address
    // has spent its budget of failed logins.
    void Login(http::ResponseWriter& w, const http::Request& r) const;

    // GET /demo/registrations, public: the same listing as ListRegistrations.
    void DemoRegistrations(http::ResponseWriter& w, const http::Request& r) const;

    // GET /api/v1/registrations: filtered, sorted and paged rows.
    void ListRegistrations(http::ResponseWriter& w, const http::Request& r) const;

    // POST /api/v1/registrations: 201 with the stored row, or 400.
    void CreateRegistration(http::ResponseWriter& w, const http::Request& r) const;

    // POST /api/v1/reset: a fresh sample now.
    void ResetRegistrations(http::ResponseWriter& w, const http::Request& r) const;

    // GET /api/v1/categories and /api/v1/locations: the vocabularies.
    void Categories(http::ResponseWriter& w, const http::Request& r) const;
    void Locations(http::ResponseWriter& w, const http::Request& r) const;

    // GET, PUT and DELETE on /api/v1/registrations/{id}; id is taken from the path, unchanged.
    void GetRegistration(http::ResponseWriter& w, const http::Request& r,
                         std::string_view id) const;
    void UpdateRegistration(http::ResponseWriter& w, const http::Request& r,
                            std::string_view id) const;
    void DeleteRegistration(http::ResponseWriter& w, const http::Request& r,
                            std::string_view id) const;

private:
    void writeListing(http::ResponseWriter& w, const http::Request& r) const;

    std::shared_ptr<quorvel::store::MemoryStore> store;
    std::shared_ptr<const http::Currency> rowsCurrency;  // tells the store's versions apart
    std::shared_ptr<const auth::UserStore> users;
    html::Template index;
    std::shared_ptr<const html::Data> pageLists;  // the vocabularies, shared by every rendering
    std::string version;
    std::string appName;
    std::string baseURL;
    std::shared_ptr<http::Throttle> loginThrottle;
};

// Builds the handler set; fails when the landing-page template does not parse.
base::Result<std::shared_ptr<const Handler>> New(const Dependencies& deps);

}  // namespace quorvel::handlers
