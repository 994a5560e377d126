/*
 * Keeps the simulated clipboard in one State behind a mutex and offers it both to the platform
 * functions and to the JSON control operations, which all go to the model held by world(). A write
 * changes the items under the lock; telling departed providers and running the history tool wait
 * until the lock is released, since both can lead back into the model. A read takes stored data
 * where there is some, and otherwise asks the provider on the main thread and stores the answer
 * through keep_provided. History jobs on the background thread carry the generation they were
 * started under and give up once State holds another one.
 */
#include "platform/sim/pasteboard.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>

#include "platform/sim/background.hpp"
#include "platform/sim/main_thread.hpp"
#include "platform/sim/op_args.hpp"
#include "platform/sim/operations.hpp"
#include "platform/sim/world.hpp"
#include "support/text.hpp"

namespace kiv::platform::sim {

namespace {

// How long a reader waits for the main thread to provide promised data before it gets nil.
constexpr auto kProvideTimeout = std::chrono::seconds(2);

}  // namespace

}  // namespace kiv::platform::sim

namespace kiv::platform::pasteboard {

// Keeps entry order and lists promised and unreadable types as well, so a type named here may
// still yield no data.
std::vector<std::string> PasteboardItem::types() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.type);
    return out;
}

// The first entry of the type decides: stored data is returned as it is, an entry with neither
// data nor provider gives nullopt, and a promise is fetched from the main thread while this thread
// waits. Call it without holding the pasteboard lock, because the request counter and
// keep_provided both take it.
std::optional<std::string> PasteboardItem::data_for_type(std::string_view type) const {
    for (const auto& e : entries) {
        if (e.type != type) continue;
        if (e.data || !e.provider) return e.data;
        sim::world().pasteboard().note_provider_request();
        struct Reply {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
            std::optional<std::string> data;
        };
        // Shared ownership matters on timeout: the reader leaves after two seconds, but the
        // provider may still finish later and write into the reply, which the queued job then
        // keeps alive. The type is copied into a string for the same reason, as the caller's view
        // may be gone by then.
        auto reply = std::make_shared<Reply>();
        auto provider = e.provider;
        const bool queued = sim::run_on_main([reply, provider, t = std::string(type)] {
            auto data = provider->provide(t);
            std::lock_guard lk(reply->mu);
            reply->data = std::move(data);
            reply->done = true;
            reply->cv.notify_all();
        });
        // The job was not accepted, so nobody would ever set done; waiting would only use up the
        // whole timeout.
        if (!queued) return std::nullopt;
        std::optional<std::string> data;
        {
            std::unique_lock lk(reply->mu);
            // The predicate covers a provider that answered before the wait began as well as
            // spurious wake-ups. A timeout stores nothing, so the next read asks the provider
            // again.
            if (!reply->cv.wait_for(lk, sim::kProvideTimeout, [&] { return reply->done; })) return std::nullopt;
            data = reply->data;
        }
        // This item is usually a copy of the model's, so the answer has to be written back for
        // later readers to find it. A provider that answered nullopt is not remembered and will be
        // asked again.
        if (data) sim::world().pasteboard().keep_provided(provider, type, *data);
        return data;
    }
    return std::nullopt;
}

}  // namespace kiv::platform::pasteboard

namespace kiv::platform::sim {

using pasteboard::ChangeCount;
using pasteboard::PasteboardItem;

// One provider can stand behind several types or items, so they are gathered by pointer first and
// each hears finished() once: an item promising text and HTML from the same provider leads to one
// call, not two. Callers run this after releasing the state lock.
void PasteboardModel::finish_providers(const std::vector<PasteboardItem>& gone) {
    std::vector<std::shared_ptr<pasteboard::DataProvider>> providers;
    for (const auto& item : gone)
        for (const auto& e : item.entries)
            if (e.provider && std::find(providers.begin(), providers.end(), e.provider) == providers.end())
                providers.push_back(e.provider);
    // When the main thread does not take the job, the call is made right here, so the provider
    // still learns that its items are gone.
    for (auto& p : providers)
        if (!run_on_main([p] { p->finished(); })) p->finished();
}

// The old items are moved out under the lock and their providers told afterwards. Everything else
// returns to its default except the history generation, which has to keep growing.
void PasteboardModel::reset() {
    std::vector<PasteboardItem> gone;
    {
        auto s = state_.lock();
        gone = std::move(s->items);
        // Starting again from 0 would let old numbers come back: a poll started under generation 3
        // would match again after three more set_history calls and run beside the new one. Going
        // from 3 to 4 rules that out.
        const auto generation = s->history_generation;
        *s = State{};
        s->history_generation = generation + 1;  // a history job still on its way finds itself stale
    }
    finish_providers(gone);
}

ChangeCount PasteboardModel::set_text(std::string_view text) {
    return set_items({PasteboardItem{{{std::string(pasteboard::kTypeString), std::string(text), nullptr}}}});
}

// Replacing the contents is the one step that raises the change count, and it does so for an empty
// list too, which is how clearing works. The old items are kept aside so that their providers can
// be told once the lock is free.
ChangeCount PasteboardModel::set_items(std::vector<PasteboardItem> items) {
    std::vector<PasteboardItem> gone;
    ChangeCount count;
    bool written;
    {
        auto s = state_.lock();
        gone = std::move(s->items);
        // Noted before the move empties the vector. An empty list counts as a clearing, not a
        // write, so the history tool is not told of it.
        written = !items.empty();
        s->items = std::move(items);
        s->current_host_only = false;
        count = ++s->change_count;
    }
    finish_providers(gone);
    if (written) history_after_write();
    return count;
}

// Every call starts a new generation, which makes jobs of the previous setting stop at their next
// check, and this is also how Mode::Off ends a running poll.
void PasteboardModel::set_history(const ClipboardHistoryConfig& config) {
    std::uint64_t generation;
    {
        auto s = state_.lock();
        s->history = config;
        generation = ++s->history_generation;
        s->history_entries.clear();
        s->history_reads = 0;
        // What is on the pasteboard now counts as already seen, so the poll first records
        // something when the change count moves after this point.
        s->history_seen = s->change_count;
    }
    if (config.mode == ClipboardHistoryConfig::Mode::Poll)
        background().after(config.interval, [this, generation] { history_poll(generation); });
}

nlohmann::ordered_json PasteboardModel::history_json() const {
    auto s = state_.lock();
    // Indexed by the enum value, so the order must stay that of ClipboardHistoryConfig::Mode: Poll
    // is 3 and gives "poll".
    static constexpr const char* kModes[] = {"off", "markers", "inside", "poll"};
    return {{"mode", kModes[static_cast<int>(s->history.mode)]},
            {"entries", s->history_entries},
            {"reads", s->history_reads}};
}

// Copies the setting and releases the lock before reading, because history_read takes it again.
// Poll and Off do nothing here.
void PasteboardModel::history_after_write() {
    ClipboardHistoryConfig config;
    std::uint64_t generation;
    {
        auto s = state_.lock();
        config = s->history;
        generation = s->history_generation;
    }
    using Mode = ClipboardHistoryConfig::Mode;
    // Runs on the writer's own thread, so a promised text is fetched before the write returns and
    // can hold the writer up for as long as the provider timeout.
    if (config.mode == Mode::Inside) history_read(false, generation);
    if (config.mode == Mode::Markers)
        background().after(std::chrono::milliseconds(0), [this, generation] { history_read(true, generation); });
}

// Each run queues the next one, so returning early on a stale generation ends the chain. Several
// changes within one interval lead to a single read of the latest contents: a count going from 4
// to 7 is one change here.
void PasteboardModel::history_poll(std::uint64_t generation) {
    ClipboardHistoryConfig config;
    bool changed;
    {
        auto s = state_.lock();
        if (s->history_generation != generation) return;
        config = s->history;
        changed = s->history_seen != s->change_count;
        // Marked as seen before the read, so a change that arrives while the read is under way
        // still differs at the next poll.
        s->history_seen = s->change_count;
    }
    if (changed) history_read(config.honours_markers, generation);
    background().after(config.interval, [this, generation] { history_poll(generation); });
}

// The generation is checked at the start and again before recording, since fetching a promised
// text can take seconds with the lock free, and a reset or new setting in between must not receive
// the old result.
void PasteboardModel::history_read(bool honour_markers, std::uint64_t generation) {
    if (state_.lock()->history_generation != generation) return;
    // A single marker type on any item drops the whole read, not just that item. This happens
    // before the text is requested, so a marked promise is never asked for and the read is not
    // counted. A list that cannot be obtained also ends the read, as markers could not be checked.
    if (honour_markers) {
        auto list = items();
        if (!list) return;
        for (const auto& item : *list)
            for (const auto& e : item.entries)
                if (e.type == pasteboard::kTransientType || e.type == pasteboard::kConcealedType ||
                    e.type == pasteboard::kAutoGeneratedType)
                    return;
    }
    auto text = string_for_type(pasteboard::kTypeString);
    auto s = state_.lock();
    if (s->history_generation != generation) return;
    // Counted even when no text was found, so the number of reads can exceed the number of
    // entries.
    ++s->history_reads;
    if (!text) return;
    auto& entries = s->history_entries;
    // Removing an equal text first keeps entries unique: with [b, a] recorded, reading a again
    // gives [a, b].
    std::erase(entries, *text);
    entries.insert(entries.begin(), std::move(*text));
}

void PasteboardModel::set_failures(const PasteboardFailures& failures) { state_.lock()->failures = failures; }
PasteboardFailures PasteboardModel::failures() const { return state_.lock()->failures; }
int PasteboardModel::provider_requests() const { return state_.lock()->provider_requests; }
void PasteboardModel::note_provider_request() { ++state_.lock()->provider_requests; }

// Matches on provider and type, because the caller worked on a copy. If the contents were replaced
// while the provider was busy, nothing matches and the late answer is dropped. The provider stays
// set on the entry so that finish_providers can still find it.
void PasteboardModel::keep_provided(const std::shared_ptr<pasteboard::DataProvider>& provider, std::string_view type,
                                    const std::string& data) {
    auto s = state_.lock();
    for (auto& item : s->items)
        for (auto& e : item.entries)
            if (e.provider == provider && e.type == type && !e.data) e.data = data;
}

// Takes the State itself so that a caller already holding the lock can use it. Promises without
// data are passed over, so it never triggers a provider.
std::optional<std::string> PasteboardModel::string_in(const State& s, std::string_view type) {
    for (const auto& item : s.items)
        for (const auto& e : item.entries)
            if (e.type == type && e.data) return e.data;
    return std::nullopt;
}

// Only looks at stored data: a promised text shows as null until some reader has fetched it, and
// asking for this snapshot leaves the provider request count alone.
nlohmann::ordered_json PasteboardModel::to_json() const {
    auto s = state_.lock();
    auto items = nlohmann::ordered_json::array();
    for (const auto& item : s->items) items.push_back({{"types", item.types()}});
    auto text = string_in(*s, pasteboard::kTypeString);
    return {{"changeCount", s->change_count},
            {"items", std::move(items)},
            {"text", text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr)},
            {"currentHostOnly", s->current_host_only}};
}

ChangeCount PasteboardModel::change_count() const { return state_.lock()->change_count; }

ChangeCount PasteboardModel::clear_contents() { return set_items({}); }

// The flag is set after set_items because that call resets it to false. With no_prepare on, the
// contents and the change count stay untouched.
bool PasteboardModel::prepare_for_new_contents_current_host_only() {
    if (state_.lock()->failures.no_prepare) return false;
    set_items({});
    state_.lock()->current_host_only = true;
    return true;
}

// Appends to what is there and leaves the change count as it is, so a caller that wants to replace
// the contents clears first. An empty list is refused, and a simulated failure adds none of the
// items.
bool PasteboardModel::write_objects(std::vector<PasteboardItem> items) {
    if (items.empty()) return false;
    {
        auto s = state_.lock();
        if (s->failures.write_fails) return false;
        for (auto& item : items) s->items.push_back(std::move(item));
    }
    // Must come after the lock is released, as an inside reader goes straight to string_for_type
    // on this thread.
    history_after_write();
    return true;
}

// Returns a copy the caller can walk without the lock. An empty pasteboard gives an empty vector,
// while nullopt means the listing itself failed.
std::optional<std::vector<PasteboardItem>> PasteboardModel::items() const {
    auto s = state_.lock();
    if (s->failures.items_nil) return std::nullopt;
    return s->items;
}

// Writes into the first item, creating it when the pasteboard is empty. An existing entry of the
// type is overwritten, because lookups stop at the first match and a second one would stay hidden
// behind it.
bool PasteboardModel::set_string(std::string_view text, std::string_view type) {
    auto s = state_.lock();
    if (s->failures.set_string_fails) return false;
    if (s->items.empty()) s->items.emplace_back();
    auto& entries = s->items.front().entries;
    for (auto& e : entries)
        if (e.type == type) {
            e.data = std::string(text);
            e.provider = nullptr;
            return true;
        }
    entries.push_back({std::string(type), std::string(text), nullptr});
    return true;
}

// Stored data anywhere wins over a promise, even one in an earlier item: if item 0 promises the
// type and item 1 holds it, item 1 answers and no provider is asked. Otherwise the first promising
// item is copied and fetched.
std::optional<std::string> PasteboardModel::string_for_type(std::string_view type) const {
    // Promised strings are asked of their provider outside the lock.
    std::optional<PasteboardItem> promised;
    {
        auto s = state_.lock();
        for (const auto& item : s->items)
            for (const auto& e : item.entries)
                if (e.type == type) {
                    if (e.data) return e.data;
                    if (e.provider && !promised) promised = item;
                }
    }
    if (promised) return promised->data_for_type(type);
    return std::nullopt;
}

// Changes the caller's item, which need not be on the pasteboard yet; the lock is taken only to
// read the failure switch.
bool PasteboardModel::set_data(PasteboardItem& item, std::string_view type, std::string_view data) {
    if (state_.lock()->failures.set_data_fails) return false;
    for (auto& e : item.entries)
        if (e.type == type) {
            e.data = std::string(data);
            e.provider = nullptr;
            return true;
        }
    item.entries.push_back({std::string(type), std::string(data), nullptr});
    return true;
}

}  // namespace kiv::platform::sim

namespace kiv::platform::pasteboard {

using sim::world;

ChangeCount change_count() { return world().pasteboard().change_count(); }
ChangeCount clear_contents() { return world().pasteboard().clear_contents(); }
bool prepare_for_new_contents_current_host_only() {
    return world().pasteboard().prepare_for_new_contents_current_host_only();
}
bool write_objects(std::vector<PasteboardItem> items) { return world().pasteboard().write_objects(std::move(items)); }
std::optional<std::vector<PasteboardItem>> items() { return world().pasteboard().items(); }
bool set_string(std::string_view text, std::string_view type) { return world().pasteboard().set_string(text, type); }
std::optional<std::string> string_for_type(std::string_view type) { return world().pasteboard().string_for_type(type); }
bool set_data(PasteboardItem& item, std::string_view type, std::string_view data) {
    return world().pasteboard().set_data(item, type, data);
}
// All the types share one provider, and each entry stays without data until it is read. A null
// provider is refused, since its entries would look the same as unreadable ones.
bool set_data_provider(PasteboardItem& item, std::shared_ptr<DataProvider> provider,
                       const std::vector<std::string>& types) {
    if (!provider) return false;
    for (const auto& t : types) item.entries.push_back({t, std::nullopt, provider});
    return true;
}

}  // namespace kiv::platform::pasteboard

namespace kiv::platform::sim {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A provider that answers fixed bytes, for promised types set up through the control protocol.
class FixedProvider final : public pasteboard::DataProvider {
public:
    explicit FixedProvider(std::string data) : data_(std::move(data)) {}
    // Ignores the requested type, because op_set_pasteboard_items creates a separate provider for
    // each promised entry.
    std::optional<std::string> provide(std::string_view) override { return data_; }

private:
    std::string data_;
};

// The text key wins when both are present. The caller must have checked that at least one exists,
// because indexing a const json object with a missing key is undefined.
Result<std::string> entry_bytes(const json& e, const char* text_key, const char* b64_key) {
    if (e.contains(text_key)) {
        if (!e[text_key].is_string()) return failf("\"{}\" must be a string", text_key);
        return e[text_key].get<std::string>();
    }
    if (!e[b64_key].is_string()) return failf("\"{}\" must be a base64 string", b64_key);
    auto bytes = base64_decode(e[b64_key].get<std::string>());
    if (!bytes) return failf("\"{}\" is not valid base64", b64_key);
    return std::move(*bytes);
}

// The whole list is built before the model is touched, so an error in the last entry leaves the
// pasteboard as it was. An empty "items" array is accepted and clears it. In an entry,
// "unreadable" comes before a promise, and a promise before plain data.
Result<ojson> op_set_pasteboard_items(const json& req) {
    if (!req.contains("items") || !req["items"].is_array())
        return fail("set_pasteboard_items: \"items\" must be an array");
    std::vector<PasteboardItem> items;
    for (const auto& it : req["items"]) {
        if (!it.is_object() || !it.contains("entries") || !it["entries"].is_array())
            return fail("set_pasteboard_items: each item needs an \"entries\" array");
        PasteboardItem item;
        for (const auto& e : it["entries"]) {
            if (!e.is_object() || !e.contains("type") || !e["type"].is_string())
                return fail("set_pasteboard_items: each entry needs a \"type\" string");
            pasteboard::TypedData d;
            d.type = e["type"].get<std::string>();
            if (e.value("unreadable", false)) {
                // no data: `dataForType:` gives nil
            } else if (e.contains("promisedText") || e.contains("promisedBase64")) {
                KIV_TRY(auto bytes, entry_bytes(e, "promisedText", "promisedBase64"));
                d.provider = std::make_shared<FixedProvider>(std::move(bytes));
            } else if (e.contains("text") || e.contains("base64")) {
                KIV_TRY(auto bytes, entry_bytes(e, "text", "base64"));
                d.data = std::move(bytes);
            } else {
                return fail("set_pasteboard_items: an entry needs \"text\", \"base64\", a promised form or \"unreadable\"");
            }
            item.entries.push_back(std::move(d));
        }
        items.push_back(std::move(item));
    }
    return ojson{{"changeCount", world().pasteboard().set_items(std::move(items))}};
}

// Shows entries as stored, without asking providers: an unread promise has null bytes with
// "promised" true, and after a read it has both. Base64 is used because JSON strings must be valid
// UTF-8 and the data may be any bytes.
Result<ojson> op_get_pasteboard_items(const json&) {
    auto& pb = world().pasteboard();
    const auto count = pb.change_count();
    auto list = pb.items();
    auto items = ojson::array();
    // With itemsNil switched on there is no list, and the reply carries an empty array instead of
    // an error.
    if (list)
        for (const auto& item : *list) {
            auto entries = ojson::array();
            for (const auto& e : item.entries)
                entries.push_back({{"type", e.type},
                                   {"base64", e.data ? ojson(base64_encode(*e.data)) : ojson(nullptr)},
                                   {"promised", e.provider != nullptr}});
            items.push_back({{"entries", std::move(entries)}});
        }
    return ojson{{"changeCount", count},
                 {"items", std::move(items)},
                 {"currentHostOnly", pb.to_json()["currentHostOnly"]}};
}

// Starts from the current switches, so keys left out keep their setting. The changes collect in a
// local copy and are stored only when every key has parsed.
Result<ojson> op_set_pasteboard_failures(const json& req) {
    auto f = world().pasteboard().failures();
    for (auto [key, into] : {std::pair{"itemsNil", &f.items_nil},
                             {"setDataFails", &f.set_data_fails},
                             {"writeFails", &f.write_fails},
                             {"setStringFails", &f.set_string_fails},
                             {"noPrepare", &f.no_prepare}}) {
        KIV_TRY(auto wanted, opt_bool(req, "set_pasteboard_failures", key));
        if (wanted) *into = *wanted;
    }
    world().pasteboard().set_failures(f);
    return ojson{{"itemsNil", f.items_nil},
                 {"setDataFails", f.set_data_fails},
                 {"writeFails", f.write_fails},
                 {"setStringFails", f.set_string_fails},
                 {"noPrepare", f.no_prepare}};
}

Result<ojson> op_set_clipboard_history(const json& req) {
    constexpr std::string_view op = "set_clipboard_history";
    // Starts from the defaults and not from the running setting: a request without "intervalMs"
    // polls every 500 ms, whatever was set before.
    ClipboardHistoryConfig config;
    // A "mode" that is missing or not a string gets the same answer as an unknown one.
    const std::string mode = opt_string(req, op, "mode").value_or(std::nullopt).value_or("");
    using Mode = ClipboardHistoryConfig::Mode;
    if (mode == "off")
        config.mode = Mode::Off;
    else if (mode == "markers")
        config.mode = Mode::Markers;
    else if (mode == "inside")
        config.mode = Mode::Inside;
    else if (mode == "poll")
        config.mode = Mode::Poll;
    else
        return failf("{}: member \"mode\" must be \"off\", \"markers\", \"inside\" or \"poll\"", op);
    // The lower bound of 1 matters because each poll queues the next with this delay; at 0 it
    // would requeue itself without a pause.
    KIV_TRY(auto interval, opt_int(req, op, "intervalMs", 1, 60000));
    if (interval) config.interval = std::chrono::milliseconds(*interval);
    KIV_TRY(auto honours_markers, opt_bool(req, op, "honoursMarkers"));
    if (honours_markers) config.honours_markers = *honours_markers;
    world().pasteboard().set_history(config);
    return world().pasteboard().history_json();
}

Result<ojson> op_clipboard_history(const json&) { return world().pasteboard().history_json(); }

// The names are the "op" values of requests. The table has static storage, so the span handed out
// below stays valid.
constexpr Operation kPasteboardOperations[] = {
    {"set_pasteboard_items", op_set_pasteboard_items},
    {"get_pasteboard_items", op_get_pasteboard_items},
    {"set_pasteboard_failures", op_set_pasteboard_failures},
    {"set_clipboard_history", op_set_clipboard_history},
    {"clipboard_history", op_clipboard_history},
};

}  // namespace

std::span<const Operation> pasteboard_operations() { return kPasteboardOperations; }

}  // namespace kiv::platform::sim
