// Error values with a chain of context messages, and the Result type every module returns.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kiv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error in an outer message; the outer message becomes the display text.
    Error context(std::string outer) &&;
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // Outermost message ("{}").
    const std::string& message() const;
    // Messages, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // All messages joined with ": " ("{:#}").
    std::string full() const;
    // Multi-line debug form used by the "Error: " start-up line.
    std::string debug() const;

private:
    std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds context to the error of a failed result; passes a success through.
template <typename T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
    return r;
}

}  // namespace kiv

// Unwraps a Result into `var` or returns its error from the enclosing function.
#define KIV_TRY_CAT_(a, b) a##b
#define KIV_TRY_CAT(a, b) KIV_TRY_CAT_(a, b)
#define KIV_TRY(var, expr)                                                   \
    auto KIV_TRY_CAT(kiv_try_, __LINE__) = (expr);                           \
    if (!KIV_TRY_CAT(kiv_try_, __LINE__))                                    \
        return std::unexpected(std::move(KIV_TRY_CAT(kiv_try_, __LINE__).error())); \
    var = std::move(*KIV_TRY_CAT(kiv_try_, __LINE__))
#define KIV_TRY_VOID(expr)                                                   \
    do {                                                                     \
        auto kiv_try_v_ = (expr);                                            \
        if (!kiv_try_v_) return std::unexpected(std::move(kiv_try_v_.error())); \
    } while (0)
// Coroutine forms.
#define KIV_CO_TRY(var, expr)                                                \
    auto KIV_TRY_CAT(kiv_try_, __LINE__) = (expr);                           \
    if (!KIV_TRY_CAT(kiv_try_, __LINE__))                                    \
        co_return std::unexpected(std::move(KIV_TRY_CAT(kiv_try_, __LINE__).error())); \
    var = std::move(*KIV_TRY_CAT(kiv_try_, __LINE__))
#define KIV_CO_TRY_VOID(expr)                                                \
    do {                                                                     \
        auto kiv_try_v_ = (expr);                                            \
        if (!kiv_try_v_) co_return std::unexpected(std::move(kiv_try_v_.error())); \
    } while (0)

// "{}" renders the outermost message, "{:#}" the whole chain joined with ": ".
template <>
struct fmt::formatter<kiv::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(const kiv::Error& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
    }
};
