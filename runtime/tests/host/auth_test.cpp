#include <gtest/gtest.h>

#include <cstdlib>

#include "auth.hpp"

namespace kiv {
namespace {

TEST(Auth, BearerHeaderMustMatchExactly) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> header;
        bool pass;
    };
    const Case cases[] = {
        {"s3cret", "Bearer s3cret", true},
        {"s3cret", "bearer s3cret", false},     // the scheme word is case-sensitive
        {"s3cret", "Bearer  s3cret", false},    // exactly one space
        {"s3cret", "Bearer s3cret ", false},
        {"s3cret", "Bearer s3cre", false},
        {"s3cret", std::nullopt, false},
        {std::nullopt, "Bearer s3cret", false},  // no token: nothing passes
        {std::nullopt, "Bearer ", false},
        {"tab\tok", "Bearer tab\tok", true},     // a tab is an allowed header byte
        {"caf\xc3\xa9", "Bearer caf\xc3\xa9", false},  // bytes outside printable ASCII never pass
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> header;
        if (c.header) header = *c.header;
        EXPECT_EQ(auth::bearer_matches(c.token, header), c.pass)
            << (c.token ? *c.token : "<none>") << " / " << (c.header ? *c.header : "<none>");
    }
}

TEST(Auth, TokenIsTakenOutOfTheEnvironment) {
    ::setenv("KIV_RUNTIME_TOKEN", "abc", 1);
    EXPECT_EQ(auth::take_token_from_env(), std::optional<std::string>("abc"));
    EXPECT_EQ(std::getenv("KIV_RUNTIME_TOKEN"), nullptr);  // children never inherit it

    ::setenv("KIV_RUNTIME_TOKEN", "", 1);  // empty could never match: treated as absent
    EXPECT_EQ(auth::take_token_from_env(), std::nullopt);
    EXPECT_EQ(std::getenv("KIV_RUNTIME_TOKEN"), nullptr);

    ::setenv("KIV_RUNTIME_TOKEN", "\xff\xfe", 1);  // not valid UTF-8
    EXPECT_EQ(auth::take_token_from_env(), std::nullopt);

    ::unsetenv("KIV_RUNTIME_TOKEN");
    EXPECT_EQ(auth::take_token_from_env(), std::nullopt);
}

}  // namespace
}  // namespace kiv
