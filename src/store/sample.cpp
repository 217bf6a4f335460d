#include "store/sample.hpp"

// The base sample that every reset brings back, and the dataset built from it.
//
// The sample is defined by three choices, fixed so that every build, whatever
// its compiler or standard library, yields the same values:
//   - the generator is std::mt19937_64 seeded with 19881991, made afresh per
//     call (the standard fixes its output);
//   - a draw below n takes 64-bit words until one is at least 2^64 mod n and
//     answers that word mod n (classic rejection sampling; the accepted words
//     span a whole multiple of n, so every result is equally likely);
//   - per row, the draws come in the order place (only from row 119 on),
//     time, gender, abuse type, status.
// Identifiers come from NewUUIDs and take nothing from the generator.
//
// The draws form one sequence and run on one thread. Everything else about a
// large sample (identifiers, each row's JSON, the time order) is split over
// threads, each working on its own slice of the rows.

#include "json/write.hpp"
#include "models/vocabularies.hpp"
#include "store/dataset.hpp"
#include "store/replica.hpp"
#include "utils/uuid.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <span>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quorvel::store {

namespace {

constexpr std::uint64_t sampleSeed = 19881991;

constexpr std::size_t idBlock = 1024;

constexpr std::chrono::sys_seconds windowStart{
    std::chrono::sys_days{std::chrono::year{1988} / std::chrono::January / 1}};

constexpr std::chrono::sys_seconds windowEnd{
    std::chrono::sys_days{std::chrono::year{1991} / std::chrono::December / 31} +
    std::chrono::hours{23} + std::chrono::minutes{59} + std::chrono::seconds{59}};

// Whole seconds from the start of the window to its end, which is never drawn.
constexpr std::uint64_t windowSpan = (windowEnd - windowStart).count();

static_assert(windowSpan == 126230399);

// Fewer rows than this are not worth a thread of their own.
constexpr std::size_t minRowsPerPart = 32768;

constexpr unsigned maxParts = 16;

// The drawn values of one sample row: all but its identifier.
struct drawn {
    std::int64_t seconds = 0;
    std::uint8_t location = 0;
    std::uint8_t gender = 0;
    std::uint8_t abuseType = 0;
    std::uint8_t status = 0;
};

// A slice of one sample's rows, in row order, and their JSON. Every dataset
// until the next reset shares it.
struct samplePart {
    std::vector<Row> rows;
    std::string arena;
};

template <class List>
std::uint8_t drawFrom(std::mt19937_64& gen, const List& list) {
    return static_cast<std::uint8_t>(drawBelow(gen, list.size()));
}

// The values of count rows, drawn in row order.
std::vector<drawn> drawValues(std::size_t count) {
    std::mt19937_64 gen(sampleSeed);
    std::vector<drawn> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        drawn& v = values[i];
        // The first rows name every place once, in list order.
        v.location = i < models::FaroeLocations.size() ? static_cast<std::uint8_t>(i)
                                                       : drawFrom(gen, models::FaroeLocations);
        const auto at = std::chrono::floor<std::chrono::seconds>(randomRegistrationTime(gen));
        v.seconds = at.time_since_epoch().count();
        v.gender = drawFrom(gen, models::Genders);
        v.abuseType = drawFrom(gen, models::AbuseCategories);
        v.status = drawFrom(gen, models::Statuses);
    }
    return values;
}

// How much lower than the caller's the helper threads of a build run. A
// reset at run time is built beside request threads, which then keep the
// cores they need; on idle cores, as at start-up, the helpers lose nothing.
constexpr int helperNiceness = 10;

// Runs work(job) for every job below jobs, job 0 on the calling thread and
// the others on helper threads of their own; returns when all are done. A job
// whose thread cannot be started runs on the calling thread.
template <class Work>
void inParallel(std::size_t jobs, const Work& work) {
    std::vector<std::jthread> threads;
    threads.reserve(jobs > 0 ? jobs - 1 : 0);
    for (std::size_t job = 1; job < jobs; ++job) {
        try {
            threads.emplace_back([&work, job] {
                // Linux sets the niceness of the one thread named. A failure
                // only leaves the helper at the caller's priority.
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), helperNiceness);
                work(job);
            });
        } catch (const std::system_error&) {
            work(job);
        }
    }
    if (jobs > 0)
        work(0);
}

// How many parts count rows are split into.
std::size_t partsFor(std::size_t count) {
    const std::size_t threads = std::clamp(std::thread::hardware_concurrency(), 1u, maxParts);
    return std::clamp<std::size_t>(count / minRowsPerPart, 1, threads);
}

// Where part among parts begins in count rows.
std::size_t partStart(std::size_t count, std::size_t part, std::size_t parts) {
    return count * part / parts;
}

// The longest JSON any sample row can have: each field is written on its
// own, so the longest value of each field gives it.
std::size_t maxRowJSON() {
    const auto longest = [](const auto& list) {
        std::string_view best;
        std::size_t bestSize = 0;
        for (const std::string_view entry : list) {
            std::string encoded;
            json::AppendString(encoded, entry);
            if (encoded.size() > bestSize) {
                best = entry;
                bestSize = encoded.size();
            }
        }
        return std::string(best);
    };
    const models::Registration widest{
        .ID = std::string(36, '0'),
        .RegisteredAt = std::string(20, '0'),
        .Gender = longest(models::Genders),
        .Location = longest(models::FaroeLocations),
        .AbuseType = longest(models::AbuseCategories),
        .Status = longest(models::Statuses),
    };
    return json::Marshal(widest).size();
}

// The JSON of each vocabulary entry, quoted and escaped, made once: a sample
// row's JSON is put together from these and its id and time, which need no
// escaping, so that a million rows cost no escaping of a million texts.
struct encodedVocabularies {
    template <class List>
    static std::vector<std::string> encode(const List& list) {
        std::vector<std::string> out;
        for (const std::string_view entry : list) {
            std::string text;
            json::AppendString(text, entry);
            out.push_back(std::move(text));
        }
        return out;
    }

    std::vector<std::string> genders = encode(models::Genders);
    std::vector<std::string> locations = encode(models::FaroeLocations);
    std::vector<std::string> abuseTypes = encode(models::AbuseCategories);
    std::vector<std::string> statuses = encode(models::Statuses);
};

const encodedVocabularies& encoded() {
    static const encodedVocabularies vocabularies;
    return vocabularies;
}

}  // namespace

void appendStoredJSON(std::string& out, const Row& row, std::string_view id,
                      std::string_view registeredAt) {
    const encodedVocabularies& texts = encoded();
    out += R"({"id":")";
    out += id;
    out += R"(","registered_at":")";
    if (registeredAt.empty())
        base::AppendRFC3339(out, base::Time(std::chrono::seconds(row.Seconds)));
    else
        out += registeredAt;
    out += R"(","gender":)";
    out += texts.genders[row.Gender];
    out += R"(,"location":)";
    out += texts.locations[row.Location];
    out += R"(,"abuse_type":)";
    out += texts.abuseTypes[row.AbuseType];
    out += R"(,"status":)";
    out += texts.statuses[row.Status];
    out += '}';
}

namespace {

// Fills each row of part from values, the values of the part's rows, gives
// it a new identifier and writes the rows' JSON into the part's arena, one
// after the other; sets hashes[i] to the hash of row i's identifier. The
// identifiers are drawn a block at a time, the block's texts reused: the
// secure source costs far more per call than per byte.
void fillPart(samplePart& part, std::span<const drawn> values, std::int64_t firstOrder,
              std::span<std::uint32_t> hashes, std::size_t rowLimit) {
    std::vector<Row>& rows = part.rows;
    part.arena.reserve(rows.size() * rowLimit);
    std::vector<std::size_t> starts(rows.size() + 1);
    std::vector<std::string> ids(std::min(idBlock, rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i % idBlock == 0)
            utils::NewUUIDs(std::span(ids.data(), std::min(idBlock, rows.size() - i)));
        const std::string& id = ids[i % idBlock];
        Row& row = rows[i];
        row.Order = firstOrder + static_cast<std::int64_t>(i);
        row.Seconds = values[i].seconds;
        row.Location = values[i].location;
        row.Gender = values[i].gender;
        row.AbuseType = values[i].abuseType;
        row.Status = values[i].status;
        starts[i] = part.arena.size();
        appendStoredJSON(part.arena, row, id, {});
        hashes[i] = hashID(id);
    }
    starts[rows.size()] = part.arena.size();
    // Pointers are taken once the arena has stopped growing.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].JSONData = part.arena.data() + starts[i];
        rows[i].JSONSize = static_cast<std::uint32_t>(starts[i + 1] - starts[i]);
    }
}

// Row indices in time order, ties in row order: a least-significant-digit
// radix sort of the seconds since the window opened, which need two digits of
// 14 bits. Each pass is stable, so rows of equal time keep their order.
std::vector<std::size_t> timeOrder(std::span<const drawn> values) {
    constexpr unsigned digitBits = 14;
    constexpr std::size_t buckets = std::size_t{1} << digitBits;
    static_assert(windowSpan < (std::uint64_t{1} << (2 * digitBits)));

    const std::int64_t start = windowStart.time_since_epoch().count();
    std::vector<std::uint32_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        keys[i] = static_cast<std::uint32_t>(values[i].seconds - start);

    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::size_t> sorted(values.size());
    std::vector<std::size_t> next(buckets);
    for (unsigned shift = 0; shift < 2 * digitBits; shift += digitBits) {
        const auto digit = [&](std::size_t row) { return (keys[row] >> shift) & (buckets - 1); };
        std::fill(next.begin(), next.end(), 0);
        for (const std::size_t row : order)
            ++next[digit(row)];
        std::exclusive_scan(next.begin(), next.end(), next.begin(), std::size_t{0});
        for (const std::size_t row : order)
            sorted[next[digit(row)]++] = row;
        order.swap(sorted);
    }
    return order;
}

}  // namespace

std::uint64_t drawBelow(std::mt19937_64& gen, std::uint64_t n) {
    // 2^64 mod n, computed in 64 bits: (2^64 - n) mod n.
    const std::uint64_t threshold = (std::uint64_t{0} - n) % n;
    for (;;) {
        const std::uint64_t word = gen();
        if (word >= threshold)
            return word % n;
    }
}

base::Time randomRegistrationTime(std::mt19937_64& gen) {
    return windowStart + std::chrono::seconds{drawBelow(gen, windowSpan)};
}

std::vector<models::Registration> generateBaseDataset(std::int64_t count) {
    const auto data = buildSample(count);
    std::vector<models::Registration> records;
    records.reserve(data->ByOrder.Size());
    for (const Row& row : data->ByOrder)
        records.push_back(row.Record());
    return records;
}

ListingIndex listingOf(std::span<const Row> rows) {
    std::vector<const Row*> sorted(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        sorted[i] = &rows[i];
    std::sort(sorted.begin(), sorted.end(), [](const Row* a, const Row* b) {
        return a->Seconds != b->Seconds ? a->Seconds < b->Seconds : a->Order < b->Order;
    });
    const std::size_t parts = partsFor(rows.size());
    std::vector<ListingIndex> inTimeOrder(parts);
    inParallel(parts, [&](std::size_t part) {
        const std::size_t first = partStart(rows.size(), part, parts);
        const std::size_t last = partStart(rows.size(), part + 1, parts);
        inTimeOrder[part] = ListingIndex(std::span(sorted).subspan(first, last - first));
    });
    return ListingIndex::Joined(inTimeOrder);
}

std::shared_ptr<Dataset> buildSample(std::int64_t count) {
    const std::size_t rows = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::size_t parts = partsFor(rows);
    const std::size_t rowLimit = maxRowJSON();

    // The draws take one thread; then the time order is sorted while the
    // parts make their rows, identifiers and encodings.
    const std::vector<drawn> values = drawValues(rows);
    std::vector<std::shared_ptr<samplePart>> made(parts);

    std::vector<std::uint32_t> hashes(rows);
    std::vector<const Row*> rowAt(rows);
    std::vector<std::size_t> byTime;
    std::vector<RowSequence> inRowOrder(parts);
    inParallel(parts + 1, [&](std::size_t job) {
        if (job == 0) {
            byTime = timeOrder(values);
            return;
        }
        const std::size_t part = job - 1;
        const std::size_t first = partStart(rows, part, parts);
        const std::size_t size = partStart(rows, part + 1, parts) - first;
        made[part] = std::make_shared<samplePart>();
        samplePart& slice = *made[part];
        slice.rows.resize(size);
        fillPart(slice, std::span(values).subspan(first, size), static_cast<std::int64_t>(first),
                 std::span(hashes).subspan(first, size), rowLimit);
        for (std::size_t i = 0; i < size; ++i)
            rowAt[first + i] = &slice.rows[i];
        inRowOrder[part] = RowSequence::OfSample(slice.rows);
    });

    // The listing order borrows the rows; its parts are slices of that order.
    std::vector<ListingIndex> inTimeOrder(parts);
    inParallel(parts, [&](std::size_t part) {
        const std::size_t first = partStart(rows, part, parts);
        const std::size_t last = partStart(rows, part + 1, parts);
        std::vector<const Row*> sorted(last - first);
        for (std::size_t i = first; i < last; ++i)
            sorted[i - first] = rowAt[byTime[i]];
        inTimeOrder[part] = ListingIndex(sorted);
    });

    auto data = std::make_shared<Dataset>();
    data->SampleStorage =
        std::make_shared<const std::vector<std::shared_ptr<samplePart>>>(std::move(made));
    data->NextOrder = static_cast<std::int64_t>(rows);
    data->ByOrder = RowSequence::Joined(inRowOrder);
    data->ByOrder.IndexSample(hashes);
    data->ByTime = ListingIndex::Joined(inTimeOrder);
    return data;
}

}  // namespace quorvel::store
