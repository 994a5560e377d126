/*
 * Runs load_or_create on real files in a temporary directory and changes the certificate or the
 * key file between calls. Equal fingerprints mean that the stored identity was reused, different
 * ones that a new pair was made. The key file's permission bits are read back after the calls that
 * create, replace or tighten it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "harness/runtime_process.hpp"
#include "phone_mic/cert.hpp"

namespace kiv::phone_mic::cert {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(PhoneCert, CreatesOnceThenReuses) {
    test::TempDir dir;
    // Neither directory exists yet, so the first call has to create the whole path.
    auto state = std::filesystem::path(dir.path()) / "nested" / "state";
    auto a = load_or_create(state);
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(a->fingerprint.size(), 64u);
    EXPECT_EQ(a->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mode_of(state / kKeyFile), 0600u);
    auto b = load_or_create(state);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->fingerprint, b->fingerprint);
}

TEST(PhoneCert, UnusableFilesGiveANewIdentityAndTheKeyStays0600) {
    test::TempDir dir;
    std::filesystem::path state(dir.path());
    auto a = load_or_create(state);
    ASSERT_TRUE(a);
    {
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // the next load.
        std::ofstream(state / kCertFile) << "garbage";
    }
    ::chmod((state / kKeyFile).c_str(), 0644);
    auto b = load_or_create(state);
    ASSERT_TRUE(b);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    // The key file already existed with 0644, and a mode given when opening a file applies only on
    // creation, so replacing the contents alone would not ensure 0600.
    EXPECT_EQ(mode_of(state / kKeyFile), 0600u);
    // Only one of the two files present: both are rewritten.
    std::filesystem::remove(state / kCertFile);
    auto c = load_or_create(state);
    ASSERT_TRUE(c);
    EXPECT_NE(b->fingerprint, c->fingerprint);
    EXPECT_TRUE(std::filesystem::exists(state / kCertFile));
}

TEST(PhoneCert, AValidKeyFileOpenToOthersIsTightenedAndKeepsTheIdentity) {
    test::TempDir dir;
    std::filesystem::path state(dir.path());
    auto a = load_or_create(state);
    ASSERT_TRUE(a);
    // Each mode gives the group or others at least one bit; 0602 covers write access without read.
    for (unsigned mode : {0644u, 0640u, 0602u, 0666u}) {
        ::chmod((state / kKeyFile).c_str(), mode);
        auto b = load_or_create(state);
        ASSERT_TRUE(b) << b.error().full();
        EXPECT_EQ(a->fingerprint, b->fingerprint) << std::oct << mode;
        EXPECT_EQ(mode_of(state / kKeyFile), 0600u) << std::oct << mode;
    }
    // Owner-only modes narrower than 0600 are left as they are.
    ::chmod((state / kKeyFile).c_str(), 0400);
    ASSERT_TRUE(load_or_create(state));
    // 0400 gives nothing to group or others, so the rule is about those bits and not about being
    // equal to 0600.
    EXPECT_EQ(mode_of(state / kKeyFile), 0400u);
}

}  // namespace
}  // namespace kiv::phone_mic::cert
