// The general pasteboard, in the shape of NSPasteboard: items holding data under type identifiers,
// a 64-bit change count that grows with every clearing, and the plain-text shortcuts. Used by the
// pasteboard module, the paste engine and the selection read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform::pasteboard {

using ChangeCount = std::int64_t;

// NSPasteboardTypeString.
inline constexpr std::string_view kTypeString = "public.utf8-plain-text";

// NSPasteboardItemDataProvider: supplies the data of promised types when a reader asks for them. The
// platform asks on the main thread (`provide` runs there); `finished` is called once the pasteboard no
// longer holds the item (it was cleared or replaced).
class DataProvider {
public:
    virtual ~DataProvider() = default;
    virtual std::optional<std::string> provide(std::string_view type) = 0;
    virtual void finished() {}
};

struct TypedData {
    std::string type;
    // The bytes; nothing for a type whose data cannot be read (or is promised by `provider`).
    std::optional<std::string> data;
    std::shared_ptr<DataProvider> provider;
    friend bool operator==(const TypedData&, const TypedData&) = default;
};

// One pasteboard item: its types in order, each with its data.
struct PasteboardItem {
    std::vector<TypedData> entries;

    std::vector<std::string> types() const;
    // `dataForType:`: nothing when the item has no such type or its data cannot be read. A promised
    // type asks the item's data provider on the main thread (nothing when the main run loop does not
    // answer in time).
    std::optional<std::string> data_for_type(std::string_view type) const;
    friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

// `setData:forType:` on an item being built: false when the platform refuses it.
bool set_data(PasteboardItem& item, std::string_view type, std::string_view data);
// `setDataProvider:forTypes:` on an item being built.
bool set_data_provider(PasteboardItem& item, std::shared_ptr<DataProvider> provider,
                       const std::vector<std::string>& types);

// `changeCount`.
ChangeCount change_count();
// `clearContents`: empties the pasteboard and answers the new change count.
ChangeCount clear_contents();
// `writeObjects:`: appends the items; false when nothing could be written.
bool write_objects(std::vector<PasteboardItem> items);
// `pasteboardItems`: nothing when the pasteboard cannot list its items.
std::optional<std::vector<PasteboardItem>> items();
// `setString:forType:` on the first item (created when the pasteboard is empty).
bool set_string(std::string_view text, std::string_view type = kTypeString);
// `stringForType:`: from the first item that has the type; nothing when none has it.
std::optional<std::string> string_for_type(std::string_view type = kTypeString);

}  // namespace kiv::platform::pasteboard
