#pragma once

// Serves a read-only file tree over HTTP the way classic file servers do.
//
//   mux.Handle("/static/", http::StripPrefix("/static/", http::FileServer(*tree)));

#include "base/files.hpp"
#include "http/handler.hpp"

namespace quorvel::http {

// A handler answering from tree. The request's Path, taken as rooted and
// cleaned so it never leaves the tree, names a file or a folder:
//   - a file: 200 with a Content-Type from its extension, Accept-Ranges and
//     the bytes, or 206 for a satisfiable Range ("bytes=a-b", "a-", "-n",
//     several as multipart/byteranges); 416 for one that is not;
//   - a folder path ending in "/": a small HTML listing of its entries;
//   - a folder without its "/", a file with one, or ".../index.html": a 301
//     to the other form, as a relative Location that keeps the query;
//   - nothing: the plain-text 404 "404 page not found".
// Every method gets the same answer; the server drops bodies for HEAD.
// Embedded files carry no time or ETag, so no Last-Modified is sent and
// conditional headers do not apply; an If-Range never matches. Headers set
// on w before the call are kept. Large files are copied once, when the
// handler is made, so that whole-file answers go out like cached answers.
HandlerFunc FileServer(base::FileTree tree);

}  // namespace quorvel::http
