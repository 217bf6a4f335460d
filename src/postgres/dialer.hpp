#pragma once

// Connection attempts made in the background, each on a thread of its own,
// so that a new attempt can start while an older one still waits on a host
// that does not answer (a network that drops every packet): once the network
// is back, the newest attempt gets through at once instead of the older
// one's next retransmission or its time-out.
//
//   postgres::Dialer dialer(url, 5s);
//   dialer.Start();                  // again every so often while none came through
//   poll on dialer.Socket() ...;
//   if (auto got = dialer.Take(); got && *got) use(std::move(**got));

#include "base/error.hpp"
#include "postgres/connection.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::postgres {

class Dialer {
public:
    Dialer(std::string conninfo, std::chrono::seconds timeout);

    // Abandons the attempts under way; each closes what it gets.
    ~Dialer();

    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    // Starts one more attempt, as Connection::Open(conninfo, timeout) does.
    void Start();

    // Attempts under way, abandoned ones too.
    std::size_t Running() const;

    // The first connection an attempt made, after which the other attempts
    // under way are abandoned; else the error of the latest attempt that
    // failed since the last call; nullopt while none ended.
    std::optional<base::Result<Connection>> Take();

    // Readable once an attempt has ended; Take makes it quiet again.
    int Socket() const;

private:
    struct attempts;

    std::string conninfo;
    std::chrono::seconds timeout;
    std::shared_ptr<attempts> state;  // shared with the attempts' threads
};

}  // namespace quorvel::postgres
