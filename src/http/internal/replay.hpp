#pragma once

// Serving a byte stream to one real Connection inside this process, for the
// fuzzer and the tests. The client is the other end of a socket pair: it
// sends each read's bytes only once the connection has done all it can with
// the ones before, so that each arrives as a read of its own (one longer than
// the connection reads at a time arrives as several), then ends the stream.
// It all runs on the calling thread and the loop's clock never ticks, so no
// deadline fires: what comes back depends on the bytes and the cuts alone.
//
//   const std::string_view reads[] = {"GET / HTTP/1.1\r\nHo", "st: x\r\n\r\n"};
//   auto got = internal::Replay({.Handler = echo}, reads);
//   // got->Sent holds the answer; got->Closed says the connection went away.

#include "base/error.hpp"
#include "http/server.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::http::internal {

// What one connection did with a stream.
struct Replayed {
    std::string Sent;              // every byte the connection wrote, in order
    bool ClosedBeforeEnd = false;  // it ended its side before the client ended the stream
    bool Closed = false;           // it was gone once the stream had ended
    bool Stalled = false;          // it stopped taking bytes with nothing left to send
};

// Serves reads, in order, on one connection with config's Handler and
// limits; no workers, so Blocking is never asked. Error: no socket pair.
base::Result<Replayed> Replay(ServerConfig config, std::span<const std::string_view> reads);

}  // namespace quorvel::http::internal
