// Pool of microphone inputs prepared in advance.
#pragma once

#include <memory>

namespace kiv {

class InputPool {
public:
    struct Inner;
    static InputPool make_default();
    // Prepares an input for the current default device in the background.
    void refill() const;
    // Starts the watcher that reacts to device changes.
    void watch_changes() const;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace kiv
