#include "support/error.hpp"

namespace kiv {

// Out of line: inlined into every caller, g++ 12 reports the insertion's string copy as out of bounds.
Error Error::context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

const std::string& Error::message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

std::string Error::debug() const {
    std::string out = message();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (size_t i = 1; i < chain_.size(); ++i) {
            if (chain_.size() > 2)
                out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
            else
                out += fmt::format("\n    {}", chain_[i]);
        }
    }
    return out;
}

}  // namespace kiv
