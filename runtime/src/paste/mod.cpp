/*
 * Pastes text by lending it the pasteboard: paste_with saves what is there, writes the text, posts
 * the shortcut, then files the saved contents in the slot as a pending restore. That entry is
 * consumed under the slot's lock by the delayed restore, by settle_with, or by the next paste,
 * which can inherit its snapshot. Change counts tell whether the pasteboard still holds the pasted
 * text, and generations tell a late restore thread whether the entry is still its own.
 */
#include "paste/mod.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "paste/shortcut.hpp"
#include "support/display.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

namespace kiv::paste {

std::string_view result_name(PasteResult r) {
    switch (r) {
        case PasteResult::ConfirmedRead: return "ConfirmedRead";
        case PasteResult::SentUnobservable: return "SentUnobservable";
        case PasteResult::NotRead: return "NotRead";
        case PasteResult::Failed: return "Failed";
        case PasteResult::TooLate: return "TooLate";
    }
    return "Failed";
}

bool start_detached_thread(const std::string& name, std::function<void()> body) {
    if (!name.empty()) {
        auto t = spawn_named_thread(name, std::move(body));
        if (!t) return false;
        t->detach();
        return true;
    }
    // std::thread reports a failed start by throwing system_error; it becomes false here so that
    // restore_later can restore at once instead.
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool MacClipboard::write_text(std::string_view text) { return pasteboard::write_transient_text(text); }
pasteboard::ChangeCount MacClipboard::change_count() { return pasteboard::change_count(); }
// The lenient capture skips a payload that cannot be read and keeps the rest. An empty pasteboard
// still gives a snapshot, and restoring that one clears the pasteboard.
std::optional<pasteboard::PasteboardSnapshot> MacClipboard::capture() { return pasteboard::capture(false); }
bool MacClipboard::restore(const pasteboard::PasteboardSnapshot& snapshot) {
    return pasteboard::restore_snapshot(snapshot);
}

std::optional<pasteboard::PasteboardSnapshot> RestoreSlot::take_due(std::uint64_t generation,
                                                                    pasteboard::ChangeCount current) {
    // If paste 2 has filed generation 2 while the thread of paste 1 slept, that thread stops here
    // and the entry waits for its own thread.
    if (!pending || pending->generation != generation) return std::nullopt;
    PendingRestore entry = std::move(*pending);
    // Moving out of the optional leaves it engaged, so it is reset explicitly. The entry is gone
    // even when the count check below rejects it.
    pending.reset();
    // Somebody wrote to the pasteboard since the paste: theirs stays.
    if (entry.change_count != current) return std::nullopt;
    return std::move(entry.snapshot);
}

PasteResult EagerPaste::paste_with(std::string_view text, Clock::time_point deadline) {
    const auto start = Clock::now();
    // Held through the write, the shortcut and the post wait, so neither a restore thread nor
    // settle_with can put the old contents back while the target is being given time to read.
    auto slot = slot_.lock();  // a poisoned slot is used as it is
    Clipboard& clipboard = *options_.clipboard;

    // The pasteboard still holding the previous eager paste's text: that paste's saved clipboard is the
    // one to give back.
    const auto current = clipboard.change_count();
    std::optional<pasteboard::PasteboardSnapshot> saved;
    // Say the user's contents A were saved and paste 1 wrote at count 41. If paste 2 still sees 41
    // it takes A over; a capture now would save paste 1's text and give that back later.
    if (slot->pending && slot->pending->change_count == current) saved = std::move(slot->pending->snapshot);
    // An entry whose count no longer matches is dropped too: the pasteboard has newer contents,
    // which are captured next.
    slot->pending.reset();
    if (!saved) saved = clipboard.capture();

    if (!clipboard.write_text(text)) {
        if (saved) (void)clipboard.restore(*saved);
        return PasteResult::Failed;
    }
    // Taken right after the write, so that a copy the user makes during the shortcut or the post
    // wait already marks the pending restore as stale.
    const auto written = clipboard.change_count();
    const auto write_time = Clock::now() - start;

    // The text is already on the pasteboard at this point, so giving up has to put the saved
    // contents back.
    if (Clock::now() >= deadline) {
        if (saved) (void)clipboard.restore(*saved);
        log_area("paste", "deadline passed before the keystroke; not pasting");
        return PasteResult::TooLate;
    }

    const auto pre_start = Clock::now();
    const auto pre_wait = Clock::now() - pre_start;
    const auto shortcut_start = Clock::now();
    const bool ok = shortcut::macos::send_command_key(shortcut::macos::kPasteKey, shortcut::macos::kPasteFallbackKeycode,
                                                      deadline);
    const auto shortcut_time = Clock::now() - shortcut_start;
    Clock::duration post_wait{0};
    if (ok) {
        const auto wait_start = Clock::now();
        std::this_thread::sleep_for(options_.post_wait);
        post_wait = Clock::now() - wait_start;
    }
    log_area("paste", "eager clipboard={} pre_wait={} shortcut={} post_wait={} total={} ok={}", fmt_duration(write_time),
             fmt_duration(pre_wait), fmt_duration(shortcut_time), fmt_duration(post_wait),
             fmt_duration(Clock::now() - start), ok);

    if (!saved) {
        log_area("paste", "clipboard could not be saved; leaving pasted text on it");
        return ok ? PasteResult::SentUnobservable : PasteResult::Failed;
    }
    if (!ok) {
        (void)clipboard.restore(*saved);
        return PasteResult::Failed;
    }
    const auto generation = ++slot->last_generation;
    slot->pending = PendingRestore{std::move(*saved), generation, written};
    // restore_later may run the restore on this same thread, which locks the slot again, so the
    // lock must be released first.
    slot.unlock();
    restore_later(generation);
    return PasteResult::SentUnobservable;
}

void EagerPaste::restore_later(std::uint64_t generation) {
    auto restore_due = [](EagerPaste& self, std::uint64_t gen) {
        // The count check, the removal of the entry and the restore happen under one lock, so no
        // new paste can write in between.
        auto slot = self.slot_.lock();
        auto snapshot = slot->take_due(gen, self.options_.clipboard->change_count());
        if (snapshot && !self.options_.clipboard->restore(*snapshot))
            log_area("paste", "failed to restore clipboard after paste");
    };
    auto self = shared_from_this();
    const bool started = options_.start_thread("", [self, generation, restore_due] {
        std::this_thread::sleep_for(self->options_.restore_delay);
        restore_due(*self, generation);
    });
    // Without a thread the clipboard is given back now rather than left with the pasted text until a
    // later paste: the target has had the post wait to read it.
    if (!started) restore_due(*this, generation);
}

void EagerPaste::settle_with() {
    auto slot = slot_.lock();
    const auto current = options_.clipboard->change_count();
    // The entry is taken out whether or not it gets restored, so its sleeping thread later finds
    // nothing to do.
    auto entry = std::exchange(slot->pending, std::nullopt);
    if (!entry || entry->change_count != current) return;
    if (!options_.clipboard->restore(entry->snapshot)) log_area("paste", "failed to restore clipboard");
}

EagerPaste& eager() {
    // The shared pointer is never freed, so static destruction at process exit cannot pull the
    // object away from a restore thread.
    static auto* instance = new std::shared_ptr<EagerPaste>(std::make_shared<EagerPaste>(EagerPaste::Options{}));
    return **instance;
}

PasteResult paste_with(std::string_view text, Clock::time_point deadline) { return eager().paste_with(text, deadline); }
void settle_with() { eager().settle_with(); }

}  // namespace kiv::paste
