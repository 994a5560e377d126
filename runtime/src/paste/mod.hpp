// The clipboard paste that needs no main run loop: the text is written to the pasteboard at once (as a
// transient item), Command-V is posted, and the user's previous clipboard is put back one second later
// from a short-lived thread, unless the pasteboard changed meanwhile. It is the fallback of the promise
// paste (paste/macos.hpp), which also settles its pending restore before every paste, and it owns the
// paste result type both return. The paste runs on the calling worker thread; one mutex (the restore
// slot's) serialises it with `settle_with` and the restore threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pasteboard.hpp"
#include "support/mutex.hpp"

namespace kiv::paste {

using Clock = std::chrono::steady_clock;

enum class PasteResult {
    ConfirmedRead,     // the target read the pasted text (promise paste only)
    SentUnobservable,  // the shortcut was posted; whether the target read the text cannot be told
    NotRead,           // the shortcut was posted and nobody read the text (promise paste only)
    Failed,            // writing the text or posting the shortcut failed
    TooLate,           // the deadline passed before the shortcut; nothing was pasted
};

std::string_view result_name(PasteResult r);

// Starts a detached thread (named, or unnamed for an empty name); false when it cannot be started.
using ThreadStarter = std::function<bool(const std::string& name, std::function<void()> body)>;
bool start_detached_thread(const std::string& name, std::function<void()> body);

// What the eager paste needs of a clipboard.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual bool write_text(std::string_view text) = 0;
    virtual pasteboard::ChangeCount change_count() = 0;
    virtual std::optional<pasteboard::PasteboardSnapshot> capture() = 0;  // non-strict
    virtual bool restore(const pasteboard::PasteboardSnapshot& snapshot) = 0;
};

// The general pasteboard: the transient write, its change count, a lenient capture and the restore.
class MacClipboard final : public Clipboard {
public:
    bool write_text(std::string_view text) override;
    pasteboard::ChangeCount change_count() override;
    std::optional<pasteboard::PasteboardSnapshot> capture() override;
    bool restore(const pasteboard::PasteboardSnapshot& snapshot) override;
};

// The one pending restore of an eager paste: the clipboard to put back, its generation, and the change
// count right after the paste's write.
struct PendingRestore {
    pasteboard::PasteboardSnapshot snapshot;
    std::uint64_t generation = 0;
    pasteboard::ChangeCount change_count = 0;
};

struct RestoreSlot {
    std::optional<PendingRestore> pending;
    std::uint64_t last_generation = 0;

    // For the restore thread of `generation`: the snapshot to restore, taking the entry out, when the
    // entry is still that generation's and the pasteboard has not changed since; an entry of another
    // generation is left alone (a newer paste owns it), a stale one is dropped.
    std::optional<pasteboard::PasteboardSnapshot> take_due(std::uint64_t generation,
                                                           pasteboard::ChangeCount current);
};

// Made with std::make_shared: a restore thread keeps the object alive until it has run.
class EagerPaste : public std::enable_shared_from_this<EagerPaste> {
public:
    struct Options {
        std::shared_ptr<Clipboard> clipboard = std::make_shared<MacClipboard>();
        ThreadStarter start_thread = start_detached_thread;
        std::chrono::milliseconds post_wait{100};
        std::chrono::milliseconds restore_delay{1000};
    };

    explicit EagerPaste(Options options) : options_(std::move(options)) {}
    EagerPaste(const EagerPaste&) = delete;
    EagerPaste& operator=(const EagerPaste&) = delete;

    // Writes the text, posts Command-V (the deadline bounds the shortcut's modifier wait) and leaves the
    // restore to a thread.
    PasteResult paste_with(std::string_view text, Clock::time_point deadline);
    // Restores the pending clipboard now when the pasteboard still holds that paste's text.
    void settle_with();

private:
    void restore_later(std::uint64_t generation);

    Options options_;
    Mutex<RestoreSlot> slot_;
};

// The process-wide eager paste over the general pasteboard.
EagerPaste& eager();
PasteResult paste_with(std::string_view text, Clock::time_point deadline);
void settle_with();

}  // namespace kiv::paste
