// A store whose rows are shared: rows read back, and changes applied, must
// answer exactly as the store that made them; writes and resets go through
// the coordinator.

#include "store/replica.hpp"

#include "json/write.hpp"
#include "store/clock.hpp"
#include "store/internal.hpp"
#include "store/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quorvel::store {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::StartTime;

// It sets no ID, RegisteredAt or Status, so Create must accept input without them.
const models::Registration validInput{
    .Gender = "male", .Location = "Hoyvík", .AbuseType = "digital"};

// The rows of a store with their Orders, read back as a shared store would.
LoadedRows loadedFrom(MemoryStore& source) {
    // Add takes rows only in ascending Order, which the walk over ByOrder supplies. A refused row
    // is reported with EXPECT because gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns rows.
    LoadedRows loaded;
    const auto snapshot = source.Snapshot();
    for (const Row& row : datasetOf(snapshot).ByOrder) {
        const auto added = loaded.Add(row.Order, row.Record());
        EXPECT_TRUE(added) << added.error().Message();
    }
    return loaded;
}

// Both reset times and NextOrder come from one snapshot, so they belong to the same state of the
// source. The version is the caller's to choose.
SharedState stateOf(MemoryStore& source, std::uint64_t version) {
    const auto snapshot = source.Snapshot();
    return {.Version = version,
            .LastReset = snapshot.LastReset(),
            .NextReset = snapshot.NextReset(),
            .NextOrder = datasetOf(snapshot).NextOrder};
}

// The Order of the row with id in store.
std::int64_t orderIn(MemoryStore& store, const std::string& id) {
    // The lookup result is dereferenced unchecked, so id must be in the store at the time of the
    // call: ask after a Create, and before a Delete of the same row. The snapshot stays in a local
    // because data refers to what it holds.
    const auto snapshot = store.Snapshot();
    const auto& data = datasetOf(snapshot);
    return data.ByOrder[*data.ByOrder.FindID(id)].Order;
}

// A store of its own and a shared store that installed its rows, at shared
// version 1: the one to make writes, the other to apply them.
struct twinStores {
    // Members are initialised in the order declared: the clock before the stores that take its
    // source, and shared before the replica drawn from it. One clock for both stores keeps their
    // idea of the time the same.
    ManualClock clock{StartTime()};
    std::shared_ptr<MemoryStore> source = NewMemoryStore(300, 1h, clock.Source());
    std::shared_ptr<MemoryStore> shared = NewSharedMemoryStore(300, 1h, clock.Source());
    std::shared_ptr<Replica> replica = ReplicaOf(shared);

    // Tests that apply changes start their own counter at 1 to match this install and increment it
    // before use, so the first change carries version 2.
    twinStores() { replica->Install(loadedFrom(*source), stateOf(*source, 1)); }

    // Returns a tuple of references to the members, so that a test can name all three with one
    // structured binding; the twinStores must outlive those names.
    auto Parts() const { return std::tie(source, shared, replica); }
};

// The answers a reader sees, for comparing two stores.
void expectSameAnswers(MemoryStore& want, MemoryStore& got) {
    // The filters cover no restriction, paging, single fields, free text and a time window. The
    // window takes in the rows the tests create, dated 1989 and March 1990, so applied rows are
    // compared within it too.
    const std::vector<models::RegistrationFilter> filters{
        {},
        {.Limit = 7, .Offset = 30},
        {.Location = "tórshavn"},
        {.Gender = "female", .Status = "open", .Limit = 5},
        {.Search = "4ab"},
        {.Search = "physical fem"},
        {.From = *base::ParseRFC3339("1989-01-01T00:00:00Z"),
         .To = *base::ParseRFC3339("1990-06-30T00:00:00Z"),
         .HasFrom = true,
         .HasTo = true,
         .Limit = 20,
         .Offset = 3},
    };
    for (const auto& filter : filters) {
        const Page a = want.ListView(filter);
        const Page b = got.ListView(filter);
        EXPECT_EQ(a.Total(), b.Total()) << filter.Search << filter.Location;
        // The results are dereferenced to compare the documents themselves. EXPECT_TRUE around the
        // comparison keeps a mismatch from printing two whole listings, as EXPECT_EQ would.
        EXPECT_TRUE(*a.JSON() == *b.JSON()) << filter.Search << filter.Location;
    }
    const auto wantRows = want.Snapshot().Registrations();
    const auto gotRows = got.Snapshot().Registrations();
    // The loops below index both lists by the length of wantRows, so unequal sizes must stop here.
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(wantRows.size(), gotRows.size());
    for (std::size_t i = 0; i < wantRows.size(); ++i)
        ASSERT_EQ(json::Marshal(wantRows[i]), json::Marshal(gotRows[i])) << "row " << i;
    // Single lookups are sampled: with 300 rows, the indexes are 0, 37, 74 and so on to 296.
    for (std::size_t i = 0; i < wantRows.size(); i += 37)
        EXPECT_EQ(want.GetJSON(wantRows[i].ID), got.GetJSON(wantRows[i].ID));
    EXPECT_EQ(want.Snapshot().LastReset(), got.Snapshot().LastReset());
    EXPECT_EQ(want.Snapshot().NextReset(), got.Snapshot().NextReset());
}

TEST(SharedStore, RowsReadBackAnswerAsTheStoreThatMadeThem) {
    ManualClock clock(StartTime());
    auto source = NewMemoryStore(546, 1h, clock.Source());
    // Taken before the writes, so the indexes below mean starting rows whatever the writes do to
    // the list.
    const auto rows = source->Snapshot().Registrations();
    // One write of each kind comes before the rows are read back, so the shared store must also
    // reproduce a created, a missing and a replaced row, not just an untouched sample.
    ASSERT_TRUE(source->Create(validInput));
    ASSERT_TRUE(*source->Delete(rows[3].ID));
    ASSERT_TRUE(*source->Replace(rows[10].ID, {.Location = "Skopun", .AbuseType = "physical"}));

    auto shared = NewSharedMemoryStore(546, 1h, clock.Source());
    const auto replica = ReplicaOf(shared);
    ASSERT_TRUE(replica);
    EXPECT_EQ(shared->Snapshot().Count(), 0u);
    EXPECT_FALSE(shared->ResetDue()) << "an empty shared store waits for its rows";
    // 41 follows from nothing earlier: an install takes its version from the state handed in.
    replica->Install(loadedFrom(*source), stateOf(*source, 41));
    EXPECT_EQ(replica->SharedVersion(), 41u);
    expectSameAnswers(*source, *shared);
}

TEST(SharedStore, AppliedChangesAnswerAsTheWritesThemselves) {
    twinStores twins;
    const auto& [source, shared, replica] = twins.Parts();

    std::uint64_t version = 1;
    const auto orderOf = [&](const std::string& id) { return orderIn(*source, id); };
    const auto rows = source->Snapshot().Registrations();
    // Forty rounds give 14 creates, 13 replaces and 13 deletes, each written to source first and
    // then applied to shared under the next version.
    for (int i = 0; i < 40; ++i) {
        switch (i % 3) {
            case 0: {
                // i is a multiple of 3 here, so 1 + i % 9 gives months 1, 4 and 7 only; i = 3
                // gives 1989-04-11. The offset makes 10:00 local time 08:00 UTC.
                auto made = source->Create(
                    {.RegisteredAt = "1989-0" + std::to_string(1 + i % 9) + "-11T10:00:00+02:00",
                     .Location = "Vágur",
                     .AbuseType = "stalking"});
                ASSERT_TRUE(made);
                // What is applied is the record Create returned, not the input, because it carries
                // the id the source gave the row.
                ASSERT_TRUE(replica->ApplyPut(orderOf(made->ID), *made, ++version));
                break;
            }
            case 1: {
                // Replaced rows sit at multiples of 5 (5, 20, up to 185) and deleted ones at a
                // multiple of 5 plus 2 (12, 27, up to 192). No row is thus replaced after its
                // deletion or deleted twice by the loop.
                const std::string& id = rows[static_cast<std::size_t>(i) * 5].ID;
                auto changed = source->Replace(
                    id, {.Location = "Sandur", .AbuseType = "sexual", .Status = "closed"});
                // The outer check is that the write succeeded, the inner one that the row was
                // found; only then may **changed be read.
                ASSERT_TRUE(changed && *changed);
                ASSERT_TRUE(replica->ApplyPut(orderOf(id), **changed, ++version));
                break;
            }
            default: {
                const std::string& id = rows[static_cast<std::size_t>(i) * 5 + 2].ID;
                ASSERT_TRUE(*source->Delete(id));
                // A removal needs only the id and version, so no Order has to be looked up for a
                // row the source no longer has.
                replica->ApplyDelete(id, ++version);
                break;
            }
        }
    }
    // A removal of a row already gone still moves the version on.
    replica->ApplyDelete(rows[12].ID, ++version);
    // From 1, forty changes and the repeated removal of rows[12], first deleted at i = 2, bring
    // the version to 42.
    EXPECT_EQ(replica->SharedVersion(), version);
    expectSameAnswers(*source, *shared);
}

TEST(SharedStore, ChangesAppliedTogetherAnswerAsTheWritesOneByOne) {
    twinStores twins;
    const auto& [source, shared, replica] = twins.Parts();

    std::uint64_t version = 1;
    const auto orderOf = [&](const std::string& id) { return orderIn(*source, id); };
    // push_back on a deque leaves references to its elements valid; a vector could move its
    // elements as it grows and leave earlier changes with dangling pointers.
    std::deque<models::Registration> records;  // the changes point into it
    std::vector<Change> changes;
    // Copies the record and reads its Order at once, while the row is still in the source. Looking
    // it up when the batch is applied would be too late for rows removed later in the same batch.
    const auto put = [&](const models::Registration& r) {
        records.push_back(r);
        changes.push_back(
            {.Record = &records.back(), .Order = orderOf(r.ID), .Version = ++version});
    };
    // The record of a removal carries nothing but the id, and Order keeps its default.
    const auto remove = [&](const std::string& id) {
        records.push_back({.ID = id});
        changes.push_back({.Record = &records.back(), .Version = ++version, .Removal = true});
    };
    const auto rows = source->Snapshot().Registrations();
    // Enough rows at one time to split a listing chunk within one batch, rows
    // created and then replaced or removed in the same batch, and old rows
    // replaced and removed: in batches of several sizes.
    for (const std::size_t batch : {1u, 7u, 2500u, 60u}) {
        // Besides its creates, a batch holds a replace for each i % 5 == 1, a removal for each i %
        // 5 == 2, and two changes to old rows. The batch of 7 makes 7 + 2 + 1 + 2 = 12 changes and
        // takes the version from 4 to 16.
        for (std::size_t i = 0; i < batch; ++i) {
            // Only three different times occur, so a large batch has many rows with equal
            // RegisteredAt, and their sequence must still match the source.
            auto made = source->Create(
                {.RegisteredAt = "1990-03-0" + std::to_string(1 + i % 3) + "T10:00:00Z",
                 .Location = i % 2 ? "Vágur" : "Sandur",
                 .AbuseType = "stalking"});
            ASSERT_TRUE(made);
            put(*made);
            if (i % 5 == 1) {
                auto changed =
                    source->Replace(made->ID, {.Location = "Skopun", .AbuseType = "sexual"});
                ASSERT_TRUE(changed && *changed);
                put(**changed);
            } else if (i % 5 == 2) {
                ASSERT_TRUE(*source->Delete(made->ID));
                remove(made->ID);
            }
        }
        // With 300 starting rows the batches replace rows 1, 7, 100 and 60 and remove rows 8, 50,
        // 101 and 121. The two sets don't overlap, so every Replace and Delete finds its row.
        const std::string& old = rows[batch % rows.size()].ID;
        auto changed = source->Replace(old, {.Location = "Tórshavn", .AbuseType = "digital"});
        ASSERT_TRUE(changed && *changed);
        put(**changed);
        const std::string& gone = rows[(batch * 7 + 1) % rows.size()].ID;
        ASSERT_TRUE(*source->Delete(gone));
        remove(gone);
        ASSERT_TRUE(replica->Apply(changes));
        // Changes already applied must not be sent again with the next batch. The records may
        // stay, since nothing points to them any more.
        changes.clear();
        EXPECT_EQ(replica->SharedVersion(), version);
        expectSameAnswers(*source, *shared);
    }
    // A batch that cannot be applied changes nothing.
    records.push_back(rows[50]);
    // rows[50] was removed by the batch of 7, so this change offers a new row with an unknown
    // status and an Order far below the next one.
    records.back().Status = "done";
    changes.push_back({.Record = &records.back(), .Order = 5, .Version = version + 1});
    EXPECT_FALSE(replica->Apply(changes));
    EXPECT_EQ(replica->SharedVersion(), version);
    expectSameAnswers(*source, *shared);
}

TEST(SharedStore, RefusesRowsNoStoreHolds) {
    const models::Registration stored{.ID = "0b4f3c2e-5d6a-4b7c-8d9e-0f1a2b3c4d5e",
                                      .RegisteredAt = "1989-05-17T08:30:00Z",
                                      .Gender = "female",
                                      .Location = "Tórshavn",
                                      .AbuseType = "physical",
                                      .Status = "open"};
    // Each case differs from an acceptable row in one field, so a refusal can be traced to that
    // field.
    const auto with = [&](auto change) {
        models::Registration r = stored;
        change(r);
        return r;
    };

    const struct {
        const char* name;
        models::Registration record;
    } cases[] = {
        {"short id", with([](auto& r) { r.ID = "0b4f3c2e"; })},
        {"id with a quote", with([](auto& r) { r.ID[5] = '"'; })},
        {"time with an offset",
         with([](auto& r) { r.RegisteredAt = "1989-05-17T10:30:00+02:00"; })},
        {"time with a fraction", with([](auto& r) { r.RegisteredAt = "1989-05-17T08:30:00.5Z"; })},
        {"date alone", with([](auto& r) { r.RegisteredAt = "1989-05-17"; })},
        {"gender in capitals", with([](auto& r) { r.Gender = "Female"; })},
        {"unknown place", with([](auto& r) { r.Location = "Atlantis"; })},
        {"unknown category", with([](auto& r) { r.AbuseType = "other"; })},
        {"unknown status", with([](auto& r) { r.Status = "done"; })},
    };

    for (const auto& c : cases) {
        // Fresh rows for each case keep Order 1 acceptable, leaving the record as the only ground
        // for refusal.
        LoadedRows loaded;
        EXPECT_FALSE(loaded.Add(1, c.record)) << c.name;
        EXPECT_EQ(loaded.Size(), 0u) << c.name;
    }
    LoadedRows loaded;
    // The unchanged record is accepted, which shows that the refusals above come from the altered
    // fields.
    ASSERT_TRUE(loaded.Add(5, stored));
    // The id is changed as well, so that the repeated Order 5 is what gets the row refused, not a
    // repeated id.
    EXPECT_FALSE(loaded.Add(5, with([](auto& r) { r.ID[0] = '1'; }))) << "orders must ascend";

    auto shared = NewSharedMemoryStore(10, 1h);
    const auto replica = ReplicaOf(shared);
    // NextReset at the largest time keeps a reset from falling due during the test; NextOrder is
    // one above the only row's Order, 5.
    replica->Install(std::move(loaded),
                     {.Version = 3, .NextReset = base::Time::max(), .NextOrder = 6});
    // The id is already stored, so this is an update, refused for its status. The next call offers
    // an unknown id with Order 2, below NextOrder 6. Neither may move the version from 3 to 4 or
    // touch the stored row.
    EXPECT_FALSE(replica->ApplyPut(9, with([](auto& r) { r.Status = "done"; }), 4));
    EXPECT_FALSE(replica->ApplyPut(2, with([](auto& r) { r.ID[0] = '1'; }), 4))
        << "a new row below the next order";
    EXPECT_EQ(replica->SharedVersion(), 3u);
    EXPECT_EQ(shared->Get(stored.ID), stored);
}

// Records what a shared store asks of its coordinator and answers as told.
class recordingCoordinator : public Coordinator {
public:
    // Like the other methods, it notes the call before looking at down, so a test also sees the
    // calls that were turned away. It stores nothing: no row of the shared store changes through
    // this class.
    base::Result<void> Create(const models::Registration& record) override {
        calls.push_back("create " + record.Location);
        return fail();
    }

    // When reachable, it answers with known, whatever the id.
    base::Result<bool> Replace(const models::Registration& record) override {
        calls.push_back("replace " + record.ID);
        if (down)
            return Unavailable();
        return known;
    }

    base::Result<bool> Delete(std::string_view id) override {
        calls.push_back("delete " + std::string(id));
        if (down)
            return Unavailable();
        return known;
    }

    base::Result<void> Reset(bool dueOnly, base::Time) override {
        calls.push_back(dueOnly ? "reset if due" : "reset");
        return fail();
    }

    void ResetWhenDue(base::Time) override { calls.push_back("reset if due, not waited for"); }

    // The common answer of the calls that return no value: Unavailable while down, success
    // otherwise.
    base::Result<void> fail() const {
        if (down)
            return Unavailable();
        return {};
    }

    // Set by a test to make each call that returns a result answer Unavailable.
    bool down = false;
    bool known = true;
    // Calls in the order they arrived; tests clear it to look at one stretch alone.
    std::vector<std::string> calls;
};

TEST(SharedStore, WritesAndResetsGoThroughTheCoordinator) {
    ManualClock clock(StartTime());
    auto shared = NewSharedMemoryStore(10, 1h, clock.Source());
    const auto replica = ReplicaOf(shared);
    auto coordinator = std::make_shared<recordingCoordinator>();
    EXPECT_EQ(shared->Create(validInput).error(), Unavailable())
        << "no write lands before the coordinator is there";
    EXPECT_TRUE(shared->MayWait("POST"));
    replica->Share(coordinator);
    // The coordinator only records, so the test installs the rows itself, due for reset in one
    // hour by the manual clock.
    replica->Install(
        replica->MakeSample(),
        {.Version = 1, .LastReset = clock.Now(), .NextReset = clock.Now() + 1h, .NextOrder = 10});
    const std::string id = shared->Snapshot().Registrations()[0].ID;

    // The leading space, the lower case and the capitals all have to be put right by the shared
    // store itself, as the coordinator returns no record.
    const auto made = shared->Create({.Location = " tórshavn", .AbuseType = "PHYSICAL"});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Location, "Tórshavn") << "normalised before it is committed";
    EXPECT_EQ(made->ID.size(), 36u);
    EXPECT_FALSE(shared->Create({.Location = "Atlantis", .AbuseType = "physical"}))
        << "invalid input never reaches the coordinator";
    // True is the coordinator's answer. The row stays in the shared store, since no change is
    // applied to the replica, which is why ten rows are still counted further down.
    EXPECT_TRUE(*shared->Delete(id));
    coordinator->calls.clear();
    EXPECT_TRUE(*shared->Delete("too-short"));
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"delete too-short"})
        << "shared rows may hold a row put there by hand whose id no store could hold, which "
           "only the coordinator can remove";
    EXPECT_TRUE(shared->Reset());

    coordinator->down = true;
    EXPECT_EQ(shared->Create(validInput).error(), Unavailable());
    EXPECT_EQ(shared->Replace(id, validInput).error(), Unavailable());
    EXPECT_EQ(shared->Delete(id).error(), Unavailable());
    EXPECT_EQ(shared->Reset().error(), Unavailable());

    // A reader hands a due reset over without waiting for it; a writer asks
    // for it and waits before writing.
    coordinator->calls.clear();
    // One second past NextReset, so the reset is due.
    clock.Advance(1h + 1s);
    EXPECT_TRUE(shared->ResetDue());
    EXPECT_FALSE(shared->MayWait("GET")) << "a reader would wait for the due reset";
    EXPECT_EQ(shared->Snapshot().Count(), 10u) << "readers go on from the rows they have";
    // The writer's request for the reset fails while the coordinator is down, and the write ends
    // there: the calls below hold no "create" entry.
    EXPECT_EQ(shared->Create(validInput).error(), Unavailable());
    EXPECT_EQ(coordinator->calls,
              (std::vector<std::string>{"reset if due, not waited for", "reset if due"}));
    // The rows a coordinator installs end the due reset.
    replica->Install(
        replica->MakeSample(),
        {.Version = 9, .LastReset = clock.Now(), .NextReset = clock.Now() + 1h, .NextOrder = 10});
    // The new NextReset lies an hour ahead of the advanced clock.
    EXPECT_FALSE(shared->ResetDue());
    // Two installs have taken place, at versions 1 and 9, and only the second counts.
    EXPECT_EQ(shared->ResetsDone(), 1u) << "the first rows installed are no reset";
}

TEST(SharedStore, OnlySharedRowsLetRequestsWait) {
    ManualClock clock(StartTime());
    auto own = NewMemoryStore(10, 1h, clock.Source());
    auto shared = NewSharedMemoryStore(10, 1h, clock.Source());
    // Without installed rows the shared store would have no reset time to pass, and the second
    // round of checks relies on one.
    ReplicaOf(shared)->Install(
        ReplicaOf(shared)->MakeSample(),
        {.Version = 1, .LastReset = clock.Now(), .NextReset = clock.Now() + 1h, .NextOrder = 10});
    EXPECT_EQ(ReplicaOf(own), nullptr) << "a store of its own hands out no replica";

    // The expected value holds for the shared store only; the store of its own must answer false
    // for each method.
    const struct {
        std::string_view method;
        bool shared;  // for shared rows, with a reset due or not
    } cases[] = {{"GET", false}, {"HEAD", false},  {"OPTIONS", false}, {"POST", true},
                 {"PUT", true},  {"DELETE", true}, {"PATCH", true}};

    for (const auto& c : cases) {
        EXPECT_EQ(shared->MayWait(c.method), c.shared) << c.method;
        EXPECT_FALSE(own->MayWait(c.method)) << c.method;
    }
    // Both stores were given a one-hour interval on this clock, so the step takes each past its
    // reset time.
    clock.Advance(1h + 1s);
    for (const auto& c : cases) {
        // A read hands the due reset to the sharing layer and stays on its loop.
        EXPECT_EQ(shared->MayWait(c.method), c.shared) << c.method << " with a reset due";
        EXPECT_FALSE(own->MayWait(c.method)) << c.method << " with a reset due";
    }
}

}  // namespace
}  // namespace quorvel::store
