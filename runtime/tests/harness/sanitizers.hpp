// Test harness: what the sanitizer builds change for tests that bound time or memory.
#pragma once

namespace kiv::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The sanitizers reserve terabytes of shadow address space (so a process under an address-space limit
// cannot start) and keep freed memory in quarantine (so resident memory says little about leaks).
inline constexpr bool kMemoryBoundsApply = !kAddressSanitizer && !kThreadSanitizer;

// How much slower the sanitizer builds (unoptimised and instrumented) run: the factor for time bounds
// that measure the program's speed rather than a time-out it keeps.
inline constexpr int kSlowdown = kAddressSanitizer || kThreadSanitizer ? 5 : 1;

}  // namespace kiv::test
