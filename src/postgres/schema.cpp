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

// Writes sent together: one call of quorvel_write commits every write a
// replica had waiting, taking the state row's lock once for all of them, so
// that replicas queue behind each other's commits once per group rather
// than once per write. A write that cannot be made (no row to replace or
// delete, an id or Order already taken) is left out alone; its answer is a
// row of NULLs. The call refuses to commit once p_deadline_us (the
// database's clock, microseconds since the epoch) is near, and bounds its
// lock waits by what is left, so that a write answered 503 for its
// deadline never commits later. Its answer starts with the changes other
// processes committed after p_since and before the group (when there are
// not many), so that a replica writing all the time needs no other
// statement to stay current; then one row per write (w, its position from
// 1), in order. quorvel_groups keeps each group's answers
// under the token its sender gave it, for a sender whose connection broke
// before the answer came back; the log's reset empties it with the log.
constexpr std::string_view version3 = R"sql(
CREATE TABLE quorvel_groups (
    token    text PRIMARY KEY,
    version  bigint NOT NULL,
    versions bigint[] NOT NULL,
    ords     bigint[] NOT NULL
);

CREATE FUNCTION quorvel_now_us() RETURNS bigint
LANGUAGE sql VOLATILE AS $$ SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint $$;

CREATE FUNCTION quorvel_write(p_token text, p_since bigint, p_deadline_us bigint,
                              p_commit_us bigint, p_kind text[], p_id text[], p_at text[],
                              p_gender text[], p_location text[], p_abuse_type text[],
                              p_status text[],
                              OUT w integer, OUT new_version bigint, OUT new_ord bigint,
                              OUT kind text, OUT id text, OUT registered_at text,
                              OUT gender text, OUT location text, OUT abuse_type text,
                              OUT status text)
RETURNS SETOF record
LANGUAGE plpgsql AS $$
#variable_conflict use_column
DECLARE
    v bigint;
    first_v bigint;
    o bigint;
    done_ord bigint;
    versions bigint[] := '{}';
    ords bigint[] := '{}';
    n_writes integer;
    made_count bigint;
    left_ms bigint := (p_deadline_us - p_commit_us - quorvel_now_us()) / 1000;
BEGIN
    IF left_ms < 1 THEN
        RAISE EXCEPTION 'the writes reached the database past their deadline'
            USING ERRCODE = 'query_canceled';
    END IF;
    PERFORM set_config('lock_timeout', least(left_ms, 2147483647)::text, true);
    SELECT version, next_ord INTO v, o FROM quorvel_state FOR UPDATE;
    first_v := v;
    n_writes := coalesce(array_length(p_kind, 1), 0);
    IF (SELECT count(DISTINCT x) FROM unnest(p_id) AS x) = n_writes THEN
        -- No two writes touch one row, so one statement does them all; a
        -- create takes the Order of its place in the group, and the
        -- versions follow the group's order.
        WITH u AS (
            SELECT * FROM unnest(p_kind, p_id, p_at, p_gender, p_location, p_abuse_type,
                                 p_status) WITH ORDINALITY
                AS u(k, id, at, gender, location, abuse_type, status, i)
        ), made AS (
            INSERT INTO quorvel_registrations
                SELECT o + u.i - 1, u.id, u.at, u.gender, u.location, u.abuse_type, u.status
                FROM u WHERE u.k = 'create'
                ON CONFLICT DO NOTHING
                RETURNING ord
        ), replaced AS (
            UPDATE quorvel_registrations r
                SET registered_at = u.at, gender = u.gender, location = u.location,
                    abuse_type = u.abuse_type, status = u.status
                FROM u WHERE u.k = 'replace' AND r.id = u.id
                RETURNING u.i, r.ord
        ), deleted AS (
            DELETE FROM quorvel_registrations r USING u
                WHERE u.k = 'delete' AND r.id = u.id
                RETURNING u.i, r.ord
        ), done AS (
            SELECT made.ord - o + 1 AS i, made.ord FROM made
            UNION ALL SELECT replaced.i, replaced.ord FROM replaced
            UNION ALL SELECT deleted.i, deleted.ord FROM deleted
        ), numbered AS (
            SELECT done.i, done.ord, v + row_number() OVER (ORDER BY done.i) AS version
            FROM done
        ), logged AS (
            INSERT INTO quorvel_changes
                    (version, kind, ord, id, registered_at, gender, location, abuse_type, status)
                SELECT n.version, CASE WHEN u.k = 'delete' THEN 'delete' ELSE 'put' END, n.ord,
                       u.id, CASE WHEN u.k = 'delete' THEN NULL ELSE u.at END,
                       CASE WHEN u.k = 'delete' THEN NULL ELSE u.gender END,
                       CASE WHEN u.k = 'delete' THEN NULL ELSE u.location END,
                       CASE WHEN u.k = 'delete' THEN NULL ELSE u.abuse_type END,
                       CASE WHEN u.k = 'delete' THEN NULL ELSE u.status END
                FROM numbered n JOIN u ON u.i = n.i
                RETURNING version
        )
        SELECT coalesce(array_agg(n.version ORDER BY u.i), '{}'),
               coalesce(array_agg(n.ord ORDER BY u.i), '{}'),
               (SELECT count(*) FROM logged)
            INTO versions, ords, made_count
            FROM u LEFT JOIN numbered n ON n.i = u.i;
        v := v + made_count;
        o := o + n_writes;
    ELSE
    FOR i IN 1 .. n_writes LOOP
        done_ord := NULL;
        IF p_kind[i] = 'create' THEN
            INSERT INTO quorvel_registrations
                VALUES (o, p_id[i], p_at[i], p_gender[i], p_location[i], p_abuse_type[i],
                        p_status[i])
                ON CONFLICT DO NOTHING
                RETURNING ord INTO done_ord;
            IF done_ord IS NOT NULL THEN
                o := o + 1;
            END IF;
        ELSIF p_kind[i] = 'replace' THEN
            UPDATE quorvel_registrations
                SET registered_at = p_at[i], gender = p_gender[i], location = p_location[i],
                    abuse_type = p_abuse_type[i], status = p_status[i]
                WHERE id = p_id[i] RETURNING ord INTO done_ord;
        ELSE
            DELETE FROM quorvel_registrations WHERE id = p_id[i] RETURNING ord INTO done_ord;
        END IF;
        IF done_ord IS NULL THEN
            versions := array_append(versions, NULL::bigint);
            ords := array_append(ords, NULL::bigint);
            CONTINUE;
        END IF;
        v := v + 1;
        IF p_kind[i] = 'delete' THEN
            INSERT INTO quorvel_changes (version, kind, ord, id)
                VALUES (v, 'delete', done_ord, p_id[i]);
        ELSE
            INSERT INTO quorvel_changes
                    (version, kind, ord, id, registered_at, gender, location, abuse_type, status)
                VALUES (v, 'put', done_ord, p_id[i], p_at[i], p_gender[i], p_location[i],
                        p_abuse_type[i], p_status[i]);
        END IF;
        versions := array_append(versions, v);
        ords := array_append(ords, done_ord);
    END LOOP;
    END IF;
    IF v > first_v THEN
        UPDATE quorvel_state SET version = v, next_ord = o;
        PERFORM pg_notify(@channel@, v::text);
    END IF;
    INSERT INTO quorvel_groups VALUES (p_token, v, versions, ords);
    IF quorvel_now_us() > p_deadline_us - p_commit_us THEN
        RAISE EXCEPTION 'the writes could not be committed before their deadline'
            USING ERRCODE = 'query_canceled';
    END IF;
    IF first_v - p_since <= 1000 THEN
        RETURN QUERY SELECT NULL::integer, c.version, c.ord, c.kind, c.id, c.registered_at,
                            c.gender, c.location, c.abuse_type, c.status
            FROM quorvel_changes c
            WHERE c.version > p_since AND c.version <= first_v ORDER BY c.version;
    END IF;
    RETURN QUERY SELECT u.i::integer, u.v, u.o, NULL::text, NULL::text, NULL::text, NULL::text,
                        NULL::text, NULL::text, NULL::text
        FROM unnest(versions, ords) WITH ORDINALITY AS u(v, o, i);
END $$;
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
    if (*version < 3) {
        if (auto made = conn.Run(withChannel(version3), deadline); !made)
            return fail(made.error());
        if (auto noted = conn.Run("INSERT INTO quorvel_schema VALUES (3)", deadline); !noted)
            return fail(noted.error());
    }
    if (auto done = conn.Run("COMMIT", deadline); !done)
        return fail(done.error());
    return {};
}

}  // namespace quorvel::postgres
