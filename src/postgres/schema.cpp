#include "postgres/schema.hpp"

#include <string>
#include <string_view>

namespace quorvel::postgres {

namespace {

// The key of the advisory lock that serialises schema changes; any constant
// the service's databases use for nothing else.
constexpr const char* migrationLock = "SELECT pg_advisory_xact_lock(7305512019)";

// Times are microseconds since the Unix epoch, kept as integers so that every
// process reads back exactly the instant another wrote. @channel@ stands for
// changesChannel.
constexpr std::string_view version1 = R"sql(
CREATE TABLE quorvel_state (
    singleton     boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    version       bigint NOT NULL,
    resets        bigint NOT NULL,
    last_reset_us bigint NOT NULL,
    next_reset_us bigint NOT NULL,
    next_ord      bigint NOT NULL
);
-- Version 0 has no rows and is due: the first process to look makes the sample.
INSERT INTO quorvel_state VALUES (true, 0, 0, 0, -9223372036854775808, 0);

-- Ids compare byte for byte, as the service compares them.
CREATE TABLE quorvel_registrations (
    ord           bigint NOT NULL,
    id            text COLLATE "C" NOT NULL,
    registered_at text NOT NULL,
    gender        text NOT NULL,
    location      text NOT NULL,
    abuse_type    text NOT NULL,
    status        text NOT NULL,
    CONSTRAINT quorvel_registrations_ord PRIMARY KEY (ord),
    CONSTRAINT quorvel_registrations_id UNIQUE (id)
);

CREATE TABLE quorvel_changes (
    version       bigint PRIMARY KEY,
    kind          text NOT NULL CHECK (kind IN ('put', 'delete', 'reset')),
    ord           bigint,
    id            text,
    registered_at text,
    gender        text,
    location      text,
    abuse_type    text,
    status        text
);

CREATE FUNCTION quorvel_create(p_id text, p_at text, p_gender text, p_location text,
                               p_abuse_type text, p_status text,
                               OUT new_version bigint, OUT new_ord bigint)
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE quorvel_state SET version = version + 1, next_ord = next_ord + 1
        RETURNING version, next_ord - 1 INTO new_version, new_ord;
    INSERT INTO quorvel_registrations
        VALUES (new_ord, p_id, p_at, p_gender, p_location, p_abuse_type, p_status);
    INSERT INTO quorvel_changes
        VALUES (new_version, 'put', new_ord, p_id, p_at, p_gender, p_location, p_abuse_type,
                p_status);
    PERFORM pg_notify(@channel@, new_version::text);
END $$;

CREATE FUNCTION quorvel_replace(p_id text, p_at text, p_gender text, p_location text,
                                p_abuse_type text, p_status text,
                                OUT new_version bigint, OUT new_ord bigint)
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM 1 FROM quorvel_state FOR UPDATE;
    UPDATE quorvel_registrations
        SET registered_at = p_at, gender = p_gender, location = p_location,
            abuse_type = p_abuse_type, status = p_status
        WHERE id = p_id RETURNING ord INTO new_ord;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    UPDATE quorvel_state SET version = version + 1 RETURNING version INTO new_version;
    INSERT INTO quorvel_changes
        VALUES (new_version, 'put', new_ord, p_id, p_at, p_gender, p_location, p_abuse_type,
                p_status);
    PERFORM pg_notify(@channel@, new_version::text);
END $$;

CREATE FUNCTION quorvel_delete(p_id text, OUT new_version bigint, OUT new_ord bigint)
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM 1 FROM quorvel_state FOR UPDATE;
    DELETE FROM quorvel_registrations WHERE id = p_id RETURNING ord INTO new_ord;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    UPDATE quorvel_state SET version = version + 1 RETURNING version INTO new_version;
    INSERT INTO quorvel_changes (version, kind, ord, id) VALUES (new_version, 'delete', new_ord, p_id);
    PERFORM pg_notify(@channel@, new_version::text);
END $$;
)sql";

// The next sample, made ahead: a table like quorvel_registrations, whose
// rows count once next_ready is set, and the deadline a process claimed
// making them for. A reset swaps the two tables' names, and their
// constraints', so each keeps the names of its role.
constexpr std::string_view version2 = R"sql(
CREATE TABLE quorvel_next (LIKE quorvel_registrations);
ALTER TABLE quorvel_next
    ADD CONSTRAINT quorvel_next_ord PRIMARY KEY (ord),
    ADD CONSTRAINT quorvel_next_id UNIQUE (id);
-- A reset's entry in the log names the sample it brought (its row count and
-- first id) and its times, so that a process holding that sample already
-- installs it without reading it back.
ALTER TABLE quorvel_changes
    ADD COLUMN last_reset_us bigint,
    ADD COLUMN next_reset_us bigint;
ALTER TABLE quorvel_state
    ADD COLUMN next_ready boolean NOT NULL DEFAULT false,
    ADD COLUMN next_rows bigint NOT NULL DEFAULT 0,
    ADD COLUMN next_claimed_us bigint NOT NULL DEFAULT -9223372036854775808;
)sql";

// script with each @channel@ replaced by changesChannel as an SQL literal.
std::string withChannel(std::string_view script) {
    constexpr std::string_view mark = "@channel@";
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = script.find(mark, at)) != std::string_view::npos;
         at = found + mark.size()) {
        out += script.substr(at, found - at);
        out += '\'';
        out += changesChannel;
        out += '\'';
    }
    out += script.substr(at);
    return out;
}

}  // namespace

base::Result<void> Migrate(Connection& conn, Clock::time_point deadline) {
    const auto fail = [&](const base::Error& error) -> base::Result<void> {
        (void)conn.Run("ROLLBACK", deadline);
        return base::NewError("creating the schema: " + error.Message());
    };
    if (auto begun = conn.Run("BEGIN", deadline); !begun)
        return fail(begun.error());
    if (auto locked = conn.Run(migrationLock, deadline); !locked)
        return fail(locked.error());
    if (auto made = conn.Run("CREATE TABLE IF NOT EXISTS quorvel_schema (version integer NOT NULL)",
                             deadline);
        !made)
        return fail(made.error());
    auto found = conn.Run("SELECT coalesce(max(version), 0) FROM quorvel_schema", deadline);
    if (!found)
        return fail(found.error());
    const auto version = found->Int(0, 0);
    if (!version)
        return fail(version.error());
    if (*version > schemaVersion)
        return fail(base::NewError("the database has schema version " + std::to_string(*version) +
                                   ", newer than this build's " + std::to_string(schemaVersion)));
    if (*version < 1) {
        if (auto made = conn.Run(withChannel(version1), deadline); !made)
            return fail(made.error());
        if (auto noted = conn.Run("INSERT INTO quorvel_schema VALUES (1)", deadline); !noted)
            return fail(noted.error());
    }
    if (*version < 2) {
        if (auto made = conn.Run(version2, deadline); !made)
            return fail(made.error());
        if (auto noted = conn.Run("INSERT INTO quorvel_schema VALUES (2)", deadline); !noted)
            return fail(noted.error());
    }
    if (auto done = conn.Run("COMMIT", deadline); !done)
        return fail(done.error());
    return {};
}

}  // namespace quorvel::postgres
