// What the database keeps of the shared rows by itself: the rows' rules,
// the Order of a row added by hand, the log of every change however it was
// made, a schema that lost parts of itself, a database that takes no writes,
// and the fleet's settings. Each test gets an empty database of the suite's
// own PostgreSQL server and replicas in this process, each with a connection
// of its own, as separate processes have.

#include "postgres/connection.hpp"
#include "postgres/shared_rows.hpp"
#include "store/memory.hpp"
#include "support/client.hpp"
#include "support/database.hpp"
#include "support/eventually.hpp"
#include "support/postgres.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::postgres {
namespace {

using namespace std::chrono_literals;

// Only Location and AbuseType are set and the other fields keep their defaults. Both values pass
// the database's rules, so a Create of this row fails only for reasons outside the row.
const models::Registration input{.Location = "Tórshavn", .AbuseType = "physical"};

// shared stays null when Share failed, so a test checks it before going on. Members are destroyed
// in reverse order, so the reference to shared is dropped before the one to store.
struct replica {
    std::shared_ptr<store::MemoryStore> store;
    std::shared_ptr<SharedRows> shared;

    // Const on the replica does not reach the store: a test holding a const replica* can still
    // call Create, Delete or Reset through it.
    store::MemoryStore* operator->() const { return store.get(); }
};

// A replica of size rows reset every interval; its Share's error, if any, in failed.
replica join(const std::string& url, std::int64_t size = 20, base::Duration interval = 1h,
             std::string* failed = nullptr) {
    replica r;
    r.store = store::NewSharedMemoryStore(size, interval);
    auto shared = Share(r.store, {.URL = url, .RetryEvery = 50ms});
    // A caller that passes failed expects that Share may fail and judges the text itself, with ""
    // meaning success. For the others a failure is recorded against the test here, but join still
    // returns.
    if (failed != nullptr)
        *failed = shared ? "" : shared.error().Message();
    else
        EXPECT_TRUE(shared) << shared.error().Message();
    // The result may be dereferenced only on success; otherwise the replica goes back with a store
    // and no shared part.
    if (shared)
        r.shared = *shared;
    return r;
}

// The rows as one line each, in byte order, to compare a replica with the table.
std::string lines(std::vector<std::string> rows) {
    // Neither the replica's order nor that of a SELECT without ORDER BY counts in the comparison,
    // so both sides are sorted here. The vector is taken by value, which leaves the caller's rows
    // as they were.
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const std::string& row : rows)
        out += row + "\n";
    return out;
}

// The fields and their separators must stay in step with the SELECT in tableRows, or equal rows
// would compare as different. The Order is not part of the line, so a difference in Order alone
// goes unnoticed.
std::string rowsOf(const replica& r) {
    std::vector<std::string> rows;
    for (const auto& row : r->Peek().Registrations())
        rows.push_back(row.ID + "|" + row.RegisteredAt + "|" + row.Gender + "|" + row.Location +
                       "|" + row.AbuseType + "|" + row.Status);
    return lines(std::move(rows));
}

// A row by hand, in the columns after ord.
std::string handRow(std::string_view id, std::string_view at, std::string_view gender,
                    std::string_view location, std::string_view status = "new") {
    // Gives the six values as SQL literals, for example 'not-a-uuid', '2024-03-01T10:00:00Z',
    // 'female', 'Akrar', 'physical', 'new'. Values are put between the quotes as they are, so they
    // must not contain a single quote themselves. The abuse type is fixed.
    std::string row;
    // row is empty only before the first value, which therefore gets no comma. Even an empty first
    // value leaves two quotes behind, so the second one is still separated.
    for (const std::string_view value :
         {id, at, gender, location, std::string_view("physical"), status})
        row.append(row.empty() ? "'" : ", '").append(value).append("'");
    return row;
}

// ord is left out, so an INSERT using this list leaves the Order to the database. The sequence
// must match the one in which handRow writes its values.
constexpr std::string_view columns =
    "quorvel_registrations (id, registered_at, gender, location, abuse_type, status)";

// An INSERT of a row by hand, without an Order, as handRow writes it.
std::string handInsert(std::string_view id, std::string_view at, std::string_view gender,
                       std::string_view location, std::string_view status = "new") {
    return "INSERT INTO " + std::string(columns) + " VALUES (" +
           handRow(id, at, gender, location, status) + ")";
}

class SchemaRulesTest : public testing::Test {
protected:
    // When there is no server, the skip returns from SetUp before a database is asked for, and
    // GoogleTest does not run the test's body, so the tests can use server without checking it.
    void SetUp() override {
        server = support::SharedPostgres();
        if (server == nullptr)
            GTEST_SKIP() << support::PostgresMissing;
        url = server->NewDatabase();
    }

    // url is read at each call. A test that assigns a new database to it moves this method, scalar
    // and tableRows there as well.
    base::Result<Result> admin(const std::string& sql) { return support::RunSQL(url, sql); }

    // The value comes back as text, so numbers are compared as strings, such as "3" or "4".
    std::string scalar(const std::string& sql) { return support::ValueOf(url, sql); }

    // The rows of quorvel_registrations that where keeps, as rowsOf writes them.
    std::string tableRows(const std::string& where = "true") {
        // The condition is pasted in after WHERE, and the default "true" keeps every row. In SQL a
        // NULL in any column makes the whole concatenation NULL, which value_or below turns into
        // an empty line.
        const auto got = admin(
            "SELECT id || '|' || registered_at || '|' || gender || '|' || location || '|' || "
            "abuse_type || '|' || status FROM quorvel_registrations WHERE " +
            where);
        // A failed query gives the same empty text as an empty table, so without this check the
        // error could pass for a table with no rows.
        EXPECT_TRUE(got) << got.error().Message();
        std::vector<std::string> rows;
        for (int i = 0; got && i < got->Rows(); ++i)
            rows.emplace_back(got->Get(i, 0).value_or(""));
        return lines(std::move(rows));
    }

    // Whether every replica serves what the table holds within bound.
    testing::AssertionResult serveTheTable(const std::vector<const replica*>& replicas,
                                           std::chrono::milliseconds bound = 1000ms) {
        // The table is read once, before the wait, so nothing may write to it or reset the rows
        // while this runs. Replicas that moved on to newer rows would never match the older text.
        const std::string want = tableRows();
        // All the replicas have to match in the same round; one that matched earlier and then
        // changed does not count.
        if (support::Within(bound, [&] {
                return std::all_of(replicas.begin(), replicas.end(),
                                   [&](const replica* r) { return rowsOf(*r) == want; });
            }))
            return testing::AssertionSuccess();
        // Returning an AssertionResult instead of a bool lets EXPECT_TRUE print the table next to
        // what each replica serves at that point.
        auto failure = testing::AssertionFailure() << "the table holds\n" << want;
        for (const replica* r : replicas)
            failure << "a replica serves\n" << rowsOf(*r);
        return failure;
    }

    // Turns the schema back into what version 3 made: no triggers, rules or
    // fleet's settings.
    void asVersion3() {
        // The triggers go before their functions, because PostgreSQL refuses to drop a function
        // that a trigger still uses. The rules are found by the prefix of their names, in
        // whichever table they are. A regclass prints already quoted where needed and so goes in
        // with %s, while the bare constraint name needs %I. A failure here ends only this method,
        // not the test that called it.
        ASSERT_TRUE(admin(R"sql(
DROP TRIGGER quorvel_hand_order ON quorvel_registrations;
DROP TRIGGER quorvel_hand_lock ON quorvel_registrations;
DROP TRIGGER quorvel_hand_edit ON quorvel_registrations;
DROP TRIGGER quorvel_hand_truncate ON quorvel_registrations;
DROP TRIGGER quorvel_hand_order ON quorvel_next;
DROP TRIGGER quorvel_hand_lock ON quorvel_next;
DROP TRIGGER quorvel_hand_edit ON quorvel_next;
DROP TRIGGER quorvel_hand_truncate ON quorvel_next;
DROP FUNCTION quorvel_hand_order, quorvel_hand_lock, quorvel_hand_edit, quorvel_hand_truncate;
DO $$
DECLARE c record;
BEGIN
    FOR c IN SELECT conrelid::regclass AS t, conname FROM pg_constraint
             WHERE conname LIKE 'quorvel_rules_%' LOOP
        EXECUTE format('ALTER TABLE %s DROP CONSTRAINT %I', c.t, c.conname);
    END LOOP;
END $$;
ALTER TABLE quorvel_state DROP COLUMN dataset_size, DROP COLUMN reset_interval_us;
ALTER TABLE quorvel_changes DROP COLUMN dataset_size, DROP COLUMN reset_interval_us;
UPDATE quorvel_schema SET version = 3;
)sql"));
    }

    support::PostgresServer* server = nullptr;
    std::string url;
};

TEST_F(SchemaRulesTest, HandEditsAreCheckedByTheDatabaseAndReachEveryReplicaWithinASecond) {
    replica a = join(url);
    replica b = join(url);
    ASSERT_TRUE(a.shared && b.shared);
    // The database works this subquery out anew for each statement, so after a delete it means the
    // row that is then lowest. In an empty table it matches nothing.
    const std::string first = "ord = (SELECT min(ord) FROM quorvel_registrations)";

    struct Case {
        std::string_view name;
        std::string sql;
        std::string_view refusedBy;  // the rule that refuses it; empty: allowed
    };

    // The cases run in order on one database and lean on each other. The first leaves a female row
    // with status 'new', so the later update to 'closed' is sure to change something, and the
    // insert into the emptied table needs the truncate before it. In the refused inserts a single
    // value is wrong, so the rule named is the one that must catch it: 2023-02-29, for instance,
    // is well formed, but 2023 is no leap year.
    const Case cases[] = {
        {"insert without an Order",
         handInsert("11111111-2222-4333-8444-555555555555", "2024-03-01T10:00:00Z", "female",
                    "Tórshavn"),
         ""},
        {"insert with the next Order, as the service would give it",
         "INSERT INTO quorvel_registrations SELECT next_ord, " +
             handRow("21111111-2222-4333-8444-555555555555", "2024-03-02T10:00:00Z", "male",
                     "Vágur") +
             " FROM quorvel_state",
         ""},
        {"update to allowed values",
         "UPDATE quorvel_registrations SET gender = 'non_binary', location = 'Klaksvík' WHERE " +
             first,
         ""},
        {"update to an unknown gender",
         "UPDATE quorvel_registrations SET gender = 'nonsense' WHERE " + first,
         "quorvel_rules_gender"},
        {"update to a place not on the list",
         "UPDATE quorvel_registrations SET location = 'Reykjavík' WHERE " + first,
         "quorvel_rules_location"},
        {"update to a place spelled without its accent",
         "UPDATE quorvel_registrations SET location = 'Torshavn' WHERE " + first,
         "quorvel_rules_location"},
        {"insert with an id that is no identifier",
         handInsert("not-a-uuid", "2024-03-01T10:00:00Z", "female", "Akrar"), "quorvel_rules_id"},
        {"insert with a day the month lacks",
         handInsert("31111111-2222-4333-8444-555555555555", "2023-02-29T10:00:00Z", "female",
                    "Akrar"),
         "quorvel_rules_registered_at"},
        {"insert with a time not in stored form",
         handInsert("31111111-2222-4333-8444-555555555555", "2024-03-01T10:00:00+01:00", "female",
                    "Akrar"),
         "quorvel_rules_registered_at"},
        {"insert with a status in capitals",
         handInsert("31111111-2222-4333-8444-555555555555", "2024-03-01T10:00:00Z", "female",
                    "Akrar", "Open"),
         "quorvel_rules_status"},
        {"a put entry written into the log by hand",
         "INSERT INTO quorvel_changes (version, kind, ord, id, registered_at, gender, location, "
         "abuse_type, status) SELECT version + 1000, 'put', next_ord, " +
             handRow("61111111-2222-4333-8444-555555555555", "2024-03-01T10:00:00Z", "nonsense",
                     "Akrar") +
             " FROM quorvel_state",
         "quorvel_rules_put"},
        {"update of the id",
         "UPDATE quorvel_registrations SET id = '41111111-2222-4333-8444-" +
             std::string("555555555555' WHERE ") + first,
         ""},
        {"update of several rows at once",
         "UPDATE quorvel_registrations SET status = 'closed' WHERE gender = 'female'", ""},
        {"delete", "DELETE FROM quorvel_registrations WHERE " + first, ""},
        {"truncate", "TRUNCATE quorvel_registrations", ""},
        {"insert into the emptied table",
         handInsert("51111111-2222-4333-8444-555555555555", "1999-12-31T23:59:59Z", "unknown",
                    "Æðuvík"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = tableRows();
        const auto done = admin(c.sql);
        if (!c.refusedBy.empty()) {
            ASSERT_FALSE(done);
            // PostgreSQL puts the name of the violated constraint in its message, which shows that
            // the intended rule refused the statement and not, say, a syntax error.
            EXPECT_NE(done.error().Message().find(c.refusedBy), std::string::npos)
                << done.error().Message();
            EXPECT_EQ(tableRows(), before);
        } else {
            ASSERT_TRUE(done) << done.error().Message();
            // An UPDATE or DELETE that matches no row also succeeds, so success alone would not
            // show that the edit took place.
            EXPECT_NE(tableRows(), before);
        }
        // This also runs after a refused statement: the replicas must go on serving the unchanged
        // table and not the refused values.
        EXPECT_TRUE(serveTheTable({&a, &b}));
    }
    // The service's own writes go on after the hand edits, with Orders of
    // their own, each logged once.
    const std::string version = scalar("SELECT version FROM quorvel_state");
    // Writing through a, then b, then a again makes each replica create a row after the other has
    // changed the table. Three creates must raise the version by exactly 3 and leave 3 log
    // entries; a write logged twice would give more.
    for (const replica* r : {&a, &b, &a}) {
        const auto made = (*r)->Create(input);
        ASSERT_TRUE(made) << made.error().Message();
    }
    EXPECT_EQ(scalar("SELECT version - " + version + " FROM quorvel_state"), "3");
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_changes WHERE version > " + version), "3");
    EXPECT_TRUE(serveTheTable({&a, &b}));
}

TEST_F(SchemaRulesTest, AVersion3DatabaseKeepsItsRowsAndEachBrokenRowIsReportedAndRemovable) {
    {
        // This replica makes the schema and the first sample. The block ends its use before the
        // schema is changed; the rows stay in the database.
        replica maker = join(url);
        ASSERT_TRUE(maker.shared);
    }
    // The rules have to be gone before the broken rows go in, since the database would refuse them
    // otherwise. Orders from 1000 up set those rows apart from the sample's 20.
    asVersion3();
    // Three rows no store can hold, each broken differently, put there
    // before the database kept the rules.
    ASSERT_TRUE(admin("INSERT INTO quorvel_registrations VALUES (1000, " +
                      handRow("61111111-2222-4333-8444-555555555555", "2024-03-01T10:00:00Z",
                              "nonsense", "Akrar") +
                      "), (1001, " +
                      handRow("71111111-2222-4333-8444-555555555555", "2024-03-01T10:00:00Z",
                              "female", "Atlantis") +
                      "), (1002, " +
                      handRow("not-a-uuid", "2024-03-01T10:00:00Z", "female", "Akrar") + ")"));
    // Taken after the inserts but limited to Orders below 1000, this is exactly what a replica
    // that leaves out the three broken rows must serve.
    const std::string kept = tableRows("ord < 1000");

    // Capturing starts before join, because the report on the broken rows is written while the
    // replica is starting.
    testing::internal::CaptureStderr();
    replica r = join(url, 20);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.shared);
    EXPECT_EQ(rowsOf(r), kept);
    EXPECT_NE(log.find("3 rows could not be read and are left out"), std::string::npos) << log;
    for (const std::string_view reason :
         {"gender is not a stored gender: 1", "location is not a stored location: 1",
          "id is not a stored identifier: 1"})
        EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
    EXPECT_EQ(scalar("SELECT max(version) FROM quorvel_schema"), "4");
    // asVersion3 dropped both columns, so these values were stored when r joined, from its own
    // settings: 20 rows, and 1 hour = 3600 s × 1,000,000 = 3600000000 microseconds.
    EXPECT_EQ(scalar("SELECT dataset_size || ' ' || reset_interval_us FROM quorvel_state"),
              "20 3600000000");

    // The rules hold for new rows; the old broken ones can be mended by hand
    // or removed through the store.
    const auto refused =
        admin("UPDATE quorvel_registrations SET gender = 'nonsense' WHERE ord = 0");
    // This relies on the sample having a row with Order 0. If none matched, the UPDATE would
    // succeed without touching a row, and the rule would not be tried.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("quorvel_rules_gender"), std::string::npos);
    // The gender was the only thing wrong with row 1000, so once it is mended the whole row passes
    // the rules and the replica has to serve it.
    ASSERT_TRUE(admin("UPDATE quorvel_registrations SET gender = 'female' WHERE ord = 1000"));
    // The store must be able to delete this row by its id although r does not serve it.
    const auto removed = r->Delete("not-a-uuid");
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_TRUE(*removed);
    // Of the three, the mended row 1000 and the still broken row 1001 are left.
    EXPECT_EQ(scalar("SELECT count(*) FROM quorvel_registrations WHERE ord >= 1000"), "2");
    // Row 1001 has to go before the comparison, because tableRows would list it while no replica
    // can serve it.
    ASSERT_TRUE(admin("DELETE FROM quorvel_registrations WHERE ord = 1001"));
    EXPECT_TRUE(serveTheTable({&r}));
}

TEST_F(SchemaRulesTest, ASchemaThatLostAPartIsCompletedWhenAReplicaStarts) {
    struct Case {
        std::string_view name;
        std::string_view sql;
        std::string_view logged;  // what the replica says it made again; empty: nothing
    };

    // In most cases something is missing. In the one about other vocabularies a constraint of the
    // right name exists, but with another check and another comment, so looking for names alone
    // would not find it.
    const Case cases[] = {
        {"rows table", "DROP TABLE quorvel_registrations", "table quorvel_registrations"},
        {"next sample's table", "DROP TABLE quorvel_next", "table quorvel_next"},
        {"log", "DROP TABLE quorvel_changes", "table quorvel_changes"},
        {"groups' answers", "DROP TABLE quorvel_groups", "table quorvel_groups"},
        {"state", "DROP TABLE quorvel_state", "table quorvel_state"},
        {"state row", "DELETE FROM quorvel_state", "the row of quorvel_state"},
        {"write function", "DROP FUNCTION quorvel_write", "function quorvel_write"},
        {"trigger", "DROP TRIGGER quorvel_hand_edit ON quorvel_registrations",
         "trigger quorvel_hand_edit on quorvel_registrations"},
        {"rule", "ALTER TABLE quorvel_changes DROP CONSTRAINT quorvel_rules_put",
         "the rules of quorvel_changes"},
        {"rules of other vocabularies",
         "ALTER TABLE quorvel_registrations DROP CONSTRAINT quorvel_rules_gender; "
         "ALTER TABLE quorvel_registrations ADD CONSTRAINT quorvel_rules_gender "
         "CHECK (gender IN ('female')) NOT VALID; "
         "COMMENT ON CONSTRAINT quorvel_rules_gender ON quorvel_registrations IS "
         "'gender IN (''female'')'",
         "the rules of quorvel_registrations"},
        {"schema version", "DROP TABLE quorvel_schema", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages the schema, so it gets a database of its own. Assigning the fixture's
        // url points admin, scalar and tableRows at it too.
        url = server->NewDatabase();
        {
            replica maker = join(url, 20);
            ASSERT_TRUE(maker.shared);
            ASSERT_TRUE(maker->Create(input));
        }
        ASSERT_TRUE(admin(std::string(c.sql)));
        testing::internal::CaptureStderr();
        std::string failed;
        // The error text is asked for so that the assertion below can show why a start failed; an
        // empty text means the replica joined.
        replica a = join(url, 20, 1h, &failed);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(failed, "");
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // Rows that were lost are due to be reset, and the first read resets.
        ASSERT_TRUE(
            support::Within(20s, [&] { return a->Snapshot().Count() > 0 && !a->ResetDue(); }));
        // b starts once a has completed the schema, so it shows that the result also serves a
        // replica that did not make the repair.
        replica b = join(url, 20);
        ASSERT_TRUE(b.shared);
        ASSERT_TRUE(a->Create(input));
        // The triggers and the rules are this build's again.
        const auto edited = admin(
            "UPDATE quorvel_registrations SET gender = 'male', status = 'referred' WHERE "
            "ord = (SELECT max(ord) FROM quorvel_registrations)");
        ASSERT_TRUE(edited) << edited.error().Message();
        EXPECT_TRUE(serveTheTable({&a, &b}));
        // The edited row has the highest Order, which is the one a has just created from input.
        // Hence Tórshavn and physical, next to the gender and status set by hand.
        EXPECT_NE(rowsOf(a).find("|male|Tórshavn|physical|referred"), std::string::npos);
        // Every case tries this, not only those that dropped a rule, since a table made again must
        // have its rules as well.
        EXPECT_FALSE(admin("UPDATE quorvel_registrations SET gender = 'nonsense'"));
        EXPECT_EQ(scalar("SELECT max(version) FROM quorvel_schema"), "4");
    }
}

TEST_F(SchemaRulesTest, AReplicaStartingOnAReadOnlyDatabaseServesReadsAndWritesOnceItTakesThem) {
    {
        replica maker = join(url, 20);
        ASSERT_TRUE(maker.shared);
    }
    const std::string rows = tableRows();
    const std::string name = scalar("SELECT current_database()");
    // PostgreSQL applies a database's default to sessions opened afterwards, so it is set before r
    // connects and makes r's session read-only from the start.
    ASSERT_TRUE(admin("ALTER DATABASE \"" + name + "\" SET default_transaction_read_only = on"));

    testing::internal::CaptureStderr();
    replica r = join(url, 20);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.shared);
    EXPECT_NE(log.find("shared store: the database is read-only; writes answer 503 until it "
                       "accepts them"),
              std::string::npos)
        << log;
    EXPECT_EQ(rowsOf(r), rows);
    const auto made = r->Create(input);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), store::Unavailable());
    // The refused write must not show up in this replica's memory either, or it would serve a row
    // that the table lacks.
    EXPECT_EQ(rowsOf(r), rows);

    // Its session stays read-only; the replica learns on a new one that the
    // database takes writes again, without a restart.
    testing::internal::CaptureStderr();
    // A plain session would start read-only too and could not run ALTER DATABASE, so the option
    // lifts the default for this session alone. It is appended after a space, which needs url to
    // be in libpq's keyword=value form.
    ASSERT_TRUE(
        support::RunSQL(url + " options='-c default_transaction_read_only=off'",
                        "ALTER DATABASE \"" + name + "\" RESET default_transaction_read_only"));
    // Each try is a real Create, so the first one that succeeds both proves the recovery and adds
    // a row. The wait gives the replica time to get its new session.
    EXPECT_TRUE(support::Within(3s, [&] { return r->Create(input).has_value(); }));
    const std::string back = testing::internal::GetCapturedStderr();
    EXPECT_NE(back.find("shared store: the database takes writes again"), std::string::npos)
        << back;
    EXPECT_TRUE(serveTheTable({&r}));
    // Matching the table would also hold if nothing had been written; this shows that the new row
    // arrived.
    EXPECT_NE(rowsOf(r), rows);
}

TEST_F(SchemaRulesTest, AReadOnlyDatabaseLackingPartOfTheSchemaIsRefusedSayingWhat) {
    {
        replica maker = join(url, 20);
        ASSERT_TRUE(maker.shared);
    }
    const std::string name = scalar("SELECT current_database()");
    // Two parts are dropped so that the message has to list both of them. In a database that takes
    // writes they would be made again; here the replica cannot do that and has to refuse to start.
    ASSERT_TRUE(admin("DROP TABLE quorvel_groups; DROP FUNCTION quorvel_write; ALTER DATABASE \"" +
                      name + "\" SET default_transaction_read_only = on"));
    std::string failed;
    // Share is expected to fail, so failed is passed to keep join from recording that against the
    // test.
    replica r = join(url, 20, 1h, &failed);
    EXPECT_FALSE(r.shared);
    EXPECT_NE(failed.find("the database is read-only and the schema lacks table quorvel_groups, "
                          "function quorvel_write"),
              std::string::npos)
        << failed;
}

TEST_F(SchemaRulesTest, EveryReplicaFollowsTheFleetsDatasetSizeAndResetInterval) {
    // a joins first on an empty database, so its 40 rows and 1 hour become the fleet's settings. b
    // then starts with values that differ in both, so that following either one can be told from
    // keeping its own.
    replica a = join(url, 40, 1h);
    ASSERT_TRUE(a.shared);
    testing::internal::CaptureStderr();
    replica b = join(url, 50, 8s);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(b.shared);
    EXPECT_NE(log.find("shared store: following the fleet's dataset size 40 and reset interval "
                       "1h0m0s, not this process's 50 and 8s"),
              std::string::npos)
        << log;

    // A reset through either makes the fleet's sample and schedule; the
    // operator's new settings count from the next reset on.
    struct Step {
        std::string_view name;
        std::string sql;  // run first, when not empty
        const replica* resetBy;
        std::size_t rows;
        base::Duration interval;
    };

    // A reset through b has to give 40 rows, not its own 50. In the last step both settings
    // change: 7200000000 microseconds are 7200 s, or 2 hours.
    const Step steps[] = {
        {"reset through the replica started with other settings", "", &b, 40, 1h},
        {"reset through the first", "", &a, 40, 1h},
        {"new settings, reset through the second",
         "UPDATE quorvel_state SET dataset_size = 30, reset_interval_us = 7200000000", &b, 30, 2h},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (!s.sql.empty()) {
            ASSERT_TRUE(admin(s.sql));
        }
        ASSERT_TRUE((*s.resetBy)->Reset());
        // The time of the reset serves as its mark. Without waiting for it, the other replica
        // could still show the previous sample, whose count and interval are the same in the first
        // two steps, and pass wrongly.
        const auto last = (*s.resetBy)->Peek().LastReset();
        for (const replica* r : {&a, &b}) {
            ASSERT_TRUE(support::Within(5s, [&] { return (*r)->Peek().LastReset() == last; }));
            // The count and both times come from one Peek, so they describe the same sample even
            // if the replica moves on in the meantime.
            const auto seen = (*r)->Peek();
            EXPECT_EQ(seen.Count(), s.rows);
            EXPECT_EQ(seen.NextReset() - seen.LastReset(), s.interval);
            EXPECT_EQ((*r)->ResetInterval(), s.interval);
        }
        // Equal counts are not enough: both replicas must serve the same rows, not each a sample
        // of its own.
        EXPECT_EQ(rowsOf(a), rowsOf(b));
    }
}

// The health report of the service listening on port, once it answers.
std::string healthOf(int port) {
    // A steady clock keeps the 10 seconds right even if the system's time is changed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            // Until the service listens, the request may throw; that and any status but 200 lead
            // to another try 20 ms later.
            const auto got = support::Do(static_cast<std::uint16_t>(port), {.Target = "/health"});
            if (got.Status == 200)
                return got.Body;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    // After the deadline the report is empty, so the caller's searches in it fail and the test
    // does not hang.
    return "";
}

TEST_F(SchemaRulesTest, ProcessesStartedWithOtherSettingsReportTheFleetsInTheirHealth) {
    struct Started {
        std::unique_ptr<support::Process> Process;
        int Port = 0;
    };

    const auto start = [&](std::string_view size, std::string_view interval) {
        // The port is chosen first because the process gets it through its environment and
        // healthOf needs it again later. Process stays null until the next statement.
        Started s{.Port = support::FreePort()};
        s.Process = std::make_unique<support::Process>(
            QUORVEL_BINARY, std::vector<std::string>{},
            std::vector<std::string>{"DATABASE_URL=" + url, "JWT_SECRET=k",
                                     "DATASET_SIZE=" + std::string(size),
                                     "RESET_INTERVAL=" + std::string(interval),
                                     "PORT=127.0.0.1:" + std::to_string(s.Port)});
        return s;
    };
    Started first = start("40", "1h");
    // The second process may start only after the first has got this far; otherwise either of them
    // could be the one whose settings become the fleet's.
    ASSERT_TRUE(first.Process->WaitForStderr("starting Quorvel", 20s)) << first.Process->Stderr();
    Started second = start("50", "8s");
    ASSERT_TRUE(second.Process->WaitForStderr("starting Quorvel", 20s)) << second.Process->Stderr();
    EXPECT_NE(second.Process->Stderr().find(
                  "shared store: following the fleet's dataset size 40 and reset interval 1h0m0s, "
                  "not this process's 50 and 8s"),
              std::string::npos)
        << second.Process->Stderr();
    // The first process set the fleet's values itself, so it has nothing to follow and must not
    // say that it does.
    EXPECT_EQ(first.Process->Stderr().find("following the fleet's"), std::string::npos);
    for (const Started* s : {&first, &second}) {
        const std::string health = healthOf(s->Port);
        // The comma after 40 belongs to the search: without it a count such as 400 would match as
        // well.
        EXPECT_NE(health.find("\"dataset_count\":40,"), std::string::npos) << health;
        EXPECT_NE(health.find("\"reset_interval\":\"1h0m0s\""), std::string::npos) << health;
    }
}

}  // namespace
}  // namespace quorvel::postgres
