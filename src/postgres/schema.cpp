#include "postgres/schema.hpp"

#include "base/log.hpp"
#include "postgres/rules.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::postgres {

namespace {

// The key of the advisory lock that serialises schema changes; any constant
// the service's databases use for nothing else.
constexpr const char* migrationLock = "SELECT pg_advisory_xact_lock(7305512019)";

// The tables, as this version has them; each statement creates one that is
// missing, so that the same script makes a new schema and completes one that
// lost a table. Times are microseconds since the Unix epoch, kept as integers
// so that every process reads back exactly the instant another wrote.
struct table {
    std::string_view Name;
    std::string_view Create;
};

constexpr table tables[] = {
    // Every committed change since the latest reset, by version. A reset's
    // entry names the sample it brought (its row count and first id), its
    // times and the fleet's settings it used, so that a process holding
    // that sample installs it without reading it back.
    {"quorvel_changes", R"sql(
CREATE TABLE IF NOT EXISTS quorvel_changes (
    version           bigint PRIMARY KEY,
    kind              text NOT NULL CHECK (kind IN ('put', 'delete', 'reset')),
    ord               bigint,
    id                text,
    registered_at     text,
    gender            text,
    location          text,
    abuse_type        text,
    status            text,
    last_reset_us     bigint,
    next_reset_us     bigint,
    dataset_size      bigint,
    reset_interval_us bigint
))sql"},
    // Ids compare byte for byte, as the service compares them.
    {"quorvel_registrations", R"sql(
CREATE TABLE IF NOT EXISTS quorvel_registrations (
    ord           bigint NOT NULL,
    id            text COLLATE "C" NOT NULL,
    registered_at text NOT NULL,
    gender        text NOT NULL,
    location      text NOT NULL,
    abuse_type    text NOT NULL,
    status        text NOT NULL,
    CONSTRAINT quorvel_registrations_ord PRIMARY KEY (ord),
    CONSTRAINT quorvel_registrations_id UNIQUE (id)
))sql"},
    // The next sample, made ahead: a table like quorvel_registrations, whose
    // rows count once next_ready is set. A reset swaps the two tables' names,
    // and their index constraints', so each keeps the names of its role.
    {"quorvel_next", R"sql(
CREATE TABLE IF NOT EXISTS quorvel_next (LIKE quorvel_registrations);
ALTER TABLE quorvel_next
    ADD CONSTRAINT quorvel_next_ord PRIMARY KEY (ord),
    ADD CONSTRAINT quorvel_next_id UNIQUE (id))sql"},
    // The answers of each group of writes, under its sender's token, for a
    // sender whose connection broke before the answer came back; the reset
    // empties it with the log.
    {"quorvel_groups", R"sql(
CREATE TABLE IF NOT EXISTS quorvel_groups (
    token    text PRIMARY KEY,
    version  bigint NOT NULL,
    versions bigint[] NOT NULL,
    ords     bigint[] NOT NULL
))sql"},
    // One row: the shared version, the reset times, the next Order, the
    // claim on the next sample, and the fleet's settings (set by the first
    // process to find them unset; every reset uses them).
    {"quorvel_state", R"sql(
CREATE TABLE IF NOT EXISTS quorvel_state (
    singleton         boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    version           bigint NOT NULL,
    resets            bigint NOT NULL,
    last_reset_us     bigint NOT NULL,
    next_reset_us     bigint NOT NULL,
    next_ord          bigint NOT NULL,
    next_ready        boolean NOT NULL DEFAULT false,
    next_rows         bigint NOT NULL DEFAULT 0,
    next_claimed_us   bigint NOT NULL DEFAULT -9223372036854775808,
    dataset_size      bigint,
    reset_interval_us bigint
))sql"},
};

// A database of an older version gains what later versions added; each step
// leaves alone what is there already, so that it also suits a schema whose
// version row went missing. Builds before version 3 wrote through
// quorvel_create, quorvel_replace and quorvel_delete; they refuse a newer
// schema, so nothing calls those any more.
constexpr std::string_view upgrade = R"sql(
ALTER TABLE IF EXISTS quorvel_changes
    ADD COLUMN IF NOT EXISTS last_reset_us bigint,
    ADD COLUMN IF NOT EXISTS next_reset_us bigint,
    ADD COLUMN IF NOT EXISTS dataset_size bigint,
    ADD COLUMN IF NOT EXISTS reset_interval_us bigint;
ALTER TABLE IF EXISTS quorvel_state
    ADD COLUMN IF NOT EXISTS next_ready boolean NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS next_rows bigint NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS next_claimed_us bigint NOT NULL DEFAULT -9223372036854775808,
    ADD COLUMN IF NOT EXISTS dataset_size bigint,
    ADD COLUMN IF NOT EXISTS reset_interval_us bigint;
DROP FUNCTION IF EXISTS quorvel_create(text, text, text, text, text, text),
                        quorvel_replace(text, text, text, text, text, text),
                        quorvel_delete(text);
)sql";

// The state row, when there is none: at the newest version the log holds,
// after the last Order there is, and due, so that the next access resets. A
// new schema's is version 0, which has no rows: the first process to look
// makes the sample.
constexpr std::string_view stateRow = R"sql(
INSERT INTO quorvel_state (singleton, version, resets, last_reset_us, next_reset_us, next_ord)
    SELECT true, coalesce((SELECT max(version) FROM quorvel_changes), 0), 0, 0,
           -9223372036854775808, coalesce((SELECT max(ord) + 1 FROM quorvel_registrations), 0)
    WHERE NOT EXISTS (SELECT FROM quorvel_state)
)sql";

// What a table made again calls for: a new quorvel_registrations holds no
// rows, so they are due to be reset; a new quorvel_next holds no sample.
constexpr std::pair<std::string_view, std::string_view> madeAgain[] = {
    {"quorvel_registrations",
     "UPDATE quorvel_state SET next_reset_us = -9223372036854775808, next_ready = false"},
    {"quorvel_next", "UPDATE quorvel_state SET next_ready = false"},
};

// A transaction of the service's own sets quorvel.writer; the triggers log
// only the changes of the others (a person, another program).
constexpr std::string_view byHand =
    "current_setting('quorvel.writer', true) IS DISTINCT FROM 'service'";

// The functions, replaced whole by every migration. @channel@ stands for
// changesChannel, @by_hand@ for byHand.
//
// quorvel_write commits a group of writes: every write a replica had
// waiting, taking the state row's lock once for all of them, so that
// replicas queue behind each other's commits once per group rather than once
// per write. A write that cannot be made (no row to replace or delete, an id
// or Order already taken) is left out alone; its answer is a row of NULLs.
// The call refuses to commit once p_deadline_us (the database's clock,
// microseconds since the epoch) is near, and bounds its lock waits by what
// is left, so that a write answered 503 for its deadline never commits
// later. Its answer starts with the changes other processes committed after
// p_since and before the group (when there are not many), so that a replica
// writing all the time needs no other statement to stay current; then one
// row per write (w, its position from 1), in order. Its signature and
// answers stay as they were, for the replicas of the version before that
// run on while this one migrates.
//
// The quorvel_hand_ functions are the triggers that give every change made
// past the service (by hand) what the service's own writes get: an Order
// when none is given, the state row's lock before any row, a version, an
// entry in the log and a notification.
constexpr std::string_view functions = R"sql(
CREATE OR REPLACE FUNCTION quorvel_now_us() RETURNS bigint
LANGUAGE sql VOLATILE AS $$ SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint $$;

CREATE OR REPLACE FUNCTION quorvel_write(p_token text, p_since bigint, p_deadline_us bigint,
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
    PERFORM set_config('quorvel.writer', 'service', true);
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

-- A row inserted by hand without an Order takes the next one, as a create
-- would.
CREATE OR REPLACE FUNCTION quorvel_hand_order() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_TABLE_NAME = 'quorvel_registrations' THEN
        UPDATE quorvel_state SET next_ord = next_ord + 1 RETURNING next_ord - 1 INTO NEW.ord;
    END IF;
    RETURN NEW;
END $$;

-- The state row's lock before any row's, in the order the service's writes
-- take them, so that a change by hand and a group of writes never wait for
-- each other in a circle.
CREATE OR REPLACE FUNCTION quorvel_hand_lock() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_TABLE_NAME = 'quorvel_registrations' THEN
        PERFORM 1 FROM quorvel_state FOR UPDATE;
    END IF;
    RETURN NULL;
END $$;

-- A changed id or Order is the old row's removal and the new row's put.
-- An Order given by hand past the next one moves the next one on, so that
-- no create collides with it.
CREATE OR REPLACE FUNCTION quorvel_hand_edit() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    v bigint;
BEGIN
    IF TG_TABLE_NAME <> 'quorvel_registrations' THEN
        RETURN NULL;
    END IF;
    IF TG_OP = 'DELETE' OR (TG_OP = 'UPDATE' AND (OLD.id <> NEW.id OR OLD.ord <> NEW.ord)) THEN
        UPDATE quorvel_state SET version = version + 1 RETURNING version INTO v;
        INSERT INTO quorvel_changes (version, kind, ord, id) VALUES (v, 'delete', OLD.ord, OLD.id);
    END IF;
    IF TG_OP <> 'DELETE' THEN
        UPDATE quorvel_state SET version = version + 1, next_ord = greatest(next_ord, NEW.ord + 1)
            RETURNING version INTO v;
        INSERT INTO quorvel_changes
                (version, kind, ord, id, registered_at, gender, location, abuse_type, status)
            VALUES (v, 'put', NEW.ord, NEW.id, NEW.registered_at, NEW.gender, NEW.location,
                    NEW.abuse_type, NEW.status);
    END IF;
    PERFORM pg_notify(@channel@, v::text);
    RETURN NULL;
END $$;

-- TRUNCATE by hand removes every row, each a removal in the log.
CREATE OR REPLACE FUNCTION quorvel_hand_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    v bigint;
    n bigint;
BEGIN
    IF TG_TABLE_NAME <> 'quorvel_registrations' THEN
        RETURN NULL;
    END IF;
    SELECT version INTO v FROM quorvel_state FOR UPDATE;
    INSERT INTO quorvel_changes (version, kind, ord, id)
        SELECT v + row_number() OVER (ORDER BY ord), 'delete', ord, id FROM quorvel_registrations;
    GET DIAGNOSTICS n = ROW_COUNT;
    IF n > 0 THEN
        UPDATE quorvel_state SET version = v + n;
        PERFORM pg_notify(@channel@, (v + n)::text);
    END IF;
    RETURN NULL;
END $$;
)sql";

// The triggers, on quorvel_registrations and on quorvel_next, which trade
// names at every reset; the functions act only on the one named
// quorvel_registrations. @table@ stands for the table.
constexpr std::string_view triggers = R"sql(
CREATE OR REPLACE TRIGGER quorvel_hand_order BEFORE INSERT ON @table@
    FOR EACH ROW WHEN (NEW.ord IS NULL) EXECUTE FUNCTION quorvel_hand_order();
CREATE OR REPLACE TRIGGER quorvel_hand_lock BEFORE INSERT OR UPDATE OR DELETE ON @table@
    FOR EACH STATEMENT WHEN (@by_hand@) EXECUTE FUNCTION quorvel_hand_lock();
CREATE OR REPLACE TRIGGER quorvel_hand_edit AFTER INSERT OR UPDATE OR DELETE ON @table@
    FOR EACH ROW WHEN (@by_hand@) EXECUTE FUNCTION quorvel_hand_edit();
CREATE OR REPLACE TRIGGER quorvel_hand_truncate BEFORE TRUNCATE ON @table@
    FOR EACH STATEMENT WHEN (@by_hand@) EXECUTE FUNCTION quorvel_hand_truncate();
)sql";

constexpr std::string_view functionNames[] = {
    "quorvel_now_us",    "quorvel_write",         "quorvel_hand_order", "quorvel_hand_lock",
    "quorvel_hand_edit", "quorvel_hand_truncate", "quorvel_places",     "quorvel_stored_put"};

constexpr std::string_view triggerNames[] = {"quorvel_hand_order", "quorvel_hand_lock",
                                             "quorvel_hand_edit", "quorvel_hand_truncate"};

constexpr std::string_view triggered[] = {"quorvel_registrations", "quorvel_next"};

constexpr std::string_view ruled[] = {"quorvel_registrations", "quorvel_next", "quorvel_changes"};

// script with each mark replaced by what it stands for.
std::string replaced(std::string_view script,
                     std::initializer_list<std::pair<std::string_view, std::string>> marks) {
    std::string out(script);
    for (const auto& [mark, value] : marks) {
        for (std::size_t at = 0; (at = out.find(mark, at)) != std::string::npos; at += value.size())
            out.replace(at, mark.size(), value);
    }
    return out;
}

std::string functionsScript() {
    return replaced(functions, {{"@channel@", Literal(changesChannel)}});
}

std::string triggersScript(std::string_view table) {
    return replaced(triggers,
                    {{"@table@", std::string(table)}, {"@by_hand@", std::string(byHand)}});
}

// What a look at the schema found, before anything is written.
struct found {
    bool ReadOnly = false;
    bool Standby = false;
    int Version = 0;                   // 0: no quorvel_schema, or no version in it
    std::vector<std::string> Missing;  // "table quorvel_next", "function quorvel_write", ...
    std::set<std::string> MissingTables;
    std::vector<std::string> Unruled;  // tables whose rules are not this build's

    bool Complete() const { return Version == schemaVersion && Missing.empty() && Unruled.empty(); }
};

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : ", ") + part;
    return out;
}

}  // namespace

base::Result<Access> AccessOf(Connection& conn, Clock::time_point deadline) {
    auto got =
        conn.Run("SELECT current_setting('transaction_read_only'), pg_is_in_recovery()", deadline);
    if (!got)
        return got.error();
    return Access{.ReadOnly = got->Get(0, 0) == "on", .Standby = got->Get(0, 1) == "t"};
}

namespace {

// Looks at the schema without changing it: what is there, what is missing,
// and whether the database takes writes at all.
base::Result<found> look(Connection& conn, Clock::time_point deadline) {
    found seen;
    auto access = AccessOf(conn, deadline);
    if (!access)
        return access.error();
    seen.ReadOnly = access->ReadOnly;
    seen.Standby = access->Standby;

    std::string present = "SELECT to_regclass('quorvel_schema') IS NOT NULL";
    for (const table& t : tables)
        present += ", to_regclass(" + Literal(t.Name) + ") IS NOT NULL";
    for (const std::string_view name : functionNames)
        present += ", to_regproc(" + Literal(name) + ") IS NOT NULL";
    for (const std::string_view on : triggered) {
        for (const std::string_view name : triggerNames)
            present += ", EXISTS (SELECT FROM pg_trigger WHERE tgrelid = to_regclass(" +
                       Literal(on) + ") AND tgname = " + Literal(name) + ")";
    }
    auto there = conn.Run(present, deadline);
    if (!there)
        return there.error();
    int column = 0;
    const auto next = [&] { return there->Get(0, column++) == "t"; };
    const bool versioned = next();
    for (const table& t : tables) {
        if (!next()) {
            seen.Missing.push_back("table " + std::string(t.Name));
            seen.MissingTables.emplace(t.Name);
        }
    }
    for (const std::string_view name : functionNames) {
        if (!next())
            seen.Missing.push_back("function " + std::string(name));
    }
    for (const std::string_view on : triggered) {
        for (const std::string_view name : triggerNames) {
            if (!next() && !seen.MissingTables.contains(std::string(on)))
                seen.Missing.push_back("trigger " + std::string(name) + " on " + std::string(on));
        }
    }

    if (versioned) {
        auto version = conn.Run("SELECT coalesce(max(version), 0) FROM quorvel_schema", deadline);
        if (!version)
            return version.error();
        const auto number = version->Int(0, 0);
        if (!number)
            return number.error();
        seen.Version = static_cast<int>(*number);
    }
    if (!seen.MissingTables.contains("quorvel_state")) {
        auto rows = conn.Run("SELECT count(*) FROM quorvel_state", deadline);
        if (!rows)
            return rows.error();
        if (rows->Get(0, 0) == "0")
            seen.Missing.push_back("the row of quorvel_state");
    }

    // Each table's rules stand as constraints whose comment is their
    // fingerprint, so that rules made from other vocabularies are told apart.
    for (const std::string_view name : ruled) {
        if (seen.MissingTables.contains(std::string(name)))
            continue;
        auto had = conn.Exec(
            "SELECT conname, coalesce(obj_description(oid, 'pg_constraint'), '') "
            "FROM pg_constraint WHERE conrelid = to_regclass($1) AND conname LIKE "
            "'quorvel_rules_%'",
            {std::string(name)}, deadline);
        if (!had)
            return had.error();
        std::set<std::pair<std::string, std::string>> have, want;
        for (int i = 0; i < had->Rows(); ++i)
            have.emplace(had->Get(i, 0).value_or(""), had->Get(i, 1).value_or(""));
        for (Rule& rule : RulesOf(name))
            want.emplace(std::move(rule.Name), std::move(rule.Fingerprint));
        if (have != want)
            seen.Unruled.emplace_back(name);
    }
    return seen;
}

// Puts this build's rules on table in place of the ones it has. They hold
// for every row written from now on; rows from before that break them stay
// (NOT VALID), for the replicas to report and a reset to replace, rather
// than keep every replica from starting.
base::Result<void> putRules(Connection& conn, std::string_view table, Clock::time_point deadline) {
    const std::string name(table);
    auto had = conn.Exec(
        "SELECT conname FROM pg_constraint WHERE conrelid = to_regclass($1) AND conname LIKE "
        "'quorvel_rules_%'",
        {name}, deadline);
    if (!had)
        return had.error();
    std::string script;
    for (int i = 0; i < had->Rows(); ++i)
        script += "ALTER TABLE " + name + " DROP CONSTRAINT " +
                  std::string(had->Get(i, 0).value_or("")) + ";\n";
    for (const Rule& rule : RulesOf(table)) {
        script += "ALTER TABLE " + name + " ADD CONSTRAINT " + rule.Name + " CHECK (" + rule.Check +
                  ") NOT VALID;\n";
        script += "COMMENT ON CONSTRAINT " + rule.Name + " ON " + name + " IS " +
                  Literal(rule.Fingerprint) + ";\n";
    }
    if (auto done = conn.Run(script, deadline); !done)
        return done.error();
    return {};
}

// Brings the schema to this version under the migration lock: what the
// versions before it lack, the tables and the state row that are missing,
// the functions and triggers, the rules.
base::Result<void> complete(Connection& conn, const found& seen, Clock::time_point deadline) {
    const auto run = [&](std::string_view sql) -> base::Result<void> {
        if (auto done = conn.Run(sql, deadline); !done)
            return done.error();
        return {};
    };
    if (auto made = run("CREATE TABLE IF NOT EXISTS quorvel_schema (version integer NOT NULL)");
        !made)
        return made;
    if (seen.Version < schemaVersion) {
        if (auto upgraded = run(upgrade); !upgraded)
            return upgraded;
    }
    for (const table& t : tables) {
        if (!seen.MissingTables.contains(std::string(t.Name)))
            continue;
        if (auto made = run(t.Create); !made)
            return made;
    }
    if (auto state = run(stateRow); !state)
        return state;
    for (const auto& [name, then] : madeAgain) {
        if (!seen.MissingTables.contains(std::string(name)))
            continue;
        if (auto noted = run(then); !noted)
            return noted;
    }
    if (auto made = run(functionsScript()); !made)
        return made;
    if (auto made = run(RuleFunctions()); !made)
        return made;
    for (const std::string_view on : triggered) {
        if (auto made = run(triggersScript(on)); !made)
            return made;
    }
    for (const std::string_view name : ruled) {
        if (!seen.MissingTables.contains(std::string(name)) &&
            std::find(seen.Unruled.begin(), seen.Unruled.end(), name) == seen.Unruled.end())
            continue;
        if (auto ruledNow = putRules(conn, name, deadline); !ruledNow)
            return ruledNow;
    }
    if (seen.Version < schemaVersion) {
        if (auto noted =
                run("INSERT INTO quorvel_schema VALUES (" + std::to_string(schemaVersion) + ")");
            !noted)
            return noted;
    }
    return {};
}

}  // namespace

base::Result<Access> Migrate(Connection& conn, Clock::time_point deadline) {
    const auto failed = [](const base::Error& error) {
        return base::NewError("creating the schema: " + error.Message());
    };
    // A database that has the schema is only read: it may take no writes.
    auto seen = look(conn, deadline);
    if (!seen)
        return failed(seen.error());
    const auto newer = [](const found& at) {
        return base::NewError("the database has schema version " + std::to_string(at.Version) +
                              ", newer than this build's " + std::to_string(schemaVersion));
    };
    if (seen->Version > schemaVersion)
        return failed(newer(*seen));
    if (seen->Complete())
        return Access{.ReadOnly = seen->ReadOnly, .Standby = seen->Standby};
    if (seen->ReadOnly) {
        // Rules of other vocabularies still hold rows a replica can serve;
        // the first replica to find the database writable replaces them.
        if (seen->Version == schemaVersion && seen->Missing.empty())
            return Access{.ReadOnly = true, .Standby = seen->Standby};
        std::vector<std::string> lacking = seen->Missing;
        if (seen->Version < schemaVersion)
            lacking.insert(lacking.begin(), "version " + std::to_string(schemaVersion) +
                                                " (it has " + std::to_string(seen->Version) + ")");
        return failed(
            base::NewError("the database is read-only and the schema lacks " + joined(lacking)));
    }

    const auto fail = [&](const base::Error& error) -> base::Result<Access> {
        (void)conn.Run("ROLLBACK", deadline);
        return failed(error);
    };
    if (auto begun = conn.Run("BEGIN", deadline); !begun)
        return fail(begun.error());
    if (auto locked = conn.Run(migrationLock, deadline); !locked)
        return fail(locked.error());
    // Another process may have migrated while this one waited for the lock.
    auto locked = look(conn, deadline);
    if (!locked)
        return fail(locked.error());
    if (locked->Version > schemaVersion)
        return fail(newer(*locked));
    if (!locked->Complete()) {
        if (auto done = complete(conn, *locked, deadline); !done)
            return fail(done.error());
    }
    if (auto done = conn.Run("COMMIT", deadline); !done)
        return fail(done.error());
    // A schema of this version that lost parts of itself is news; a new or
    // an older one is not.
    if (locked->Version == schemaVersion && !locked->Missing.empty())
        base::Printf("shared store: the schema lacked %s; made them again",
                     joined(locked->Missing));
    if (locked->Version == schemaVersion && !locked->Unruled.empty())
        base::Printf("shared store: the rules of %s were not this build's; replaced them",
                     joined(locked->Unruled));
    return Access{};
}

}  // namespace quorvel::postgres
