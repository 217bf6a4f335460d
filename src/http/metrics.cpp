/*
 * Keeps one flat block of counters per route label and turns it into Prometheus text.
 * ObserveRequests puts a pointer to its own local label in a thread-local slot, and a CountAs
 * running deeper in the same call writes its label through it. When the handler returns, Record
 * adds the status seen by statusWriter and the elapsed time to that label's cells.
 * AppendPrometheus later sums the cells and writes them with the same line helpers that
 * AppendProcessMetrics uses.
 */
#include "http/metrics.hpp"

#include <array>
#include <charconv>
#include <utility>

namespace quorvel::http {

namespace {

// Status codes the server lets a handler send: 100 to 999.
constexpr int firstCode = 100;
constexpr std::size_t codeCount = 900;

// One bound in two forms: le is printed, nanos is compared. They must change together, and the
// table must stay ascending because Record stops at the first bound that fits.
struct bucket {
    std::string_view le;
    std::int64_t nanos;
};

// Upper bounds of the latency histogram, from a tenth of a millisecond (an
// answer from memory) to ten seconds.
constexpr std::array<bucket, 16> buckets{{
    {"0.0001", 100'000},
    {"0.00025", 250'000},
    {"0.0005", 500'000},
    {"0.001", 1'000'000},
    {"0.0025", 2'500'000},
    {"0.005", 5'000'000},
    {"0.01", 10'000'000},
    {"0.025", 25'000'000},
    {"0.05", 50'000'000},
    {"0.1", 100'000'000},
    {"0.25", 250'000'000},
    {"0.5", 500'000'000},
    {"1", 1'000'000'000},
    {"2.5", 2'500'000'000},
    {"5", 5'000'000'000},
    {"10", 10'000'000'000},
}};

// Per label: one counter per code, one per bucket and one above the last,
// the sum of latencies in nanoseconds, and the count.
constexpr std::size_t bucketsAt = codeCount;
// With 16 bounds, cells 900 to 915 hold the bounded buckets and 916 the one above, so the sum is
// at 917, the count at 918 and a label takes 919 cells.
constexpr std::size_t sumAt = bucketsAt + buckets.size() + 1;
constexpr std::size_t countAt = sumAt + 1;
constexpr std::size_t perLabel = countAt + 1;

// The label ObserveRequests will count the running request under, set by
// CountAs. Handlers run to completion on the thread that called them, so one
// slot per thread serves.
struct routeSlot {
    // Compared by CountAs, so that a wrapper made for other metrics leaves the label alone.
    const RouteMetrics* owner = nullptr;
    // Points at a local variable of the running ObserveRequests call, so it must not stay here
    // once that call ends.
    std::size_t* label = nullptr;
};

thread_local routeSlot current;

// Passes everything on and notes the status that went out.
class statusWriter : public ResponseWriter {
public:
    explicit statusWriter(ResponseWriter& inner)
        : next(inner) {}

    http::Header& Header() override { return next.Header(); }

    // The first status noted is the one counted; later calls are still passed on but do not change
    // it.
    void WriteHeader(int code) override {
        if (status == 0)
            status = code;
        next.WriteHeader(code);
    }

    // A body sent before any WriteHeader counts as 200, and so do the two shared forms below.
    void Write(std::string_view bytes) override {
        if (status == 0)
            status = 200;
        next.Write(bytes);
    }

    void WriteShared(std::shared_ptr<const std::string> body) override {
        if (status == 0)
            status = 200;
        next.WriteShared(std::move(body));
    }

    void WriteSource(std::shared_ptr<BodySource> body) override {
        if (status == 0)
            status = 200;
        next.WriteSource(std::move(body));
    }

    // Leaves status unset, so a WriteHeader that follows still decides the code.
    void MadeFrom(std::shared_ptr<const Currency> currency, std::uint64_t generation) override {
        next.MadeFrom(std::move(currency), generation);
    }

    // What the client gets: 200 when the handler wrote nothing.
    int Status() const { return status == 0 ? 200 : status; }

private:
    ResponseWriter& next;
    int status = 0;
};

void appendEscaped(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

}  // namespace

// The size is read from labels, not from names, which has been moved from by then; this relies on
// labels being declared before counters.
RouteMetrics::RouteMetrics(std::vector<std::string> names)
    : labels(std::move(names))
    , counters(labels.size() * perLabel) {}

// Label 1 with code 404 is 1 * 919 + 304 = 1223. Nothing is checked here: an offset of 919 or more
// would fall into the next label's cells.
std::size_t RouteMetrics::cell(std::size_t label, std::size_t offset) const {
    return label * perLabel + offset;
}

void RouteMetrics::Record(std::size_t label, int status, std::chrono::nanoseconds took) {
    if (label >= labels.size())
        return;
    // A code outside the range loses only its per-code count; its latency and the total are still
    // recorded.
    if (status >= firstCode && status < firstCode + static_cast<int>(codeCount))
        counters.Add(cell(label, static_cast<std::size_t>(status - firstCode)), 1);
    const std::int64_t nanos = took.count() < 0 ? 0 : took.count();
    std::size_t b = 0;
    // Bounds are inclusive: 250'000 ns goes under "0.00025", 250'001 ns under "0.0005". Above ten
    // seconds b ends at 16, the extra cell.
    while (b < buckets.size() && nanos > buckets[b].nanos)
        ++b;
    counters.Add(cell(label, bucketsAt + b), 1);
    counters.Add(cell(label, sumAt), nanos);
    counters.Add(cell(label, countAt), 1);
}

void RouteMetrics::AppendPrometheus(std::string& out, std::string_view prefix) const {
    // Both metrics are written from this one summed copy, so requests recorded meanwhile do not
    // show in it.
    const std::vector<std::int64_t> sums = counters.Sum();
    const std::string requests = std::string(prefix) + "_requests_total";
    AppendMetricHead(out, requests, "counter", "Requests answered, by route and status code.");
    for (std::size_t l = 0; l < labels.size(); ++l) {
        for (std::size_t c = 0; c < codeCount; ++c) {
            const std::int64_t n = sums[cell(l, c)];
            if (n == 0)
                continue;
            const std::string code = std::to_string(firstCode + static_cast<int>(c));
            AppendSample(out, requests, {{"route", labels[l]}, {"code", code}}, std::to_string(n));
        }
    }
    const std::string duration = std::string(prefix) + "_request_duration_seconds";
    AppendMetricHead(out, duration, "histogram",
                     "Time from a complete request to its complete answer, by route.");
    for (std::size_t l = 0; l < labels.size(); ++l) {
        // Record raises a single bucket, but the format wants each to include the smaller ones:
        // cells 1, 2, 0 print as 1, 3, 3.
        std::int64_t below = 0;
        for (std::size_t b = 0; b < buckets.size(); ++b) {
            below += sums[cell(l, bucketsAt + b)];
            AppendSample(out, duration + "_bucket", {{"route", labels[l]}, {"le", buckets[b].le}},
                         std::to_string(below));
        }
        // Record raises the count with every bucket, so the count already includes answers slower
        // than the last bound.
        AppendSample(out, duration + "_bucket", {{"route", labels[l]}, {"le", "+Inf"}},
                     std::to_string(sums[cell(l, countAt)]));
        AppendSample(out, duration + "_sum", {{"route", labels[l]}},
                     FormatSampleValue(static_cast<double>(sums[cell(l, sumAt)]) / 1e9));
        AppendSample(out, duration + "_count", {{"route", labels[l]}},
                     std::to_string(sums[cell(l, countAt)]));
    }
}

HandlerFunc ObserveRequests(std::shared_ptr<RouteMetrics> metrics, std::size_t fallback,
                            HandlerFunc next) {
    return [metrics = std::move(metrics), fallback, next = std::move(next)](ResponseWriter& w,
                                                                            const Request& r) {
        const auto started = std::chrono::steady_clock::now();
        std::size_t label = fallback;
        statusWriter counted(w);
        {
            // Put back what an outer observer had, also when next throws.
            struct restore {
                // The inner block ends before Record runs, so the slot no longer points at label
                // by then. If next throws, the slot is restored and nothing is recorded.
                routeSlot saved;
                ~restore() { current = saved; }
            } guard{std::exchange(current, routeSlot{metrics.get(), &label})};
            next(counted, r);
        }
        metrics->Record(label, counted.Status(), std::chrono::steady_clock::now() - started);
    };
}

HandlerFunc CountAs(std::shared_ptr<RouteMetrics> metrics, std::size_t label, HandlerFunc next) {
    return [metrics = std::move(metrics), label, next = std::move(next)](ResponseWriter& w,
                                                                         const Request& r) {
        // Written before next runs, so a CountAs nested deeper overwrites it and the innermost
        // label stands. Only the nearest ObserveRequests on this thread is in the slot.
        if (current.owner == metrics.get() && current.label != nullptr)
            *current.label = label;
        next(w, r);
    };
}

void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                  std::string_view value) {
    out += name;
    // Without labels the braces are left out too, as in "process_open_fds 12". Name and keys are
    // written as given; only label values are escaped.
    if (labels.size() > 0) {
        out += '{';
        bool first = true;
        for (const auto& [key, text] : labels) {
            if (!first)
                out += ',';
            first = false;
            out += key;
            out += "=\"";
            appendEscaped(out, text);
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

void AppendMetricHead(std::string& out, std::string_view name, std::string_view type,
                      std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    // Help text stands unquoted on its line, so unlike a label value it keeps its double quotes
    // unescaped.
    for (const char c : help) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void AppendProcessMetrics(std::string& out, const base::ProcessStats& stats) {
    const double started = EpochSeconds(stats.Started);

    const struct {
        std::string_view name;
        std::string_view type;
        std::string_view help;
        double value;
    } metrics[] = {
        {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
         stats.CPUSeconds},
        {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         static_cast<double>(stats.ResidentBytes)},
        {"process_open_fds", "gauge", "Number of open file descriptors.",
         static_cast<double>(stats.OpenFiles)},
        {"process_max_fds", "gauge", "Maximum number of open file descriptors.",
         static_cast<double>(stats.MaxFiles)},
        {"process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.", started},
    };

    for (const auto& metric : metrics) {
        AppendMetricHead(out, metric.name, metric.type, metric.help);
        AppendSample(out, metric.name, {}, FormatSampleValue(metric.value));
    }
}

double EpochSeconds(base::Time t) {
    const auto since = t.time_since_epoch();
    // Rounding down keeps the fraction from 0 up to 1 even before the epoch: -0.25 s becomes -1 +
    // 0.75.
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    return static_cast<double>(whole.count()) +
           std::chrono::duration<double>(since - whole).count();
}

std::string FormatSampleValue(double value) {
    char text[32];
    // Without a format argument this gives the shortest text that reads back as the same double,
    // with an exponent where that is shorter: 0.5 stays "0.5", 100000 becomes "1e+05". The longest
    // double takes 24 characters, so 32 are enough.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

}  // namespace quorvel::http
